// The random effects drawn with each sample (RANDOM / SOLUTION): given
// (sb, se), (beta, gamma) is normal with the precision and mean of the mixed
// model equations, built densely here for the one-way design; the draws
// standardized by their Cholesky factor must be standard normal. An ESTIMATE
// with a random part is l'(beta, gamma) of the same draw, and is drawn so
// when the random effects are not written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// Lower Cholesky factor of a symmetric positive definite matrix.
Matrix cholesky(const Matrix& A) {
  const size_t n = A.size();
  Matrix L(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double s = A[i][j];
      for (size_t k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
      L[i][j] = i == j ? std::sqrt(s) : s / L[j][j];
    }
  return L;
}

std::vector<double> forward(const Matrix& L, std::vector<double> b) {
  for (size_t i = 0; i < b.size(); ++i) {
    for (size_t k = 0; k < i; ++k) b[i] -= L[i][k] * b[k];
    b[i] /= L[i][i];
  }
  return b;
}

std::vector<double> backward(const Matrix& L, std::vector<double> b) {
  for (size_t i = b.size(); i-- > 0;) {
    for (size_t k = i + 1; k < b.size(); ++k) b[i] -= L[k][i] * b[k];
    b[i] /= L[i][i];
  }
  return b;
}

}  // namespace

TEST(PosteriorRandomEffects, DyestuffDrawsFollowTheMixedModelEquations) {
  auto data = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
  std::map<std::string, int> level;
  std::vector<double> groupSum(6, 0.0);
  double total = 0;
  for (size_t i = 1; i < data.size(); ++i) {
    const int g = level.emplace(data[i][0], (int)level.size()).first->second;
    const double y = std::stod(data[i][1]);
    groupSum[g] += y;
    total += y;
  }
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_random_effects.csv";
  std::remove(out.c_str());
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + qortest::sharedPath("data/dyestuff.csv") +
          "'; class Batch; model Yield = / solution; random Batch / solution; "
          "estimate 'first' intercept 1 | Batch 1 0 0 0 0 0; prior flat / nsample=3000 seed=4711 out='" + out + "';",
      1);
  ASSERT_EQ(rc, 0);
  auto text = qortest::readCsvRows(out);
  for (auto& line : text)
    if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
  ASSERT_EQ(text.size(), 3001u);
  const std::vector<std::string> head = {"covp1", "covp2", "beta1", "gam1", "gam2", "gam3",     "gam4",
                                         "gam5",  "gam6",  "est1",  "logf", "logg", "logratio", "sample"};
  ASSERT_EQ(text[0], head);
  std::vector<double> s1(7, 0.0), s2(7, 0.0);
  for (size_t r = 1; r < text.size(); ++r) {
    std::vector<double> v;
    for (auto& c : text[r]) v.push_back(std::stod(c));
    const double sb = v[0], se = v[1];
    // Precision of (mu, gamma) and X'y/se, Z'y/se.
    Matrix P(7, std::vector<double>(7, 0.0));
    std::vector<double> h(7);
    P[0][0] = 30 / se;
    h[0] = total / se;
    for (int j = 0; j < 6; ++j) {
      P[0][1 + j] = P[1 + j][0] = 5 / se;
      P[1 + j][1 + j] = 5 / se + 1 / sb;
      h[1 + j] = groupSum[j] / se;
    }
    const Matrix R = cholesky(P);  // P = R R'
    const std::vector<double> mean = backward(R, forward(R, h));
    // b - mean ~ N(0, P^-1): R'(b - mean) is standard normal.
    std::vector<double> d(7), z(7, 0.0);
    for (int k = 0; k < 7; ++k) d[k] = v[2 + k] - mean[k];
    for (int i = 0; i < 7; ++i)
      for (int k = i; k < 7; ++k) z[i] += R[k][i] * d[k];
    for (int k = 0; k < 7; ++k) s1[k] += z[k], s2[k] += z[k] * z[k];
    EXPECT_NEAR(v[9], v[2] + v[3], 1e-9 * std::fabs(v[9])) << r;
  }
  const double n = 3000;
  for (int k = 0; k < 7; ++k) {
    const double m = s1[k] / n, var = s2[k] / n - m * m;
    EXPECT_NEAR(m, 0.0, 4 / std::sqrt(n)) << k;
    EXPECT_NEAR(var, 1.0, 4 * std::sqrt(2 / n)) << k;
  }
}

