// A handle prepared for reading without a pass: its source record, the
// per-observation arrays (the response that is a CLASS variable points at its
// level slot) and the default callbacks, which then read a host data set.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/session_impl.h"
#include "data/dataset_refs.h"
#include "levelize_fixture.h"
#include "qor/gcb.h"
#include "qor_test.h"

namespace {

using levtest::Column;
using levtest::Levelization;
using levtest::Table;

TEST(ObservationArrays, PreparedHandleReadsTheDataSet) {
  Table t;
  t.columns = {Column{"g", true, 3, {}, {"a", "bb", "a"}}, Column{"x", false, 8, {1.5, 2, 3}, {}},
               Column{"y", true, 3, {}, {"u", "v", "u"}}};
  t.rows = 3;
  const std::string path = ::testing::TempDir() + "/observation_arrays_" + std::to_string(getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "g,x,y\na,1.5,u\nbb,2,v\na,3,u\n");
  std::fclose(f);
  qortest::runInStep([&] {
    Levelization L;
    // y is a response and a CLASS variable.
    L.Build(t, {"g", "y"}, {"x"}, {"y"}, {{"g"}});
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
    EXPECT_EQ(L.h.responseLevelSlots[0], &L.h.levels[1]);
    EXPECT_EQ(L.h.fetchFormatted, 1);
    ASSERT_TRUE(L.h.iterInit && L.h.iterNext && L.h.fetchValues);

    // The defaults read the data set through the arrays the handle now has.
    qor::host::DataSetError e;
    L.h.source->dataSet = qor::host::openInputDataSet("'" + path + "'", "", &e);
    ASSERT_NE(L.h.source->dataSet, nullptr) << e.text;
    ASSERT_EQ(xbynext(L.h.source->dataSet), 1);
    QorVarDesc desc[3];
    const char* names[] = {"g", "x", "y"};
    for (int i = 0; i < 3; i++) {
      int32_t number = 0;
      ASSERT_EQ(xvfind(L.h.source->dataSet, names[i], 1, &number, 0), 0);
      ASSERT_EQ(xvname(L.h.source->dataSet, number, &desc[i]), 0);
    }
    L.classVars[0].hostVar = &desc[0];
    L.classVars[1].hostVar = &desc[2];
    L.contVars[0].hostVar = &desc[1];
    L.classVars[0].formatWidth = 3;
    L.classVars[1].formatWidth = 3;
    // A caller-given callback stays.
    LevelizeIterFn given = [](LevelizeHandle*) -> int32_t { return 0; };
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
      g.emplace_back(L.h.formatted[0], 3);
      y.emplace_back(L.h.formatted[1], 3);
      x.push_back(L.h.contValues[0]);
    }
    EXPECT_EQ(g, (std::vector<std::string>{"a  ", "bb ", "a  "}));
    EXPECT_EQ(y, (std::vector<std::string>{"u  ", "v  ", "u  "}));
    EXPECT_EQ(x, (std::vector<double>{1.5, 2, 3}));
  });
  qor::host::dataStepEnd(false);
  std::remove(path.c_str());
}

}  // namespace
