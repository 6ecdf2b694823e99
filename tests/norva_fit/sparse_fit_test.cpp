// The sparse option fits crossed variance components through the sparse
// factor of the equations of all data, and every number equals the fit of
// the dense equations: -2 Res Log Like, the null-model test, the covariance
// parameters and the fixed-effects solution with its standard errors, and
// with fixed effects beyond the mean their tests, and a PRIOR run's sample.
// Forms the option excludes end with its own message before any fit table.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_sparse_fit_test {

namespace {

using fitdense::Cell;
using qor::host::OutputTable;

struct Fit {
  std::vector<double> parms, beta, se;
  double m2 = std::nan("");
  double nullChiSq = std::nan("");
};

int64_t RunNorva(const std::string& path, const std::string& options, const std::string& statements, Fit* f) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + path + "'" + options + "; " + statements;
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  if (const OutputTable* t = doc.findTable("CovParms"))
    for (size_t r = 0; r < t->rows.size(); r++) f->parms.push_back(Cell(*t, r, "Estimate"));
  if (const OutputTable* t = doc.findTable("FitStatistics")) f->m2 = Cell(*t, 0, "Value");
  if (const OutputTable* t = doc.findTable("LRT")) f->nullChiSq = Cell(*t, 0, "ChiSq");
  if (const OutputTable* t = doc.findTable("SolutionF"))
    for (size_t r = 0; r < t->rows.size(); r++) {
      f->beta.push_back(Cell(*t, r, "Estimate"));
      f->se.push_back(Cell(*t, r, "StdErr"));
    }
  return rc;
}

// Two crossed random factors of 60 and 15 levels over 900 unbalanced rows
// (about one cell in six left empty), y = 1 + a + b + e, and a two-level
// class c for a fixed effect (its last level aliased with the intercept).
// Written again when a test has removed it.
std::string CrossedCsv() {
  const std::string p = "/tmp/qor_sparse_crossed_" + std::to_string(getpid()) + ".csv";
  if (std::ifstream(p).good()) return p;
  {
    std::ofstream out(p);
    out << "y,a,b,c\n";
    std::mt19937_64 rng(37);
    std::normal_distribution<double> z(0, 1);
    std::uniform_int_distribution<int> pickA(0, 59), pickB(0, 14);
    std::vector<double> ea(60), eb(15);
    for (double& v : ea) v = 1.3 * z(rng);
    for (double& v : eb) v = 0.7 * z(rng);
    for (int i = 0; i < 900; i++) {
      const int a = pickA(rng), b = pickB(rng), c = (int)(rng() % 2);
      if ((a * 7 + b * 3) % 6 == 0) continue;
      out << 1.0 + ea[(size_t)a] + eb[(size_t)b] + z(rng) << ",a" << 100 + a << ",b" << 100 + b << ",c" << c
          << "\n";
    }
  }
  return p;
}

// Forty levels of a with a random intercept and slope in x, twelve levels of
// b crossed with them whose effects are twice as large in group g1, 600
// rows: every variance of the forms below lies inside its bounds.
// Written again when a test has removed it.
std::string SlopesCsv() {
  const std::string p = "/tmp/qor_sparse_slopes_" + std::to_string(getpid()) + ".csv";
  if (std::ifstream(p).good()) return p;
  {
    std::ofstream out(p);
    out << "y,a,b,g,x\n";
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> ea(40), sa(40), eb(12);
    for (size_t k = 0; k < 40; k++) ea[k] = 1.2 * z(rng), sa[k] = 0.8 * z(rng);
    for (double& v : eb) v = 0.7 * z(rng);
    for (int i = 0; i < 600; i++) {
      const size_t a = rng() % 40, b = rng() % 12, g = rng() % 2;
      const double x = u(rng);
      out << 1.0 + ea[a] + sa[a] * x + eb[b] * (g ? 2.0 : 1.0) + z(rng) << ",a" << a << ",b" << b << ",g" << g
          << "," << x << "\n";
    }
  }
  return p;
}

double Rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

