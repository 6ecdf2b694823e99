// METHOD=MIVQUE0 with G-side structures linear in their parameters beyond VC
// and UN (CS, TOEP, HF), on a random intercept and slope: the estimates
// solve the MIVQUE0 equations with the identity prior, written here densely:
// sum_j tr(Q V_i Q V_j) theta_j = y'Q V_i Q y, Q = I - X(X'X)^-1 X', V_i the
// derivative of V in parameter i. The fixture's G is large enough that the
// solution stays inside each structure's parameter space (on sleepstudy it
// leaves it, and the procedure moves it back).
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_mivque0_structures_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

struct Case {
  const char* type;
  // The 2 x 2 derivative of G in each G parameter, in CovParms order.
  std::vector<Mat> dG;
};

Mat M2(double a, double b, double c, double d) {
  Mat m(2, 2);
  m(0, 0) = a, m(0, 1) = b, m(1, 0) = c, m(1, 1) = d;
  return m;
}

// 24 subjects of 8 days, y = 250 + 10 day + u0 + u1 day + e, G = [[100, 60],
// [60, 100]], e ~ N(0, 10^2).
const std::string& FixturePath() {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/mivque0_structures_" + std::to_string(::getpid()) + ".csv";
    std::mt19937_64 rng(20261218);
    std::normal_distribution<double> z(0, 1);
    std::ofstream f(p);
    f << "Subject,Days,Reaction\n";
    char line[96];
    for (int s = 0; s < 24; ++s) {
      const double a = z(rng), b = z(rng);
      const double u0 = 10 * a, u1 = 6 * a + 8 * b;  // the Cholesky root of G
      for (int d = 0; d < 8; ++d) {
        std::snprintf(line, sizeof line, "s%02d,%d,%.17g\n", s, d, 250 + 10 * d + u0 + u1 * d + 10 * z(rng));
        f << line;
      }
    }
    return p;
  }();
  return path;
}

double Trace(const Mat& A) {
  double t = 0;
  for (int i = 0; i < A.rows; ++i) t += A(i, i);
  return t;
}

TEST(Mivque0Structures, EstimatesSolveTheDenseMivque0Equations) {
  const Case cases[] = {
      {"cs", {M2(1, 0, 0, 1), M2(1, 1, 1, 1)}},
      {"toep", {M2(1, 0, 0, 1), M2(0, 1, 1, 0)}},
      {"hf", {M2(1, 0.5, 0.5, 0), M2(0, 0.5, 0.5, 1), M2(0, -1, -1, 0)}},
  };
  const auto rows = qortest::readCsvRows(FixturePath());
  const int n = (int)rows.size() - 1;
  std::vector<double> days, y;
  std::vector<std::string> subject;
  for (int i = 1; i <= n; ++i) {
    subject.push_back(rows[(size_t)i][0]);
    days.push_back(std::stod(rows[(size_t)i][1]));
    y.push_back(std::stod(rows[(size_t)i][2]));
  }
  Mat X(n, 2);
  for (int i = 0; i < n; ++i) X(i, 0) = 1, X(i, 1) = days[(size_t)i];
  const Mat Q = add(identity(n), mul(mul(X, inverse(mul(transpose(X), X))), transpose(X)), -1.0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + FixturePath() +
                             "' method=mivque0; class Subject; model Reaction = Days / solution; "
                             "random intercept Days / subject=Subject type=" + k.type + ";";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const OutputTable* parms = qor::host::currentDocument().findTable("CovParms");
    ASSERT_NE(parms, nullptr);
    const size_t q = k.dG.size() + 1;
    ASSERT_EQ(parms->rows.size(), q);
    // V_i over all rows: z_r' dG z_s within a subject, z = (1, Days); the
    // residual's is I.
    std::vector<Mat> dV;
    for (const Mat& g : k.dG) {
      Mat V(n, n);
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s) {
          if (subject[(size_t)r] != subject[(size_t)s]) continue;
          const double zr[2] = {1, days[(size_t)r]}, zs[2] = {1, days[(size_t)s]};
          double v = 0;
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) v += zr[a] * g(a, b) * zs[b];
          V(r, s) = v;
        }
      dV.push_back(V);
    }
    dV.push_back(identity(n));
    std::vector<Mat> QVQ;
    for (const Mat& V : dV) QVQ.push_back(mul(mul(Q, V), Q));
    Mat A((int)q, (int)q), rhs((int)q, 1);
    for (size_t i = 0; i < q; ++i) {
      for (size_t j = 0; j < q; ++j) A((int)i, (int)j) = Trace(mul(QVQ[i], dV[j]));
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s) rhs((int)i, 0) += y[(size_t)r] * QVQ[i](r, s) * y[(size_t)s];
    }
    const Mat theta = mul(inverse(A), rhs);
    for (size_t i = 0; i < q; ++i)
      EXPECT_NEAR(Cell(*parms, i, "Estimate"), theta((int)i, 0), 1e-7 * std::fabs(theta((int)i, 0))) << i;
  }
}

}  // namespace

