// Satterthwaite and Kenward-Roger inference after fits that do not iterate:
// METHOD=MIVQUE0 and the method-of-moments estimates. The information of the
// covariance parameters and the derivative matrices are formed at the
// estimates (the restricted likelihood's), and every table of the step is
// held to the dense computation of dense_kr.h there: AsyCov, CovB (KR
// adjusted), SolutionF DF, Tests3, a two-row CONTRAST and the LS-means.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "dense_kr.h"
#include "output/document.h"
#include "qor_test.h"
#include "step_tables.h"

namespace norva_inf_estimates_df_test {

using namespace densekr;

namespace {

// Rows of a CSV file of the shared data with the fixed-effects columns of the
// dense coding, y and each row's subject (all rows one subject when
// subjectAt is -1).
Model rowsOf(const std::string& path, int yAt, int subjectAt,
             const std::function<std::vector<double>(const std::vector<std::string>&)>& x) {
  const auto rows = qortest::readCsvRows(path);
  Model d;
  std::map<std::string, int> subjectOf;
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::vector<double> xr = x(rows[r]);
    d.p = (int)xr.size();
    d.X.insert(d.X.end(), xr.begin(), xr.end());
    d.y.push_back(std::stod(rows[r][(size_t)yAt]));
    const std::string s = subjectAt < 0 ? "" : rows[r][(size_t)subjectAt];
    auto it = subjectOf.emplace(s, (int)d.rowsOf.size()).first;
    if (it->second == (int)d.rowsOf.size()) d.rowsOf.emplace_back();
    d.subject.push_back(it->second);
    d.rowsOf[(size_t)it->second].push_back(d.n++);
  }
  return d;
}

// machines: "class Worker Machine; model score = Machine; random Worker
// Worker*Machine;" over the columns (Intercept, A, B); one subject.
Model machines() {
  const std::string path = qortest::sharedPath("data/machines.csv");
  Model d = rowsOf(path, 2, -1, [](const std::vector<std::string>& r) {
    return std::vector<double>{1.0, r[1] == "A" ? 1.0 : 0.0, r[1] == "B" ? 1.0 : 0.0};
  });
  auto rows = std::make_shared<std::vector<std::vector<std::string>>>(qortest::readCsvRows(path));
  d.element = [rows](const std::vector<cd>& t, int i, int j) {
    const auto& a = (*rows)[(size_t)i + 1];
    const auto& b = (*rows)[(size_t)j + 1];
    cd v = i == j ? t[2] : cd(0.0);
    if (a[0] == b[0]) v += t[0];
    if (a[0] == b[0] && a[1] == b[1]) v += t[1];
    return v;
  };
  return d;
}

// 24 subjects of 8 days, y = 250 + 10 day + u0 + u1 day + e, G = [[100,
// 60], [60, 100]] (compound symmetry: variance 40, covariance 60), e ~ N(0,
// 10^2): MIVQUE0 stays inside CS's parameter space here (on sleepstudy it
// leaves it and the estimates are moved to G = 0).
const std::string& generatedPath() {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/estimates_df_" + std::to_string(::getpid()) + ".csv";
    std::mt19937_64 rng(20261219);
    std::normal_distribution<double> z(0, 1);
    std::ofstream f(p);
    f << "Reaction,Days,Subject\n";
    char line[96];
    for (int s = 0; s < 24; ++s) {
      const double a = z(rng), b = z(rng);
      const double u0 = 10 * a, u1 = 6 * a + 8 * b;  // the Cholesky root of G
      for (int d = 0; d < 8; ++d) {
        std::snprintf(line, sizeof line, "%.17g,%d,s%02d\n", 250 + 10 * d + u0 + u1 * d + 10 * z(rng), d, s);
        f << line;
      }
    }
    return p;
  }();
  return path;
}

// A random intercept and Days slope per Subject (sleepstudy's columns) with
// G of two parameters (CS: variance and covariance) or three (UN).
Model sleepstudy(const std::string& path, bool unstructured) {
  Model d = rowsOf(path, 0, 2, [](const std::vector<std::string>& r) {
    return std::vector<double>{1.0, std::stod(r[1])};
  });
  auto X = std::make_shared<Mat>(d.X);
  d.element = [X, unstructured](const std::vector<cd>& t, int i, int j) {
    const cd g00 = unstructured ? t[0] : t[0] + t[1], g01 = t[1], g11 = unstructured ? t[2] : t[0] + t[1];
    const double di = (*X)[(size_t)i * 2 + 1], dj = (*X)[(size_t)j * 2 + 1];
    return g00 + g01 * (di + dj) + g11 * di * dj + (i == j ? t.back() : cd(0.0));
  };
  return d;
}