TEST(SparseFit, CrossedComponentsEqualTheDenseFit) {
  struct Case {
    const char* name;
    std::string path, statements;
  };
  const std::vector<Case> cases = {
      {"penicillin", qortest::sharedPath("data/penicillin.csv"),
       "class plate sample; model diameter = / solution; random plate sample;"},
      {"generated crossed", CrossedCsv(), "class a b; model y = / solution; random a b;"},
      // In the fill-reducing order the aliased column comes after the random
      // ones, where rounding leaves a tiny pivot: kept, its log drove the
      // criterion below the optimum and the fit never converged.
      {"generated crossed, aliased fixed column", CrossedCsv(),
       "class a b c; model y = c / solution; random a b;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fit dense, sparse;
    ASSERT_EQ(RunNorva(c.path, "", c.statements, &dense), 0);
    ASSERT_EQ(RunNorva(c.path, " sparse", c.statements, &sparse), 0);
    EXPECT_LT(Rel(sparse.m2, dense.m2), 1e-8);
    // The null model is the fit without random effects, not the sparse
    // fit's first evaluation (at positive variance components).
    EXPECT_LT(Rel(sparse.nullChiSq, dense.nullChiSq), 1e-8);
    ASSERT_EQ(dense.parms.size(), 3u);
    ASSERT_EQ(sparse.parms.size(), dense.parms.size());
    for (size_t k = 0; k < dense.parms.size(); k++) EXPECT_LT(Rel(sparse.parms[k], dense.parms[k]), 1e-8) << k;
    ASSERT_FALSE(dense.beta.empty());
    ASSERT_EQ(sparse.beta.size(), dense.beta.size());
    for (size_t k = 0; k < dense.beta.size(); k++) {
      if (dense.beta[k] == 0.0) {  // the aliased level: 0 with no standard error
        EXPECT_EQ(sparse.beta[k], 0.0);
        EXPECT_TRUE(std::isnan(sparse.se[k]));
        continue;
      }
      EXPECT_LT(Rel(sparse.beta[k], dense.beta[k]), 1e-8) << k;
      EXPECT_LT(Rel(sparse.se[k], dense.se[k]), 1e-8) << k;
    }
  }
  std::remove(CrossedCsv().c_str());
}

// The other forms whose equations of all data have a diagonal G: SUBJECT=
// effects that do not nest (crossed, or beside a RANDOM effect without
// SUBJECT=), TOEP(1) and UN(1) blocks, and GROUP= on an effect or a subject.
// Each equals the dense fit of the same model, with the dense fit's tests
// under the residual df.
TEST(SparseFit, DiagonalGFormsEqualTheDenseFit) {
  struct Case {
    std::string path, statements;
  };
  const std::string penicillin = qortest::sharedPath("data/penicillin.csv");
  const std::vector<Case> cases = {
      {penicillin,
       "class plate sample; model diameter = / solution; random intercept / subject=plate; "
       "random intercept / subject=sample;"},
      {penicillin,
       "class plate sample; model diameter = / solution; random plate; random intercept / subject=sample;"},
      {penicillin, "class plate sample; model diameter = / solution; random plate sample / type=toep(1);"},
      {SlopesCsv(),
       "class a b; model y = x / solution ddfm=residual; random intercept x / subject=a type=un(1); random b;"},
      {SlopesCsv(), "class a b g; model y = x g / solution ddfm=residual; random b / group=g; random a;"},
      {SlopesCsv(),
       "class a b g; model y = x g / solution ddfm=residual; random intercept / subject=b group=g; "
       "random intercept x / subject=a type=toep(1);"},
  };
  auto tests3 = [] {
    std::vector<double> f;
    if (const OutputTable* t = qor::host::currentDocument().findTable("Tests3"))
      for (size_t r = 0; r < t->rows.size(); r++) f.push_back(Cell(*t, r, "FValue"));
    return f;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    Fit dense, sparse;
    ASSERT_EQ(RunNorva(c.path, "", c.statements, &dense), 0);
    const std::vector<double> denseF = tests3();
    ASSERT_EQ(RunNorva(c.path, " sparse", c.statements, &sparse), 0);
    const std::vector<double> sparseF = tests3();
    EXPECT_LT(Rel(sparse.m2, dense.m2), 1e-8);
    ASSERT_GE(dense.parms.size(), 2u);
    ASSERT_EQ(sparse.parms.size(), dense.parms.size());
    for (size_t k = 0; k < dense.parms.size(); k++) {
      if (dense.parms[k] == 0.0) {  // UN(1)'s held covariance
        EXPECT_EQ(sparse.parms[k], 0.0);
        continue;
      }
      EXPECT_GT(dense.parms[k], 0.05) << k;  // inside the sparse form's bound
      EXPECT_LT(Rel(sparse.parms[k], dense.parms[k]), 1e-8) << k;
    }
    ASSERT_EQ(sparse.beta.size(), dense.beta.size());
    for (size_t k = 0; k < dense.beta.size(); k++) {
      if (dense.beta[k] == 0.0) continue;
      EXPECT_LT(Rel(sparse.beta[k], dense.beta[k]), 1e-8) << k;
      EXPECT_LT(Rel(sparse.se[k], dense.se[k]), 1e-8) << k;
    }
    ASSERT_EQ(sparseF.size(), denseF.size());
    for (size_t k = 0; k < denseF.size(); k++) EXPECT_LT(Rel(sparseF[k], denseF[k]), 1e-8) << k;
  }
  std::remove(SlopesCsv().c_str());
}

// Fixed effects beyond the mean: the tests of fixed effects, estimates,
// contrasts and LS-means read X'V^-1X, which the sparse form takes from its
// factor (a class effect with an aliased level), and COVBI prints
// [X y]'V^-1[X y], the Schur complement of the random block. An ESTIMATE or
// CONTRAST with a random part reads the generalized inverse of the whole
// equations, which the sparse form forms by one solve per column. The dense
// fit gives the same tables under its residual df, the sparse form's df.
TEST(SparseFit, FixedEffectsTablesEqualTheDenseFit) {
  const std::string machines = qortest::sharedPath("data/machines.csv");
  const std::string statements =
      "class Worker Machine; model score = Machine / solution htype=1,2,3 ddfm=residual covbi; "
      "random Worker Worker*Machine; lsmeans Machine; contrast 'A vs C' Machine 1 0 -1; "
      "estimate 'worker 1 on A' intercept 1 Machine 1 0 0 | Worker 1 Worker*Machine 1; "
      "contrast 'workers' intercept 0 | Worker 1 -1, intercept 0 | Worker 1 0 -1;";
  struct Read {
    const char* table;
    std::vector<const char*> columns;
  };
  const std::vector<Read> reads = {{"SolutionF", {"Estimate", "StdErr", "DF"}},
                                   {"Tests1", {"NumDF", "DenDF", "FValue"}},
                                   {"Tests2", {"NumDF", "DenDF", "FValue"}},
                                   {"Tests3", {"NumDF", "DenDF", "FValue"}},
                                   {"LSMeans", {"Estimate", "StdErr", "DF"}},
                                   {"Contrasts", {"NumDF", "DenDF", "FValue"}},
                                   {"Estimates", {"Estimate", "StdErr", "DF", "tValue"}},
                                   {"InvCovB", {"Col1", "Col2", "Col3", "Col4", "Col5"}}};
  auto values = [&](const std::string& options) {
    Fit f;
    EXPECT_EQ(RunNorva(machines, options, statements, &f), 0);
    std::vector<double> out;
    const qor::host::Document& doc = qor::host::currentDocument();
    for (const Read& r : reads) {
      const OutputTable* t = doc.findTable(r.table);
      EXPECT_NE(t, nullptr) << r.table;
      if (!t) continue;
      for (size_t row = 0; row < t->rows.size(); row++)
        for (const char* c : r.columns) out.push_back(Cell(*t, row, c));
    }
    return out;
  };
  const std::vector<double> dense = values(""), sparse = values(" sparse");
  ASSERT_EQ(sparse.size(), dense.size());
  ASSERT_GT(dense.size(), 30u);
  for (size_t k = 0; k < dense.size(); k++) {
    if (std::isnan(dense[k])) {
      EXPECT_TRUE(std::isnan(sparse[k])) << k;  // the aliased level's row
      continue;
    }
    EXPECT_LE(std::fabs(sparse[k] - dense[k]), 1e-7 * std::fmax(1.0, std::fabs(dense[k]))) << k;
  }
}

// RANDOM / SOLUTION from the sparse factor: one solve per random column
// gives the solution and the diagonal of the inverse. Equal to the dense
// fit's swept equations (under its residual df, the sparse form's), also
// beside an aliased fixed column, which the factor holds cut loose.
TEST(SparseFit, RandomSolutionEqualsTheDenseFit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {qortest::sharedPath("data/penicillin.csv"),
       "class plate sample; model diameter = / ddfm=residual; random plate sample / solution;"},
      {CrossedCsv(), "class a b c; model y = c / ddfm=residual; random a b / solution;"},
  };
  auto solution = [](const std::string& path, const std::string& options, const std::string& statements) {
    Fit f;
    EXPECT_EQ(RunNorva(path, options, statements, &f), 0);
    std::vector<double> out;
    const OutputTable* t = qor::host::currentDocument().findTable("SolutionR");
    EXPECT_NE(t, nullptr);
    if (t)
      for (size_t r = 0; r < t->rows.size(); r++)
        for (const char* c : {"Estimate", "StdErrPred", "DF", "tValue", "Probt"}) out.push_back(Cell(*t, r, c));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const std::vector<double> dense = solution(c.first, "", c.second), sparse = solution(c.first, " sparse", c.second);
    ASSERT_GE(dense.size(), 5u * 30u);
    ASSERT_EQ(sparse.size(), dense.size());
    for (size_t k = 0; k < dense.size(); k++)
      EXPECT_LE(std::fabs(sparse[k] - dense[k]), 1e-8 * std::fmax(1.0, std::fabs(dense[k]))) << k;
  }
  std::remove(CrossedCsv().c_str());
}

