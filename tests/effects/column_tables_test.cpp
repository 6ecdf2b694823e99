// Column tables: the coded table of the CLASS part under fixed levels, the
// column table of an effect with a constructed component against its design
// rows, level weights read through the column table, the columns of single
// effects, and level values and label lengths of a column.
#include <gtest/gtest.h>

#include "constructed_fixture.h"
#include "qor/effects/effect_columns.h"

namespace {

using cetest::Components;
using cetest::Levelization;
using cetest::Table;

// a: 3 levels (p, q, r), b: 2 levels (u, v), x continuous.
Table Small() {
  Table t;
  t.columns.resize(4);
  const char* names[] = {"a", "b", "x", "y"};
  for (int i = 0; i < 4; i++) t.columns[i].name = names[i];
  t.columns[0].character = t.columns[1].character = true;
  t.columns[0].length = t.columns[1].length = 2;
  t.columns[0].texts = {"p", "q", "r", "q", "p", "r"};
  t.columns[1].texts = {"u", "v", "u", "u", "v", "v"};
  t.columns[2].numbers = {0, 1, 2, 3, 4, 2.5};
  t.columns[3].numbers = {1, 1, 1, 1, 1, 1};
  t.rows = 6;
  return t;
}

std::vector<std::vector<int32_t>> Rows(const int32_t* table, int32_t rows, int32_t width) {
  std::vector<std::vector<int32_t>> out;
  for (int32_t i = 0; i < rows; i++) out.emplace_back(table + (int64_t)i * width, table + (int64_t)(i + 1) * width);
  return out;
}

TEST(ColumnTables, CodedTablesUnderFixedLevels) {
  const Table t = Small();
  struct Case {
    const char* what;
    int32_t code;
    int32_t ref;  // -1 last level, 0 first (by text)
    bool noIntercept;
    std::vector<std::vector<int32_t>> a, ab;
  } cases[] = {
      {"reference last", 2, -1, false, {{0}, {1}}, {{0, 0}, {1, 0}}},
      {"reference first", 2, 0, false, {{1}, {2}}, {{1, 1}, {2, 1}}},
      {"no intercept: every level of the first variable", 2, -1, true, {{0}, {1}, {2}}, {{0, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"a", "b"}, {}, {"y"}, {{"a"}, {"a", "b"}}, c.noIntercept);
      L.model.flags |= QOR_LEV_FIXED_LEVELS;
      for (auto& v : L.classVars) v.paramCode = c.code;
      if (c.ref == 0) {
        L.classVars[0].refLevel = L.classVars[1].refLevel = QOR_REF_TEXT;
        L.classVars[0].refText = const_cast<char*>("p");
        L.classVars[1].refText = const_cast<char*>("u");
      }
      L.source.pool = xmpoolc(0, 1024, 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      ASSERT_EQ(zlevLevelsAll(&L.h, 0, nullptr), 0);
      const int32_t first = c.noIntercept ? 0 : 1;
      const LevelizeEffect& a = L.model.effects[first];
      const LevelizeEffect& ab = L.model.effects[first + 1];
      EXPECT_EQ(Rows(a.codedTable, a.classColumnCount, 1), c.a) << c.what;
      EXPECT_EQ(Rows(ab.codedTable, ab.classColumnCount, 2), c.ab) << c.what;
      EXPECT_EQ(a.columnTable, a.codedTable);
      EXPECT_EQ(a.columnTableWidth, 1);
      xmpoold(L.source.pool);
    });
  }
}

// An effect b * spline(x): its column table names the spline column
// (slowest) and the level of b (fastest) behind each design column.
TEST(ColumnTables, ColumnTableOfAnEffectWithAComponentMatchesItsRows) {
  const Table t = Small();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a", "b"}, {"x"}, {"y"}, {}, true);
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    SplineControl s = cetest::TPF(1, 1, 1);  // x, (x - t)+: two columns
    Components C;
    C.Add(QOR_EFT_SPLINE, "sp", {0}).spline = &s;
    C.Attach(L, {{0}}, {{1}});
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(zlevLevelsAll(&L.h, 0, nullptr), 0);
    const LevelizeEffect& e = L.model.effects[0];
    ASSERT_EQ(e.columnCount, 4);
    ASSERT_EQ(e.columnTableWidth, 2);
    EXPECT_EQ(Rows(e.columnTable, 4, 2), (std::vector<std::vector<int32_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    for (int32_t r = 0; r < t.rows; r++) {
      L.row = r;
      double y = 0;
      ASSERT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
      std::vector<double> row(4);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      const double x = t.columns[2].numbers[r], knot = 2;
      const double spline[2] = {x, x > knot ? x - knot : 0};
      for (int32_t i = 0; i < 4; i++) {
        const int32_t* entry = e.columnTable + 2 * i;
        EXPECT_EQ(row[i], L.h.levels[1] == entry[1] ? spline[entry[0]] : 0.0) << r << " " << i;
      }
      // The single-effect routines give the same columns.
      std::vector<double> one(4, 9.0);
      zlevGetEfCols(&L.h, 0, one.data());
      EXPECT_EQ(one, row);
      std::fill(one.begin(), one.end(), 9.0);
      EXPECT_EQ(zlevGetEfNosepCols(&L.h, 0, 0, one.data()), 4);
      EXPECT_EQ(one, row);
    }
    int32_t levels[2];
    zlevGetEfClassLevels(&e, 3, levels);
    EXPECT_EQ(levels[0], 1);  // a spline has no CLASS level: only b's
    xmpoold(L.source.pool);
  });
}

TEST(ColumnTables, LevelWeightsAreReadThroughTheColumnTable) {
  const Table t = Small();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a", "b"}, {}, {"y"}, {{"a"}, {"a", "b"}}, true);
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(zlevLevelsAll(&L.h, 0, nullptr), 0);
    double wa[3] = {0.2, 0.3, 0.5}, wb[2] = {0.25, 0.75};
    double* weights[2] = {wa, wb};
    L.h.levelWeights = weights;
    L.row = 0;
    double y = 0;
    zlevrgd(&L.h, &y, nullptr, nullptr);
    const int32_t n = L.model.columnCount;
    std::vector<double> row((size_t)n);
    zlevrgx(&L.h, nullptr, nullptr, row.data());
    EXPECT_EQ(std::vector<double>(row.begin(), row.begin() + 3), (std::vector<double>{0.2, 0.3, 0.5}));
    // a*b: the levels present in the data, each weighted by both variables.
    const LevelizeEffect& ab = L.model.effects[1];
    for (int32_t i = 0; i < ab.columnCount; i++) {
      const int32_t* entry = ab.columnTable + 2 * i;
      EXPECT_DOUBLE_EQ(row[(size_t)ab.firstColumn + i], wa[entry[0]] * wb[entry[1]]) << i;
    }
    xmpoold(L.source.pool);
  });
}

