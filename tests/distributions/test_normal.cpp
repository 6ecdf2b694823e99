// Error function, normal distribution, Mills ratio, log tails, probit,
// short-interval probability and the inverse Gaussian distribution.
#include <gtest/gtest.h>

#include <cmath>

#include "qor/distributions/normal.h"
#include "reference_csv.h"

namespace {

TEST(Normal, ReferenceTable) {
  reftable::Table t = reftable::Load("normal.csv");
  int cx = t.col("x"), cc = t.col("cdf"), cu = t.col("upper"), cl = t.col("logpdf");
  for (auto& r : t.rows) {
    double x = r[cx];
    SCOPED_TRACE(x);
    // Both tails relative to themselves: the upper tail is Phi(-x).
    EXPECT_TRUE(reftable::RelClose(zprbnrm(x), r[cc], 1e-13));
    EXPECT_TRUE(reftable::RelClose(zprbnrm(-x), r[cu], 1e-13));
    double lo, up, ld;
    ASSERT_EQ(zlognrm(&lo, &up, &ld, x), 0);
    EXPECT_TRUE(reftable::LogTailClose(lo, r[cc], 1e-13));
    EXPECT_TRUE(reftable::LogTailClose(up, r[cu], 1e-13));
    EXPECT_TRUE(reftable::RelClose(ld, r[cl], 1e-15));
  }
}

TEST(Normal, ProbitReferenceTable) {
  reftable::Table t = reftable::Load("normal_quantile.csv");
  int cp = t.col("p"), cq = t.col("q");
  for (auto& r : t.rows) {
    SCOPED_TRACE(r[cp]);
    EXPECT_TRUE(reftable::RelClose(zprobit(r[cp]), r[cq], 1e-10, 1e-15));
  }
}

TEST(Normal, ErrorFunctionAgainstLibrary) {
  // Across the three rational forms and their seams, and the signs.
  const double xs[] = {0.0, 1e-17, 1e-9, 0.1, 0.46875, 0.4687500001, 0.8, 1.5, 2.5, 3.999,
                       4.0, 4.0001, 5.5, 9.0, 15.0, 26.0};
  for (double x : xs) {
    for (double s : {1.0, -1.0}) {
      double v = s * x;
      SCOPED_TRACE(v);
      EXPECT_TRUE(reftable::RelClose(zferf(v), std::erf(v), 5e-16, 1e-300));
      EXPECT_TRUE(reftable::RelClose(zferfc(v), std::erfc(v), 3e-15));
    }
  }
  EXPECT_EQ(zferf(-0.3), -zferf(0.3));
  EXPECT_EQ(zferf(27.0), 1.0);
  EXPECT_EQ(zferfc(27.0), 0.0);
  EXPECT_EQ(zferfc(-27.0), 2.0);
  EXPECT_EQ(zferfc(2000.0), 0.0);
}

TEST(Normal, DistributionEdges) {
  EXPECT_EQ(zprbnrm(0.0), 0.5);
  EXPECT_EQ(zprbnrm(-40.0), 0.0);
  EXPECT_EQ(zprbnrm(9.0), 1.0);
  EXPECT_TRUE(std::isnan(zprbnrm(NAN)));
}

TEST(Normal, MillsRatio) {
  double m = 0;
  // (1 - Phi(x)) / phi(x) = sqrt(pi/2) e^(x^2/2) erfc(x / sqrt 2), with the
  // library's scaled complement as the independent reference.
  auto ref = [](double x) { return std::sqrt(M_PI / 2) * std::exp(x * x / 2) * std::erfc(x / std::sqrt(2.0)); };
  for (double x : {-3.0, 0.0, 1.0, 4.999}) {
    ASSERT_EQ(zmillsr(&m, x), 0);
    EXPECT_TRUE(reftable::RelClose(m, ref(x), 2e-14)) << x;
  }
  ASSERT_EQ(zmillsr(&m, 5.0), 0);  // continued fraction
  EXPECT_NEAR(m, 0.19280810471531, 1e-13);
  ASSERT_EQ(zmillsr(&m, 4.999), 0);
  EXPECT_NEAR(m, 0.19284407, 1e-8);
  // R(x) ~ 1/x - 1/x^3 + 3/x^5 for large x.
  ASSERT_EQ(zmillsr(&m, 1e4), 0);
  EXPECT_TRUE(reftable::RelClose(m, 1e-4 - 1e-12 + 3e-20, 1e-15));
  ASSERT_EQ(zmillsr(&m, -11.0), 0);
  EXPECT_EQ(m, std::exp(60.5 + 0.9189385332046728));
}

TEST(Normal, LogTailsDeepInTheTails) {
  double lo, up, ld;
  ASSERT_EQ(zlognrm(&lo, &up, &ld, -40.0), 0);
  // ln Phi(-40) = ln phi(40) + ln R(40), R by its asymptotic series.
  double z = 1.0 / 1600;
  double r40 = (1.0 / 40) * (1 - z * (1 - 3 * z * (1 - 5 * z * (1 - 7 * z * (1 - 9 * z)))));
  EXPECT_NEAR(lo, -800 - 0.9189385332046728 + std::log(r40), 1e-12);
  EXPECT_NEAR(lo, -804.6084420137538, 1e-9);
  EXPECT_EQ(up, -0.0);
  double lo2, up2, ld2;
  ASSERT_EQ(zlognrm(&lo2, &up2, &ld2, 40.0), 0);
  EXPECT_EQ(up2, lo);
  EXPECT_EQ(lo2, up);
  EXPECT_EQ(ld2, ld);
}

TEST(Normal, ProbitBranches) {
  EXPECT_EQ(zprobit(0.5), 0.0);
  EXPECT_NEAR(zprobit(0.975), 1.959963984540054, 1e-9);
  EXPECT_EQ(zprobit(0.0), -37.64030867301702);
  EXPECT_EQ(zprobit(1.0), 7.941345326170997);
  // Newton refinement below 1e-16: Phi(z) must reproduce p on the log scale.
  for (double p : {1e-17, 1e-100, 1e-300}) {
    double z = zprobit(p), lo, up, ld;
    ASSERT_EQ(zlognrm(&lo, &up, &ld, z), 0);
    EXPECT_NEAR(lo, std::log(p), 1e-10 * std::fabs(std::log(p))) << p;
  }
  EXPECT_NEAR(zprobit(1e-300), -37.0471, 1e-4);
  // Symmetry of the two tails of the rational forms.
  EXPECT_EQ(zprobit(0.3), -zprobit(0.7));
  EXPECT_EQ(zprobit(0.001), -zprobit(1 - 0.001));
}

TEST(Normal, DiffNormal) {
  double u = 1.00005, l = 1.0;
  EXPECT_TRUE(reftable::RelClose(DiffNormal(u, l, u - l), zprbnrm(u) - zprbnrm(l), 1e-11));
  // Independent: the integral of phi over a short interval by Simpson's rule.
  double a = -0.7, d = 5e-5;
  auto phi = [](double x) { return 0.3989422804014327 * std::exp(-x * x / 2); };
  double simpson = d / 6 * (phi(a) + 4 * phi(a + d / 2) + phi(a + d));
  EXPECT_TRUE(reftable::RelClose(DiffNormal(a + d, a, d), simpson, 1e-13));
  // Both limits positive: upper tails keep the digits.
  EXPECT_TRUE(reftable::RelClose(DiffNormal(9, 8, 1), 0.5 * (std::erfc(8 / std::sqrt(2.0)) - std::erfc(9 / std::sqrt(2.0))), 1e-13));
  EXPECT_TRUE(reftable::RelClose(DiffNormal(5, 4, 1), 0.5 * (std::erfc(4 / std::sqrt(2.0)) - std::erfc(5 / std::sqrt(2.0))), 1e-13));
  EXPECT_TRUE(reftable::RelClose(DiffNormal(1, -2, 3), 0.8185946141203637, 1e-14));
}

TEST(Normal, InverseGaussian) {
  EXPECT_EQ(zprbigs(0.0, 1.0), 0.0);
  EXPECT_NEAR(zprbigs(1.0, 1e6), 0.5, 1e-3);
  // Closed form with the library's erfc: both branches of the second term.
  auto ref = [](double x, double l) {
    double s = std::sqrt(x), sl = std::sqrt(l);
    return 0.5 * std::erfc(-sl * (s - 1 / s) / std::sqrt(2.0)) +
           std::exp(2 * l) * 0.5 * std::erfc(sl * (s + 1 / s) / std::sqrt(2.0));
  };
  struct Case { double x, l; } cases[] = {{0.5, 1}, {1, 1}, {2, 3}, {0.3, 0.2}, {1.5, 20}, {0.8, 50}};
  for (auto& c : cases) EXPECT_TRUE(reftable::RelClose(zprbigs(c.x, c.l), ref(c.x, c.l), 1e-12)) << c.x << " " << c.l;
}

}  // namespace
