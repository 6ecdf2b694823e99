// The independence chain over an unstructured G (sleepstudy, random
// intercept and slope by subject): the transformation, the base densities
// against the closed form of the balanced design, every sample a covariance
// matrix with logg the inverted-Wishart and inverted-gamma density of the
// Base table at T theta (written densely here), and the quartiles of the
// chain against those of the random walk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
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
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_sleepstudy_un.csv";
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
  // Every subject has Days 0 to 9, Z_j'Z_j = C = [10 45; 45 285]: T theta
  // is L (G + sigma^2 C^-1) L' over the block, for the lower-triangular L
  // with L'L = C, and sigma^2 itself; at any theta.
  const double c00 = 10, c10 = 45, c11 = 285, det = c00 * c11 - c10 * c10;
  const double l11 = std::sqrt(c11), l10 = c10 / l11, l00 = std::sqrt(c00 - l10 * l10);
  for (const auto& th : std::vector<std::vector<double>>{{612, 9.6, 35, 655}, {100, -20, 7, 300}, {1, 2, 30, 1}}) {
    const double s00 = th[0] + th[3] * c11 / det, s10 = th[1] - th[3] * c10 / det, s11 = th[2] + th[3] * c00 / det;
    // (L S L') with L = [l00 0; l10 l11].
    const double want[4] = {l00 * l00 * s00, l10 * l00 * s00 + l11 * l00 * s10,
                            l10 * l10 * s00 + 2 * l10 * l11 * s10 + l11 * l11 * s11, th[3]};
    for (int r = 0; r < 4; ++r) {
      double phi = 0;
      for (int c = 0; c < 4; ++c) phi += T[r][c] * th[c];
      EXPECT_NEAR(phi, want[r], 1e-9 * (1 + std::fabs(want[r]))) << r << " at " << th[0];
    }
  }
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

namespace {

struct UnRun {
  int64_t rc = -1;
  std::vector<std::vector<double>> rows;  // covp1..covp4 first
};

UnRun sampleSleepstudy(const std::string& alg, int nSample, const std::string& tag) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_sleepstudy_un_" + tag + ".csv";
  std::remove(out.c_str());
  qor::host::currentDocument().clear();
  UnRun r;
  r.rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + qortest::sharedPath("data/sleepstudy.csv") +
          "' ALLOWTYPEUN; class Subject; model Reaction = Days; "
          "random intercept Days / subject=Subject type=un; "
          "prior flat / alg=" + alg + " nsample=" + std::to_string(nSample) + " seed=4711 out='" + out + "';",
      1);
  if (r.rc != 0) return r;
  auto text = qortest::readCsvRows(out);
  for (size_t i = 1; i < text.size(); ++i) {
    std::vector<double> v;
    for (const auto& c : text[i]) v.push_back(std::stod(c));
    r.rows.push_back(v);
  }
  return r;
}

double quantileOf(std::vector<double> x, double p) {
  std::sort(x.begin(), x.end());
  const double k = p * (x.size() - 1);
  const size_t i = (size_t)k;
  return i + 1 < x.size() ? x[i] + (x[i + 1] - x[i]) * (k - i) : x[i];
}

// The quantile and its Monte Carlo standard error from 20 batch quantiles.
void batchQuantile(const std::vector<double>& x, double p, double* q, double* se) {
  const size_t B = 20, m = x.size() / B;
  std::vector<double> qb;
  for (size_t b = 0; b < B; ++b) qb.push_back(quantileOf({x.begin() + b * m, x.begin() + (b + 1) * m}, p));
  double mean = 0, v = 0;
  for (double e : qb) mean += e / B;
  for (double e : qb) v += (e - mean) * (e - mean);
  *q = quantileOf(x, p);
  *se = std::sqrt(v / (B - 1) / B);
}

}  // namespace

// Every subject has the same Z_j (Days 0 to 9), so under the flat prior the
// restricted likelihood factors: Sigma = G + sigma^2 C^-1 has the inverted
// Wishart posterior IW(m - q - 2, S_b), S_b the crossproduct of the
// subjects' least-squares coefficients about their mean, and sigma^2 the
// inverted gamma IG((N - m q)/2 - 1, SSE/2) of the within-subject residuals.
// The fitted base densities are these (in T's coordinates, Psi = L S_b L'),
// so the independence chain accepts nearly every proposal and runs to its
// sample size.
TEST(PosteriorUnstructured, SleepstudyBaseIsTheExactPosterior) {
  UnRun r = sampleSleepstudy("indchain", 2000, "exact");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.rows.size(), 2000u);
  const auto& doc = qor::host::currentDocument();
  const OutputTable* base = doc.findTable("Base");
  const OutputTable* acc = doc.findTable("AccRates");
  ASSERT_NE(base, nullptr);
  ASSERT_NE(acc, nullptr);
  EXPECT_GT(number(*acc, 0, "Sampling"), 0.99);

  std::map<std::string, std::vector<std::pair<double, double>>> subjects;
  const auto data = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  for (size_t i = 1; i < data.size(); ++i) subjects[data[i][2]].push_back({std::stod(data[i][1]), std::stod(data[i][0])});
  const double c00 = 10, c10 = 45, c11 = 285, det = c00 * c11 - c10 * c10;
  std::vector<std::array<double, 2>> b;
  double sse = 0;
  for (const auto& s : subjects) {
    double zy0 = 0, zy1 = 0;
    for (const auto& o : s.second) zy0 += o.second, zy1 += o.first * o.second;
    const std::array<double, 2> bj = {(c11 * zy0 - c10 * zy1) / det, (c00 * zy1 - c10 * zy0) / det};
    for (const auto& o : s.second) sse += std::pow(o.second - bj[0] - bj[1] * o.first, 2);
    b.push_back(bj);
  }
  const double m = (double)b.size();
  double mean[2] = {0, 0}, S[3] = {0, 0, 0};
  for (const auto& bj : b) mean[0] += bj[0] / m, mean[1] += bj[1] / m;
  for (const auto& bj : b) {
    const double d0 = bj[0] - mean[0], d1 = bj[1] - mean[1];
    S[0] += d0 * d0, S[1] += d1 * d0, S[2] += d1 * d1;
  }
  const double l11 = std::sqrt(c11), l10 = c10 / l11, l00 = std::sqrt(c00 - l10 * l10);
  const double psi[3] = {l00 * l00 * S[0], l10 * l00 * S[0] + l11 * l00 * S[1],
                         l10 * l10 * S[0] + 2 * l10 * l11 * S[1] + l11 * l11 * S[2]};
  EXPECT_NEAR(number(*base, 0, "Parm1"), m - 4, 1e-5);
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(number(*base, 0, "Parm" + std::to_string(k + 2)), psi[k], 1e-5 * std::fabs(psi[k])) << k;
  EXPECT_NEAR(number(*base, 1, "Parm1"), (180 - 2 * m) / 2 - 1, 1e-5);
  EXPECT_NEAR(number(*base, 1, "Parm2"), sse / 2, 1e-5 * sse);
}

