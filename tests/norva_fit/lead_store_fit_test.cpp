// Crossed factors fitted with the second factor's rows over the first
// factor's columns held apart from the crossproduct by their nonzeros (the
// lead store): every table is the one of the fit that keeps them in the
// crossproduct, bit for bit, the elimination order and sums being the same.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crossprod/nrv_lead_store.h"
#include "likelihood/nrv_mme_internal.h"
#include "driver/nrv_driver.h"
#include "memory/nrv_pass_areas.h"
#include "reload/nrv_load.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace norva_fit_lead_store_fit_test {

namespace {

using qor::host::Document;

// rows rows, a of na levels and b of nb crossed (b's rows reach into many
// of a's columns), a fixed class t, a covariate and a weight. nested: each
// level of a falls in one level of b (a(b) has a's levels) and in one of
// c's five.
std::string WriteData(int na, int nb, int rows, bool nested = false) {
  const std::string p = ::testing::TempDir() + "/lead_store_" + std::to_string(na) + (nested ? "_nested_" : "_") +
                        std::to_string(::getpid()) + ".csv";
  std::mt19937_64 rng(31337);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> ea((size_t)na), eb((size_t)nb);
  for (double& v : ea) v = z(rng);
  for (double& v : eb) v = 0.7 * z(rng);
  std::ofstream f(p);
  f << "a,b,t,x,w,y,c\n";
  char line[160];
  for (int i = 0; i < rows; i++) {
    const int a = (int)(rng() % (uint64_t)na), bc = (int)(rng() % (uint64_t)nb), t = (int)(rng() % 3);
    const int b = nested ? a % nb : bc;
    const double x = (double)(rng() % 1000) / 100.0, w = i % 7 == 0 ? 2.0 : 1.0;
    const double y = 1 + 0.4 * t + 0.2 * x + ea[(size_t)a] + eb[(size_t)b] + z(rng);
    std::snprintf(line, sizeof line, "a%04d,b%02d,%d,%.4f,%.1f,%.12g,%d\n", a, b, t, x, w, y, nested ? a % 5 : 0);
    f << line;
  }
  return p;
}

const std::string& Data() {
  static const std::string path = WriteData(60, 12, 400);
  return path;
}

// a wide enough that its rows span whole pages of C and that the reload
// keeps its rows apart from the rest of the record.
const std::string& WideData() {
  static const std::string path = WriteData(1100, 12, 2400);
  return path;
}

// apart: the lead store takes b's rows; whole: every reload reads the record
// whole (nothing of it kept in memory).
Document Fit(const std::string& data, const std::string& statements, bool apart, bool whole = false) {
  nrvLeadStoreTestOff = apart ? 0 : 1;
  nrvReloadTestWhole = whole ? 1 : 0;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                                 "NORVA DATA='" + data + "'" + statements, 1);
  nrvLeadStoreTestOff = 0;
  nrvReloadTestWhole = 0;
  EXPECT_EQ(rc, 0);
  return qor::host::currentDocument();
}

Document Fit(const std::string& statements, bool apart) { return Fit(Data(), statements, apart); }

// Every table of the two fits, cell for cell and bit for bit; both have
// covariance parameters.
void ExpectSameTables(const Document& whole, const Document& apart) {
  ASSERT_NE(whole.findTable("CovParms"), nullptr);
  qortest::expectSameTables(whole, apart);
}

