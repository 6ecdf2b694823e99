// Quantiles of the studentized range, Dunnett and maximum-modulus
// distributions to rounding: against the closed forms their one-comparison
// cases reduce to, at every df from 1 to 10^6 and infinite; against direct
// quadrature of their definitions at infinite df and at 10^6 df with 200
// means.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qor/distributions/f_quantile.h"
#include "qor/distributions/normal.h"
#include "qor/distributions/range_distributions.h"
#include "qor/status.h"

namespace distributions_range_quantile_precision_test {

namespace {

const double kPi = 3.14159265358979323846;

// The t quantile at p, independently of the range routines: closed forms at
// 1 and 2 df, the F quantile below 10^4 df, and above it the Cornish-Fisher
// series in 1/df (its first neglected term is below 1e-16 there).
double tQuantile(double p, double df) {
  if (std::isnan(df)) return zprobit(p);
  if (df == 1) return std::tan(kPi * (p - 0.5));
  if (df == 2) return (2 * p - 1) / std::sqrt(2 * p * (1 - p));
  if (df < 1e4) {
    const double t = std::sqrt(zqunf(2 * std::fmin(p, 1 - p), 1, df));
    return p < 0.5 ? -t : t;
  }
  const double z = zprobit(p), z2 = z * z;
  return z + z * (z2 + 1) / (4 * df) + z * ((5 * z2 + 16) * z2 + 3) / (96 * df * df) +
         z * (((3 * z2 + 19) * z2 + 17) * z2 - 15) / (384 * df * df * df);
}

double rangeQuantile(double p, int32_t k, double df) {
  RangeDistRequest r;
  std::memset(&r, 0, sizeof r);
  r.mode = RANGE_MODE_QUANTILE;
  r.probability = p;
  r.count = k;
  r.df = df;
  EXPECT_EQ(zprbmrg(&r), 0);
  return r.quantile;
}

// sides 1 two-sided, 2 one-sided; one class per lambda.
double dunnettQuantile(double p, int32_t sides, std::vector<double> lambdas, std::vector<double> mult, double df) {
  const size_t m = lambdas.size();
  lambdas.resize(3 * m);
  DunnettRequest r;
  std::memset(&r, 0, sizeof r);
  r.sides = sides;
  r.mode = RANGE_MODE_QUANTILE;
  r.probability = p;
  r.df = df;
  r.count = (int32_t)m;
  r.lambdas = lambdas.data();
  r.multiplicities = mult.data();
  EXPECT_EQ(zprbmdt(&r), 0);
  return r.quantile;
}

double maxModQuantile(double p, double n, double df) {
  double scale = 1;
  MaxModRequest r;
  std::memset(&r, 0, sizeof r);
  r.mode = RANGE_MODE_QUANTILE;
  r.probability = p;
  r.df = df;
  r.count = 1;
  r.scales = &scale;
  r.multiplicities = &n;
  EXPECT_EQ(zprbmxm(&r), 0);
  return r.quantile;
}

::testing::AssertionResult Relative(double got, double want, double tol) {
  const double err = std::fabs(got - want) / std::fmax(std::fabs(want), 1.0);
  if (err <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want " << want << " relative error " << err;
}

// Two means: the range is sqrt(2) |t|; one comparison with the control:
// Dunnett's statistic is t (|t| two-sided); one variable: the maximum
// modulus is |t|. Both sides of the adaptive and Gauss-Laguerre outer rules
// (101 and 102 df), and the far tail at 1 df.
TEST(RangeQuantilePrecision, OneComparisonCasesAreTheTQuantiles) {
  const double dfs[] = {1, 2, 5, 65, 101, 102, 1000, 999800, qorMissing()};
  for (double df : dfs) {
    for (double p : {0.95, 0.999}) {
      SCOPED_TRACE("df " + std::to_string(df) + " p " + std::to_string(p));
      const double two = tQuantile(0.5 + p / 2, df);
      EXPECT_TRUE(Relative(rangeQuantile(p, 2, df), std::sqrt(2.0) * two, 1e-12));
      EXPECT_TRUE(Relative(dunnettQuantile(p, 1, {0.6}, {1}, df), two, 1e-12));
      EXPECT_TRUE(Relative(maxModQuantile(p, 1, df), two, 1e-12));
      EXPECT_TRUE(Relative(dunnettQuantile(p, 2, {0.3}, {1}, df), tQuantile(p, df), 1e-12));
    }
    // A one-sided quantile below the median is negative.
    EXPECT_TRUE(Relative(dunnettQuantile(0.2, 2, {0.3}, {1}, df), tQuantile(0.2, df), 1e-12)) << df;
  }
}

// Composite Simpson rule over [-12, 12] in steps of 1/32: the integrands are
// analytic and negligible beyond, so the rule is exact to rounding.
template <class F>
double simpsonLine(F f) {
  const int n = 24 * 32;
  const double a = -12, h = 24.0 / n;
  double s = f(a) + f(-a);
  for (int i = 1; i < n; i++) s += (i % 2 ? 4 : 2) * f(a + i * h);
  return s * h / 3;
}

double phi(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * kPi); }

double rangeCdfInfinite(double q, int k) {
  return simpsonLine([&](double x) { return k * phi(x) * std::pow(zprbnrm(x + q) - zprbnrm(x), k - 1); });
}

TEST(RangeQuantilePrecision, InfiniteDfQuantilesSatisfyTheirDefinitions) {
  for (int k : {3, 10, 50, 200})
    for (double p : {0.9, 0.95, 0.99}) {
      const double q = rangeQuantile(p, k, qorMissing());
      EXPECT_NEAR(rangeCdfInfinite(q, k), p, 1e-13) << "range k " << k << " p " << p;
    }
  // Dunnett: with Z the shared normal, the comparisons of class i are
  // independent given Z, centred at lambda_i Z with variance 1 - lambda_i^2.
  const std::vector<double> lam = {0.3, 0.6, 0.8}, mult = {2, 1, 3};
  for (int sides : {1, 2})
    for (double p : {0.95, 0.99}) {
      const double q = dunnettQuantile(p, sides, lam, mult, qorMissing());
      const double P = simpsonLine([&](double z) {
        double prod = phi(z);
        for (size_t i = 0; i < lam.size(); i++) {
          const double c = 1 / std::sqrt(1 - lam[i] * lam[i]);
          const double t = sides == 2 ? zprbnrm((lam[i] * z + q) * c)
                                      : zprbnrm((lam[i] * z + q) * c) - zprbnrm((lam[i] * z - q) * c);
          prod *= std::pow(t, mult[i]);
        }
        return prod;
      });
      EXPECT_NEAR(P, p, 1e-13) << "Dunnett sides " << sides << " p " << p;
    }
  for (double n : {2.0, 45.0, 2.5}) {
    const double q = maxModQuantile(0.95, n, qorMissing());
    EXPECT_NEAR(std::pow(std::erf(q / std::sqrt(2.0)), n), 0.95, 1e-14) << n;
  }
}

// At 10^6 df (the error df of a million observations in 200 groups) the
// quantile holds its probability in a direct double integral over the chi
// scale s = sqrt(chi2_df / df), whose density narrows to a width of 7e-4.
TEST(RangeQuantilePrecision, ManyDfQuantilesSatisfyTheirDefinitions) {
  const double df = 999800;
  const double sd = 1 / std::sqrt(2 * df);
  const int n = 200;
  const double a = 1 - 14 * sd, h = 28 * sd / n;
  auto outer = [&](auto inner) {
    double sum = 0, mass = 0;
    for (int i = 0; i <= n; i++) {
      const double s = a + i * h, w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
      // log density of s, up to its constant: (df - 1) log s - df s^2 / 2
      const double d = w * std::exp((df - 1) * std::log(s) - df * (s * s - 1) / 2);
      sum += d * inner(s);
      mass += d;
    }
    return sum / mass;
  };
  for (int k : {6, 200}) {
    const double q = rangeQuantile(0.95, k, df);
    EXPECT_NEAR(outer([&](double s) { return rangeCdfInfinite(q * s, k); }), 0.95, 1e-12) << k;
  }
  const double q = maxModQuantile(0.99, 190, df);
  EXPECT_NEAR(outer([&](double s) { return std::pow(std::erf(q * s / std::sqrt(2.0)), 190); }), 0.99, 1e-12);
}

}  // namespace

}  // namespace distributions_range_quantile_precision_test
