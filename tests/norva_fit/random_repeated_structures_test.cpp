// RANDOM effects beside the REPEATED structures other than compound
// symmetry, AR(1) and unstructured, and G structures beyond VC and UN beside
// REPEATED, within the same subjects (also with GROUP= in RANDOM), REML and
// ML; and the REPEATED structures beside a RANDOM effect that crosses their
// subjects (the whole data set one subject of the equations); and TOEP,
// TOEP(q) and ARMA(1,1) with a LOCAL variance beside their own, alone or
// beside a random intercept.
// On orthodont each fit is held to a dense criterion written here: the
// covariance of a child's four ages is Z G Z' plus the structure's 4 x 4
// block from its element formula; the anisotropic spatial structures, which
// need two coordinates, likewise on generated sites. bodyweight's random
// intercept with a power correlation over Time is held to a fit of another
// package.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"
#include "position_blocks.h"
#include "reml_models.h"

namespace norva_fit_random_repeated_structures_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

const double kLog2Pi = 1.8378770664093453;

using fitdense::Cell;

std::string Text(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return "<none>";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int64_t RunStep(const std::string& set, const std::string& options, const std::string& statements) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step =
      "NORVA DATA='" + qortest::sharedPath("data/" + set + ".csv") + "' " + options + "; " + statements;
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
}

double Spherical(double r) { return r < 1 ? 1 - 1.5 * r + 0.5 * r * r * r : 0.0; }

// The RANDOM statement and its G over the columns (1, age) of a child:
// z_i' G z_j of two ages from G's parameters.
struct Random {
  const char* statement;
  const char* labels;
  int parms;
  std::function<double(const std::vector<double>&, double ai, double aj)> element;
  const char* name;
};

const Random kIntercept = {"random intercept / subject=Subject;", "Intercept", 1,
                           [](const std::vector<double>& p, double, double) { return p[0]; }, "Intercept"};
const Random kInterceptAge = {"random intercept age / subject=Subject type=un;", "UN(1,1) UN(2,1) UN(2,2)", 3,
                              [](const std::vector<double>& p, double ai, double aj) {
                                return p[0] + p[1] * (ai + aj) + p[2] * ai * aj;
                              },
                              "InterceptAge"};
// G structures beyond VC and UN over (1, age).
const Random kInterceptAgeCs = {"random intercept age / subject=Subject type=cs;", "Variance CS", 2,
                                [](const std::vector<double>& p, double ai, double aj) {
                                  return p[0] * (1 + ai * aj) + p[1] * (1 + ai) * (1 + aj);
                                },
                                "InterceptAgeCs"};
const Random kInterceptAgeAr1 = {"random intercept age / subject=Subject type=ar(1);", "Variance AR(1)", 2,
                                 [](const std::vector<double>& p, double ai, double aj) {
                                   return p[0] * (1 + ai * aj + p[1] * (ai + aj));
                                 },
                                 "InterceptAgeAr1"};
const Random kInterceptAgeCsh = {"random intercept age / subject=Subject type=csh;", "Var(1) Var(2) CSH", 3,
                                 [](const std::vector<double>& p, double ai, double aj) {
                                   return p[0] + p[1] * ai * aj + p[2] * std::sqrt(p[0] * p[1]) * (ai + aj);
                                 },
                                 "InterceptAgeCsh"};

// One factor of (1, age): G = l l' is singular.
const Random kInterceptAgeFa01 = {"random intercept age / subject=Subject type=fa0(1);", "FA(1,1) FA(2,1)", 2,
                                  [](const std::vector<double>& p, double ai, double aj) {
                                    return (p[0] + p[1] * ai) * (p[0] + p[1] * aj);
                                  },
                                  "InterceptAgeFa01"};

// No RANDOM statement: the REPEATED structure alone.
const Random kNoRandom = {"", "", 0, [](const std::vector<double>&, double, double) { return 0.0; }, "NoRandom"};

