// MDATA=: a normal prior on the fixed effects (covariance in the lower
// triangle, mean in the last row) combined with each sample's fixed-effects
// normal. Given theta the drawn beta is normal with precision
// X'V^-1X + V0^-1 and mean from X'V^-1y + V0^-1 m0, written out densely
// here; the draws standardized by it must be standard normal. The prior
// mean lies several standard errors from the estimate, so that a data weight
// scaled the wrong way with theta shows at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "post_fixture.h"
#include "qor_test.h"

namespace {

struct Moments {
  double n = 0, s1[2] = {0, 0}, s2[2] = {0, 0};
  void add(int k, double z) { s1[k] += z, s2[k] += z * z; }
};

std::vector<std::map<std::string, double>> sampleOf(const std::string& program, int64_t* rc) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_mdata_out.csv";
  std::remove(out.c_str());
  *rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, program + " out='" + out + "';", 1);
  std::vector<std::map<std::string, double>> rows;
  if (*rc != 0) return rows;
  auto text = qortest::readCsvRows(out);
  for (auto& line : text)
    if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
  for (size_t i = 1; i < text.size(); ++i) {
    std::map<std::string, double> m;
    for (size_t j = 0; j < text[i].size(); ++j) m[text[0][j]] = std::stod(text[i][j]);
    rows.push_back(m);
  }
  return rows;
}

void expectStandardNormal(const Moments& m, int k, const char* label) {
  const double mean = m.s1[k] / m.n, var = m.s2[k] / m.n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 4 / std::sqrt(m.n)) << label << " z" << k;
  EXPECT_NEAR(var, 1.0, 4 * std::sqrt(2 / m.n)) << label << " z" << k;
}

}  // namespace

// Only the residual variance sampled: X'V^-1X = X'X / theta.
TEST(PosteriorFixedEffectsPrior, ToothgrowthGivenTheResidualVariance) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/toothgrowth.csv"));
  double xx[3] = {0, 0, 0}, xy[2] = {0, 0};
  for (size_t i = 1; i < rows.size(); ++i) {
    const double y = std::stod(rows[i][0]), d = std::stod(rows[i][2]);
    xx[0] += 1, xx[1] += d, xx[2] += d * d, xy[0] += y, xy[1] += d * y;
  }
  const double v0[2] = {1.0, 0.5}, m0[2] = {10.0, 6.0};
  const std::string prior =
      posttest::writeCsv("mdata_tooth", "Col1,Col2\n1,0\n0,0.5\n10,6\n");
  int64_t rc = -1;
  auto sample = sampleOf("NORVA DATA='" + qortest::sharedPath("data/toothgrowth.csv") +
                             "'; model len = dose; prior jeffreys / nsample=4000 seed=4711 mdata='" + prior + "'",
                         &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(sample.size(), 4000u);
  ASSERT_EQ(sample[0].count("beta2"), 1u);
  Moments m;
  for (const auto& r : sample) {
    const double t = r.at("covp1");
    // Precision P and h = X'y / theta + V0^-1 m0.
    const double P00 = xx[0] / t + 1 / v0[0], P10 = xx[1] / t, P11 = xx[2] / t + 1 / v0[1];
    const double h0 = xy[0] / t + m0[0] / v0[0], h1 = xy[1] / t + m0[1] / v0[1];
    const double det = P00 * P11 - P10 * P10;
    const double S00 = P11 / det, S10 = -P10 / det, S11 = P00 / det;
    const double mu0 = S00 * h0 + S10 * h1, mu1 = S10 * h0 + S11 * h1;
    const double l00 = std::sqrt(S00), l10 = S10 / l00, l11 = std::sqrt(S11 - l10 * l10);
    const double z0 = (r.at("beta1") - mu0) / l00;
    const double z1 = (r.at("beta2") - mu1 - l10 * z0) / l11;
    m.n += 1;
    m.add(0, z0);
    m.add(1, z1);
  }
  expectStandardNormal(m, 0, "toothgrowth");
  expectStandardNormal(m, 1, "toothgrowth");
}

// dyestuff: Var(ybar | sb, se) = (se + 5 sb) / 30 combined with N(m0, v0).
TEST(PosteriorFixedEffectsPrior, DyestuffGivenBothVariances) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
  double total = 0;
  for (size_t i = 1; i < rows.size(); ++i) total += std::stod(rows[i][1]);
  const double ybar = total / 30, v0 = 100.0, m0 = 1500.0;
  const std::string prior = posttest::writeCsv("mdata_dye", "Col1\n100\n1500\n");
  int64_t rc = -1;
  auto sample = sampleOf("NORVA DATA='" + qortest::sharedPath("data/dyestuff.csv") +
                             "'; class Batch; model Yield = ; random Batch; prior flat / nsample=3000 seed=4711 "
                             "mdata='" + prior + "'",
                         &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(sample.size(), 3000u);
  Moments m;
  for (const auto& r : sample) {
    const double v = (r.at("covp2") + 5 * r.at("covp1")) / 30;
    const double P = 1 / v + 1 / v0, mu = (ybar / v + m0 / v0) / P;
    m.n += 1;
    m.add(0, (r.at("beta1") - mu) * std::sqrt(P));
  }
  expectStandardNormal(m, 0, "dyestuff");
}
