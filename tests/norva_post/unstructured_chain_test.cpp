// The independence chain over an unstructured G (sleepstudy, random
// intercept and slope by subject): every sample is a covariance matrix, and
// each sample's logg is the inverted-Wishart and inverted-gamma density of
// the Base table at T theta (the Trans table), written densely here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

using qor::host::OutputTable;

double number(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t.rows[row][(size_t)c].number;
}

// log density of IW(nu, Psi) at X, both packed 2 x 2.
double logInvertedWishart2(const double* X, double nu, const double* Psi) {
  const double detX = X[0] * X[2] - X[1] * X[1], detPsi = Psi[0] * Psi[2] - Psi[1] * Psi[1];
  const double trace = (Psi[0] * X[2] - 2 * Psi[1] * X[1] + Psi[2] * X[0]) / detX;
  return nu / 2 * std::log(detPsi) - nu * std::log(2.0) - (0.5 * std::log(M_PI) + std::lgamma(nu / 2) +
                                                            std::lgamma((nu - 1) / 2)) -
         (nu + 3) / 2 * std::log(detX) - trace / 2;
}

double logInvertedGamma(double x, double a, double b) {
  return a * std::log(b) - std::lgamma(a) - (a + 1) * std::log(x) - b / x;
}

}  // namespace

TEST(PosteriorUnstructured, SleepstudyChainSamplesCovarianceMatrices) {
  const std::string out = ::testing::TempDir() + "/post_sleepstudy_un.csv";
  std::remove(out.c_str());
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + qortest::sharedPath("data/sleepstudy.csv") +
          "' ALLOWTYPEUN; class Subject; model Reaction = Days; "
          "random intercept Days / subject=Subject type=un; "
          "prior / alg=indchain nsample=500 seed=4711 ptrans out='" + out + "';",
      1);
  ASSERT_EQ(rc, 0);
  const auto& doc = qor::host::currentDocument();
  const OutputTable* trans = doc.findTable("Trans");
  const OutputTable* base = doc.findTable("Base");
  ASSERT_NE(trans, nullptr);
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(trans->rows.size(), 4u);
  ASSERT_EQ(base->rows.size(), 2u);
  double T[4][4];
  for (size_t r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) T[r][c] = number(*trans, r, "CovP" + std::to_string(c + 1));
  // The block's rows: B = D'(L x L)D from the Cholesky factor L of the
  // estimated G with halved off-diagonal (D the duplication matrix), the
  // off-diagonal row halved, 1 in the residual column of the variances; the
  // residual's row is the unit row.
  const OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  const double g00 = number(*cov, 0, "Estimate"), g10 = number(*cov, 1, "Estimate") / 2,
               g11 = number(*cov, 2, "Estimate");
  const double l00 = std::sqrt(g00), l10 = g10 / l00, l11 = std::sqrt(g11 - l10 * l10);
  const double L2[2][2] = {{l00, 0}, {l10, l11}};
  const int rowOf[3][2] = {{0, 0}, {1, 2}, {3, 3}};  // vec rows of (0,0), (1,0) and (0,1), (1,1)
  auto K = [&](int r, int s) { return L2[r / 2][s / 2] * L2[r % 2][s % 2]; };
  for (int u = 0; u < 3; ++u) {
    for (int v = 0; v < 3; ++v) {
      double bv = 0;
      for (int i = 0; i < (u == 1 ? 2 : 1); ++i)
        for (int j = 0; j < (v == 1 ? 2 : 1); ++j) bv += K(rowOf[u][i], rowOf[v][j]);
      if (u == 1) bv /= 2;
      EXPECT_NEAR(T[u][v], bv, 1e-10 * (1 + std::fabs(bv))) << u << "," << v;
    }
    EXPECT_EQ(T[u][3], u == 1 ? 0.0 : 1.0) << u;
    EXPECT_EQ(T[3][u], 0.0) << u;
  }
  EXPECT_EQ(T[3][3], 1.0);
  const double nu = number(*base, 0, "Parm1");
  const double psi[3] = {number(*base, 0, "Parm2"), number(*base, 0, "Parm3"), number(*base, 0, "Parm4")};
  const double a = number(*base, 1, "Parm1"), b = number(*base, 1, "Parm2");

  auto text = qortest::readCsvRows(out);
  for (auto& line : text)
    if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
  ASSERT_GT(text.size(), 1u);
  const std::vector<std::string> head = {"covp1", "covp2", "covp3", "covp4", "t3f1", "logf", "logg", "logratio", "sample"};
  ASSERT_EQ(text[0], head);
  for (size_t i = 1; i < text.size(); ++i) {
    std::vector<double> v;
    for (const auto& c : text[i]) v.push_back(std::stod(c));
    EXPECT_GT(v[0], 0) << i;
    EXPECT_GT(v[0] * v[2] - v[1] * v[1], 0) << "G not positive definite at sample " << i;
    EXPECT_GT(v[3], 0) << i;
    double phi[4] = {0, 0, 0, 0};
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) phi[r] += T[r][c] * v[c];
    const double logg = logInvertedWishart2(phi, nu, psi) + logInvertedGamma(phi[3], a, b);
    EXPECT_NEAR(v[6], logg, 1e-9 * std::fabs(logg)) << i;
    EXPECT_NEAR(v[7], v[5] - v[6], 1e-9 * (1 + std::fabs(v[7]))) << i;
  }
}