// MMEQ and MMEQSOL from the sparse storage and factor: the equations with
// G^-1 on the data scale, and their generalized inverse with the solutions
// in the last column (an aliased fixed column's row and column 0). Equal to
// the dense fit's tables, and the solution solves the printed equations.
TEST(SparseFit, MixedModelEquationTablesEqualTheDenseFit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {qortest::sharedPath("data/penicillin.csv"), "class plate sample; model diameter = ; random plate sample;"},
      {qortest::sharedPath("data/machines.csv"),
       "class Worker Machine; model score = Machine / ddfm=residual; random Worker Worker*Machine;"},
  };
  using Matrix = std::vector<std::vector<double>>;
  auto read = [](const char* name) {
    Matrix m;
    const OutputTable* t = qor::host::currentDocument().findTable(name);
    EXPECT_NE(t, nullptr) << name;
    if (!t) return m;
    for (size_t r = 0; r < t->rows.size(); r++) {
      m.emplace_back();
      for (size_t c = 1; t->columnIndex("Col" + std::to_string(c)) >= 0; c++)
        m.back().push_back(Cell(*t, r, ("Col" + std::to_string(c)).c_str()));
    }
    return m;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    Fit f;
    ASSERT_EQ(RunNorva(c.first, " mmeq mmeqsol", c.second, &f), 0);
    const Matrix denseEq = read("MMEq"), denseSol = read("MMEqSol");
    ASSERT_EQ(RunNorva(c.first, " sparse mmeq mmeqsol", c.second, &f), 0);
    const Matrix eq = read("MMEq"), sol = read("MMEqSol");
    ASSERT_GE(eq.size(), 10u);
    ASSERT_EQ(eq.size(), denseEq.size());
    ASSERT_EQ(sol.size(), denseSol.size());
    const size_t n = eq.size();
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(eq[i].size(), n + 1);
      ASSERT_EQ(sol[i].size(), n + 1);
      for (size_t j = 0; j <= n; j++) {
        EXPECT_LE(std::fabs(eq[i][j] - denseEq[i][j]), 1e-8 * std::fmax(1.0, std::fabs(denseEq[i][j]))) << i << " " << j;
        EXPECT_LE(std::fabs(sol[i][j] - denseSol[i][j]), 1e-8 * std::fmax(1.0, std::fabs(denseSol[i][j])))
            << i << " " << j;
      }
    }
    // C b = r over the rows the generalized inverse keeps.
    for (size_t i = 0; i < n; i++) {
      if (sol[i][i] == 0.0) continue;
      double cb = 0;
      for (size_t j = 0; j < n; j++) cb += eq[i][j] * sol[j][n];
      EXPECT_NEAR(cb, eq[i][n], 1e-8 * std::fmax(1.0, std::fabs(eq[i][n]))) << i;
    }
  }
}

