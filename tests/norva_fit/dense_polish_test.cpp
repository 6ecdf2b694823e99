// Every default fit ends at its optimum: from the printed estimates, Newton
// steps on the fit's own criterion (evaluated by the step itself at the
// points of a PDATA= data set, with gradient and Hessian by fourth-order
// central differences) move no covariance parameter by more than 1e-6 of
// itself, and the printed -2 (res) log likelihood is the criterion there to
// 1e-9. A criterion of 1e-16 prints the same tables.
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_dense_polish_test {

namespace {

using fitdense::Cell;
using qor::host::OutputTable;

// What one run of the step leaves behind. The -1 defaults mark a run whose tables never appeared:
// if the ConvergenceStatus table is absent, status stays -1 and the caller's check for 0 fails
// instead of passing by accident.
struct Fit {
  int64_t rc = -1;
  int status = -1;
  std::vector<std::string> names;
  std::vector<double> parms, fitStatistics, solution;
};

// The options land directly behind the closing quote of the data path, so a non-empty options
// string has to begin with a space, as in " method=ml". The statements follow the semicolon that
// ends the first statement.
std::string StepText(const std::string& data, const std::string& options, const std::string& statements) {
  return "NORVA DATA='" + qortest::sharedPath("data/" + data + ".csv") + "'" + options + "; " + statements;
}

// Runs the step once and copies the tables it needs out of the current document. A table that is
// not found leaves its vector empty, so callers check sizes before they index.
Fit RunFit(const std::string& data, const std::string& options, const std::string& statements) {
  // The log and the document are shared by all runs, so both are cleared first; otherwise a failed
  // run could be judged by the tables of the one before.
  qortest::clearLog();
  qor::host::currentDocument().clear();
  Fit f;
  f.rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, StepText(data, options, statements), 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  if (const OutputTable* cov = doc.findTable("CovParms")) {
    const int name = cov->columnIndex("CovParm");
    for (size_t i = 0; i < cov->rows.size(); i++) {
      f.names.push_back(cov->rows[i][(size_t)name].text);
      f.parms.push_back(Cell(*cov, i, "Estimate"));
    }
  }
  if (const OutputTable* t = doc.findTable("FitStatistics"))
    for (size_t i = 0; i < t->rows.size(); i++) f.fitStatistics.push_back(Cell(*t, i, "Value"));
  if (const OutputTable* t = doc.findTable("SolutionF"))
    for (size_t i = 0; i < t->rows.size(); i++) f.solution.push_back(Cell(*t, i, "Estimate"));
  if (const OutputTable* s = doc.findTable("ConvergenceStatus")) f.status = (int)Cell(*s, 0, "Status");
  return f;
}

// The criterion at each point, as the step evaluates it (the residual
// variance, where there is one, profiled from the listed value), and the
// profiled residual variance.
struct Values {
  // Parallel vectors, one entry for each row of the ParmSearch table. Without a Variance column,
  // variance is filled with NaN, which fails any EXPECT_NEAR that it reaches.
  std::vector<double> criterion, variance;
  bool profiled = false;
};

// Writes the points as rows of a data set with columns CovP1, CovP2 and so on, and lets the step
// evaluate them all in a single run. The points must not be empty, since the header is sized from
// the first one, and each must list every covariance parameter in the order of the fit. Callers
// match results to points by row number.
Values Evaluate(const std::string& data, const std::string& statements, bool ml,
                const std::vector<std::vector<double>>& points) {
  // Numbers the files within the process, while the process id in the name keeps test processes
  // running side by side apart.
  static int serial = 0;
  const std::string path =
      ::testing::TempDir() + "/polish_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".csv";
  {
    // The stream lives in its own block so that it is flushed and closed before the step opens the
    // file.
    std::ofstream out(path);
    for (size_t j = 0; j < points[0].size(); j++) out << (j ? "," : "") << "CovP" << j + 1;
    out << "\n";
    char cell[40];
    for (const auto& p : points) {
      for (size_t j = 0; j < p.size(); j++) {
        // 17 significant digits bring a double back exactly. The difference formulas divide by
        // steps as small as 1e-4 of a parameter, so rounding the points here would show up in the
        // derivatives.
        std::snprintf(cell, sizeof cell, "%.17g", p[j]);
        out << (j ? "," : "") << cell;
      }
      out << "\n";
    }
  }
  qortest::clearLog();
  qor::host::currentDocument().clear();
  qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                             StepText(data, ml ? " method=ml" : "", statements) + " parms / pdata='" + path +
                                 "' noiter;",
                             1);
  std::remove(path.c_str());
  Values v;
  const OutputTable* t = qor::host::currentDocument().findTable("ParmSearch");
  EXPECT_NE(t, nullptr);
  if (!t) return v;
  // A negative column index means that the column is absent, that is, no variance was profiled
  // out.
  const bool profiled = v.profiled = t->columnIndex("Variance") >= 0;
  for (size_t r = 0; r < t->rows.size(); r++) {
    v.criterion.push_back(Cell(*t, r, ml ? "M2LogLike" : "M2ResLogLike"));
    v.variance.push_back(profiled ? Cell(*t, r, "Variance") : std::nan(""));
  }
  return v;
}

// Solves the symmetric system A x = b (Gaussian elimination with pivoting).
std::vector<double> Solve(std::vector<std::vector<double>> A, std::vector<double> b) {
  // Both arguments are taken by value and serve as work space, so the caller's gradient and
  // Hessian stay intact.
  const size_t n = b.size();
  for (size_t k = 0; k < n; k++) {
    size_t piv = k;
    for (size_t i = k + 1; i < n; i++)
      if (std::fabs(A[i][k]) > std::fabs(A[piv][k])) piv = i;
    // Swapping whole rows together with their right-hand sides keeps the equations the same. The
    // largest pivot in the column keeps the multipliers at or below 1 in size.
    std::swap(A[k], A[piv]);
    std::swap(b[k], b[piv]);
    for (size_t i = k + 1; i < n; i++) {
      const double m = A[i][k] / A[k][k];
      for (size_t j = k; j < n; j++) A[i][j] -= m * A[k][j];
      b[i] -= m * b[k];
    }
  }
  std::vector<double> x(n);
  // The test comes before the decrement, so k runs from n - 1 down to 0 without the unsigned index
  // wrapping below zero inside the loop.
  for (size_t k = n; k-- > 0;) {
    double s = b[k];
    for (size_t j = k + 1; j < n; j++) s -= A[k][j] * x[j];
    x[k] = s / A[k][k];
  }
  return x;
}

struct Model {
  const char* label;
  const char* data;
  // Has to end with a semicolon, because Evaluate appends its own PARMS statement to this text.
  const char* statements;
  bool ml = false;
  const char* options = "";  // beside METHOD=: no convergence option
};

// Fits the model, polishes the estimates with Newton steps on criterion values from Evaluate, and
// compares. It returns void because the ASSERT macros leave the function by a plain return.
void ExpectAtTheOptimum(const Model& m) {
  SCOPED_TRACE(m.label);
  const Fit fit = RunFit(m.data, std::string(m.ml ? " method=ml" : "") + m.options, m.statements);
  ASSERT_EQ(fit.rc, 0);
  ASSERT_EQ(fit.status, 0);
  ASSERT_FALSE(fit.parms.empty());
  ASSERT_FALSE(fit.fitStatistics.empty());
  const size_t k = fit.parms.size();
  // Names and estimates are filled together, so the check on parms above also makes back() valid.
  const bool residual = fit.names.back() == "Residual";

  // Free: not the profiled residual variance, not at zero or at a
  // correlation's bound (where the criterion need not be flat). Without a
  // residual variance the profiled scale is that of the first parameter (a
  // variance of the heterogeneous structures): it stays where it is.
  const bool profiled = Evaluate(m.data, m.statements, m.ml, {fit.parms}).profiled;
  // The scale for deciding what counts as zero. With a largest estimate of 600 the limit is 6e-7;
  // the floor of 1 keeps it from dropping under 1e-9 when all estimates are small.
  double largest = 0;
  for (double v : fit.parms) largest = std::fmax(largest, std::fabs(v));
  // Positions in the full parameter vector. Steps, gradient and Hessian below are indexed by
  // position in this list, and free[a] leads back to theta.
  std::vector<size_t> free;
  for (size_t i = 0; i < k; i++) {
    const double v = fit.parms[i];
    if (residual && i + 1 == k) continue;
    if (!residual && profiled && i == 0) continue;
    if (std::fabs(v) <= 1e-9 * std::fmax(largest, 1.0)) continue;
    if (std::fabs(std::fabs(v) - 1.0) < 1e-9) continue;
    free.push_back(i);
  }
  const size_t n = free.size();

  std::vector<double> theta = fit.parms;
  // These starting values stand if no parameter is free, because then neither the loop nor the
  // evaluation after it runs.
  double criterion = fit.fitStatistics[0], variance = residual ? theta[k - 1] : std::nan("");
  for (int iteration = 0; iteration < 4 && n > 0; iteration++) {
    std::vector<double> h(n);
    // A correlation near 1 moves its criterion on the scale of 1 - |rho|.
    for (size_t a = 0; a < n; a++) {
      const double t = std::fabs(theta[free[a]]);
      h[a] = 1e-4 * t;
      // At 0.99 the first rule gives 9.9e-5 and this one 1e-5, so even the double step reaches
      // only 0.99002 and stays inside the bound. The cap starts to bite above about 0.909.
      if (t < 1) h[a] = std::fmin(h[a], 1e-3 * (1 - t));
    }
    std::vector<std::vector<double>> points{theta};
    // Appends one point, with the moves given in multiples of h. The order of the calls fixes the
    // layout that is read back below: theta itself at 0, four points for each free parameter, then
    // four for each pair. Three free parameters give 1 + 12 + 12 = 25 points.
    auto at = [&](std::initializer_list<std::pair<size_t, double>> moves) {
      std::vector<double> p = theta;
      for (const auto& mv : moves) p[free[mv.first]] += mv.second * h[mv.first];
      points.push_back(p);
    };
    for (size_t a = 0; a < n; a++) {
      at({{a, 1}});
      at({{a, -1}});
      at({{a, 2}});
      at({{a, -2}});
    }
    for (size_t a = 0; a < n; a++)
      for (size_t b = 0; b < a; b++) {
        at({{a, 1}, {b, 1}});
        at({{a, 1}, {b, -1}});
        at({{a, -1}, {b, 1}});
        at({{a, -1}, {b, -1}});
      }
    const Values v = Evaluate(m.data, m.statements, m.ml, points);
    // A lost row would shift every index below, so the count is checked before any value is used.
    ASSERT_EQ(v.criterion.size(), points.size());
    for (double c : v.criterion) ASSERT_TRUE(std::isfinite(c));
    const double f0 = v.criterion[0];
    criterion = f0;
    variance = v.variance[0];
    std::vector<double> g(n);
    std::vector<std::vector<double>> H(n, std::vector<double>(n));
    for (size_t a = 0; a < n; a++) {
      // Same order as the calls above: for a = 1 the values sit at 5, 6, 7 and 8.
      const double up = v.criterion[1 + 4 * a], down = v.criterion[2 + 4 * a];
      const double up2 = v.criterion[3 + 4 * a], down2 = v.criterion[4 + 4 * a];
      // Combining single and double steps cancels the leading error term. A line of slope s gives
      // (8 * 2hs - 4hs) / 12h = s.
      g[a] = (8 * (up - down) - (up2 - down2)) / (12 * h[a]);
      // Check with x squared at 0: (-4 + 16 - 0 + 16 - 4) h^2 / (12 h^2) = 2.
      H[a][a] = (-up2 + 16 * up - 30 * f0 + 16 * down - down2) / (12 * h[a] * h[a]);
    }
    // The first value behind the single-parameter points. It advances by four for each pair, so
    // these loops must visit the pairs in the order in which they were added.
    size_t at4 = 1 + 4 * n;
    for (size_t a = 0; a < n; a++)
      for (size_t b = 0; b < a; b++, at4 += 4) {
        // The corners come as ++, +-, -+ and --, hence the signs. For the product xy the sum is 4
        // h[a] h[b], which gives 1. Both triangles are filled because Solve reads the full matrix.
        H[a][b] = H[b][a] = (v.criterion[at4] - v.criterion[at4 + 1] - v.criterion[at4 + 2] + v.criterion[at4 + 3]) /
                            (4 * h[a] * h[b]);
      }
    const std::vector<double> step = Solve(H, g);
    double move = 0;
    for (size_t a = 0; a < n; a++) {
      theta[free[a]] -= step[a];
      // The largest change relative to the updated value; below 1e-10 further steps could not
      // affect the 1e-6 comparison.
      move = std::fmax(move, std::fabs(step[a]) / std::fabs(theta[free[a]]));
    }
    if (move < 1e-10) break;
  }
  // The criterion and profiled variance at the polished point.
  if (n > 0) {
    // The values from the loop belong to theta before its last step, so the polished point needs
    // an evaluation of its own.
    const Values v = Evaluate(m.data, m.statements, m.ml, {theta});
    ASSERT_EQ(v.criterion.size(), 1u);
    criterion = v.criterion[0];
    variance = v.variance[0];
  }
  // The residual variance was not among the free parameters, so its reference value is the one
  // profiled at the polished point.
  if (residual) theta[k - 1] = variance;
  for (size_t i = 0; i < k; i++) {
    // Relative to the polished value, so 600 may differ by 6e-4. An estimate that counts as zero
    // gets an absolute 1e-9, since a relative limit would shrink to nothing there.
    const double tol = std::fabs(theta[i]) <= 1e-9 * std::fmax(largest, 1.0) ? 1e-9 : 1e-6 * std::fabs(theta[i]);
    EXPECT_NEAR(fit.parms[i], theta[i], tol) << fit.names[i];
  }
  EXPECT_NEAR(fit.fitStatistics[0], criterion, 1e-9 * std::fabs(criterion));

  // A criterion of 1e-16 gives the same tables.
  const Fit tight = RunFit(m.data, std::string(m.ml ? " method=ml" : "") + m.options + " convh=1e-16", m.statements);
  EXPECT_EQ(tight.rc, 0);
  EXPECT_EQ(tight.status, 0);
  // Both runs must list the same parameters before they are compared by index.
  ASSERT_EQ(tight.parms.size(), k);
  for (size_t i = 0; i < k; i++)
    EXPECT_NEAR(tight.parms[i], fit.parms[i], std::fmax(1e-8 * std::fabs(fit.parms[i]), 1e-9))
        << "convh=1e-16 " << fit.names[i];
  ASSERT_EQ(tight.fitStatistics.size(), fit.fitStatistics.size());
  for (size_t i = 0; i < fit.fitStatistics.size(); i++)
    EXPECT_NEAR(tight.fitStatistics[i], fit.fitStatistics[i], 1e-10 * std::fabs(fit.fitStatistics[i]))
        << "convh=1e-16 fit statistic " << i;
  ASSERT_EQ(tight.solution.size(), fit.solution.size());
  for (size_t i = 0; i < fit.solution.size(); i++)
    EXPECT_NEAR(tight.solution[i], fit.solution[i], std::fmax(1e-8 * std::fabs(fit.solution[i]), 1e-12))
        << "convh=1e-16 solution " << i;
}

// Built on the first call and shared by the registration, the test names and the test bodies,
// which all refer to a model by its index. Left-out trailing fields mean REML-style defaults: ml
// is false and no extra options.
const std::vector<Model>& Models() {
  static const std::vector<Model> models = {
      {"sleepstudy VC", "sleepstudy", "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject;"},
      {"sleepstudy VC ML", "sleepstudy", "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject;", true},
      {"sleepstudy UN", "sleepstudy", "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un;"},
      {"sleepstudy unbalanced UN", "sleepstudy_u", "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un;"},
      {"machines", "machines", "class Worker Machine; model score = Machine / solution; random Worker Worker*Machine;"},
      {"machines ML", "machines", "class Worker Machine; model score = Machine / solution; random Worker Worker*Machine;", true},
      {"machines unbalanced", "machines_unbalanced", "class Worker Machine; model score = Machine / solution; random Worker Worker*Machine;"},
      {"oats", "oats", "class Block Variety nitro; model yield = nitro Variety nitro*Variety / solution; random Block Block*Variety;"},
      {"dyestuff", "dyestuff", "class Batch; model Yield = / solution; random Batch;"},
      {"penicillin", "penicillin", "class plate sample; model diameter = / solution; random plate sample;"},
      {"orthodont CS", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=cs;"},
      {"orthodont AR(1)", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=ar(1);"},
      {"orthodont CSH", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=csh;"},
      {"orthodont ARMA(1,1)", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=arma(1,1);"},
      {"orthodont UN intercept and slope", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; random intercept age / subject=Subject type=un;"},
      {"bodyweight AR(1)", "bodyweight_tc", "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; repeated Tc / subject=Rat type=ar(1);"},
      {"bodyweight CS", "bodyweight_tc", "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; repeated Tc / subject=Rat type=cs;"},
      {"bodyweight CSH", "bodyweight_tc", "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; repeated Tc / subject=Rat type=csh;"},
      {"bodyweight ARH(1)", "bodyweight_tc", "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; repeated Tc / subject=Rat type=arh(1);"},
      {"bodyweight intercept and AR(1)", "bodyweight_tc", "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; random intercept / subject=Rat; repeated Tc / subject=Rat type=ar(1);"},
      {"spatial EXP", "spatial100", "model z = x / solution; repeated / subject=intercept type=sp(exp)(x y);"},
      // The other fits of the shared reference models.
      {"oats additive", "oats", "class Block Variety; model yield = nitro Variety / solution; random Block Block*Variety;"},
      {"oats ML", "oats", "class Block Variety nitro; model yield = nitro Variety nitro*Variety / solution; random Block Block*Variety;", true},
      {"rail", "rail", "class Rail; model travel = / solution; random Rail;"},
      {"sleepstudy UN ML", "sleepstudy", "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un;", true},
      {"orthodont ARH(1)", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=arh(1);"},
      {"orthodont UN", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=un;"},
      {"orthodont UN ML", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=un;", true},
      {"orthodont CS by Sex", "orthodont", "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=cs group=Sex;"},
      {"spatial GAU", "spatial100", "model z = x / solution; repeated / subject=intercept type=sp(gau)(x y);"},
      {"spatial SPH", "spatial100", "model z = x / solution; repeated / subject=intercept type=sp(sph)(x y); parms (4) (10);"},
      // Fisher scoring throughout, closed by Newton steps on the observed Hessian.
      {"sleepstudy VC scoring", "sleepstudy", "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject;", false, " scoring=50"},
  };
  return models;
}

class DensePolish : public ::testing::TestWithParam<size_t> {};

TEST_P(DensePolish, DefaultFitIsAtTheOptimum) { ExpectAtTheOptimum(Models()[GetParam()]); }

// Test names may hold only letters, digits and underscores, so everything else is dropped:
// "orthodont ARMA(1,1)" becomes orthodontARMA11. Labels must still differ after that, because
// duplicate names are rejected.
std::string ModelName(const ::testing::TestParamInfo<size_t>& info) {
  std::string n;
  for (const char* c = Models()[info.param].label; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

// The end of the range is exclusive and taken from the table, so a model added there gets its test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Models, DensePolish, ::testing::Range<size_t>(0, Models().size()), ModelName);

}  // namespace

}  // namespace norva_fit_dense_polish_test
