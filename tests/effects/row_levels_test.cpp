// CLASS levels kept by observation (zlevKeepRowLevels): a pass over the same
// data set answers each observation with the level its text was found to
// have; another data set read over the same levels, or the keeping turned
// off, looks its own texts up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/session_impl.h"
#include "data/dataset_refs.h"
#include "effects/levelize_internal.h"
#include "levelize_fixture.h"
#include "qor/gcb.h"
#include "qor_test.h"

namespace effects_row_levels {

using levtest::Column;
using levtest::Levelization;
using levtest::Table;

std::string WriteCsv(const std::string& tag, const std::vector<const char*>& g) {
  const std::string path = ::testing::TempDir() + "/row_levels_" + tag + "_" + std::to_string(getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::fprintf(f, "g,x\n");
  for (size_t i = 0; i < g.size(); i++) std::fprintf(f, "%s,%zu\n", g[i], i);
  std::fclose(f);
  return path;
}

// The level of g of every observation in one pass of the handle's defaults
// (and the values of x and the status words in values).
std::vector<int32_t> Pass(Levelization& L, std::vector<double>* values = nullptr) {
  std::vector<int32_t> levels;
  L.h.iterInit(&L.h);
  while (L.h.iterNext(&L.h)) {
    const uint32_t status = zlevrgd(&L.h, nullptr, nullptr, nullptr);
    levels.push_back(L.h.levels[0]);
    if (values) values->insert(values->end(), {L.h.contValues[0], (double)status});
  }
  return levels;
}

// Binds the levelization's CLASS variable g and continuous x to the data set's
// variables and lets the host's own iteration read it.
void ReadFrom(Levelization& L, QorDataSet* a, QorVarDesc desc[2]) {
  const char* names[] = {"g", "x"};
  for (int i = 0; i < 2; i++) {
    int32_t number = 0;
    ASSERT_EQ(xvfind(a, names[i], 1, &number, 0), 0);
    ASSERT_EQ(xvname(a, number, &desc[i]), 0);
  }
  L.classVars[0].hostVar = &desc[0];
  L.classVars[0].formatWidth = 1;
  L.contVars[0].hostVar = &desc[1];
  L.source.pool = xmpoolc(0, 1024, 0);
  L.source.dataSet = a;
  L.h.iterInit = nullptr;
  L.h.iterNext = nullptr;
  L.h.fetchValues = nullptr;
}

TEST(RowLevels, KeptLevelsAnswerOnlyTheirOwnDataSet) {
  const std::string first = WriteCsv("first", {"b", "a", "b", "c"});
  const std::string second = WriteCsv("second", {"c", "c", "a", "b"});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  Table t;
  t.columns = {Column{"g", true, 1, {}, {"", "", "", ""}}, Column{"x", false, 8, {0, 0, 0, 0}, {}}};
  t.rows = 4;
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"g"}, {"x"}, {}, {{"g"}});
    qor::host::DataSetError e;
    QorDataSet* a = qor::host::openInputDataSet("'" + first + "'", "", &e);
    ASSERT_NE(a, nullptr) << e.text;
    QorDataSet* b = qor::host::openInputDataSet("'" + second + "'", "", &e);
    ASSERT_NE(b, nullptr) << e.text;
    ASSERT_EQ(xbynext(a), 1);
    ASSERT_EQ(xbynext(b), 1);
    QorVarDesc desc[2];
    ASSERT_NO_FATAL_FAILURE(ReadFrom(L, a, desc));
    // Kept from the collection on: the pass's effect levels keep them.
    L.model.flags2 |= QOR_LEV2_KEEP_ROW_LEVELS;
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.classVars[0].levelCount, 3);
    auto firstKept = [&] {
      // The first observation answers its kept level whatever the text.
      L.h.iterInit(&L.h);
      EXPECT_EQ(L.h.iterNext(&L.h), 1);
      ZlevRowKey key{};
      char text[] = "c";
      const int32_t level = zlevRowLevel(&L.h, &L.classVars[0], &key, text);
      EXPECT_EQ(key.obs, 1);
      return level;
    };
    EXPECT_EQ(firstKept(), 1);
    const std::vector<int32_t> own = {1, 0, 1, 2}, other = {2, 2, 0, 1};
    std::vector<double> looked, answered;
    zlevKeepRowLevels(&L.model, 0);
    EXPECT_EQ(Pass(L, &looked), own);  // the formatted values looked up
    zlevKeepRowLevels(&L.model, 1);
    EXPECT_EQ(Pass(L, &answered), own);  // answered from what was kept, without formatted values
    EXPECT_EQ(looked, answered);
    EXPECT_EQ(looked.size(), 8u);
    // The same levels over the other data set: its own texts decide.
    zlevtrm(&L.h, ZLEV_RESET_VARIABLE_LISTS);
    L.source.dataSet = b;
    EXPECT_EQ(Pass(L), other);
    // Back on the first data set with the keeping off.
    zlevtrm(&L.h, ZLEV_RESET_VARIABLE_LISTS);
    L.source.dataSet = a;
    zlevKeepRowLevels(&L.model, 0);
    EXPECT_EQ(Pass(L), own);
    zlevtrm(&L.h, ZLEV_RESET_VARIABLE_LISTS);
    xmpoold(L.source.pool);
  });
  qor::host::dataStepEnd(false);
  std::remove(first.c_str());
  std::remove(second.c_str());
}