// Dense helpers of the MIVQUE0 check: the inverse of a symmetric positive
// definite matrix (row-major, order n) by Cholesky, and a small dense solve.
std::vector<double> SpdInverse(std::vector<double> a, size_t n) {
  for (size_t j = 0; j < n; j++) {
    double d = a[j * n + j];
    for (size_t k = 0; k < j; k++) d -= a[j * n + k] * a[j * n + k];
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (size_t i = j + 1; i < n; i++) {
      double x = a[i * n + j];
      for (size_t k = 0; k < j; k++) x -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = x / d;
    }
  }
  std::vector<double> inv(n * n, 0.0);
  for (size_t c = 0; c < n; c++) {
    std::vector<double> x(n, 0.0);
    x[c] = 1;
    for (size_t i = 0; i < n; i++) {
      for (size_t k = 0; k < i; k++) x[i] -= a[i * n + k] * x[k];
      x[i] /= a[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
      for (size_t k = i + 1; k < n; k++) x[i] -= a[k * n + i] * x[k];
      x[i] /= a[i * n + i];
    }
    for (size_t i = 0; i < n; i++) inv[i * n + c] = x[i];
  }
  return inv;
}

std::vector<double> Solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t k = 0; k < n; k++)
    for (size_t i = k + 1; i < n; i++) {
      const double f = a[i][k] / a[k][k];
      for (size_t j = k; j < n; j++) a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  for (size_t i = n; i-- > 0;) {
    for (size_t j = i + 1; j < n; j++) b[i] -= a[i][j] * b[j];
    b[i] /= a[i][i];
  }
  return b;
}

