// Reading a host data set without the caller's callbacks: a handle prepared
// by zlevseci (its source record, the per-observation arrays, the response
// that is a CLASS variable pointing at its level slot, the default callbacks),
// and the level collection's reader on its own defaults, which must find the
// levels the handle's defaults find.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>
#include <unistd.h>

#include "core/session_impl.h"
#include "effects/levelize_internal.h"
#include "effects/reader_adaptors.h"
#include "data/dataset_refs.h"
#include "levelize_fixture.h"
#include "qor/gcb.h"
#include "qor_test.h"

namespace {

using levtest::Column;
using levtest::Levelization;
using levtest::Table;

// The table in memory only declares the columns to the fixture, while the observations read back
// come from the CSV. Both hold the same three rows, so the expected values can be read off either.
TEST(DataSetDefaults, PreparedHandleReadsTheDataSet) {
  Table t;
  t.columns = {Column{"g", true, 3, {}, {"a", "bb", "a"}}, Column{"x", false, 8, {1.5, 2, 3}, {}},
               Column{"y", true, 3, {}, {"u", "v", "u"}}};
  t.rows = 3;
  const std::string path = ::testing::TempDir() + "/observation_arrays_" + std::to_string(getpid()) + ".csv";
  // The file name carries the process id, so test processes running at the same time do not
  // overwrite each other's data.
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "g,x,y\na,1.5,u\nbb,2,v\na,3,u\n");
  std::fclose(f);
  qortest::runInStep([&] {
    Levelization L;
    // y is a response and a CLASS variable.
    L.Build(t, {"g", "y"}, {"x"}, {"y"}, {{"g"}});
    // With the source record and all three callbacks cleared, whatever the handle holds after
    // zlevseci was put there by that call.
    L.h.source = nullptr;
    L.h.iterInit = nullptr;
    L.h.iterNext = nullptr;
    L.h.fetchValues = nullptr;
    MemPool* pool = qorGcb()->sessionPool;
    LevelizeHandle bare{};
    EXPECT_EQ(zlevseci(&bare, pool), 1);  // no model
    ASSERT_EQ(zlevseci(&L.h, pool), 0);
    ASSERT_NE(L.h.source, nullptr);
    EXPECT_EQ(L.h.source->pool, pool);
    ASSERT_NE(L.h.contValues, nullptr);
    ASSERT_NE(L.h.levels, nullptr);
    ASSERT_NE(L.h.formatted, nullptr);
    // The CLASS list is g, y, so the response y shares level slot 1. Pointing at the slot means
    // that a level read for the CLASS variable is seen by the response too.
    EXPECT_EQ(L.h.responseLevelSlots[0], &L.h.levels[1]);
    EXPECT_EQ(L.h.fetchFormatted, 1);
    ASSERT_TRUE(L.h.iterInit && L.h.iterNext && L.h.fetchValues);

    // The defaults read the data set through the arrays the handle now has.
    qor::host::DataSetError e;
    // The source record exists only after zlevseci has run, so the data set is attached here and
    // not before.
    L.h.source->dataSet = qor::host::openInputDataSet("'" + path + "'", "", &e);
    ASSERT_NE(L.h.source->dataSet, nullptr) << e.text;
    // The data set must stand on its first BY group before any observation is read.
    ASSERT_EQ(xbynext(L.h.source->dataSet), 1);
    QorVarDesc desc[3];
    const char* names[] = {"g", "x", "y"};
    for (int i = 0; i < 3; i++) {
      int32_t number = 0;
      ASSERT_EQ(xvfind(L.h.source->dataSet, names[i], 1, &number, 0), 0);
      ASSERT_EQ(xvname(L.h.source->dataSet, number, &desc[i]), 0);
    }
    // Descriptors follow the file order g, x, y, while the CLASS list is g, y and the continuous
    // list is x. That is why desc[2] goes to CLASS variable 1 and desc[1] to the continuous one.
    L.classVars[0].hostVar = &desc[0];
    L.classVars[1].hostVar = &desc[2];
    L.contVars[0].hostVar = &desc[1];
    // The width decides how many bytes each formatted value fills: "a" comes back as "a" and two
    // blanks.
    L.classVars[0].formatWidth = 3;
    L.classVars[1].formatWidth = 3;
    // A caller-given callback stays.
    LevelizeIterFn given = [](LevelizeHandle*) -> int32_t { return 0; };
    // The copy keeps L.h's own callbacks out of reach of this check. It has one callback set and
    // one cleared, so a second preparation must leave the first alone and fill in the second with
    // the same default as before.
    LevelizeHandle again = L.h;
    again.iterNext = given;
    again.fetchValues = nullptr;
    ASSERT_EQ(zlevseci(&again, pool), 0);
    EXPECT_EQ(again.iterNext, given);
    EXPECT_EQ(again.fetchValues, L.h.fetchValues);

    L.h.iterInit(&L.h);
    std::vector<std::string> g, y;
    std::vector<double> x;
    while (L.h.iterNext(&L.h)) {
      ASSERT_EQ(L.h.fetchValues(&L.h, "zc", L.h.contValues, L.h.formatted), 1);
      // The value is taken by its fixed width of three, so the padding blanks are part of the
      // string that is compared.
      g.emplace_back(L.h.formatted[0], 3);
      y.emplace_back(L.h.formatted[1], 3);
      x.push_back(L.h.contValues[0]);
    }
    EXPECT_EQ(g, (std::vector<std::string>{"a  ", "bb ", "a  "}));
    EXPECT_EQ(y, (std::vector<std::string>{"u  ", "v  ", "u  "}));
    EXPECT_EQ(x, (std::vector<double>{1.5, 2, 3}));
  });
  // The data step is ended before the file it read is removed.
  qor::host::dataStepEnd(false);
  std::remove(path.c_str());
}