// The levels are kept from the collection on, whatever order they are put
// in: with fixed levels no effect-level pass reads the data, yet every
// observation of the collection answers the level of its own text and not of
// the text it is asked about; the observation whose value is missing was not
// collected and looks that text up.
TEST(RowLevels, TheCollectionKeepsEachObservationsLevelInAnyOrder) {
  const std::vector<const char*> texts = {"b", "a", "b", "c", "", "a"};
  const std::string path = WriteCsv("orders", texts);
  ASSERT_FALSE(path.empty());
  Table t;
  t.columns = {Column{"g", true, 1, {}, {"", "", "", "", "", ""}}, Column{"x", false, 8, {0, 0, 0, 0, 0, 0}, {}}};
  t.rows = 6;
  const struct {
    char order;
    int32_t descending;
  } cases[] = {{'M', 0}, {'M', 1}, {'D', 0}, {'F', 1}};  // formatted, data order, frequency
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.order) + (c.descending ? " descending" : ""));
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"g"}, {"x"}, {}, {{"g"}});
      qor::host::DataSetError e;
      QorDataSet* a = qor::host::openInputDataSet("'" + path + "'", "", &e);
      ASSERT_NE(a, nullptr) << e.text;
      ASSERT_EQ(xbynext(a), 1);
      QorVarDesc desc[2];
      ASSERT_NO_FATAL_FAILURE(ReadFrom(L, a, desc));
      L.classVars[0].orderCode = c.order;
      L.classVars[0].descending = c.descending;
      L.model.flags |= QOR_LEV_FIXED_LEVELS;
      L.model.flags2 |= QOR_LEV2_KEEP_ROW_LEVELS;
      ASSERT_EQ(zlevrgi(&L.h), 0);
      ASSERT_EQ(L.classVars[0].levelCount, 3);
      std::vector<int32_t> kept, want;
      L.h.iterInit(&L.h);
      for (size_t i = 0; L.h.iterNext(&L.h); i++) {
        ZlevRowKey key{};
        char text[] = "a";
        kept.push_back(zlevRowLevel(&L.h, &L.classVars[0], &key, text));
        char own[] = {i == 4 ? 'a' : texts[i][0], 0};
        want.push_back(zlevlwh(&L.classVars[0], own));
      }
      EXPECT_EQ(kept, want);
      EXPECT_NE(want[0], want[1]);  // b and a: kept, not looked up
      zlevtrm(&L.h, ZLEV_RESET_VARIABLE_LISTS);
      xmpoold(L.source.pool);
    });
    qor::host::dataStepEnd(false);
  }
  std::remove(path.c_str());
}

}  // namespace effects_row_levels
