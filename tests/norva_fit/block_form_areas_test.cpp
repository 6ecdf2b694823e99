// Crossed variance components fitted without the areas over the whole mixed
// model equations: the passes of the block form and the default tables after
// the fit read none of them, so those tables are the ones of a fit that takes
// them, bit for bit, from areas of the order of the random effects.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "memory/nrv_pass_areas.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace norva_fit_block_form_areas_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

// a of 80 levels crossed with b of 8, each cell once (640 rows, balanced),
// with a fixed class t, a covariate, a weight and a class c that does not
// enter y; a second set drops every seventh row.
// With 80 leading levels the reload keeps a's rows apart, and the df read
// the record's pieces instead of a copy of the crossproduct.
std::string Data(bool balanced) {
  const std::string p = ::testing::TempDir() + "/block_areas_" + std::to_string(::getpid()) +
                        (balanced ? "_b" : "_u") + ".csv";
  std::mt19937_64 rng(4242);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> ea(80), eb(8);
  for (double& v : ea) v = z(rng);
  for (double& v : eb) v = 0.8 * z(rng);
  std::ofstream f(p);
  f << "a,b,c,t,x,y,w\n";
  char line[160];
  int row = 0;
  for (int a = 0; a < 80; a++)
    for (int b = 0; b < 8; b++, row++) {
      if (!balanced && row % 7 == 0) continue;
      const int t = (int)(rng() % 3);
      const double x = (double)(rng() % 1000) / 100.0;
      const double y = 2 + 0.4 * t + 0.2 * x + ea[(size_t)a] + eb[(size_t)b] + z(rng);
      std::snprintf(line, sizeof line, "%d,%d,%d,%d,%.4f,%.12g,%g\n", a + 1, b + 1, (a * 7 + b * 3) % 5 + 1, t, x, y,
                    1 + 0.25 * (row % 5));
      f << line;
    }
  return p;
}

Document Fit(const std::string& data, const std::string& statements, bool whole, int64_t* bytes) {
  nrvPassAreasTestWhole = whole ? 1 : 0;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                                "NORVA DATA='" + data + "'" + statements, 1);
  nrvPassAreasTestWhole = 0;
  EXPECT_EQ(rc, 0);
  *bytes = nrvPassAreasTakenBytes();
  return qor::host::currentDocument();
}

double Cell(const Document& d, const char* table, size_t row, const char* column) {
  const OutputTable* t = d.findTable(table);
  if (!t) return NAN;
  const int k = t->columnIndex(column);
  return k >= 0 && row < t->rows.size() ? t->rows[row][(size_t)k].number : NAN;
}

// One fit of a table of cases: what it shows, its data and its statements.
struct FitCase {
  const char* what;
  const std::string* data;
  const char* statements;
};

TEST(BlockFormAreas, DefaultTablesComeFromAreasOfTheOrderOfTheRandomEffects) {
  const std::string balanced = Data(true), unbalanced = Data(false);
  const FitCase cases[] = {
      {"intercept only", &balanced, "; class a b; model y = / solution; random a b;"},
      {"fixed class and covariate, Type 3", &unbalanced, "; class a b t; model y = t x / solution; random a b;"},
      {"residual df, least-squares means", &unbalanced,
       "; class a b t; model y = t x / solution ddfm=residual; random a b; lsmeans t / diff;"},
      {"between-within df, COVTEST", &unbalanced,
       " covtest; class a b t; model y = t x / solution ddfm=bw; random a b;"},
      {"the factor of fewer levels first", &unbalanced, "; class a b t; model y = t / solution; random b a;"},
  };
  // q = 88: the whole form's areas hold a dozen triangles of order p + q or
  // more; the block form's one at most (the df's copy of the crossproduct,
  // when b leads).
  const int64_t wholeTriangle = 8 * 88 * 89 / 2;
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t small = 0, large = 0;
    const Document part = Fit(*c.data, c.statements, false, &small);
    const Document whole = Fit(*c.data, c.statements, true, &large);
    EXPECT_LT(small, 3 * wholeTriangle);
    EXPECT_GT(large, 3 * small);
    ASSERT_NE(part.findTable("CovParms"), nullptr);
    qortest::expectSameTables(part, whole);
  }
}