// METHOD=MIVQUE0 under the sparse option: the equations come from the
// derivative pass at the sparse start values (every ratio 0.001, not 0),
// so they are not the dense MIVQUE0 equations. With V = I + 0.001 sum Z_k Z_k'
// and P its REML projection, the estimates solve
//   sum_l tr(P V_k P V_l) theta_l + tr(P V_k) s2 = y'P V_k P y,
//   sum_l tr(P V_l) theta_l + (N - rank X) s2 = y'P y,
// which the test evaluates densely on unbalanced penicillin rows.
TEST(SparseFit, Mivque0SolvesTheEquationsAtTheSparseStartValues) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/penicillin.csv"));
  const std::string path = ::testing::TempDir() + "/sparse_mivque0_" + std::to_string(getpid()) + ".csv";
  std::vector<double> y;
  std::vector<std::string> plate, sample;
  {
    std::ofstream out(path);
    out << "diameter,plate,sample\n";
    for (size_t r = 1; r < rows.size(); r++) {
      if (r % 5 == 0 || r % 7 == 0) continue;
      out << rows[r][0] << "," << rows[r][1] << "," << rows[r][2] << "\n";
      y.push_back(std::stod(rows[r][0]));
      plate.push_back(rows[r][1]);
      sample.push_back(rows[r][2]);
    }
  }
  Fit f;
  ASSERT_EQ(RunNorva(path, " sparse method=mivque0", "class plate sample; model diameter = ; random plate sample;", &f),
            0);
  std::remove(path.c_str());
  ASSERT_EQ(f.parms.size(), 3u);

  const size_t n = y.size();
  const double theta0 = 0.001;
  std::vector<std::vector<std::string>> factors = {plate, sample};
  std::vector<double> V(n * n, 0.0);
  for (size_t i = 0; i < n; i++) {
    V[i * n + i] = 1;
    for (const auto& g : factors)
      for (size_t j = 0; j < n; j++)
        if (g[i] == g[j]) V[i * n + j] += theta0;
  }
  const std::vector<double> W = SpdInverse(V, n);
  // P = W - W 1 1'W / 1'W 1.
  std::vector<double> w1(n, 0.0);
  double s = 0;
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < n; j++) w1[i] += W[i * n + j];
    s += w1[i];
  }
  std::vector<double> P(n * n);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) P[i * n + j] = W[i * n + j] - w1[i] * w1[j] / s;
  // Z_k'P Z_l, Z_k'P y and y'P y by the levels of each factor.
  auto levels = [](const std::vector<std::string>& g) {
    std::map<std::string, int> m;
    for (const std::string& v : g) m.emplace(v, (int)m.size());
    return m;
  };
  std::vector<double> py(n, 0.0);
  double yPy = 0;
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < n; j++) py[i] += P[i * n + j] * y[j];
    yPy += y[i] * py[i];
  }
  std::vector<std::vector<double>> H(2, std::vector<double>(2, 0.0));
  std::vector<double> g1(2, 0.0), g2(2, 0.0);
  for (size_t k = 0; k < 2; k++) {
    auto lk = levels(factors[k]);
    std::vector<double> zpy(lk.size(), 0.0);
    for (size_t i = 0; i < n; i++) zpy[(size_t)lk[factors[k][i]]] += py[i];
    for (double v : zpy) g2[k] += v * v;
    for (size_t i = 0; i < n; i++)
      for (size_t j = 0; j < n; j++)
        if (factors[k][i] == factors[k][j]) g1[k] += P[i * n + j];
    for (size_t l = 0; l < 2; l++) {
      auto ll = levels(factors[l]);
      std::vector<double> zpz(lk.size() * ll.size(), 0.0);
      for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++)
          zpz[(size_t)lk[factors[k][i]] * ll.size() + (size_t)ll[factors[l][j]]] += P[i * n + j];
      for (double v : zpz) H[k][l] += v * v;
    }
  }
  const std::vector<double> x = Solve({{H[0][0], H[0][1], g1[0]}, {H[1][0], H[1][1], g1[1]}, {g1[0], g1[1], (double)n - 1}},
                                      {g2[0], g2[1], yPy});
  for (size_t k = 0; k < 3; k++) EXPECT_LT(Rel(f.parms[k], x[k]), 1e-8) << k << " " << f.parms[k] << " " << x[k];
}

// The asymptotic covariance after METHOD=MIVQUE0 under the sparse option is
// the inverse information of the restricted likelihood at its estimates, as
// the dense fit forms it there with the residual variance a parameter
// (NOPROFILE, PARMS / NOITER): the factor's Hessian is then the G block of
// the whole one and its cross terms with the residual come from the gradient
// of y'Py alone. (The dense form there takes the expected curvature of the
// residual variance, hence the tolerance.)
TEST(SparseFit, Mivque0AsymptoticCovarianceIsTheInverseInformation) {
  for (const char* data : {"penicillin", "machines"}) {
    SCOPED_TRACE(data);
    const std::string path = qortest::sharedPath(std::string("data/") + data + ".csv");
    const std::string model = std::string(data) == "penicillin"
                                  ? "class plate sample; model diameter = ; random plate sample;"
                                  : "class Worker Machine; model score = Machine; random Worker Worker*Machine;";
    auto asyCov = [](std::vector<double>* a) {
      const OutputTable* t = qor::host::currentDocument().findTable("AsyCov");
      ASSERT_NE(t, nullptr);
      for (size_t r = 0; r < t->rows.size(); r++)
        for (size_t c = 0; c < t->rows.size(); c++) a->push_back(Cell(*t, r, "CovP" + std::to_string(c + 1)));
    };
    Fit sparse, dense;
    ASSERT_EQ(RunNorva(path, " sparse method=mivque0 asycov", model, &sparse), 0);
    std::vector<double> got, want;
    asyCov(&got);
    ASSERT_EQ(sparse.parms.size(), 3u);
    char parms[200];
    std::snprintf(parms, sizeof parms, " parms (%.17g)(%.17g)(%.17g) / noiter;", sparse.parms[0], sparse.parms[1],
                  sparse.parms[2]);
    ASSERT_EQ(RunNorva(path, " noprofile asycov", model + parms, &dense), 0);
    asyCov(&want);
    ASSERT_EQ(got.size(), 9u);
    ASSERT_EQ(want.size(), 9u);
    for (size_t i = 0; i < 3; i++)
      for (size_t j = 0; j < 3; j++)
        EXPECT_LE(std::fabs(got[i * 3 + j] - want[i * 3 + j]), 2e-3 * std::sqrt(want[i * 4] * want[j * 4]))
            << i << "," << j << ": " << got[i * 3 + j] << " vs " << want[i * 3 + j];
  }
}