TEST(ColumnTables, LevelValuesAndLabelLengths) {
  Table t = Small();
  t.columns[2].name = "n";
  t.columns[2].numbers = {10, 20, 30, 10, 20, 30};
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"a", "n"}, {}, {"y"}, {{"a", "n"}}, true);
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(zlevLevelsAll(&L.h, 0, nullptr), 0);
    const LevelizeEffect& e = L.model.effects[0];
    const int32_t row[2] = {1, 2};  // q, 30
    char a[40] = {}, n[40] = {};
    char* texts[2] = {a, n};
    double values[2] = {0, 0};
    zlevEfClassLevelTrue(&L.model, &e, row, texts, values);
    EXPECT_STREQ(a, "q ");  // the value as stored, in the variable's length
    EXPECT_EQ(values[1], 30.0);
    // One separator and the trimmed text per variable: " q" and " 30".
    EXPECT_EQ(zlevLenLevelLabel(&L.model, &e, row), 2 + 3);
    // Coded names: "OREF10" for entry 9.
    L.classVars[1].paramCode = 3;
    const int32_t coded[2] = {1, 9};
    EXPECT_EQ(zlevLenLevelLabel(&L.model, &e, coded), 2 + 7);
    zlevEfClassLevelTrue(&L.model, &e, coded, texts, values);
    EXPECT_STREQ(n, "OREF10");
    xmpoold(L.source.pool);
  });
}

}  // namespace