namespace {

// Beside REPEATED, with GROUP= in RANDOM: on orthodont an intercept variance
// per Sex and TOEP(2)'s lag-one covariance within each child, then the
// residual variance; every one linear, so the dense MIVQUE0 equations above
// give the estimates (they stay inside the parameter space here).
TEST(Mivque0Structures, GroupedRandomBesideRepeatedSolvesTheDenseEquations) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const int n = (int)rows.size() - 1;
  Mat X(n, 4);
  std::vector<double> y, age;
  std::vector<std::string> child;
  std::vector<bool> female;
  for (int i = 0; i < n; ++i) {
    const auto& r = rows[(size_t)i + 1];
    y.push_back(std::stod(r[0]));
    age.push_back(std::stod(r[1]));
    child.push_back(r[2]);
    female.push_back(r[3] == "Female");
    X(i, 0) = 1, X(i, 1) = age.back(), X(i, 2) = female.back(), X(i, 3) = female.back() * age.back();
  }
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") +
                           "' method=mivque0; class Subject Sex; model distance = age Sex age*Sex / solution; "
                           "random intercept / subject=Subject group=Sex; repeated / subject=Subject type=toep(2);";
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const OutputTable* parms = qor::host::currentDocument().findTable("CovParms");
  ASSERT_NE(parms, nullptr);
  ASSERT_EQ(parms->rows.size(), 4u);
  std::vector<Mat> dV(4, Mat(n, n));
  for (int r = 0; r < n; ++r)
    for (int s = 0; s < n; ++s) {
      if (child[(size_t)r] != child[(size_t)s]) continue;
      dV[female[(size_t)r] ? 0 : 1](r, s) = 1;
      if (std::fabs(age[(size_t)r] - age[(size_t)s]) == 2) dV[2](r, s) = 1;
      if (r == s) dV[3](r, s) = 1;
    }
  const Mat Q = add(identity(n), mul(mul(X, inverse(mul(transpose(X), X))), transpose(X)), -1.0);
  std::vector<Mat> QVQ;
  for (const Mat& V : dV) QVQ.push_back(mul(mul(Q, V), Q));
  Mat A(4, 4), rhs(4, 1);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) A(i, j) = Trace(mul(QVQ[(size_t)i], dV[(size_t)j]));
    for (int r = 0; r < n; ++r)
      for (int s = 0; s < n; ++s) rhs(i, 0) += y[(size_t)r] * QVQ[(size_t)i](r, s) * y[(size_t)s];
  }
  const Mat theta = mul(inverse(A), rhs);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(Cell(*parms, (size_t)i, "Estimate"), theta(i, 0), 1e-7 * std::fabs(theta(i, 0))) << i;
}

}  // namespace

