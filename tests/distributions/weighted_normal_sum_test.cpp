// zmxnorm: evaluation against zlognrm and std::erfc, quantiles checked by
// evaluating the mixture independently, and the input codes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qor/distributions/normal.h"
#include "qor/distributions/weighted_normal_sum.h"

namespace {

// The record holds raw pointers into this object's vectors, so a Mixture must outlive each zmxnorm
// call on it, and a copy's record would still point at the source's arrays. The routine writes
// through those pointers: the tests below find the weights normalized and the means sorted in w
// and mu.
struct Mixture {
  std::vector<double> w, mu, sd;
  NormalComponentsRecord rec{};
  Mixture(std::vector<double> w_, std::vector<double> mu_, std::vector<double> sd_)
      : w(w_), mu(mu_), sd(sd_) {
    rec.n = (int64_t)w.size();
    rec.weights = w.data();
    rec.means = mu.data();
    rec.sds = sd.data();
  }
  // F(x) from the C library, independent of the routine.
  double Cdf(double x) const {
    // Dividing by the total gives the same F whether or not the weights have been normalized yet.
    // Skipping zero weights keeps a NaN mean out of the sum, and erfc keeps small lower tails
    // accurate where 1 - erf would cancel.
    double total = 0, f = 0;
    for (size_t j = 0; j < w.size(); j++) total += w[j];
    for (size_t j = 0; j < w.size(); j++)
      if (w[j] > 0) f += w[j] / total * 0.5 * std::erfc(-(x - mu[j]) / sd[j] / std::sqrt(2.0));
    return f;
  }
};

TEST(WeightedNormalSum, OneComponentEqualsTheNormal) {
  Mixture m({5.0}, {0.0}, {1.0});
  for (double x : {-30.0, -2.0, 0.0, 0.7, 8.0}) {
    m.rec.x = x;
    ASSERT_EQ(zmxnorm(&m.rec), 0);
    // The weight 5 has become 5 / 5 = 1 in the caller's own array.
    EXPECT_EQ(m.w[0], 1.0);
    double lo, up, d;
    ASSERT_EQ(zlognrm(&lo, &up, &d, x), 0);
    EXPECT_DOUBLE_EQ(m.rec.logLower, lo);
    EXPECT_DOUBLE_EQ(m.rec.logUpper, up);
    EXPECT_DOUBLE_EQ(m.rec.logDensity, d);
  }
  // Far in the tail: a log upper tail near -5e11 and a lower tail capped at 0.
  m.rec.x = 1e6;
  ASSERT_EQ(zmxnorm(&m.rec), 0);
  // The log tail is about -x^2/2 - log(x sqrt(2 pi)) = -5e11 - 14.7; the tolerance of 5e5 easily
  // covers the second term.
  EXPECT_NEAR(m.rec.logUpper, -5e11, 1e-6 * 5e11);
  EXPECT_EQ(m.rec.logLower, 0.0);
}

TEST(WeightedNormalSum, MixtureEvaluation) {
  // A zero-weight component is never evaluated (its NaN mean would show).
  Mixture m({0.3, 0.0, 0.7}, {-1.0, std::nan(""), 2.0}, {0.5, 1.0, 1.5});
  for (double x : {-3.0, 0.0, 1.0, 4.0}) {
    m.rec.x = x;
    ASSERT_EQ(zmxnorm(&m.rec), 0);
    EXPECT_NEAR(std::exp(m.rec.logLower), m.Cdf(x), 1e-14);
    EXPECT_NEAR(std::exp(m.rec.logUpper), 1 - m.Cdf(x), 1e-14);
    const double dens = 0.3 * std::exp(-0.5 * std::pow((x + 1) / 0.5, 2)) / (0.5 * std::sqrt(2 * M_PI)) +
                        0.7 * std::exp(-0.5 * std::pow((x - 2) / 1.5, 2)) / (1.5 * std::sqrt(2 * M_PI));
    EXPECT_NEAR(std::exp(m.rec.logDensity), dens, 1e-14);
  }
  // A zero standard deviation is floored at 2^-26.5.
  Mixture z({1.0}, {0.0}, {0.0});
  z.rec.x = 1e-8;
  ASSERT_EQ(zmxnorm(&z.rec), 0);
  double lo, up, d;
  // The floored deviation puts x at about 0.949 standard deviations.
  zlognrm(&lo, &up, &d, 1e-8 / 1.053671212772351e-8);
  EXPECT_DOUBLE_EQ(z.rec.logLower, lo);
}

TEST(WeightedNormalSum, Quantiles) {
  struct Case {
    std::vector<double> w, mu, sd;
    int request;
    double prob;
  } cases[] = {
      {{0.3, 0.7}, {2.0, -1.0}, {1.5, 0.5}, ZMX_QUANTILE_P, 0.5},   // unsorted input
      {{0.3, 0.7}, {2.0, -1.0}, {1.5, 0.5}, ZMX_QUANTILE_P, 0.9},
      {{0.3, 0.7}, {2.0, -1.0}, {1.5, 0.5}, ZMX_QUANTILE_Q, 0.02},
      {{1, 1, 1}, {0, 3, 10}, {1, 2, 1}, ZMX_QUANTILE_P, 1e-12},   // below the smallest mean
      {{1, 1, 1}, {0, 3, 10}, {1, 2, 1}, ZMX_QUANTILE_Q, 1e-9},    // above the largest mean
      {{1, 1}, {0, 100}, {1, 1}, ZMX_QUANTILE_P, 0.25},
  };
  for (const Case& c : cases) {
    Mixture m(c.w, c.mu, c.sd);
    m.rec.request = c.request;
    if (c.request == ZMX_QUANTILE_P) m.rec.p = c.prob; else m.rec.q = c.prob;
    ASSERT_EQ(zmxnorm(&m.rec), 0) << c.prob;
    // A quantile request leaves the components in order of mean. Cdf then reads the reordered
    // arrays, so the check below also needs each weight and deviation to have moved with its mean.
    for (size_t j = 1; j < m.mu.size(); j++) EXPECT_LE(m.mu[j - 1], m.mu[j]);
    const double F = m.Cdf(m.rec.x);
    // 1 - F is good to about 1e-16, a relative 1e-7 at q = 1e-9, well inside the 2e-5 allowed.
    const double tail = c.request == ZMX_QUANTILE_P ? F : 1 - F;
    // The search settles to 1e-5 on the log scale.
    EXPECT_NEAR(std::log(tail), std::log(c.prob), 2e-5) << c.prob;
  }
}

TEST(WeightedNormalSum, DeepUpperTailWorksFromTheLastComponent) {
  Mixture m({1, 1}, {0, 100}, {1, 1});
  m.rec.request = ZMX_QUANTILE_Q;
  m.rec.q = 1e-300;
  ASSERT_EQ(zmxnorm(&m.rec), 0);
  EXPECT_EQ(m.rec.mode, ZMX_FROM_ABOVE);
  // Cdf cannot check this one, as 1 - F would round to 0. Only the component at 100 matters: half
  // its tail is 1e-300 about 37 deviations up, so x is near 137.
  EXPECT_NEAR(m.rec.logUpper, std::log(1e-300), 1e-5);
  EXPECT_GT(m.rec.x, 136.0);
  EXPECT_LT(m.rec.x, 138.0);

  Mixture b({1, 1}, {0, 100}, {1, 1});
  b.rec.request = ZMX_QUANTILE_P;
  b.rec.p = 0.5;
  EXPECT_EQ(zmxnorm(&b.rec), 0);
  EXPECT_EQ(b.rec.mode, ZMX_BRACKETED);
  // F is flat at 0.5 across the wide gap between the means, so x is barely determined and only the
  // probability is checked.
  EXPECT_NEAR(b.rec.logLower, std::log(0.5), 1e-5);
}

TEST(WeightedNormalSum, InputCodes) {
  Mixture negw({1, -1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1});
  EXPECT_EQ(zmxnorm(&negw.rec), 4 + 1);
  Mixture negsd({1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, -1, 1});
  EXPECT_EQ(zmxnorm(&negsd.rec), 10);
  Mixture zero({0, 0}, {0, 0}, {1, 1});
  EXPECT_EQ(zmxnorm(&zero.rec), 20);
  Mixture empty({}, {}, {});
  EXPECT_EQ(zmxnorm(&empty.rec), 0);
  // An empty mixture succeeds, with the finite value -2^53 where the log of zero would be minus
  // infinity.
  EXPECT_EQ(empty.rec.logLower, -9007199254740992.0);
  EXPECT_EQ(empty.rec.logDensity, -9007199254740992.0);
  // Huge weights are rescaled before summing.
  Mixture huge({1.7e308, 1.7e308}, {0, 0}, {1, 1});
  EXPECT_EQ(zmxnorm(&huge.rec), 0);
  // A plain sum would overflow to infinity and turn both weights into 0.
  EXPECT_DOUBLE_EQ(huge.w[0], 0.5);
  EXPECT_EQ(huge.rec.state & ZMX_PREPARED, ZMX_PREPARED);
}

}  // namespace
