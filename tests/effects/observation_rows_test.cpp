// Observation levelization: status words of the usual data problems, design
// rows, effect-level lookup, and crossproducts of a model with an effect that
// has no columns.
#include <gtest/gtest.h>

#include "levelize_fixture.h"
#include "qor/linalg/vector_kernels.h"
#include "qor_test.h"

namespace effects_observation_rows_test {

namespace {

using levtest::Levelization;
using levtest::Table;

const double M = qorMissing();

// a: CLASS with 3 levels; b: CLASS used as the response of some cases; x continuous;
// k constant; y response; w weight; the aux columns.
Table Observations() {
  Table t;
  t.columns.resize(9);
  const char* names[] = {"a", "b", "x", "k", "y", "w", "auxa", "auxb", "auxc"};
  for (int i = 0; i < 9; i++) t.columns[i].name = names[i];
  t.columns[0].character = true;
  t.columns[0].length = 2;
  const char* a[] = {"p", "q", "r", "q"};
  const double b[] = {5, 6, 5, 6};
  const double x[] = {1, 2, 3, 4};
  t.rows = 4;
  for (int r = 0; r < 4; r++) {
    t.columns[0].texts.push_back(a[r]);
    t.columns[1].numbers.push_back(b[r]);
    t.columns[2].numbers.push_back(x[r]);
    t.columns[3].numbers.push_back(7);
    for (int c = 4; c < 9; c++) t.columns[c].numbers.push_back(1);
  }
  return t;
}

TEST(ObservationRows, StatusWordsOfDataProblems) {
  struct Case {
    const char* what;
    int column;       // column changed on row 1 after the pass (-1 none)
    double number;
    const char* text;
    bool zeroWeights;
    uint32_t want;
  } cases[] = {
      {"usable", -1, 0, nullptr, false, 0},
      {"weight 0", 5, 0, nullptr, false, 0x01},
      {"weight 0 allowed", 5, 0, nullptr, true, 0},
      {"weight -1", 5, -1, nullptr, false, 0x01},
      {"weight -1 with zero weights", 5, -1, nullptr, true, 0x01},
      {"weight missing", 5, M, nullptr, true, 0x01},
      {"response missing", 4, M, nullptr, false, 0x04},
      {"continuous missing", 2, M, nullptr, false, 0x32},
      {"CLASS value without a level", 0, 0, "zz", false, 0x2A},
      {"response CLASS value without a level", 1, 99, nullptr, false, 0x04},
      {"auxA missing", 6, M, nullptr, false, 0x04},
      {"auxB missing", 7, M, nullptr, false, 0x02},
      {"auxC missing", 8, M, nullptr, false, 0x04},
  };
  for (const Case& c : cases) {
    Table t = Observations();
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"a", "b"}, {"x", "k"}, {"y"}, {{"a"}, {"x"}, {"a", "x"}, {"k"}});
      L.UseWeight("w");
      LevelizeClassVar aux[3]{};
      for (int i = 0; i < 3; i++) aux[i].hostVar = L.Describe(6 + i);
      L.h.auxA = &aux[0];
      L.h.auxB = &aux[1];
      L.h.auxC = &aux[2];
      if (c.column == 1) {  // b is the response
        L.responseColumns[0] = 1;
        L.responses[0].hostVar = L.classVars[1].hostVar;
      }
      if (c.zeroWeights) L.model.flags2 |= QOR_LEV2_ZERO_WEIGHTS_ALLOWED;
      L.source.pool = xmpoolc(0, 1024, 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      if (c.column >= 0) {
        auto& col = t.columns[c.column];
        if (c.text) col.texts[1] = c.text;
        else col.numbers[1] = c.number;
      }
      // The aux values travel in their records' value slots.
      for (int i = 0; i < 3; i++) levtest::Levelization::AuxValue(aux[i]) = t.columns[6 + i].numbers[1];
      L.row = 1;
      double y = 0, w = 0;
      EXPECT_EQ(zlevrgd(&L.h, &y, &w, nullptr), c.want) << c.what;
      // The constant continuous variable standardizes to 0.
      EXPECT_EQ(L.h.contValues[1], 0.0) << c.what;
      xmpoold(L.source.pool);
    });
  }
}

TEST(ObservationRows, DesignRowOfClassContinuousAndCrossedEffects) {
  Table t = Observations();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a"}, {"x"}, {"y"}, {{"a"}, {"x"}, {"a", "x"}});
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 8);
    t.columns[2].numbers[1] = 2.5;  // a = q, the second level
    L.row = 1;
    double y = 0;
    EXPECT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
    std::vector<double> row(8, 9.0);
    zlevrgx(&L.h, nullptr, nullptr, row.data());
    EXPECT_EQ(row, (std::vector<double>{1, 0, 1, 0, 2.5, 0, 2.5, 0}));
    // Standardized: (x - 2.5) / 1.5 over the collected range 1 .. 4.
    L.model.flags &= (uint8_t)~QOR_LEV_NO_STANDARDIZE;
    t.columns[2].numbers[1] = 4;
    zlevrgd(&L.h, &y, nullptr, nullptr);
    zlevrgx(&L.h, nullptr, nullptr, row.data());
    EXPECT_EQ(row, (std::vector<double>{1, 0, 1, 0, 1, 0, 1, 0}));
    xmpoold(L.source.pool);
  });
}