// The profiled REML fit under the sparse option: the asymptotic covariance
// of the covariance parameters, and the standard errors and Wald Z it gives,
// equal the dense fit's (a scale factor for large gradients once entered the
// sparse form's rank-one term twice and lost the cross terms).
TEST(SparseFit, AsymptoticCovarianceEqualsTheDenseFit) {
  struct Case {
    std::string path, statements;
  };
  const std::vector<Case> cases = {
      {qortest::sharedPath("data/sleepstudy.csv"), "class Subject; model Reaction = Days; random Subject;"},
      {qortest::sharedPath("data/penicillin.csv"), "class plate sample; model diameter = ; random plate sample;"},
      {qortest::sharedPath("reference/norva-data/machines_weights.csv"),
       "class Worker Machine; model score = Machine; random Worker; weight w;"},
  };
  struct Result {
    std::vector<double> asy, se, z;
  };
  auto read = [](Result* r) {
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* a = doc.findTable("AsyCov");
    const OutputTable* t = doc.findTable("CovParms");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(t, nullptr);
    for (size_t i = 0; i < a->rows.size(); i++)
      for (size_t j = 0; j < a->rows.size(); j++) r->asy.push_back(Cell(*a, i, "CovP" + std::to_string(j + 1)));
    for (size_t i = 0; i < t->rows.size(); i++) {
      r->se.push_back(Cell(*t, i, "StdErr"));
      r->z.push_back(Cell(*t, i, "ZValue"));
    }
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    Fit f;
    Result dense, sparse;
    ASSERT_EQ(RunNorva(k.path, " asycov covtest", k.statements, &f), 0);
    read(&dense);
    ASSERT_EQ(RunNorva(k.path, " sparse asycov covtest", k.statements, &f), 0);
    read(&sparse);
    const size_t e = dense.se.size();
    ASSERT_GE(e, 2u);
    ASSERT_EQ(sparse.se.size(), e);
    ASSERT_EQ(sparse.asy.size(), e * e);
    ASSERT_EQ(dense.asy.size(), e * e);
    for (size_t i = 0; i < e; i++) {
      EXPECT_NEAR(sparse.se[i], dense.se[i], 1e-6 * dense.se[i]) << "row " << i + 1;
      EXPECT_NEAR(sparse.z[i], dense.z[i], 1e-6 * std::fabs(dense.z[i])) << "row " << i + 1;
      for (size_t j = 0; j < e; j++)
        EXPECT_NEAR(sparse.asy[i * e + j], dense.asy[i * e + j], 1e-6 * dense.se[i] * dense.se[j])
            << i + 1 << "," << j + 1;
    }
  }
}

// The variances of a sparse fit are bounded below as the dense fit's are
// (the sparse form's bound is a small positive one): their ProbZ is the
// one-sided normal tail of Z, and their limits the chi-square based ones, in
// both forms (the sparse form once gave the two-sided p-value and Wald limits,
// a negative lower limit for a variance).
TEST(SparseFit, VarianceInferenceIsOneSidedAsInTheDenseFit) {
  const std::string path = qortest::sharedPath("data/machines.csv");
  const std::string statements = "class Worker Machine; model score = Machine; random Worker Worker*Machine;";
  struct Rows {
    std::string probLabel;
    std::vector<double> z, p, lower, upper;
  };
  auto read = [](Rows* r) {
    const OutputTable* t = qor::host::currentDocument().findTable("CovParms");
    ASSERT_NE(t, nullptr);
    const int c = t->columnIndex("ProbZ");
    ASSERT_GE(c, 0);
    r->probLabel = t->columns[(size_t)c].label;
    for (size_t i = 0; i < t->rows.size(); i++) {
      r->z.push_back(Cell(*t, i, "ZValue"));
      r->p.push_back(Cell(*t, i, "ProbZ"));
      r->lower.push_back(Cell(*t, i, "Lower"));
      r->upper.push_back(Cell(*t, i, "Upper"));
    }
  };
  Fit f;
  Rows dense, sparse;
  ASSERT_EQ(RunNorva(path, " covtest cl", statements, &f), 0);
  read(&dense);
  ASSERT_EQ(RunNorva(path, " sparse covtest cl", statements, &f), 0);
  read(&sparse);
  ASSERT_EQ(dense.z.size(), 3u);
  ASSERT_EQ(sparse.z.size(), 3u);
  EXPECT_EQ(dense.probLabel, "Pr Z");
  EXPECT_EQ(sparse.probLabel, "Pr Z");
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    for (const Rows* r : {&dense, &sparse}) {
      // Half the chi-square(1) tail of Z^2: the upper normal tail of Z.
      const double want = 0.5 * std::erfc(r->z[i] / std::sqrt(2.0));
      EXPECT_NEAR(r->p[i], want, 1e-12 * want);
      EXPECT_GT(r->lower[i], 0.0);
    }
    EXPECT_NEAR(sparse.p[i], dense.p[i], 1e-5 * dense.p[i]);
    EXPECT_NEAR(sparse.lower[i], dense.lower[i], 1e-5 * dense.lower[i]);
    EXPECT_NEAR(sparse.upper[i], dense.upper[i], 1e-5 * dense.upper[i]);
  }
}