// TOEP(2) with a LOCAL variance over the child's four ages.
Mat Toep2Local(const std::vector<double>& p) {
  Mat S(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[0] + p[2] : std::abs(i - j) == 1 ? p[1] : 0.0;
  return S;
}

struct Case {
  const char* type;
  const Random* random;
  const char* labels;  // the REPEATED structure's CovParm names
  Block block;         // of the structure's parameters
  // Not identified beside the RANDOM effects: the criterion is flat along a
  // line, so the fit may end anywhere on it and its Hessian is singular.
  bool ridge = false;
};

const Case kCases[] = {
    {"arh(1)", &kIntercept, "Var(1) Var(2) Var(3) Var(4) ARH(1)",
     Heterogeneous([](const std::vector<double>& p, int a, int b) { return std::pow(p[4], a - b); })},
    {"ante(1)", &kIntercept, "Var(1) Var(2) Var(3) Var(4) Rho(1) Rho(2) Rho(3)", Ante1Block()},
    // The intercept's variance and HF's lambda enter V only as their
    // difference.
    {"hf", &kIntercept, "Var(1) Var(2) Var(3) Var(4) HF", HfBlock(), true},
    {"fa(1)", &kIntercept, "FA(1) FA(2) FA(3) FA(4) FA(1,1) FA(2,1) FA(3,1) FA(4,1)", Factors(4, 1)},
    {"fa1(2)", &kIntercept, "FA(1) FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) FA(4,1) FA(4,2)", Factors(1, 2)},
    // Beyond one factor with its own diagonals, or two with a common one,
    // the factors have more parameters than the intercept leaves to them.
    {"fa(2)", &kIntercept, "FA(1) FA(2) FA(3) FA(4) FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) FA(4,1) FA(4,2)",
     Factors(4, 2), true},
    {"fa1(3)", &kIntercept,
     "FA(1) FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) FA(3,3) FA(4,1) FA(4,2) FA(4,3)", Factors(1, 3), true},
    // Rho, Gamma, then the residual variance.
    {"arma(1,1)", &kIntercept, "Rho Gamma Residual",
     Stationary([](const std::vector<double>& p, int l) { return p[1] * std::pow(p[0], l - 1); })},
    {"toep(3)", &kIntercept, "TOEP(2) TOEP(3) Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[2] : std::abs(i - j) < 3 ? p[std::abs(i - j) - 1] : 0.0;
       return S;
     }},
    {"toep(2)", &kIntercept, "TOEP(2) Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[1] : std::abs(i - j) == 1 ? p[0] : 0.0;
       return S;
     }},
    // TOEP's lag covariances and the intercept's variance: a constant added
    // to all three and taken from the intercept leaves V as it is.
    {"toep", &kIntercept, "TOEP(2) TOEP(3) TOEP(4) Residual", ToepResidualBlock(),
     true},
    // Spatial structures over the age within each child: positions lie two
    // years apart.
    {"sp(pow)(age)", &kIntercept, "SP(POW) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], 2.0 * l); })},
    {"sp(exp)(age)", &kIntercept, "SP(EXP) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::exp(-2.0 * l / p[0]); })},
    {"sp(gau)(age)", &kIntercept, "SP(GAU) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::exp(-(2.0 * l / p[0]) * (2.0 * l / p[0])); })},
    {"sp(sph)(age)", &kIntercept, "SP(SPH) Residual",
     Stationary([](const std::vector<double>& p, int l) { return Spherical(2.0 * l / p[0]); })},
    {"sp(lin)(age)", &kIntercept, "SP(LIN) Residual",
     // A slope below the tolerance makes the correlation 0, not 1.
     Stationary([](const std::vector<double>& p, int l) { return p[0] <= 0 ? 0.0 : std::max(1 - p[0] * 2.0 * l, 0.0); })},
    {"sp(expa)(age)", &kIntercept, "SP(EXPA) age Power age Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::exp(-p[0] * std::pow(2.0 * l, p[1])); })},
    // The exponent runs from the shortest distance (2) to the longest (6).
    {"sp(lear)(age)", &kIntercept, "SP(LEAR) Decay Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], 2 + p[1] * (2.0 * l - 2) / 4); })},
    // Off the diagonal sigma^2 (1 - rho ln d) is sigma^2 less sigma^2 rho ln d:
    // V depends on the intercept's variance g, rho and sigma^2 only through
    // g + sigma^2 and sigma^2 rho.
    {"sp(linl)(age)", &kIntercept, "SP(LINL) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::max(1 - p[0] * std::log(2.0 * l), 0.0); }),
     true},
    // The range runs to 0 beside the intercept (the compound-symmetric fit),
    // where the smoothness no longer enters V.
    {"sp(mathsw)(age)", &kIntercept, "SP(MATHSW) Smoothness Residual",
     Stationary([](const std::vector<double>& p, int l) {
       return p[0] <= 0 ? 0.0 : Matern(4.0 * l * std::sqrt(p[1]) / p[0], p[1]);
     }),
     true},
    // Unstructured correlations with their own variances: the intercept's
    // variance is told apart only by the correlations' bound of 1.
    {"unr", &kIntercept, "Var(1) Var(2) Var(3) Var(4) Corr(2,1) Corr(3,1) Corr(3,2) Corr(4,1) Corr(4,2) Corr(4,3)", UnrBlock()},
    // An unstructured G of intercept and slope.
    {"arh(1)", &kInterceptAge, "Var(1) Var(2) Var(3) Var(4) ARH(1)",
     Heterogeneous([](const std::vector<double>& p, int a, int b) { return std::pow(p[4], a - b); })},
    {"sp(exp)(age)", &kInterceptAge, "SP(EXP) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::exp(-2.0 * l / p[0]); })},
    // G structures beyond VC and UN beside REPEATED.
    {"ar(1)", &kInterceptAgeCs, "AR(1) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], l); })},
    {"ar(1)", &kInterceptAgeAr1, "AR(1) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], l); })},
    {"arh(1)", &kInterceptAgeCsh, "Var(1) Var(2) Var(3) Var(4) ARH(1)",
     Heterogeneous([](const std::vector<double>& p, int a, int b) { return std::pow(p[4], a - b); })},
    {"ar(1)", &kInterceptAgeFa01, "AR(1) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], l); })},
    // A LOCAL variance beside the structure's own: only their sum enters the
    // diagonal of V, so the criterion is flat along a line.
    {"toep local", &kNoRandom, "Variance TOEP(2) TOEP(3) TOEP(4) Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[0] + p[4] : p[std::abs(i - j)];
       return S;
     },
     true},
    {"toep(2) local", &kNoRandom, "Variance TOEP(2) Residual",
     Toep2Local,
     true},
    {"arma(1,1) local", &kNoRandom, "Variance Rho Gamma Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j)
           S(i, j) = i == j ? p[0] + p[3] : p[0] * p[2] * std::pow(p[1], std::abs(i - j) - 1);
       return S;
     },
     true},
    {"toep(2) local", &kIntercept, "Variance TOEP(2) Residual",
     Toep2Local,
     true},
};

// The child's 4 x 4 covariance: G over (1, age) at ages 8 .. 14, then the
// structure's block of the parameters after G's.
RemlModel OrthodontModel(const Case& c) {
  const Random r = *c.random;
  const Block block = c.block;
  return orthodontRSideModel(c.type, [r, block](const std::vector<double>& p) {
    Mat S = block(std::vector<double>(p.begin() + r.parms, p.end()));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        S(i, j) += r.element(p, 8 + 2 * i, 8 + 2 * j);
      }
    return S;
  });
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string n = info.param.random->name;
  for (const char* c = info.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

// How our fixed effects map onto the dense model's columns: the SolutionF
// rows and the matrix A of ours = A dense.
struct Coding {
  std::vector<size_t> rows;
  Mat A;
};

// The step on the data set at `path`. At its estimates: the last -2
// (restricted) log likelihood is the dense one, every free parameter sits
// where the dense criterion has a zero gradient (g^2 / H_ii, the fall of a
// Newton step in that parameter alone, vanishes), and SolutionF is the dense
// generalized least-squares fit.
void ExpectDenseOptimum(const std::string& path, const std::string& statements, const RemlModel& m,
                        const std::string& labels, const Coding& coding, bool ridge, bool byMl,
                        double relStep = 1e-3, const std::vector<double>& lowerBounds = {}) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  // The default criterion: the closing Newton steps take the fit to the
  // optimum.
  const std::string options = byMl ? " method=ml" : "";
  const std::string step = "NORVA DATA='" + path + "'" + options + "; " + statements;
  const int rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* iter = doc.findTable("IterHistory");
  const OutputTable* parms = doc.findTable("CovParms");
  const OutputTable* status = doc.findTable("ConvergenceStatus");
  // Along a ridge the final Hessian is singular: a warning, return code 4.
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(rc, status->rows[0][status->columnIndex("pdH")].integer ? 0 : 4);
  const OutputTable* sol = doc.findTable("SolutionF");
  ASSERT_NE(iter, nullptr);
  ASSERT_NE(parms, nullptr);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(sol, nullptr);
  EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
  if (!ridge) {
    EXPECT_EQ(status->rows[0][status->columnIndex("pdH")].integer, 1);
  }
  std::vector<double> est;
  std::string names;
  for (size_t i = 0; i < parms->rows.size(); i++) {
    est.push_back(Cell(*parms, i, "Estimate"));
    names += (i ? " " : "") + Text(*parms, i, "CovParm");
  }
  ASSERT_EQ(names, labels);

  auto f = [&](const std::vector<double>& p) { return byMl ? ml(m, p) : reml(m, p); };
  const double nstar = byMl ? m.X.rows : m.X.rows - m.X.cols;
  const double f0 = f(est);
  const double fit = Cell(*iter, iter->rows.size() - 1, byMl ? "M2LogLike" : "M2ResLogLike");
  EXPECT_NEAR(fit, f0 + nstar * kLog2Pi, 1e-8 * std::fabs(fit));

  // Fourth-order central differences. A parameter at a bound of its range
  // (a variance or slope at 0, a correlation at -1 or 1) is not free: the
  // criterion may still fall beyond it.
  for (size_t i = 0; i < est.size(); ++i) {
    if (est[i] == 0.0) continue;
    const double h = relStep * std::max(std::fabs(est[i]), 1e-2);
    auto at = [&](double d) {
      std::vector<double> v = est;
      v[i] += d;
      return f(v);
    };
    // At a correlation's bound, or a lower bound of the structure's, the
    // criterion rises into the range.
    if (std::fabs(std::fabs(est[i]) - 1.0) < 1e-6) {
      EXPECT_GT(at(est[i] > 0 ? -h : h), f0) << "parameter " << i;
      continue;
    }
    if (i < lowerBounds.size() && est[i] == lowerBounds[i]) {
      EXPECT_GT(at(h), f0) << "parameter " << i;
      continue;
    }
    const double up = at(h), down = at(-h);
    const double g = (8 * (up - down) - (at(2 * h) - at(-2 * h))) / (12 * h);
    const double hii = (up - 2 * f0 + down) / (h * h);
    // A range so short that no two positions correlate: the criterion is flat.
    if (hii == 0.0 && g == 0.0) continue;
    ASSERT_GT(hii, 0) << "parameter " << i;
    EXPECT_LT(g * g / hii, ridge ? 1e-7 : 1e-8) << "parameter " << i;
  }

  // Generalized least squares at the estimates.
  const Mat Vi = inverse(m.V(est));
  const Mat C = inverse(mul(mul(transpose(m.X), Vi), m.X));
  Mat Y(m.X.rows, 1);
  for (int i = 0; i < m.X.rows; ++i) Y(i, 0) = m.y[i];
  const Mat b = mul(coding.A, mul(C, mul(mul(transpose(m.X), Vi), Y)));
  const Mat cov = mul(mul(coding.A, C), transpose(coding.A));
  for (size_t k = 0; k < coding.rows.size(); ++k) {
    const int i = (int)k;
    const double se = std::sqrt(cov(i, i));
    EXPECT_NEAR(Cell(*sol, coding.rows[k], "Estimate"), b(i, 0), 1e-7 * (std::fabs(b(i, 0)) + se)) << k;
    EXPECT_NEAR(Cell(*sol, coding.rows[k], "StdErr"), se, 1e-7 * se) << k;
  }
}

void ExpectOrthodontOptimum(const Case& c, bool byMl) {
  // By ML the first Newton step of UNR beside the intercept leaves the
  // feasible region and the fit ends as one that cannot be evaluated (held
  // in residual_beside_random_test).
  if (byMl && std::string(c.type) == "unr") GTEST_SKIP() << "UNR beside a random intercept by ML ends with 108";
  // The dense coding has Male 1; ours keeps Female and aliases Male (rows 3
  // and 5): Intercept, age, Sex Female, age*Sex Female.
  Coding coding{{0, 1, 2, 4}, Mat(4, 4)};
  coding.A(0, 0) = coding.A(0, 2) = coding.A(1, 1) = coding.A(1, 3) = 1;
  coding.A(2, 2) = coding.A(3, 3) = -1;
  const std::string statements = std::string("class Subject Sex; model distance = age Sex age*Sex / solution; ") +
                                 c.random->statement + " repeated / subject=Subject type=" + c.type + ";";
  ExpectDenseOptimum(qortest::sharedPath("data/orthodont.csv"), statements, OrthodontModel(c),
                     *c.random->labels ? std::string(c.random->labels) + " " + c.labels : std::string(c.labels),
                     coding, c.ridge, byMl);
}

class RandomRepeatedStructure : public ::testing::TestWithParam<Case> {};

TEST_P(RandomRepeatedStructure, IsTheDenseRemlOptimum) { ExpectOrthodontOptimum(GetParam(), false); }
TEST_P(RandomRepeatedStructure, IsTheDenseMlOptimum) { ExpectOrthodontOptimum(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Orthodont, RandomRepeatedStructure, ::testing::ValuesIn(kCases), CaseName);

// A LOCAL variance adds nothing to the model space of TOEP, TOEP(q) or
// ARMA(1,1) (each has a variance of its own): the fit with it ends at the
// criterion of the fit without it, the local and the structure's variance
// summing to the variance of that fit and the other parameters as there; the
// Hessian along the flat line is singular, which the fit says. Beside a
// random intercept ARMA(1,1) runs to Rho = -1 with or without LOCAL, and only
// the criteria are compared.
TEST(RandomRepeatedStructure, LocalVarianceLeavesTheModelAsItIs) {
  struct Form {
    const char* type;
    const char* random;
  };
  for (const Form& form : {Form{"toep", ""}, Form{"toep(2)", ""}, Form{"arma(1,1)", ""},
                           Form{"arma(1,1)", "random intercept / subject=Subject;"}})
    for (const char* method : {"", "method=ml"}) {
      const char* type = form.type;
      SCOPED_TRACE(std::string(type) + " " + form.random + " " + method);
      std::vector<double> m2ll, first;
      for (const char* local : {"", " local"}) {
        const std::string statements = std::string("class Subject Sex; model distance = age Sex age*Sex; ") +
                                       form.random + " repeated / subject=Subject type=" + type + local + ";";
        RunStep("orthodont", method, statements);
        const qor::host::Document& doc = qor::host::currentDocument();
        const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                          *status = doc.findTable("ConvergenceStatus");
        ASSERT_TRUE(parms && fit && status);
        EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
        m2ll.push_back(Cell(*fit, 0, "Value"));
        if (*form.random) continue;
        std::vector<double> p;
        for (size_t i = 0; i < parms->rows.size(); ++i) p.push_back(Cell(*parms, i, "Estimate"));
        if (*local) {
          EXPECT_EQ(status->rows[0][status->columnIndex("pdH")].integer, 0);
          ASSERT_EQ(p.size(), first.size() + 1);
          // ARMA(1,1)'s gamma scales its own variance: gamma sigma^2 is the
          // lag-1 covariance of both fits.
          const bool arma = std::string(type) == "arma(1,1)";
          const double variance = p.front() + p.back();
          EXPECT_NEAR(variance, first.back(), 1e-4 * first.back());
          for (size_t i = 0; i + 1 < first.size(); ++i) {
            const double want = arma && i == 1 ? first[1] * first.back() : first[i];
            const double got = arma && i == 1 ? p[2] * p[0] : p[i + 1];
            EXPECT_NEAR(got, want, 1e-3 * first.back()) << i;
          }
        } else {
          EXPECT_EQ(status->rows[0][status->columnIndex("pdH")].integer, 1);
          first = p;
        }
      }
      EXPECT_NEAR(m2ll[1], m2ll[0], 1e-6 * m2ll[0]);
    }
}

// SolutionR after a random intercept with ARH(1): the EBLUPs g 1'V^-1(y - Xb)
// of each child and their prediction standard errors, the roots of
// g - g^2 1'P 1 over the child's rows, from the dense model.
TEST(RandomRepeatedSolutions, AreTheDenseEblups) {
  const Case& c = kCases[0];
  ASSERT_EQ(std::string(c.type), "arh(1)");
  ASSERT_EQ(RunStep("orthodont", "",
                    std::string("class Subject Sex; model distance = age Sex age*Sex; ") +
                        "random intercept / subject=Subject solution; repeated / subject=Subject type=arh(1);"),
            0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* parms = doc.findTable("CovParms");
  const OutputTable* sr = doc.findTable("SolutionR");
  ASSERT_NE(parms, nullptr);
  ASSERT_NE(sr, nullptr);
  std::vector<double> est;
  for (size_t i = 0; i < parms->rows.size(); i++) est.push_back(Cell(*parms, i, "Estimate"));
  const RemlModel m = OrthodontModel(c);
  const std::vector<std::string> subject = readTable("orthodont.csv").text.at("Subject");
  const int n = m.X.rows;
  const Mat Vi = inverse(m.V(est));
  const Mat ViX = mul(Vi, m.X);
  const Mat C = inverse(mul(transpose(m.X), ViX));
  const Mat P = add(Vi, mul(mul(ViX, C), transpose(ViX)), -1.0);
  Mat Y(n, 1);
  for (int i = 0; i < n; ++i) Y(i, 0) = m.y[i];
  const Mat Py = mul(P, Y);  // V^-1 (y - X b) at the GLS b
  ASSERT_EQ(sr->rows.size(), 27u);
  for (size_t row = 0; row < sr->rows.size(); ++row) {
    const std::string s = Text(*sr, row, "Subject");
    EXPECT_EQ(Text(*sr, row, "Effect"), "Intercept");
    double u = 0, q = 0;
    int found = 0;
    for (int i = 0; i < n; ++i) {
      if (subject[i] != s) continue;
      ++found;
      u += est[0] * Py(i, 0);
      for (int j = 0; j < n; ++j)
        if (subject[j] == s) q += P(i, j);
    }
    ASSERT_EQ(found, 4) << s;
    const double se = std::sqrt(est[0] - est[0] * est[0] * q);
    EXPECT_NEAR(Cell(*sr, row, "Estimate"), u, 1e-6 * (std::fabs(u) + 1e-3)) << s;
    EXPECT_NEAR(Cell(*sr, row, "StdErrPred"), se, 1e-6 * se) << s;
  }
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The example program as a NORVA step on the shared data set, with further
// procedure options and statements before its "run;".
std::string ExampleStep(const std::string& name, const std::string& options, const std::string& statements) {
  std::string text = ReadFile(std::string(QOR_SOURCE_DIR) + "/examples/norva/" + name + ".qor");
  const size_t comment = text.find("*/");
  if (comment != std::string::npos) text.erase(0, comment + 2);
  const size_t d = text.find("data="), end = text.find("run;");
  EXPECT_NE(d, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  if (d == std::string::npos || end == std::string::npos) return "";
  const size_t nameEnd = text.find_first_of(" ;\n", d + 5);
  const std::string set = text.substr(d + 5, nameEnd - d - 5);
  const size_t semicolon = text.find(';', nameEnd);
  return "NORVA DATA='" + qortest::sharedPath("data/" + set + ".csv") + "'" + text.substr(nameEnd, semicolon - nameEnd) +
         " " + options + text.substr(semicolon, end - semicolon) + statements;
}

}  // namespace

// The example's random intercept per rat with a power correlation over the
// days of weighing, REML and ML, against the fits of another package: the -2
// log likelihood, the covariance parameters, and the fixed effects through
// ESTIMATE statements in the reference's coding (Diet 1 the reference level,
// the intercept and the slope at Time 0).
TEST(RandomRepeatedReference, BodyweightRandomInterceptWithPowerCorrelation) {
  std::ifstream in(qortest::sharedPath("reference/covariance/bodyweight_ri_pow.json"));
  const nlohmann::json ref = nlohmann::json::parse(in);
  const std::vector<std::pair<const char*, const char*>> estimates = {
      {"(Intercept)", "intercept 1 Diet 1 0 0"}, {"Time", "Time 1 Time*Diet 1 0 0"},
      {"Diet2", "Diet -1 1 0"},                  {"Diet3", "Diet -1 0 1"},
      {"Time:Diet2", "Time*Diet -1 1 0"},        {"Time:Diet3", "Time*Diet -1 0 1"}};
  std::string statements;
  for (const auto& e : estimates) statements += " estimate '" + std::string(e.first) + "' " + e.second + ";";
  for (const nlohmann::json& fit : ref["fits"]) {
    const bool byMl = fit["method"] == "ML";
    SCOPED_TRACE(fit["method"].get<std::string>());
    qortest::clearLog();
    qor::host::currentDocument().clear();
    // Both at the default criterion: the closing Newton steps reach the
    // flat ML optimum.
    const std::string step = ExampleStep("bodyweight_ri_pow", byMl ? "method=ml" : "", statements);
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* status = doc.findTable("ConvergenceStatus");
    const OutputTable* iter = doc.findTable("IterHistory");
    const OutputTable* parms = doc.findTable("CovParms");
    const OutputTable* est = doc.findTable("Estimates");
    ASSERT_NE(status, nullptr);
    ASSERT_NE(iter, nullptr);
    ASSERT_NE(parms, nullptr);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
    EXPECT_NEAR(Cell(*iter, iter->rows.size() - 1, byMl ? "M2LogLike" : "M2ResLogLike"),
                fit["neg2loglik"].get<double>(), 1e-6);

    const std::vector<std::string> names = {"Intercept", "SP(POW)", "Residual"};
    const std::vector<std::string> keys = {"Intercept Rat", "SP(POW)", "Residual"};
    ASSERT_EQ(parms->rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Text(*parms, i, "CovParm"), names[i]);
      const double want = fit["our_parms"][keys[i]].get<double>();
      EXPECT_NEAR(Cell(*parms, i, "Estimate"), want, (i == 1 ? 1e-6 : 1e-5 * want)) << names[i];
    }

    ASSERT_EQ(est->rows.size(), estimates.size());
    for (size_t k = 0; k < estimates.size(); ++k) {
      const nlohmann::json& f = fit["fixed"][k];
      ASSERT_EQ(f["term"], estimates[k].first);
      const double se = f["se"].get<double>();
      EXPECT_NEAR(Cell(*est, k, "Estimate"), f["estimate"].get<double>(), 1e-5 * se) << estimates[k].first;
      EXPECT_NEAR(Cell(*est, k, "StdErr"), se, 1e-5 * se) << estimates[k].first;
    }
  }
}

namespace {

// The geometrically anisotropic structures need two coordinates: generated
// fixtures of 15 subjects with 8 sites each in [0, 4]^2, z = 10 + 0.5 x + the
// subject's intercept (variance 3) + a residual field of variance 2 with the
// structure's own correlation at range 1, scale ratio 2 and angle 0.5.
struct Sites {
  std::string path;
  std::vector<std::string> subject;
  std::vector<double> x, y, z;
};

// The squared distance after rotating by the angle p[2] and stretching the
// second axis by the ratio p[1].
double AnisotropicSquare(double dx, double dy, const std::vector<double>& p) {
  const double c = std::cos(p[2]), s = std::sin(p[2]);
  const double u = dx * c - dy * s, v = dx * s + dy * c;
  return u * u + p[1] * p[1] * v * v;
}

struct Anisotropic {
  const char* type;
  const char* labels;
  std::function<double(double q, double range)> corr;  // of the stretched squared distance
  double relStep = 1e-3;
};

const Sites& AnisotropicSites(const Anisotropic& a) {
  static std::map<std::string, Sites> made;
  auto it = made.find(a.type);
  if (it != made.end()) return it->second;
  const Sites& sites = made[a.type] = [&a] {
    Sites s;
    std::mt19937 gen(20261217);
    auto uniform = [&] { return (gen() + 0.5) / 4294967296.0; };
    auto normal = [&] { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()); };
    const std::vector<double> truth = {1.0, 2.0, 0.5};
    for (int k = 0; k < 15; ++k) {
      const int first = (int)s.x.size();
      for (int j = 0; j < 8; ++j) {
        s.subject.push_back("S" + std::to_string(k + 1));
        s.x.push_back(4 * uniform());
        s.y.push_back(4 * uniform());
      }
      // The field: L e with L L' the subject's 8 x 8 covariance (Cholesky).
      Mat L(8, 8);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j <= i; ++j) {
          const double q = AnisotropicSquare(s.x[first + i] - s.x[first + j], s.y[first + i] - s.y[first + j], truth);
          double v = 2 * (i == j ? 1.0 : a.corr(q, truth[0]));
          for (int m = 0; m < j; ++m) v -= L(i, m) * L(j, m);
          L(i, j) = i == j ? std::sqrt(v) : v / L(j, j);
        }
      std::vector<double> e(8);
      for (double& v : e) v = normal();
      const double b = std::sqrt(3.0) * normal();
      for (int i = 0; i < 8; ++i) {
        double r = 0;
        for (int j = 0; j <= i; ++j) r += L(i, j) * e[j];
        s.z.push_back(10 + 0.5 * s.x[first + i] + b + r);
      }
    }
    s.path = ::testing::TempDir() + "/sites_" + std::string(a.type).substr(3, 3) + "_" + std::to_string(getpid()) +
             ".csv";
    std::ofstream out(s.path);
    out.precision(17);
    out << "Subject,x,y,z\n";
    for (size_t i = 0; i < s.z.size(); ++i) out << s.subject[i] << "," << s.x[i] << "," << s.y[i] << "," << s.z[i] << "\n";
    return s;
  }();
  return sites;
}

const Anisotropic kAnisotropic[] = {
    {"sp(expga)", "Intercept SP(EXPGA) Scale Angle Residual",
     [](double q, double range) { return std::exp(-std::sqrt(q) / range); }},
    {"sp(gauga)", "Intercept SP(GAUGA) Scale Angle Residual",
     [](double q, double range) { return std::exp(-q / (range * range)); }},
    // Small steps: the spherical correlation's second derivative jumps at
    // the range.
    {"sp(sphga)", "Intercept SP(SPHGA) Scale Angle Residual",
     [](double q, double range) { return Spherical(std::sqrt(q) / range); }, 1e-4},
};

// Parameters: the intercept's variance, the range, the scale ratio, the
// angle, then the sill.
RemlModel AnisotropicModel(const Anisotropic& a) {
  const Sites& s = AnisotropicSites(a);
  RemlModel m;
  m.name = a.type;
  const int n = (int)s.z.size();
  m.X = Mat(n, 2);
  for (int i = 0; i < n; ++i) m.X(i, 0) = 1, m.X(i, 1) = s.x[i];
  m.y = s.z;
  auto corr = a.corr;
  m.V = [s, corr, n](const std::vector<double>& p) {
    const std::vector<double> shape(p.begin() + 1, p.begin() + 4);
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (s.subject[i] == s.subject[j])
          V(i, j) = p[0] + p[4] * (i == j ? 1.0 : corr(AnisotropicSquare(s.x[i] - s.x[j], s.y[i] - s.y[j], shape), p[1]));
    return V;
  };
  return m;
}

void ExpectAnisotropicOptimum(const Anisotropic& a, bool byMl) {
  const std::string statements = std::string("class Subject; model z = x / solution; ") +
                                 "random intercept / subject=Subject; repeated / subject=Subject type=" + a.type +
                                 "(x y);";
  // The scale ratio is bounded below by 1e-5.
  const double none = std::nan("");
  ExpectDenseOptimum(AnisotropicSites(a).path, statements, AnisotropicModel(a), a.labels, Coding{{0, 1}, identity(2)},
                     false, byMl, a.relStep, {none, none, 1e-5, none, none});
}

class RandomRepeatedAnisotropic : public ::testing::TestWithParam<Anisotropic> {};

TEST_P(RandomRepeatedAnisotropic, IsTheDenseRemlOptimum) { ExpectAnisotropicOptimum(GetParam(), false); }
TEST_P(RandomRepeatedAnisotropic, IsTheDenseMlOptimum) { ExpectAnisotropicOptimum(GetParam(), true); }

std::string AnisotropicName(const ::testing::TestParamInfo<Anisotropic>& info) {
  std::string n;
  for (const char* c = info.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

INSTANTIATE_TEST_SUITE_P(GeneratedSites, RandomRepeatedAnisotropic, ::testing::ValuesIn(kAnisotropic), AnisotropicName);

}  // namespace

namespace {

// A rater crossed with the subjects: 30 subjects measured at four occasions
// t = 0 .. 3, each measurement by one of eight raters drawn at random, y = 10
// + 0.5 t + the rater's effect (variance 9) + a residual of each subject with
// standard deviations 2, 2.5, 3, 2.2 and correlation 0.6^lag. The rater
// correlates observations of different subjects, so the whole data set is
// one subject of the mixed-model equations and the REPEATED blocks lie
// within it.
struct Raters {
  std::string path;
  std::vector<std::string> subject, rater;
  std::vector<int> t;
  std::vector<double> y;
};

const Raters& CrossedRaters() {
  static const Raters made = [] {
    Raters r;
    std::mt19937 gen(20261229);
    auto uniform = [&] { return (gen() + 0.5) / 4294967296.0; };
    auto normal = [&] { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()); };
    std::vector<double> effect(8);
    for (double& u : effect) u = 3 * normal();
    const double sd[4] = {2, 2.5, 3, 2.2};
    Mat L(4, 4);  // Cholesky root of the residual block
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) {
        double v = sd[i] * sd[j] * std::pow(0.6, i - j);
        for (int m = 0; m < j; ++m) v -= L(i, m) * L(j, m);
        L(i, j) = i == j ? std::sqrt(v) : v / L(j, j);
      }
    for (int s = 0; s < 30; ++s) {
      double e[4];
      for (double& v : e) v = normal();
      for (int i = 0; i < 4; ++i) {
        const int k = (int)(8 * uniform());
        double res = 0;
        for (int j = 0; j <= i; ++j) res += L(i, j) * e[j];
        r.subject.push_back("S" + std::to_string(s + 1));
        r.rater.push_back("R" + std::to_string(k + 1));
        r.t.push_back(i);
        r.y.push_back(10 + 0.5 * i + effect[(size_t)k] + res);
      }
    }
    r.path = ::testing::TempDir() + "/crossed_raters_" + std::to_string(getpid()) + ".csv";
    std::ofstream out(r.path);
    out.precision(17);
    // Two arms of alternate subjects, for GROUP=; the occasions as two
    // responses (Var, t / 2) at two times (Tm, t % 2) for the direct products.
    out << "Subject,Rater,t,y,Arm,Var,Tm\n";
    for (size_t i = 0; i < r.y.size(); ++i)
      out << r.subject[i] << "," << r.rater[i] << "," << r.t[i] << "," << r.y[i] << "," << (i / 4 % 2 ? "B" : "A")
          << ",V" << r.t[i] / 2 + 1 << "," << r.t[i] % 2 << "\n";
    return r;
  }();
  return made;
}

struct Crossed {
  const char* type;
  const char* labels;  // the REPEATED structure's CovParm names
  Block block;         // of the occasions, from the structure's parameters
};

// Occasions lie one unit apart here, unlike orthodont's ages.
const Crossed kCrossed[] = {
    {"csh", "Var(1) Var(2) Var(3) Var(4) CSH", Heterogeneous([](const std::vector<double>& p, int, int) { return p[4]; })},
    {"arh(1)", "Var(1) Var(2) Var(3) Var(4) ARH(1)",
     Heterogeneous([](const std::vector<double>& p, int a, int b) { return std::pow(p[4], a - b); })},
    {"toeph", "Var(1) Var(2) Var(3) Var(4) TOEPH(1) TOEPH(2) TOEPH(3)", ToephBlock()},
    {"ante(1)", "Var(1) Var(2) Var(3) Var(4) Rho(1) Rho(2) Rho(3)", Ante1Block()},
    {"unr", "Var(1) Var(2) Var(3) Var(4) Corr(2,1) Corr(3,1) Corr(3,2) Corr(4,1) Corr(4,2) Corr(4,3)", UnrBlock()},
    {"hf", "Var(1) Var(2) Var(3) Var(4) HF", HfBlock()},
    {"fa(1)", "FA(1) FA(2) FA(3) FA(4) FA(1,1) FA(2,1) FA(3,1) FA(4,1)", Factors(4, 1)},
    {"arma(1,1)", "Rho Gamma Residual",
     Stationary([](const std::vector<double>& p, int l) { return p[1] * std::pow(p[0], l - 1); })},
    {"toep", "TOEP(2) TOEP(3) TOEP(4) Residual", ToepResidualBlock()},
    {"sp(pow)(t)", "SP(POW) Residual", Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], l); })},
    {"sp(exp)(t)", "SP(EXP) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::exp(-l / p[0]); })},
    // With the LOCAL nugget: the field's variance, its range, the residual.
    // (The residuals were drawn without a nugget: under SP(EXP), whose
    // correlation is theirs, the nugget's optimum is its bound 0.)
    {"sp(gau)(t) local", "Variance SP(GAU) Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j) {
           const double d = std::abs(i - j) / p[1];
           S(i, j) = p[0] * std::exp(-d * d) + (i == j ? p[2] : 0.0);
         }
       return S;
     }},
};

// Parameters: the rater's variance, then the structure's.
RemlModel CrossedModel(const Crossed& c) {
  const Raters& r = CrossedRaters();
  RemlModel m;
  m.name = c.type;
  const int n = (int)r.y.size();
  m.X = Mat(n, 2);
  for (int i = 0; i < n; ++i) m.X(i, 0) = 1, m.X(i, 1) = r.t[(size_t)i];
  m.y = r.y;
  const Block block = c.block;
  m.V = [r, block, n](const std::vector<double>& p) {
    const Mat S = block(std::vector<double>(p.begin() + 1, p.end()));
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        if (r.rater[(size_t)i] == r.rater[(size_t)j]) V(i, j) += p[0];
        if (r.subject[(size_t)i] == r.subject[(size_t)j]) V(i, j) += S(r.t[(size_t)i], r.t[(size_t)j]);
      }
    return V;
  };
  return m;
}

std::string CrossedName(const ::testing::TestParamInfo<Crossed>& info) {
  std::string n;
  for (const char* c = info.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

void ExpectCrossedOptimum(const Crossed& c, bool byMl) {
  const std::string statements = std::string("class Subject Rater; model y = t / solution; random Rater; ") +
                                 "repeated / subject=Subject type=" + c.type + ";";
  ExpectDenseOptimum(CrossedRaters().path, statements, CrossedModel(c), std::string("Rater ") + c.labels,
                     Coding{{0, 1}, identity(2)}, false, byMl);
}

class CrossedRandomRepeated : public ::testing::TestWithParam<Crossed> {};

TEST_P(CrossedRandomRepeated, IsTheDenseRemlOptimum) { ExpectCrossedOptimum(GetParam(), false); }
TEST_P(CrossedRandomRepeated, IsTheDenseMlOptimum) { ExpectCrossedOptimum(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Raters, CrossedRandomRepeated, ::testing::ValuesIn(kCrossed), CrossedName);

// GROUP= in REPEATED: each arm its own parameters of the structure (arm A's
// first), the rater common.
TEST(CrossedSubjects, GroupedRepeatedIsTheDenseOptimum) {
  for (const Crossed* c : {&kCrossed[0], &kCrossed[1]})
    for (const bool byMl : {false, true}) {
      SCOPED_TRACE(std::string(c->type) + (byMl ? " ml" : " reml"));
      RemlModel m = CrossedModel(*c);
      const Raters& r = CrossedRaters();
      const Block block = c->block;
      const int n = (int)r.y.size();
      const int k = (int)std::count(c->labels, c->labels + std::strlen(c->labels), ' ') + 1;
      m.V = [r, block, n, k](const std::vector<double>& p) {
        const Mat A = block(std::vector<double>(p.begin() + 1, p.begin() + 1 + k));
        const Mat B = block(std::vector<double>(p.begin() + 1 + k, p.end()));
        Mat V(n, n);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) {
            if (r.rater[(size_t)i] == r.rater[(size_t)j]) V(i, j) += p[0];
            if (r.subject[(size_t)i] == r.subject[(size_t)j])
              V(i, j) += (i / 4 % 2 ? B : A)(r.t[(size_t)i], r.t[(size_t)j]);
          }
        return V;
      };
      ExpectDenseOptimum(CrossedRaters().path,
                         std::string("class Subject Rater Arm; model y = t / solution; random Rater; "
                                     "repeated / subject=Subject group=Arm type=") +
                             c->type + ";",
                         m, std::string("Rater ") + c->labels + " " + c->labels, Coding{{0, 1}, identity(2)}, false,
                         byMl);
    }
}

// GROUP= in RANDOM: the rater's variance of each arm (A's first), a rater's
// effects in the two arms apart.
TEST(CrossedSubjects, GroupedRandomIsTheDenseOptimum) {
  const Crossed& c = kCrossed[1];
  ASSERT_EQ(std::string(c.type), "arh(1)");
  for (const bool byMl : {false, true}) {
    SCOPED_TRACE(byMl ? "ml" : "reml");
    RemlModel m = CrossedModel(c);
    const Raters& r = CrossedRaters();
    const Block block = c.block;
    const int n = (int)r.y.size();
    m.V = [r, block, n](const std::vector<double>& p) {
      const Mat S = block(std::vector<double>(p.begin() + 2, p.end()));
      Mat V(n, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          const int arm = i / 4 % 2;
          if (r.rater[(size_t)i] == r.rater[(size_t)j] && arm == j / 4 % 2) V(i, j) += p[(size_t)arm];
          if (r.subject[(size_t)i] == r.subject[(size_t)j]) V(i, j) += S(r.t[(size_t)i], r.t[(size_t)j]);
        }
      return V;
    };
    ExpectDenseOptimum(CrossedRaters().path,
                       "class Subject Rater Arm; model y = t / solution; random Rater / group=Arm; "
                       "repeated / subject=Subject type=arh(1);",
                       m, std::string("Rater Rater ") + c.labels, Coding{{0, 1}, identity(2)}, false, byMl);
  }
}

// The direct products over (Var, Tm): U of the two responses times the
// times' correlation.
TEST(CrossedSubjects, DirectProductsAreTheDenseOptimum) {
  const struct {
    const char* type;
    const char* labels;
    std::function<double(const std::vector<double>&, int a, int b)> corr;  // of the times
  } cases[] = {
      {"un@ar(1)", "Var UN(1,1)     UN(2,1)     UN(2,2) Tm AR(1)",
       [](const std::vector<double>& p, int a, int b) { return a == b ? 1.0 : p[3]; }},
      {"un@cs", "Var UN(1,1)     UN(2,1)     UN(2,2) Tm Corr",
       [](const std::vector<double>& p, int a, int b) { return a == b ? 1.0 : p[3]; }},
  };
  for (const auto& c : cases)
    for (const bool byMl : {false, true}) {
      SCOPED_TRACE(std::string(c.type) + (byMl ? " ml" : " reml"));
      const auto corr = c.corr;
      const Crossed k{c.type, c.labels, [corr](const std::vector<double>& p) {
                        const double U[2][2] = {{p[0], p[1]}, {p[1], p[2]}};
                        Mat S(4, 4);
                        for (int a = 0; a < 4; ++a)
                          for (int b = 0; b < 4; ++b) S(a, b) = U[a / 2][b / 2] * corr(p, a % 2, b % 2);
                        return S;
                      }};
      ExpectDenseOptimum(CrossedRaters().path,
                         std::string("class Subject Rater Var Tm; model y = t / solution; random Rater; "
                                     "repeated Var Tm / subject=Subject type=") +
                             c.type + ";",
                         CrossedModel(k), std::string("Rater ") + c.labels, Coding{{0, 1}, identity(2)}, false, byMl);
    }
}

// The rater as the subject of its own RANDOM statement: the two subject
// effects cross, and the whole data set is again one subject, with the same
// V.
TEST(CrossedSubjects, RaterAsSubjectIsTheDenseOptimum) {
  const Crossed& c = kCrossed[1];
  ASSERT_EQ(std::string(c.type), "arh(1)");
  ExpectDenseOptimum(CrossedRaters().path,
                     "class Subject Rater; model y = t / solution; random intercept / subject=Rater; "
                     "repeated / subject=Subject type=arh(1);",
                     CrossedModel(c), std::string("Intercept ") + c.labels, Coding{{0, 1}, identity(2)}, false, false);
}

}  // namespace

namespace {

// RANDOM with GROUP= beside a REPEATED structure on orthodont: each Sex has
// its own G over (1, age) of the child, the REPEATED block is common.
struct GroupedRandom {
  const char* random;  // the RANDOM statement's effects and options
  const char* type;    // of REPEATED
  const char* labels;
  int gParms;  // per group
  std::function<double(const std::vector<double>&, double ai, double aj)> g;  // of the group's parameters
  Block block;
};

const GroupedRandom kGroupedRandom[] = {
    {"intercept / subject=Subject group=Sex", "ar(1)", "Intercept Intercept AR(1) Residual", 1,
     [](const std::vector<double>& p, double, double) { return p[0]; },
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], l); })},
    {"intercept / subject=Subject group=Sex", "arh(1)", "Intercept Intercept Var(1) Var(2) Var(3) Var(4) ARH(1)", 1,
     [](const std::vector<double>& p, double, double) { return p[0]; },
     Heterogeneous([](const std::vector<double>& p, int a, int b) { return std::pow(p[4], a - b); })},
    {"intercept age / subject=Subject type=un group=Sex", "ar(1)",
     "UN(1,1) UN(2,1) UN(2,2) UN(1,1) UN(2,1) UN(2,2) AR(1) Residual", 3,
     [](const std::vector<double>& p, double ai, double aj) { return p[0] + p[1] * (ai + aj) + p[2] * ai * aj; },
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], l); })},
};

