// The G tables through a double of the G builders: a full and a diagonal G,
// their correlations and factors, and the statement column and numbered
// titles of a model with two RANDOM statements.
#include <gtest/gtest.h>

#include "output/tvl_g_tables.h"
#include "qor/effects/levelize_effect.h"
#include "random/tvl_random.h"
#include "tables_fixture.h"

using namespace tvlout;

namespace {

// Two G-side statements: "intercept Days" with an unstructured 2 x 2 G, and
// one effect with a diagonal G of three columns.
struct GFixture {
  StateFixture f;
  char names[3][10] = {"Intercept", "Days", "Batch"};
  LevelizeEffect effects[3]{};
  TvlRandomEffect records[3]{};
  TvlMatrixCache cache{};
  TvlRandomEffect* blockRecords[2];
  int32_t dims[2] = {2, 3};
  int16_t diag[2] = {0, 1};
  std::vector<double> full = {4, 1, 9}, diagonal = {2, 0, 5};
  std::vector<double>* set[2] = {&full, &diagonal};
  double* blocks[2];
  std::vector<int> builds;
  GFixture() {
    for (int k = 0; k < 3; k++) {
      effects[k].name = names[k];
      records[k].effect = &effects[k];
      records[k].effectIndex = -1;
      records[k].zCols = 1;
    }
    records[0].firstOfStatement = 1;
    records[0].effectCount = records[1].effectCount = 2;
    records[1].lastOfStatement = 1;
    records[0].statementNumber = records[1].statementNumber = 1;
    records[2].firstOfStatement = records[2].lastOfStatement = 1;
    records[2].effectCount = 1;
    records[2].zCols = 3;
    records[2].statementNumber = 2;
    blockRecords[0] = &records[1];
    blockRecords[1] = &records[2];
    blocks[0] = full.data();
    blocks[1] = diagonal.data();
    cache.gBlockCount = 2;
    cache.gBlockRecords = blockRecords;
    cache.gBlockDims = dims;
    cache.gDiagStored = diag;
    cache.gSet2Blocks = blocks;
    f.s->matrixCache = &cache;
    f.s->gSideStatementCount = 1;
    f.s->method = TVL_METHOD_PL;
  }
};
GFixture* current = nullptr;
void build(TvlProcState*, int32_t set) {
  EXPECT_EQ(set, 2);
  EXPECT_EQ(current->cache.gStateA, 17);  // the builder is made to rebuild
}

struct Services {
  explicit Services(GFixture* g) {
    current = g;
    tvlGTableServices = {{build, build, build, build}};
  }
  ~Services() {
    tvlGTableServices = tvlDefaultGTableServices();
    current = nullptr;
  }
};

double cell(const qor::host::OutputTable& t, size_t r, size_t c) { return number(t, r, "Col" + std::to_string(c + 1)); }

}  // namespace

TEST(TvlGTables, FullAndDiagonalGAndTheirCorrelations) {
  GFixture g;
  Services services(&g);
  g.records[1].gPrint = 2 | 16 | 4;  // G, GCorr, CholG of the first statement only
  g.records[2].gPrint = 2 | 16;
  g.f.s->gSideStatementCount = 1;  // printed as one statement: no Stmt column
  g.cache.gBlockCount = 1;
  runCodes(g.f.s, {28, 31, 29});
  const auto* t = table("G");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->columnIndex("Stmt"), -1);
  EXPECT_EQ(t->label, catalogText(495));
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(text(*t, 0, "Effect"), "Intercept");
  EXPECT_EQ(text(*t, 1, "Effect"), "Days");
  EXPECT_EQ(cell(*t, 0, 0), 4);
  EXPECT_EQ(cell(*t, 0, 1), 1);
  EXPECT_EQ(cell(*t, 1, 0), 1);
  EXPECT_EQ(cell(*t, 1, 1), 9);
  t = table("GCorr");
  ASSERT_NE(t, nullptr);
  EXPECT_DOUBLE_EQ(cell(*t, 0, 1), 1.0 / 6);
  EXPECT_EQ(cell(*t, 1, 1), 1);
  t = table("CholG");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cell(*t, 0, 1), 0);  // above the diagonal of a factor
  // The diagonal G: one value per row; its correlations are the identity.
  g.cache.gBlockCount = 2;
  g.records[1].gPrint = 0;
  runCodes(g.f.s, {28, 31});
  t = table("G");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  const double want[3][3] = {{2, 0, 0}, {0, 0, 0}, {0, 0, 5}};
  for (size_t r = 0; r < 3; r++)
    for (size_t c = 0; c < 3; c++) {
      EXPECT_EQ(cell(*t, r, c), want[r][c]) << r << c;
      EXPECT_EQ(cell(*table("GCorr"), r, c), r == c ? 1 : 0) << r << c;
    }
}

TEST(TvlGTables, TwoStatementsGetTheStatementColumnAndNumberedTitles) {
  GFixture g;
  Services services(&g);
  g.f.s->gSideStatementCount = 2;
  g.records[1].gPrint = 2;
  g.records[2].gPrint = 2;
  runCodes(g.f.s, {28});
  const auto* first = table("G", 0);
  const auto* second = table("G", 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(number(*first, 0, "Stmt"), 1);
  EXPECT_EQ(number(*second, 2, "Stmt"), 2);
  char title[128];
  const int64_t n = xpmstr(title, sizeof title, 839, 490, 2);
  std::string want(title, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, sizeof title)));
  while (!want.empty() && want.back() == ' ') want.pop_back();
  EXPECT_EQ(second->title(), want);
  // A statement without the request prints nothing.
  g.records[1].gPrint = 0;
  runCodes(g.f.s, {28});
  EXPECT_EQ(table("G", 1), nullptr);
  EXPECT_EQ(number(*table("G"), 0, "Stmt"), 2);
}