TEST(LeadStore, CrossedFitsGiveTheTablesOfTheCrossproductWhole) {
  struct Case {
    const char* what;
    const char* statements;
  };
  const Case cases[] = {
      {"REML, solution, Type 3 tests", "; class a b t; model y = t x / solution; random a b; weight w;"},
      {"ML", " method=ml; class a b t; model y = t x / solution; random a b;"},
      {"residual df and least-squares means", "; class a b t; model y = t x / ddfm=residual; random a b; lsmeans t / diff;"},
      {"the factor of fewer levels first", "; class a b t; model y = t / solution; random b a;"},
      {"no fixed effects", "; class a b; model y = / noint; random a b;"},
      {"MIVQUE0 alone", " method=mivque0; class a b t; model y = t x / solution; random a b;"},
      // The nested factor's run leads the block form: the rows go into C.
      {"a factor nested in the first", "; class a b t; model y = t x / solution; random b a(b);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Document whole = Fit(c.statements, false);
    EXPECT_EQ(nrvLeadStoreTestEntries, -1);
    const Document apart = Fit(c.statements, true);
    // The store took b's rows over a's columns (a's over b's when b leads).
    EXPECT_GT(nrvLeadStoreTestEntries, 100);
    ExpectSameTables(whole, apart);
  }
}

// The reload of a wide leading factor's rows: the record's pieces kept in
// memory, the leading rows' zeros put back without being read (whole pages
// given back), the rows behind them not read over the store's columns, and
// the steps that read the cleared rows (MIVQUE0's derivatives, the
// containment ranks) passing over them give the tables of the fit that
// reads the record whole every time and keeps b's rows in C.
TEST(LeadStore, WideLeadingFactorsGiveTheTablesOfTheRecordReadWhole) {
  const char* const cases[] = {
      "; class a b t; model y = t x / solution; random a b; weight w;",
      " method=mivque0; class a b t; model y = t x / solution; random a b;",
      " method=ml; class a b; model y = x / solution; random a b;",
  };
  for (const char* statements : cases) {
    SCOPED_TRACE(statements);
    const Document whole = Fit(WideData(), statements, false, true);
    EXPECT_EQ(nrvLeadStoreTestEntries, -1);
    const Document kept = Fit(WideData(), statements, true, false);
    EXPECT_GT(nrvLeadStoreTestEntries, 1000);
    ExpectSameTables(whole, kept);
  }
}

// A factor nested in a narrow one written after it: the reload keeps the
// nested factor's run as its leading rows, the outer factor's rows and
// columns with X's (less the store's columns, which it holds), and the
// containment ranks are read from those pieces. The tables are those of the
// fit that reads the record whole every time and keeps no store, bit for
// bit; the denominator df of x is N - rank [X Z] = N - (levels of a(b) + 3),
// as Z_a(b) spans Z_b, Z_c and the intercept (t adds 2).
TEST(LeadStore, ANestedFactorsRunLeadsTheKeptRecord) {
  // Wide enough that the run's rows span whole pages.
  constexpr int kRows = 2400;
  static const std::string wide = WriteData(1100, 8, kRows, true);
  struct Case {
    const char* statements;
    int beside;  // rank [X Z] less the levels of a(b)
  };
  const Case cases[] = {
      {"; class a b t; model y = t x / solution; random b a(b); weight w;", 3},
      {" method=mivque0; class a b t; model y = t x / solution; random b a(b);", 3},
      {" method=ml; class a b t; model y = t x; random b a(b);", 3},
      // A factor behind the run, each level of a in one of its levels: its
      // rows hold the entries below the run's block.
      {"; class a b c; model y = x / solution; random b a(b) c;", 1},
  };
  // The levels of a that occur (a(b) has as many).
  int levels = 0;
  {
    std::ifstream f(wide);
    std::string line;
    std::getline(f, line);
    std::set<std::string> seen;
    while (std::getline(f, line)) seen.insert(line.substr(0, line.find(',')));
    levels = (int)seen.size();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    const Document whole = Fit(wide, c.statements, false, true);
    nrvReloadTestLeadFirst = -1;
    const Document kept = Fit(wide, c.statements, true, false);
    // a(b)'s run follows b's 8 columns.
    EXPECT_EQ(nrvReloadTestLeadFirst, 8);
    ExpectSameTables(whole, kept);
    const qor::host::OutputTable* t = kept.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    const int den = t->columnIndex("DenDF");
    ASSERT_GE(den, 0);
    ASSERT_FALSE(t->rows.empty());
    EXPECT_EQ(t->rows.back()[(size_t)den].number, kRows - (levels + c.beside));
  }
}

// The containment ranks of the block form: the complement behind a's block
// is formed in the tail factor's area once the fit is over (b's 12 rows and
// X fit there). Every level of a and b occurs and the crossed design is
// connected: b adds 11 to the rank of [X Z_a], and [X Z] has rank
// rank(X) + 59 + 11.
TEST(LeadStore, TheBlockFormsContainmentRanksCountTheLevels) {
  struct Case {
    const char* statements;
    const char* table;
    const char* column;
    double df;
  };
  const Case cases[] = {
      {"; class a b; model y = / solution; random a b;", "SolutionF", "DF", 11},
      {"; class a b t; model y = t / solution; random a b;", "Tests3", "DenDF", 400 - (3 + 59 + 11)},
  };
  for (const Case& c : cases)
    for (bool apart : {false, true}) {
      SCOPED_TRACE(std::string(c.statements) + (apart ? " (store)" : ""));
      const Document doc = Fit(c.statements, apart);
      const qor::host::OutputTable* t = doc.findTable(c.table);
      ASSERT_NE(t, nullptr);
      const int k = t->columnIndex(c.column);
      ASSERT_GE(k, 0);
      ASSERT_FALSE(t->rows.empty());
      EXPECT_EQ(t->rows.back()[(size_t)k].number, c.df);
    }
}

// The compact record: b's rows hold only what follows a's columns, a's rows
// only their X part and diagonal. The courses that read it through its form
// give the tables of the packed record with the store, bit for bit; a row
// too dense to add by its nonzeros has no place in it and stops the step
// with the insufficient-memory message (1016), as the packed triangle that
// does not fit would. Where the reload keeps a's rows (some 1000 of them) and
// the REML fit reads nothing of the whole equations, the final pass keeps no
// copy of the crossproduct (as large as the triangle that did not fit): the
// containment ranks read the record, and the pass areas are no larger than
// those of the packed record's fit, which keeps none either.
int64_t CompactFit(const std::string& data, const std::string& statements, Document* doc, int64_t* bytes) {
  nrvCompactRecordTest = 1;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                                 "NORVA DATA='" + data + "'" + statements, 1);
  nrvCompactRecordTest = 0;
  *bytes = nrvPassAreasTakenBytes();
  *doc = qor::host::currentDocument();
  return rc;
}