// Parameters: Female's G, Male's G, then the REPEATED structure's.
RemlModel GroupedRandomModel(const GroupedRandom& c) {
  RemlModel m = orthodontRSideModel(c.type, [](const std::vector<double>&) { return Mat(4, 4); });
  const Table t = readTable("orthodont.csv");
  const std::vector<std::string> subject = t.text.at("Subject"), sex = t.text.at("Sex");
  const std::vector<double> age = t.num("age");
  const int n = t.rows, q = c.gParms;
  const auto g = c.g;
  const Block block = c.block;
  m.V = [=](const std::vector<double>& p) {
    const Mat S = block(std::vector<double>(p.begin() + 2 * q, p.end()));
    const std::vector<double> female(p.begin(), p.begin() + q), male(p.begin() + q, p.begin() + 2 * q);
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (subject[i] == subject[j])
          V(i, j) = S((int)(age[i] - 8) / 2, (int)(age[j] - 8) / 2) +
                    g(sex[i] == "Male" ? male : female, age[i], age[j]);
    return V;
  };
  return m;
}

void ExpectGroupedRandomOptimum(const GroupedRandom& c, bool byMl) {
  Coding coding{{0, 1, 2, 4}, Mat(4, 4)};
  coding.A(0, 0) = coding.A(0, 2) = coding.A(1, 1) = coding.A(1, 3) = 1;
  coding.A(2, 2) = coding.A(3, 3) = -1;
  const std::string statements = std::string("class Subject Sex; model distance = age Sex age*Sex / solution; random ") +
                                 c.random + "; repeated / subject=Subject type=" + c.type + ";";
  ExpectDenseOptimum(qortest::sharedPath("data/orthodont.csv"), statements, GroupedRandomModel(c), c.labels, coding,
                     false, byMl);
}

std::string GroupedRandomName(const ::testing::TestParamInfo<GroupedRandom>& info) {
  std::string n = info.param.gParms == 1 ? "Intercept" : "InterceptAge";
  for (const char* c = info.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

class GroupedRandomRepeated : public ::testing::TestWithParam<GroupedRandom> {};

TEST_P(GroupedRandomRepeated, IsTheDenseRemlOptimum) { ExpectGroupedRandomOptimum(GetParam(), false); }
TEST_P(GroupedRandomRepeated, IsTheDenseMlOptimum) { ExpectGroupedRandomOptimum(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Orthodont, GroupedRandomRepeated, ::testing::ValuesIn(kGroupedRandom), GroupedRandomName);

}  // namespace

}  // namespace norva_fit_random_repeated_structures_test