// The independence chain and the random walk sample one posterior: their
// quartiles of G and sigma^2 agree within Monte Carlo error (batch means;
// the random walk mixes slowly, so it runs longer).
TEST(PosteriorUnstructured, SleepstudyChainQuartilesMatchTheRandomWalk) {
  UnRun ind = sampleSleepstudy("indchain", 2000, "ind");
  UnRun rw = sampleSleepstudy("rwchain", 5000, "rw");
  ASSERT_EQ(ind.rc, 0);
  ASSERT_EQ(rw.rc, 0);
  ASSERT_EQ(ind.rows.size(), 2000u);
  ASSERT_EQ(rw.rows.size(), 5000u);
  for (int k = 0; k < 4; ++k) {
    std::vector<double> a, c;
    for (const auto& v : ind.rows) a.push_back(v[k]);
    for (const auto& v : rw.rows) c.push_back(v[k]);
    for (double p : {0.25, 0.5, 0.75}) {
      double qa, sa, qc, sc;
      batchQuantile(a, p, &qa, &sa);
      batchQuantile(c, p, &qc, &sc);
      EXPECT_NEAR(qa, qc, 4 * std::hypot(sa, sc)) << "covp" << k + 1 << " q" << p;
    }
  }
}

// A grid point whose G is not positive definite lies outside the parameter
// space, as one outside its bounds: LogG only, LogF and LogRatio missing.
TEST(PosteriorUnstructured, IndefiniteGridPointIsOutside) {
  const std::string grid = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_sleepstudy_un_grid.csv";
  std::remove(grid.c_str());
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + qortest::sharedPath("data/sleepstudy.csv") +
          "' ALLOWTYPEUN; class Subject; model Reaction = Days; "
          "random intercept Days / subject=Subject type=un; "
          "prior flat / nsample=1 seed=1 grid=(612)(9.6 200)(35)(655) outg='" + grid + "' out='" +
          ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_sleepstudy_un_grid_out.csv';",
      1);
  ASSERT_EQ(rc, 0);
  const auto g = qortest::readCsvRows(grid);
  ASSERT_EQ(g.size(), 3u);
  ASSERT_EQ(g[0][4], "LogF");
  auto missing = [](std::string c) {
    if (!c.empty() && c.back() == '\r') c.pop_back();
    return c.empty() || c == ".";
  };
  EXPECT_FALSE(missing(g[1][4]));
  EXPECT_FALSE(missing(g[1][6]));
  EXPECT_TRUE(missing(g[2][4])) << g[2][4];
  EXPECT_FALSE(missing(g[2][5]));
  EXPECT_TRUE(missing(g[2][6])) << g[2][6];
}

// Rejection sampling on sleepstudy: its log posterior lies below the
// density floor everywhere, yet the bound is the log ratio's maximum, not
// the floor. The base density is the exact posterior, so the ratio is
// nearly constant: the bound exceeds every sample's ratio by little and
// nearly every in-bounds draw is accepted.
TEST(PosteriorUnstructured, SleepstudyRejectionBoundIsTheRatioMaximum) {
  UnRun r = sampleSleepstudy("rejsamp", 300, "rej");
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.rows.size(), 300u);
  const auto& doc = qor::host::currentDocument();
  const OutputTable* bound = doc.findTable("Bound");
  const OutputTable* acc = doc.findTable("AccRates");
  ASSERT_NE(bound, nullptr);
  ASSERT_NE(acc, nullptr);
  const double B = number(*bound, 0, "LogBound");
  EXPECT_LT(B, -800.0);
  double top = -1e308;
  for (const auto& v : r.rows) top = std::max(top, v[7]);  // logratio
  EXPECT_GE(B, top);
  EXPECT_LT(B - top, 0.01);
  EXPECT_GT(number(*acc, 0, "Sampling"), 0.95);
}