TEST(LeadStore, TheCompactRecordGivesThePackedTablesOrRefuses) {
  static const std::string few = WriteData(6, 3, 60);  // rows of 6 nonzeros in an order of 15: dense
  enum Outcome { kTables, kTablesNoCopy, kRefused };
  struct Case {
    const std::string* data;
    const char* statements;
    Outcome outcome;
  };
  const Case cases[] = {
      {&Data(), "; class a b t; model y = t x / solution; random a b; weight w;", kTables},
      {&Data(), " method=ml; class a b t; model y = t x / solution; random a b;", kTables},
      {&WideData(), "; class a b t; model y = t x / solution; random a b; weight w;", kTablesNoCopy},
      {&WideData(), " method=ml; class a b; model y = x / solution; random a b;", kTables},
      {&WideData(), "; class a b t; model y = t x; random a b; lsmeans t / diff;", kTablesNoCopy},
      {&Data(), " method=mivque0; class a b t; model y = t x / solution; random a b;", kTables},
      {&Data(), "; class a b t; model y = t x / ddfm=residual; random a b; lsmeans t / diff;", kTables},
      {&few, "; class a b t; model y = t x / solution; random a b;", kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    const Document packed = Fit(*c.data, c.statements, true);
    const int64_t packedBytes = nrvPassAreasTakenBytes();
    EXPECT_EQ(nrvCompactRecordTestDoubles, -1);
    Document compact;
    int64_t bytes = 0;
    const int64_t rc = CompactFit(*c.data, c.statements, &compact, &bytes);
    if (c.outcome == kRefused) {
      EXPECT_EQ(rc, 1016);
      EXPECT_EQ(compact.findTable("CovParms"), nullptr);
      continue;
    }
    EXPECT_EQ(rc, 0);
    // a's 60 or 1100 rows hold their X part and diagonal only.
    EXPECT_GT(nrvCompactRecordTestDoubles, 0);
    // No more than the packed record's fit, which keeps no copy either.
    if (c.outcome == kTablesNoCopy) {
      EXPECT_LE(bytes, packedBytes);
    }
    ExpectSameTables(packed, compact);
  }
}

// The Hessian's traces of the block form from the rows of S^-1 H (b's 80
// levels: three row blocks, the last one short) and from the dense tile
// pairs give the same covariance parameters and asymptotic covariance, REML
// with weights and ML.
TEST(LeadStore, TheBlockFormsSparseTracesFitAsTheDenseTiles) {
  static const std::string data = WriteData(150, 80, 1200);
  const char* const cases[] = {
      " asycov; class a b t; model y = t x / solution; random a b; weight w;",
      " asycov method=ml; class a b; model y = x / solution; random a b;",
  };
  for (const char* statements : cases) {
    SCOPED_TRACE(statements);
    const int64_t before = nrvBlockTracesTestSparse.load();
    const Document sparse = Fit(data, statements, true);
    EXPECT_GT(nrvBlockTracesTestSparse.load(), before);
    nrvBlockTracesTestDense = 1;
    const Document dense = Fit(data, statements, true);
    nrvBlockTracesTestDense = 0;
    for (const char* table : {"CovParms", "AsyCov"}) {
      const qor::host::OutputTable* want = dense.findTable(table);
      const qor::host::OutputTable* got = sparse.findTable(table);
      ASSERT_NE(want, nullptr) << table;
      ASSERT_NE(got, nullptr) << table;
      ASSERT_EQ(got->rows.size(), want->rows.size());
      for (size_t r = 0; r < want->rows.size(); ++r)
        for (const std::string col : {"Estimate", "CovP1", "CovP2", "CovP3"}) {
          if ((col == "Estimate") != (std::string(table) == "CovParms")) continue;
          const double w = qortest::cellNumber(*want, r, col);
          EXPECT_NEAR(qortest::cellNumber(*got, r, col), w, 1e-9 * std::fabs(w)) << table << " " << r << " " << col;
        }
    }
  }
}

}  // namespace

}  // namespace norva_fit_lead_store_fit_test