// Without RANDOM / SOLUTION the estimate intercept + Batch A is still drawn
// with the random effects: given (sb, se) it is normal with mean l'mu and
// variance l'P^-1 l of the same equations.
TEST(PosteriorRandomEffects, AnEstimateWithARandomPartDrawsTheRandomEffects) {
  auto data = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
  std::map<std::string, int> level;
  std::vector<double> groupSum(6, 0.0);
  double total = 0;
  for (size_t i = 1; i < data.size(); ++i) {
    const int g = level.emplace(data[i][0], (int)level.size()).first->second;
    const double y = std::stod(data[i][1]);
    groupSum[g] += y;
    total += y;
  }
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_random_part.csv";
  std::remove(out.c_str());
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + qortest::sharedPath("data/dyestuff.csv") +
          "'; class Batch; model Yield = ; random Batch; estimate 'first' intercept 1 | Batch 1 0 0 0 0 0; "
          "prior flat / nsample=3000 seed=4711 out='" + out + "';",
      1);
  ASSERT_EQ(rc, 0);
  auto text = qortest::readCsvRows(out);
  for (auto& line : text)
    if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
  ASSERT_EQ(text.size(), 3001u);
  ASSERT_EQ(text[0], (std::vector<std::string>{"covp1", "covp2", "est1", "logf", "logg", "logratio", "sample"}));
  double s1 = 0, s2 = 0;
  for (size_t r = 1; r < text.size(); ++r) {
    const double sb = std::stod(text[r][0]), se = std::stod(text[r][1]), est = std::stod(text[r][2]);
    Matrix P(7, std::vector<double>(7, 0.0));
    std::vector<double> h(7), l(7, 0.0);
    P[0][0] = 30 / se;
    h[0] = total / se;
    for (int j = 0; j < 6; ++j) {
      P[0][1 + j] = P[1 + j][0] = 5 / se;
      P[1 + j][1 + j] = 5 / se + 1 / sb;
      h[1 + j] = groupSum[j] / se;
    }
    l[0] = l[1] = 1;
    const Matrix R = cholesky(P);
    const std::vector<double> mean = backward(R, forward(R, h)), w = forward(R, l);
    double var = 0;
    for (double e : w) var += e * e;
    const double z = (est - mean[0] - mean[1]) / std::sqrt(var);
    s1 += z, s2 += z * z;
  }
  const double n = 3000, m = s1 / n;
  EXPECT_NEAR(m, 0.0, 4 / std::sqrt(n));
  EXPECT_NEAR(s2 / n - m * m, 1.0, 4 * std::sqrt(2 / n));
}

