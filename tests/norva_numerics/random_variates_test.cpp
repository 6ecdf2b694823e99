// Gamma and normal variates: the uniforms each draw consumes, the shape cache,
// and the distributions of 10^5 draws against the distribution functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/normal.h"
#include "qor/numerics/random_variates.h"
#include "qor/random/rng_method.h"
#include "qor/status.h"

namespace {

// Uniforms drawn between two states of the stream (at most 10000).
int UniformsBetween(uint64_t before, uint64_t after) {
  for (int k = 0; k <= 10000; k++) {
    if (before == after) return k;
    zlcg31(&before);
  }
  return -1;
}

// Kolmogorov-Smirnov p value (asymptotic distribution with the usual
// small-sample correction) of the sorted sample against cdf.
double KsPValue(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = (double)x.size();
  double d = 0.0;
  for (size_t i = 0; i < x.size(); i++) {
    double F = cdf(x[i]);
    d = std::max(d, std::max(F - i / n, (i + 1) / n - F));
  }
  double lambda = (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n)) * d, p = 0.0;
  for (int k = 1; k <= 100; k++) p += 2.0 * ((k & 1) ? 1 : -1) * std::exp(-2.0 * k * k * lambda * lambda);
  return std::min(1.0, std::max(0.0, p));
}

double GammaCdf(double x, double a) {
  double lower = 0, upper = 0, density = 0;
  zigamma(&lower, &upper, &density, x, a);
  return lower;
}

TEST(RandomVariates, UniformsConsumedPerDraw) {
  uint64_t s = 12345;
  GammaVariateCache cache{};
  // Shape 1: one uniform, a unit exponential.
  uint64_t copy = s;
  double u = zlcg31(&copy);
  EXPECT_EQ(zrangam(&s, &cache, 1.0), -std::log(u));
  EXPECT_EQ(s, copy);
  // Shape 0.5: three per attempt; 2.5 and 30: two per attempt.
  struct Case {
    double a;
    int perAttempt;
  } cases[] = {{0.5, 3}, {0.3, 3}, {2.5, 2}, {30.0, 2}};
  for (const Case& c : cases) {
    int total = 0;
    for (int i = 0; i < 200; i++) {
      uint64_t before = s;
      double x = zrangam(&s, &cache, c.a);
      EXPECT_GT(x, 0.0);
      int k = UniformsBetween(before, s);
      ASSERT_GT(k, 0);
      EXPECT_EQ(k % c.perAttempt, 0) << c.a;
      total += k;
    }
    if (c.perAttempt == 3) { EXPECT_GT(total, 200 * 3) << "some attempts were rejected"; }
  }
  // Shape 1.7 takes the path for shapes above 1: two per attempt as well.
  uint64_t before = s;
  zrangam(&s, &cache, 1.7);
  EXPECT_EQ(UniformsBetween(before, s) % 2, 0);
  // Normal: two uniforms, the first under the root, the second in the cosine.
  copy = s;
  double u1 = zlcg31(&copy), u2 = zlcg31(&copy);
  EXPECT_EQ(zrannor(&s), std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
  EXPECT_EQ(s, copy);
}

TEST(RandomVariates, CacheOnlySavesWork) {
  // Alternating shapes through one cache equal draws with a fresh cache each time.
  uint64_t s1 = 99, s2 = 99;
  GammaVariateCache kept{};
  const double shapes[] = {2.5, 2.5, 0.5, 2.5, 30.0, 0.5, 0.5, 1.0, 2.5};
  for (double a : shapes) {
    GammaVariateCache fresh{};
    EXPECT_EQ(zrangam(&s1, &kept, a), zrangam(&s2, &fresh, a)) << a;
  }
  EXPECT_EQ(s1, s2);
}

TEST(RandomVariates, ShapeThatIsNotANumberReturnsMissing) {
  uint64_t s = 7;
  GammaVariateCache cache{};
  for (double a : {qorMissing(), std::nan(""), HUGE_VAL}) {
    double x = zrangam(&s, &cache, a);
    EXPECT_TRUE(std::isnan(x));
    EXPECT_EQ(s, 7u);  // nothing drawn
  }
  // The cache still works for a real shape afterwards.
  EXPECT_GT(zrangam(&s, &cache, 2.0), 0.0);
}

TEST(RandomVariates, DrawsFollowTheirDistributions) {
  const int n = 100000;
  for (double a : {0.5, 1.0, 2.5, 30.0}) {
    uint64_t s = 20240917;
    GammaVariateCache cache{};
    std::vector<double> x(n);
    for (double& v : x) v = zrangam(&s, &cache, a);
    EXPECT_GT(KsPValue(x, [a](double t) { return GammaCdf(t, a); }), 0.001) << "shape " << a;
  }
  uint64_t s = 31337;
  std::vector<double> z(n);
  for (double& v : z) v = zrannor(&s);
  EXPECT_GT(KsPValue(z, zprbnrm), 0.001);
  // The test has power: the same draws shifted by 0.02 fail it.
  for (double& v : z) v += 0.02;
  EXPECT_LT(KsPValue(z, zprbnrm), 0.001);
}

}  // namespace