// The dense -2 restricted log likelihood at theta: (n - p) log 2 pi +
// log|V| + log|X'V^-1X| + r'V^-1 r, r the GLS residual.
double restrictedCriterion(const Model& d, const std::vector<double>& theta) {
  const int n = d.n, p = d.p;
  std::vector<cd> t(theta.begin(), theta.end());
  Mat V((size_t)n * n, 0.0);
  for (const auto& rows : d.rowsOf)
    for (int i : rows)
      for (int j : rows) V[(size_t)i * n + j] = d.element(t, i, j).real();
  // log|A| of a symmetric positive definite A by its Cholesky root.
  auto logDet = [](Mat A, int m) {
    double s = 0;
    for (int j = 0; j < m; ++j) {
      for (int k = 0; k < j; ++k) A[(size_t)j * m + j] -= A[(size_t)j * m + k] * A[(size_t)j * m + k];
      const double r = std::sqrt(A[(size_t)j * m + j]);
      s += 2 * std::log(r);
      for (int i = j + 1; i < m; ++i) {
        for (int k = 0; k < j; ++k) A[(size_t)i * m + j] -= A[(size_t)i * m + k] * A[(size_t)j * m + k];
        A[(size_t)i * m + j] /= r;
      }
    }
    return s;
  };
  const Mat Vi = inftest::inverse(V, n);
  const Mat XtVi = inftest::matMul(inftest::transpose(d.X, n, p), Vi, p, n, n);
  const Mat XtViX = inftest::matMul(XtVi, d.X, p, n, p);
  const Mat beta = inftest::matMul(inftest::inverse(XtViX, p), inftest::matMul(XtVi, d.y, p, n, 1), p, p, 1);
  Mat r = d.y;
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < p; ++a) r[(size_t)i] -= d.X[(size_t)i * p + a] * beta[(size_t)a];
  const Mat Vir = inftest::matMul(Vi, r, n, n, 1);
  double q = 0;
  for (int i = 0; i < n; ++i) q += r[(size_t)i] * Vir[(size_t)i];
  return (n - p) * std::log(2 * M_PI) + logDet(V, n) + logDet(XtViX, p) + q;
}

// orthodont: "model distance = age; repeated / subject=Subject type=cs;"
// over (Intercept, age): R of each child compound symmetric.
Model orthodont() {
  Model d = rowsOf(qortest::sharedPath("data/orthodont.csv"), 0, 2, [](const std::vector<std::string>& r) {
    return std::vector<double>{1.0, std::stod(r[1])};
  });
  d.element = [](const std::vector<cd>& t, int i, int j) { return t[0] + (i == j ? t[1] : cd(0.0)); };
  return d;
}

struct Case {
  const char* name;
  const char* method;
  bool machines;
  bool unstructured;  // G of the random intercept and slope
  bool repeated = false;  // orthodont's REPEATED CS
};

TEST(EstimatesDf, SatterthwaiteAndKenwardRogerAtEstimatesThatDoNotIterate) {
  const Case cases[] = {
      {"machines mivque0", "mivque0", true, false},
      {"machines type1", "type1", true, false},
      {"machines type3", "type3", true, false},
      {"sleepstudy un mivque0", "mivque0", false, true},
      {"generated cs mivque0", "mivque0", false, false},
      {"orthodont repeated cs mivque0", "mivque0", false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = k.machines       ? qortest::sharedPath("data/machines.csv")
                             : k.repeated     ? qortest::sharedPath("data/orthodont.csv")
                             : k.unstructured ? qortest::sharedPath("data/sleepstudy.csv")
                                              : generatedPath();
    const Model d = k.machines ? machines() : k.repeated ? orthodont() : sleepstudy(path, k.unstructured);
    Checks c;
    std::function<std::string(const std::string&)> statements;
    if (k.machines) {
      // Intercept, Machine A, B, C (aliased); LS-means of A, B, C.
      c = {{0, 1, 2}, {}, {0, 1, -1, 0, 1, 0}, {{1, 1, 0}, {1, 0, 1}, {1, 0, 0}}, {}};
      statements = [](const std::string& ddfm) {
        return "class Worker Machine; model score = Machine / solution covb ddfm=" + ddfm +
               "; random Worker Worker*Machine; contrast 'two' Machine 1 -1 0, Machine 1 0 -1; lsmeans Machine;";
      };
    } else if (k.repeated) {
      c = {{0, 1}, {{"age", {0, 1}}}, {1, 8, 0, 1}, {}, {}};
      statements = [](const std::string& ddfm) {
        return "class Subject; model distance = age / solution covb ddfm=" + ddfm +
               "; repeated / subject=Subject type=cs; contrast 'two' intercept 1 age 8, age 1;";
      };
    } else {
      c = {{0, 1}, {{"Days", {0, 1}}}, {1, 1, 0, 1}, {}, {}};
      const std::string type = k.unstructured ? "un" : "cs";
      statements = [type](const std::string& ddfm) {
        return "class Subject; model Reaction = Days / solution covb ddfm=" + ddfm +
               "; random intercept Days / subject=Subject type=" + type +
               "; contrast 'two' intercept 1 Days 1, Days 1;";
      };
    }
    expectDenseInference(d, path, statements, c, Fit::Reml, {"satterthwaite", "kr", "kr2"}, k.method);
    // The fit statistics are the restricted likelihood's at the estimates.
    const qor::host::OutputTable* parms = qor::host::currentDocument().findTable("CovParms");
    const qor::host::OutputTable* fit = qor::host::currentDocument().findTable("FitStatistics");
    ASSERT_TRUE(parms && fit);
    std::vector<double> theta;
    for (size_t r = 0; r < parms->rows.size(); ++r) theta.push_back(inftest::cell(parms, (long)r, "Estimate"));
    EXPECT_NEAR(inftest::cell(fit, 0, "Value"), restrictedCriterion(d, theta), 1e-7 * restrictedCriterion(d, theta));
  }
}

}  // namespace

}  // namespace norva_inf_estimates_df_test