// Sleepstudy, random intercept and slope by subject, under VC (two
// variances) and UN: given theta the effects (beta, gamma_1, ..., gamma_18)
// are normal with the precision P = [X Z]'[X Z] / se + diag(0, G^-1, ...,
// G^-1) and mean P^-1 [X Z]'y / se of the whole mixed model equations,
// written densely here over all 38 columns; every standardized draw must be
// standard normal, so the subject-by-subject draw has the joint law.
TEST(PosteriorRandomEffects, SleepstudySubjectDrawsFollowTheWholeEquations) {
  auto data = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  std::map<std::string, int> level;
  struct Obs {
    int s;
    double day, y;
  };
  std::vector<Obs> obs;
  for (size_t i = 1; i < data.size(); ++i) {
    const int s = level.emplace(data[i][2], (int)level.size()).first->second;
    obs.push_back({s, std::stod(data[i][1]), std::stod(data[i][0])});
  }
  const int S = (int)level.size(), m = 2 + 2 * S;
  // [X Z]'[X Z] and [X Z]'y.
  Matrix XtX(m, std::vector<double>(m, 0.0));
  std::vector<double> Xty(m, 0.0);
  for (const Obs& o : obs) {
    std::vector<std::pair<int, double>> row = {{0, 1.0}, {1, o.day}, {2 + 2 * o.s, 1.0}, {3 + 2 * o.s, o.day}};
    for (auto& a : row) {
      Xty[a.first] += a.second * o.y;
      for (auto& b : row) XtX[a.first][b.first] += a.second * b.second;
    }
  }
  const struct {
    const char* type;
    int parms;
  } cases[] = {{"vc", 3}, {"un", 4}};
  for (const auto& c : cases) {
    const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_subject_effects_" + c.type + ".csv";
    std::remove(out.c_str());
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const int64_t rc = qortest::session().runStep(
        "NORVA", [] { nrvmain(nullptr); },
        "NORVA DATA='" + qortest::sharedPath("data/sleepstudy.csv") +
            "' ALLOWTYPEUN; class Subject; model Reaction = Days / solution; "
            "random intercept Days / subject=Subject type=" + c.type +
            " solution; prior flat / alg=indchain nsample=600 seed=4711 out='" + out + "';",
        1);
    ASSERT_EQ(rc, 0) << c.type;
    auto text = qortest::readCsvRows(out);
    for (auto& line : text)
      if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
    ASSERT_EQ(text.size(), 601u) << c.type;
    ASSERT_EQ(text[0][c.parms], "beta1") << c.type;
    ASSERT_EQ(text[0][c.parms + 2], "gam1") << c.type;
    ASSERT_EQ(text[0][c.parms + m - 1], "gam36") << c.type;
    std::vector<double> s1(m, 0.0), s2(m, 0.0);
    for (size_t r = 1; r < text.size(); ++r) {
      std::vector<double> v;
      for (auto& x : text[r]) v.push_back(std::stod(x));
      const double g00 = v[0], g10 = c.parms == 4 ? v[1] : 0.0, g11 = v[c.parms == 4 ? 2 : 1], se = v[c.parms - 1];
      const double det = g00 * g11 - g10 * g10;
      const double gi[2][2] = {{g11 / det, -g10 / det}, {-g10 / det, g00 / det}};
      Matrix P(m, std::vector<double>(m, 0.0));
      std::vector<double> h(m);
      for (int i = 0; i < m; ++i) {
        h[i] = Xty[i] / se;
        for (int j = 0; j < m; ++j) P[i][j] = XtX[i][j] / se;
      }
      for (int s = 0; s < S; ++s)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) P[2 + 2 * s + a][2 + 2 * s + b] += gi[a][b];
      const Matrix R = cholesky(P);
      const std::vector<double> mean = backward(R, forward(R, h));
      std::vector<double> d(m), z(m, 0.0);
      for (int k = 0; k < m; ++k) d[k] = v[c.parms + k] - mean[k];
      for (int i = 0; i < m; ++i)
        for (int k = i; k < m; ++k) z[i] += R[k][i] * d[k];
      for (int k = 0; k < m; ++k) s1[k] += z[k], s2[k] += z[k] * z[k];
    }
    const double n = 600;
    double all1 = 0, all2 = 0;
    for (int k = 0; k < m; ++k) {
      const double mk = s1[k] / n, var = s2[k] / n - mk * mk;
      EXPECT_NEAR(mk, 0.0, 4.5 / std::sqrt(n)) << c.type << " column " << k;
      EXPECT_NEAR(var, 1.0, 4.5 * std::sqrt(2 / n)) << c.type << " column " << k;
      all1 += s1[k], all2 += s2[k];
    }
    const double N = n * m;
    EXPECT_NEAR(all1 / N, 0.0, 4 / std::sqrt(N)) << c.type;
    EXPECT_NEAR(all2 / N, 1.0, 4 * std::sqrt(2 / N)) << c.type;
  }
}