// The forms without the crossproducts of the whole group (ML, REPEATED,
// SUBJECT= effects that nest, a G that is not diagonal) end with the sparse
// option's own message.
TEST(SparseFit, FormsNotServedEndWithTheOptionsOwnMessage) {
  const std::string machines = qortest::sharedPath("data/machines.csv");
  struct Form {
    const char* options;
    const char* statements;
    int catalog, number;
  };
  const std::vector<Form> forms = {
      {" sparse method=ml", "class Worker Machine; model score = ; random Worker Worker*Machine;", 337, 98},
      {" sparse", "class Worker Machine; model score = Machine; random Worker; repeated / subject=Worker*Machine;",
       337, 98},
      {" sparse", "class Worker Machine; model score = Machine; repeated / subject=Worker type=cs;", 337, 98},
      {" sparse", "class Worker Machine; model score = Machine; random intercept / subject=Worker;", 337, 98},
      {" sparse", "class Worker Machine; model score = ; random Worker; random Machine / type=cs;", 337, 98}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.statements);
    Fit f;
    EXPECT_EQ(RunNorva(machines, form.options, form.statements, &f), 1012);
    EXPECT_NE(qortest::findMessage(form.catalog, form.number), nullptr);
    EXPECT_TRUE(f.parms.empty());
    EXPECT_TRUE(f.beta.empty());
  }
}

// A PRIOR run: the tables it printed and the rows of its OUT= and OUTG=
// data sets.
struct PosteriorRun {
  int64_t rc = -1;
  std::map<std::string, OutputTable> tables;
  std::vector<std::vector<std::string>> sample, grid;
};

PosteriorRun RunPosterior(const std::string& path, const std::string& options, const std::string& statements,
                          const std::string& prior) {
  const std::string base = ::testing::TempDir() + "/sparse_prior_" + std::to_string(getpid()) +
                           (options.empty() ? "d" : "s");
  const std::string out = base + ".csv", outg = base + "_g.csv";
  std::remove(out.c_str());
  std::remove(outg.c_str());
  PosteriorRun r;
  Fit f;
  const bool grid = prior.find("grid=") != std::string::npos;
  r.rc = RunNorva(path, options,
                  statements + " prior " + prior + " out='" + out + "'" + (grid ? " outg='" + outg + "'" : "") + ";", &f);
  for (const char* name : {"Trans", "Base", "AccRates"})
    if (const OutputTable* t = qor::host::currentDocument().findTable(name)) r.tables[name] = *t;
  r.sample = qortest::readCsvRows(out);
  if (grid) r.grid = qortest::readCsvRows(outg);
  std::remove(out.c_str());
  std::remove(outg.c_str());
  return r;
}

bool Near(double got, double want, double tol) {
  if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want);
  return std::fabs(got - want) <= tol * std::fmax(1.0, std::fabs(want));
}

void ExpectSameRows(const std::vector<std::vector<std::string>>& got,
                    const std::vector<std::vector<std::string>>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  ASSERT_FALSE(want.empty()) << what;
  ASSERT_EQ(got[0], want[0]) << what;
  for (size_t r = 1; r < want.size(); r++)
    for (size_t j = 0; j < want[0].size(); j++)
      EXPECT_TRUE(Near(std::stod(got[r][j]), std::stod(want[r][j]), tol))
          << what << " row " << r << " " << want[0][j] << ": " << got[r][j] << " vs " << want[r][j];
}

void ExpectSameTable(const OutputTable& got, const OutputTable& want, double tol) {
  ASSERT_EQ(got.rows.size(), want.rows.size()) << want.name;
  ASSERT_EQ(got.columns.size(), want.columns.size()) << want.name;
  for (size_t r = 0; r < want.rows.size(); r++)
    for (size_t c = 0; c < want.columns.size(); c++) {
      const qor::host::OutputCell &g = got.rows[r][c], &w = want.rows[r][c];
      if (w.kind == qor::host::OutputCell::Text) EXPECT_EQ(g.text, w.text) << want.name;
      else if (w.kind == qor::host::OutputCell::Integer) EXPECT_EQ(g.integer, w.integer) << want.name;
      else EXPECT_TRUE(Near(g.number, w.number, tol))
          << want.name << " row " << r << " " << want.columns[c].name << ": " << g.number << " vs " << w.number;
    }
}