// Levels, frequencies, first appearances, smallest values and ranges of one
// collection.
struct Collected {
  // One entry per level in tree order: formatted text, frequency, first appearance, number and raw
  // text. Character levels carry 0.0 as number and numeric levels an empty raw text, so the unused
  // half cannot make two collections differ.
  std::vector<std::tuple<std::string, int64_t, int64_t, double, std::string>> levels[3];
  double min = 0, max = 0;
  // The doubles are compared exactly. Both collections read the same file, so there is no rounding
  // difference to allow for.
  bool operator==(const Collected& o) const {
    for (int j = 0; j < 3; j++)
      if (levels[j] != o.levels[j]) return false;
    return min == o.min && max == o.max;
  }
};

// The same file is levelized twice, once through the reader's own callbacks and once through the
// handle's. A few results are checked against hand-computed values first, so that two equally
// wrong collections do not pass as equal.
TEST(DataSetDefaults, ReaderDefaultsFindTheLevelsOfTheHandleDefaults) {
  const std::string path = ::testing::TempDir() + "/reader_defaults_" + std::to_string(getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "g,n,c,x,fr\n");
  // The leading blanks of "  c" must survive, hence the quotes around this column in the file. If
  // they were lost, the level would sort last and not first.
  const char* g[] = {"b", "a", "  c", "a", "b", "a"};
  const double n[] = {2, 10, 2, 3.5, 10, 2};
  const char* c[] = {"zz", "y", "zz", "y", "w", "zz"};
  const double fr[] = {1, 2, 3, 1, 0.5, 2};
  // The x values are the row number less 2.5, so they run from -2.5 to 2.5, the minimum and
  // maximum expected below.
  for (int i = 0; i < 6; i++) std::fprintf(f, "\"%s\",%g,%s,%g,%g\n", g[i], n[i], c[i], i - 2.5, fr[i]);
  std::fclose(f);
  // The cells are blank and zero placeholders; only names, types and widths matter here, since the
  // values are read from the file.
  Table t;
  t.columns = {Column{"g", true, 3, {}, {"", "", "", "", "", ""}}, Column{"n", false, 8, {0, 0, 0, 0, 0, 0}, {}},
               Column{"c", true, 2, {}, {"", "", "", "", "", ""}}, Column{"x", false, 8, {0, 0, 0, 0, 0, 0}, {}},
               Column{"fr", false, 8, {0, 0, 0, 0, 0, 0}, {}}};
  t.rows = 6;
  auto collect = [&](bool readerDefaults) {
    Collected out;
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"g", "n", "c"}, {"x"}, {}, {});
      L.UseFrequency("fr");
      L.model.freqVar = &L.freqVar;
      qor::host::DataSetError e;
      QorDataSet* ds = qor::host::openInputDataSet("'" + path + "'", "", &e);
      ASSERT_NE(ds, nullptr) << e.text;
      ASSERT_EQ(xbynext(ds), 1);
      static QorVarDesc desc[5];
      const char* names[] = {"g", "n", "c", "x", "fr"};
      for (int i = 0; i < 5; i++) {
        int32_t number = 0;
        ASSERT_EQ(xvfind(ds, names[i], (int64_t)std::strlen(names[i]), &number, 0), 0);
        ASSERT_EQ(xvname(ds, number, &desc[i]), 0);
      }
      for (int j = 0; j < 3; j++) L.classVars[j].hostVar = &desc[j];
      L.contVars[0].hostVar = &desc[3];
      L.freqVar.hostVar = &desc[4];
      L.source.pool = xmpoolc(0, 1024, 0);
      L.source.dataSet = ds;
      // The reader comes back ready to use the data set by itself, so the case with reader
      // defaults changes nothing in it.
      LevelizeReader* r = zlevini(ds, &L.model);
      if (!readerDefaults) {
        // The handle starts without callbacks, so those it has afterwards come from
        // zlevInstallDefaults.
        L.h.iterInit = nullptr;
        L.h.iterNext = nullptr;
        L.h.fetchValues = nullptr;
        zlevInstallDefaults(&L.h);
        // The three adaptors take the reader's requests to the handle, which they find through the
        // context. All four fields must therefore be set together, and the handle must live until
        // zlevadd returns.
        r->iterInit = LevGetInit;
        r->iterNext = LevGetNext;
        r->fetchValues = LevGetVals;
        r->context = &L.h;
      }
      zlevadd(ds, r, &L.model);
      for (int j = 0; j < 3; j++) {
        const bool character = L.classVars[j].hostVar->type == QOR_VAR_CHARACTER;
        // Each call to ztreord gives the next node of the tree in order, and null ends the walk.
        for (void* p = ztreord(r->levelTrees[j]); p; p = ztreord(r->levelTrees[j])) {
          const LevelNode* node = static_cast<LevelNode*>(p);
          // The strings are copied with explicit lengths, since a formatted text fills its width
          // and need not end in a zero byte. The copies also outlive the pools deleted below.
          out.levels[j].emplace_back(std::string(node->formattedText, L.classVars[j].formatWidth), node->frequency,
                                     node->firstAppearance, character ? 0.0 : node->number,
                                     character ? std::string(node->text, node->length) : std::string());
        }
      }
      out.min = r->minima[0];
      out.max = r->maxima[0];
      // The reader and the source have separate pools. Both go only after the levels, minima and
      // maxima have been copied out, as the nodes must not be read afterwards.
      xmpoold(r->pool);
      xmpoold(L.source.pool);
    });
    qor::host::dataStepEnd(false);
    return out;
  };
  const Collected own = collect(true), handle = collect(false);
  ASSERT_EQ(own.levels[0].size(), 3u);
  EXPECT_EQ(std::get<0>(own.levels[0][0]), "  c");
  EXPECT_EQ(std::get<1>(own.levels[0][1]), 5);  // a: 2 + 1 + 2
  // The six values of n are 2, 10, 2, 3.5, 10 and 2, which leaves three distinct levels.
  EXPECT_EQ(own.levels[1].size(), 3u);
  EXPECT_EQ(own.min, -2.5);
  EXPECT_EQ(own.max, 2.5);
  EXPECT_TRUE(own == handle);
  std::remove(path.c_str());
}

}  // namespace