// Beside a REPEATED structure within the same subjects each subject's
// effects are drawn from the equations at the sample: R is sigma^2 I, or
// one variance per Sex (GROUP=), built densely here; the 27 subjects' draws
// standardized by the factor of the whole equations must be standard normal.
TEST(PosteriorRandomEffects, BesideRepeatedSubjectDrawsFollowTheWholeEquations) {
  auto data = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  std::map<std::string, int> level;
  for (size_t i = 1; i < data.size(); ++i) level.emplace(data[i][2], 0);
  int next = 0;
  for (auto& l : level) l.second = next++;  // class levels in sorted order
  struct Obs {
    int s;
    bool male;
    double age, y;
  };
  std::vector<Obs> obs;
  for (size_t i = 1; i < data.size(); ++i)
    obs.push_back({level[data[i][2]], data[i][3].find("Male") != std::string::npos, std::stod(data[i][1]),
                   std::stod(data[i][0])});
  const int S = (int)level.size(), m = 2 + S;
  ASSERT_EQ(S, 27);
  // Subject by subject, or (a RANDOM effect without SUBJECT=) the equations
  // of the whole group at once.
  const struct {
    const char* statements;
    int parms;  // sigma_b^2, then the residual variance or those of Female and Male
  } cases[] = {{"random intercept / subject=Subject solution; repeated / subject=Subject;", 2},
               {"random intercept / subject=Subject solution; repeated / subject=Subject group=Sex;", 3},
               {"random Subject / solution; repeated / subject=Subject;", 2}};
  int caseNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_beside_repeated_" +
                            std::to_string(caseNumber++) + ".csv";
    std::remove(out.c_str());
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const int64_t rc = qortest::session().runStep(
        "NORVA", [] { nrvmain(nullptr); },
        "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") +
            "'; class Subject Sex; model distance = age / solution; " + c.statements +
            " prior flat / alg=indchain nsample=600 seed=4711 out='" + out + "';",
        1);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(qortest::findMessage(337, 1472), nullptr);
    auto text = qortest::readCsvRows(out);
    for (auto& line : text)
      if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
    ASSERT_EQ(text.size(), 601u);
    ASSERT_EQ(text[0][c.parms], "beta1");
    ASSERT_EQ(text[0][c.parms + 2], "gam1");
    ASSERT_EQ(text[0][c.parms + m - 1], "gam27");
    std::vector<double> s1(m, 0.0), s2(m, 0.0);
    for (size_t r = 1; r < text.size(); ++r) {
      std::vector<double> v;
      for (auto& x : text[r]) v.push_back(std::stod(x));
      const double sb = v[0], rf = v[1], rm = v[c.parms - 1];
      Matrix P(m, std::vector<double>(m, 0.0));
      std::vector<double> h(m, 0.0);
      for (const Obs& o : obs) {
        const double w = 1.0 / (o.male ? rm : rf);
        const std::pair<int, double> row[] = {{0, 1.0}, {1, o.age}, {2 + o.s, 1.0}};
        for (auto& a : row) {
          h[a.first] += w * a.second * o.y;
          for (auto& b : row) P[a.first][b.first] += w * a.second * b.second;
        }
      }
      for (int s = 0; s < S; ++s) P[2 + s][2 + s] += 1 / sb;
      const Matrix R = cholesky(P);
      const std::vector<double> mean = backward(R, forward(R, h));
      std::vector<double> d(m), z(m, 0.0);
      for (int k = 0; k < m; ++k) d[k] = v[c.parms + k] - mean[k];
      for (int i = 0; i < m; ++i)
        for (int k = i; k < m; ++k) z[i] += R[k][i] * d[k];
      for (int k = 0; k < m; ++k) s1[k] += z[k], s2[k] += z[k] * z[k];
    }
    const double n = 600;
    double all1 = 0, all2 = 0;
    for (int k = 0; k < m; ++k) {
      const double mk = s1[k] / n, var = s2[k] / n - mk * mk;
      EXPECT_NEAR(mk, 0.0, 4.5 / std::sqrt(n)) << "column " << k;
      EXPECT_NEAR(var, 1.0, 4.5 * std::sqrt(2 / n)) << "column " << k;
      all1 += s1[k], all2 += s2[k];
    }
    const double N = n * m;
    EXPECT_NEAR(all1 / N, 0.0, 4 / std::sqrt(N));
    EXPECT_NEAR(all2 / N, 1.0, 4 * std::sqrt(2 / N));
    std::remove(out.c_str());
  }
}

namespace {

// Where the random effects are not drawn (here two RANDOM statements, one of
// them without SUBJECT=, beside REPEATED) the sample has the covariance
// parameters and the fixed effects, no "gam" column, and note 337/1472 says
// so.
TEST(PosteriorRandomEffects, BesideRepeatedTheSampleSaysItHoldsNone) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_beside_repeated.csv";
  std::remove(out.c_str());
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") +
          "'; class Subject Sex; model distance = age / solution; random Sex / solution; "
          "random intercept / subject=Subject solution; repeated / subject=Subject; "
          "prior flat / nsample=20 seed=4711 out='" + out + "';",
      1);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(qortest::findMessage(337, 1472), nullptr);
  const auto text = qortest::readCsvRows(out);
  ASSERT_EQ(text.size(), 21u);
  for (const std::string& name : text[0]) EXPECT_EQ(name.rfind("gam", 0), std::string::npos) << name;
  EXPECT_EQ(text[0][3], "beta1");
  std::remove(out.c_str());
}

}  // namespace