namespace {

// MIVQUE0 with a structure not linear in its parameters: the equations are
// formed once, at the point where every parameter but the residual
// variance is 0, so the derivative of V in a correlation is that of the
// correlation at 0. For REPEATED AR(1) it is sigma^2 times the lag-one
// indicator of each child: the equations estimate sigma^2 rho, and rho is
// that solution over the residual variance's. A random intercept beside it.
// Where the derivative is 0 at the point the equation is singular, its
// estimate 0 (a warning says it is no estimate) and the others those of the
// remaining equations: SP(POW) over
// ages 2 years apart (d rho^(d-1) vanishes at rho = 0 for d >= 2), and on
// the G side AR(1) of an intercept and slope (sigma_g^2 rho^|i-j| with
// sigma_g^2 = 0), whose variance is that of the diagonal block Z Z'.
TEST(Mivque0Structures, NonlinearStructuresSolveTheEquationsAtTheirStart) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const int n = (int)rows.size() - 1;
  Mat X(n, 3);
  std::vector<double> y, age;
  std::vector<std::string> child;
  for (int i = 0; i < n; ++i) {
    const auto& r = rows[(size_t)i + 1];
    y.push_back(std::stod(r[0]));
    age.push_back(std::stod(r[1]));
    child.push_back(r[2]);
    X(i, 0) = 1, X(i, 1) = age.back(), X(i, 2) = r[3] == "Female";
  }
  const Mat Q = add(identity(n), mul(mul(X, inverse(mul(transpose(X), X))), transpose(X)), -1.0);
  // The MIVQUE0 solution of the derivative matrices given.
  auto solve = [&](const std::vector<Mat>& dV) {
    const int q = (int)dV.size();
    std::vector<Mat> QVQ;
    for (const Mat& V : dV) QVQ.push_back(mul(mul(Q, V), Q));
    Mat A(q, q), rhs(q, 1);
    for (int i = 0; i < q; ++i) {
      for (int j = 0; j < q; ++j) A(i, j) = Trace(mul(QVQ[(size_t)i], dV[(size_t)j]));
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s) rhs(i, 0) += y[(size_t)r] * QVQ[(size_t)i](r, s) * y[(size_t)s];
    }
    return mul(inverse(A), rhs);
  };
  Mat J(n, n), L(n, n), ZZ(n, n), L2(n, n), L3(n, n);
  for (int r = 0; r < n; ++r)
    for (int s = 0; s < n; ++s) {
      if (child[(size_t)r] != child[(size_t)s]) continue;
      J(r, s) = 1;
      ZZ(r, s) = 1 + age[(size_t)r] * age[(size_t)s];
      const double lag = std::fabs(age[(size_t)r] - age[(size_t)s]);
      if (lag == 2) L(r, s) = 1;
      if (lag == 4) L2(r, s) = 1;
      if (lag == 6) L3(r, s) = 1;
    }
  struct Form {
    const char* statements;
    std::vector<double> want;
    int uninformed;  // parameters left where the equations say nothing (a warning each, return code 4)
  };
  const Mat t = solve({J, L, identity(n)});
  const Mat j = solve({J, identity(n)});
  const Mat g = solve({ZZ, identity(n)});
  // The least-squares residual mean square: the MIVQUE0 residual variance
  // where every other derivative matrix vanishes or is the identity.
  const double mse = solve({identity(n)})(0, 0);
  // REPEATED TOEP without LOCAL: linear in its parameters.
  const Mat toep = solve({L, L2, L3, identity(n)});
  // The singular pivot of a LOCAL variance beside the structure's own is
  // zeroed: the structure keeps the whole variance and the residual is
  // raised to the floor (SINGRES=) under METHOD=MIVQUE0. At G = 0 the
  // derivatives of an FA0 loading vanish: the loadings start at half the
  // square root of the residual variance on the ratio scale.
  const double floor = 1.110223024625157e-12;
  const Form forms[] = {
      {"repeated / subject=Subject type=toep local;",
       {toep(3, 0), toep(0, 0), toep(1, 0), toep(2, 0), floor}, 0},
      {"repeated / subject=Subject type=arma(1,1) local;", {mse, 0.0, 0.0, floor}, 2},
      {"random intercept age / subject=Subject type=fa0(1);", {0.5 * mse, 0.5 * mse, mse}, 2},
      {"random intercept / subject=Subject; repeated / subject=Subject type=ar(1);",
       {t(0, 0), t(1, 0) / t(2, 0), t(2, 0)}, 0},
      {"random intercept / subject=Subject; repeated / subject=Subject type=sp(pow)(age);",
       {j(0, 0), 0.0, j(1, 0)}, 1},
      {"random intercept age / subject=Subject type=ar(1);", {g(0, 0), 0.0, g(1, 0)}, 1},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.statements);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") +
                             "' method=mivque0; class Subject Sex; model distance = age Sex / solution; " +
                             f.statements;
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), f.uninformed ? 4 : 0);
    int warned = 0;
    for (const auto& e : qortest::logEntries()) warned += e.catalog == 337 && e.number == 1195;
    EXPECT_EQ(warned, f.uninformed);
    const OutputTable* parms = qor::host::currentDocument().findTable("CovParms");
    ASSERT_NE(parms, nullptr);
    ASSERT_EQ(parms->rows.size(), f.want.size());
    for (size_t i = 0; i < f.want.size(); ++i)
      EXPECT_NEAR(Cell(*parms, i, "Estimate"), f.want[i], 1e-7 * std::fabs(f.want[i]) + 1e-12) << i;
  }
}

}  // namespace

}  // namespace norva_fit_mivque0_structures_test