// The random-effect solution and its prediction standard errors come from
// the block form's final pass (the rows of Z'V^-1[X y] and the pieces of
// W's diagonal), not from the inverse of the whole equations: the same
// tables as the whole form's to round-off, from areas of the order of the
// random effects.
TEST(BlockFormAreas, RandomSolutionFromTheBlockFormIsTheWholeFormsSolution) {
  const std::string balanced = Data(true), unbalanced = Data(false);
  const FitCase cases[] = {
      {"intercept only", &balanced, "; class a b; model y = / solution; random a b / solution;"},
      {"fixed class and covariate", &unbalanced, "; class a b t; model y = t x / solution; random a b / solution;"},
      {"weights, residual df, limits", &unbalanced,
       "; class a b t; model y = t x / solution ddfm=residual; random a b / solution cl; weight w;"},
      {"the factor of fewer levels first", &unbalanced, "; class a b t; model y = t / solution; random b a / solution;"},
      {"one random effect, eliminated whole", &unbalanced, "; class a t; model y = t x; random a / solution;"},
      {"a variance of zero", &unbalanced, "; class a b c t; model y = t x / solution; random a b c / solution;"},
  };
  const int64_t wholeTriangle = 8 * 88 * 89 / 2;
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t small = 0, large = 0;
    const Document part = Fit(*c.data, c.statements, false, &small);
    const Document whole = Fit(*c.data, c.statements, true, &large);
    EXPECT_LT(small, 3 * wholeTriangle);
    EXPECT_GT(large, 3 * small);
    const OutputTable* r = part.findTable("SolutionR");
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->rows.size(), 80u);
    qortest::expectNearTables(part, whole, 1e-9);
  }
}

// A variance component estimated at zero drops its effect from V: the whole
// equations (here of an ML fit) give the fixed and random solutions of the
// fit without it, with G_s Z'Z G_s + G_s in the random rows of the
// equations premultiplied by G_s.
TEST(BlockFormAreas, AVarianceOfZeroGivesTheSolutionsOfTheFitWithoutIt) {
  const std::string data = Data(false);
  int64_t bytes = 0;
  const Document zero =
      Fit(data, " method=ml; class a b c t; model y = t x / solution; random a b c / solution;", false, &bytes);
  const Document without =
      Fit(data, " method=ml; class a b t; model y = t x / solution; random a b / solution;", false, &bytes);
  ASSERT_EQ(Cell(zero, "CovParms", 2, "Estimate"), 0.0);
  const OutputTable* f = without.findTable("SolutionF");
  ASSERT_NE(f, nullptr);
  for (size_t r = 0; r < f->rows.size(); r++)
    for (const char* col : {"Estimate", "StdErr"}) {
      const double u = Cell(zero, "SolutionF", r, col), v = Cell(without, "SolutionF", r, col);
      if (!std::isnan(v)) {
        EXPECT_NEAR(u, v, 1e-8 * std::fabs(v)) << r << " " << col;
      }
    }
  for (size_t r = 0; r < 88; r++)
    for (const char* col : {"Estimate", "StdErrPred"}) {
      const double v = Cell(without, "SolutionR", r, col);
      EXPECT_NEAR(Cell(zero, "SolutionR", r, col), v, 1e-8 * std::fabs(v)) << r << " " << col;
    }
}

// In the balanced design the intercept's variance has a closed form in the
// estimates: s_a^2/80 + s_b^2/8 + s^2/640. The fit without the whole
// equations gives it, with containment df of b's levels less one counted
// from the record's pieces (no copy of the crossproduct is taken).
TEST(BlockFormAreas, TheInterceptsVarianceOfTheBalancedCrossedDesign) {
  int64_t bytes = 0;
  const Document d = Fit(Data(true), "; class a b; model y = / solution; random a b;", false, &bytes);
  const double sa = Cell(d, "CovParms", 0, "Estimate"), sb = Cell(d, "CovParms", 1, "Estimate"),
               se = Cell(d, "CovParms", 2, "Estimate");
  ASSERT_TRUE(sa > 0 && sb > 0 && se > 0);
  const double v = sa / 80 + sb / 8 + se / 640;
  EXPECT_LT(bytes, 8 * 88 * 89 / 2);
  EXPECT_NEAR(Cell(d, "SolutionF", 0, "StdErr"), std::sqrt(v), 1e-9 * std::sqrt(v));
  EXPECT_EQ(Cell(d, "SolutionF", 0, "DF"), 7);
}

}  // namespace

}  // namespace norva_fit_block_form_areas_test