// PRIOR beside the sparse option samples as the dense fit does with the same
// seed: the transformation (from the MIVQUE0 information at G = 0, from the
// information with its residual row at the estimate), the base densities
// fitted along the log posterior, the acceptance rates, the sample with its
// fixed and random effects and per-sample statistics (an estimate with a
// random part among them), and the Jeffreys log posterior on
// a grid away from the estimate. (SFACTOR=1.8: at twice the residual
// variance the search meets the point where the observed information turns
// singular, whose side rounding decides.)
TEST(SparseFit, PosteriorSampleEqualsTheDenseRun) {
  const std::string prior5 = ::testing::TempDir() + "/sparse_prior_data_" + std::to_string(getpid()) + ".csv";
  std::ofstream(prior5) << "Type,Parm1,Parm2\nig,2,2\nig,2,1\nig,3,2\nig,3,1\nig,2,1\n";
  struct Case {
    const char* name;
    std::string path, statements, prior;
  };
  const std::vector<Case> cases = {
      {"penicillin, Jeffreys, the MIVQUE0 transformation", qortest::sharedPath("data/penicillin.csv"),
       "class plate sample; model diameter = / solution; random plate sample;",
       "jeffreys / nsample=40 seed=11 sfactor=1.8 ptrans grid=(0.3 1.5)(1 8)(0.15 0.5)"},
      {"machines, TOEP(1), the expected information", qortest::sharedPath("data/machines.csv"),
       "class Worker Machine; model score = Machine / solution; random Worker Worker*Machine / type=toep(1) solution; "
       "lsmeans Machine; estimate 'A-B' Machine 1 -1 0; estimate 'A, worker 1' intercept 1 Machine 1 0 0 | Worker 1;",
       "/ nsample=40 seed=5 trans=expected ptrans"},
      {"slopes, GROUP= and a DATA= prior, fixed columns aliased", SlopesCsv(),
       "class a b g; model y = x g / solution; random intercept x / subject=a; random b / group=g;",
       "data='" + prior5 + "' / nsample=30 seed=3 sfactor=1.8 ptrans"},
      {"slopes, flat, the observed information, importance sampling", SlopesCsv(),
       "class a b g; model y = x g / solution; random intercept x / subject=a; random b / group=g;",
       "flat / nsample=30 seed=9 alg=is trans=observed ptrans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PosteriorRun dense = RunPosterior(c.path, "", c.statements, c.prior);
    const PosteriorRun sparse = RunPosterior(c.path, " sparse", c.statements, c.prior);
    ASSERT_EQ(dense.rc, 0);
    ASSERT_EQ(sparse.rc, 0);
    ASSERT_EQ(dense.tables.count("Trans") + dense.tables.count("Base"), 2u);
    for (const char* name : {"Trans", "Base", "AccRates"}) {
      ASSERT_EQ(sparse.tables.count(name), dense.tables.count(name)) << name;
      if (dense.tables.count(name)) ExpectSameTable(sparse.tables.at(name), dense.tables.at(name), 1e-8);
    }
    ExpectSameRows(sparse.sample, dense.sample, 1e-8, "OUT=");
    if (c.statements.find("toep(1) solution;") != std::string::npos) {
      ASSERT_FALSE(dense.sample.empty());
      const std::vector<std::string>& names = dense.sample[0];
      EXPECT_NE(std::find(names.begin(), names.end(), "gam24"), names.end());
      EXPECT_NE(std::find(names.begin(), names.end(), "est2"), names.end());
    }
    if (!dense.grid.empty()) ExpectSameRows(sparse.grid, dense.grid, 1e-9, "OUTG=");
  }
  std::remove(prior5.c_str());
  std::remove(SlopesCsv().c_str());
}

// OUTPM= and OUTP= beside the sparse option: the marginal and conditional
// predictions, their standard errors and limits equal those of the dense fit
// (a class effect with an aliased level, whose coefficient the conditional
// standard error must drop; the records keep their design rows under the
// sparse data pass, and the covariance is not scaled a second time).
TEST(SparseFit, MarginalAndConditionalPredictionsEqualTheDenseFit) {
  for (const char* kind : {"outpm", "outp"}) {
  SCOPED_TRACE(kind);
  auto predictions = [kind](const std::string& options) {
    const std::string out = ::testing::TempDir() + "/sparse_" + kind + "_" + std::to_string(getpid()) +
                            (options.empty() ? "d" : "s") + ".csv";
    std::remove(out.c_str());
    Fit f;
    EXPECT_EQ(RunNorva(SlopesCsv(), options,
                       std::string("class a b g; model y = x g / ddfm=residual ") + kind + "='" + out +
                           "'; random a b;",
                       &f),
              0);
    auto rows = qortest::readCsvRows(out);
    std::remove(out.c_str());
    return rows;
  };
  const auto dense = predictions(""), sparse = predictions(" sparse");
  ASSERT_EQ(dense.size(), 601u);
  ASSERT_EQ(sparse.size(), dense.size());
  ASSERT_EQ(sparse[0], dense[0]);
  std::vector<size_t> columns;
  for (const char* name : {"Pred", "StdErrPred", "Lower", "Upper", "Resid"})
    for (size_t j = 0; j < dense[0].size(); j++)
      if (dense[0][j].find(name) == 0 && dense[0][j].size() <= std::strlen(name) + 1) columns.push_back(j);
  ASSERT_EQ(columns.size(), 5u);
  for (size_t r = 1; r < dense.size(); r++)
    for (size_t j : columns) {
      const double want = std::stod(dense[r][j]), got = std::stod(sparse[r][j]);
      EXPECT_LE(std::fabs(got - want), 1e-9 * std::fmax(1.0, std::fabs(want))) << r << " " << dense[0][j];
    }
  }
  std::remove(SlopesCsv().c_str());
}

// INFLUENCE beside the sparse option: the fit runs and so do the
// diagnostics (tests/norva_influence holds them against the dense ones).
TEST(SparseFit, InfluenceRunsBesideTheSparseFactor) {
  Fit f;
  const int64_t rc = RunNorva(qortest::sharedPath("data/penicillin.csv"), " sparse",
                              "class plate sample; model diameter = / influence; random plate sample;", &f);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qortest::findMessage(337, 941), nullptr);
  EXPECT_EQ(qortest::findMessage(1, 200), nullptr);
  EXPECT_EQ(f.parms.size(), 3u);
  const auto* t = qor::host::currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows.size(), 144u);
}

}  // namespace

}  // namespace norva_fit_sparse_fit_test