TEST(ObservationRows, EffectLevelLookupFindsFirstLastAndAbsentRows) {
  int32_t classVars[2] = {0, 1};
  // Rows sorted by the nested level (second entry) first, then the crossed one.
  int32_t table[] = {0, 0, 2, 0, 1, 1, 0, 2, 3, 2};
  LevelizeEffect e{};
  e.classCount = 2;
  e.classVars = classVars;
  e.crossedCount = 1;
  e.crossed = classVars;
  e.nestedCount = 1;
  e.nested = classVars + 1;
  e.levelCount = 5;
  e.levelTable = table;
  const struct {
    int32_t a, b, want;
  } cases[] = {{0, 0, 0}, {3, 2, 4}, {2, 0, 1}, {1, 1, 2}, {0, 2, 3}, {1, 0, 5}, {9, 9, 5}, {-1, 0, 5}};
  for (const auto& c : cases) {
    const int32_t levels[2] = {c.a, c.b};
    EXPECT_EQ(zlevwel(&e, levels), c.want) << c.a << "," << c.b;
  }
  e.levelTable = nullptr;
  const int32_t any[2] = {0, 0};
  EXPECT_EQ(zlevwel(&e, any), -1);
  e.classCount = 0;
  EXPECT_EQ(zlevwel(&e, any), 0);
  // One CLASS variable, crossed or nested: with every level its row is the
  // level; a level the data lack shifts the rows after it.
  int32_t complete[] = {0, 1, 2, 3}, gap[] = {0, 2, 3, 5};
  const struct {
    int32_t* table;
    bool nested;
    int32_t level, want;
  } single[] = {{complete, false, 2, 2}, {complete, true, 3, 3}, {gap, false, 2, 1}, {gap, true, 3, 2},
                {gap, false, 5, 3},      {gap, false, 1, 4},     {gap, true, 4, 4},   {gap, false, -1, 4}};
  for (const auto& c : single) {
    LevelizeEffect one{};
    one.classCount = 1;
    one.classVars = classVars;
    one.crossedCount = c.nested ? 0 : 1;
    one.nestedCount = c.nested ? 1 : 0;
    one.crossed = classVars;
    one.nested = classVars;
    one.levelCount = 4;
    one.levelTable = c.table;
    const int32_t levels[2] = {c.level, 0};
    EXPECT_EQ(zlevwel(&one, levels), c.want) << c.level << (c.nested ? " nested" : " crossed");
  }
}

// Only the rows where the filter lets b count have a b value, and b has no
// levels at all: the effects b and a*b get no columns.
int32_t IgnoreB(int32_t* flags, int64_t, void*, void*) {
  flags[0] = 0;  // b
  flags[1] = 1;  // a
  return 1;
}

TEST(ObservationRows, CrossproductsSkipEffectsWithoutColumns) {
  Table t = Observations();
  for (auto& v : t.columns[1].numbers) v = M;
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"b", "a"}, {}, {"y"}, {{"b"}, {"a"}, {"b", "a"}});
    L.model.flags2 |= QOR_LEV2_KEEP_MISSING;
    L.h.levelFilter = &IgnoreB;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    EXPECT_EQ(L.effects[1].columnCount, 0);
    EXPECT_EQ(L.effects[3].columnCount, 0);
    const int32_t n = L.model.columnCount;
    ASSERT_EQ(n, 4);
    std::vector<double> levelized((size_t)(n + 1) * (n + 2) / 2, 0.0), dense = levelized;
    L.h.iterInit(&L.h);
    while (L.h.iterNext(&L.h)) {
      double y = 0;
      zlevrgd(&L.h, &y, nullptr, nullptr);
      zlevscp(&L.h, levelized.data(), 1, &y, 2.0);
      std::vector<double> row(n + 1);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      row[n] = y;
      zscp(row.data(), n + 1, dense.data(), 2.0);
    }
    EXPECT_EQ(levelized, dense);
    xmpoold(L.source.pool);
  });
}

}  // namespace

namespace {

// Fixed levels without an intercept: the first effect keeps every level of
// its first variable; a nested effect A(B) has one block of n_A - 1 coded
// columns per level of B.
TEST(ObservationRows, CodedRowsWithoutInterceptAndNested) {
  Table t;
  t.columns.resize(3);
  t.columns[0].name = "a";
  t.columns[1].name = "b";
  t.columns[2].name = "y";
  for (auto* c : {&t.columns[0], &t.columns[1]}) {
    c->character = true;
    c->length = 1;
  }
  const char* a[] = {"p", "q", "r", "q"};
  const char* b[] = {"u", "v", "u", "u"};
  t.rows = 4;
  for (int r = 0; r < 4; r++) {
    t.columns[0].texts.push_back(a[r]);
    t.columns[1].texts.push_back(b[r]);
    t.columns[2].numbers.push_back(r);
  }
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a", "b"}, {}, {"y"}, {{"a"}, {"a", "(", "b"}}, true);
    L.model.flags |= QOR_LEV_FIXED_LEVELS;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 7);
    const std::vector<std::vector<double>> want = {
        {1, 0, 0, 1, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 1}, {0, 0, 1, -1, -1, 0, 0}, {0, 1, 0, 0, 1, 0, 0}};
    L.h.iterInit(&L.h);
    for (int r = 0; L.h.iterNext(&L.h); r++) {
      double y = 0;
      EXPECT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
      std::vector<double> row(7, 9.0);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      EXPECT_EQ(row, want[r]) << "row " << r;
    }
    xmpoold(L.source.pool);
  });
}

}  // namespace

}  // namespace effects_observation_rows_test
