// zlikrat: likelihood-ratio limits of a quadratic log likelihood against the
// chi-square quantile, the maximum search, integer parameters and failure codes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/lr_bound_search.h"

namespace {

struct Fn {
  std::function<double(double)> f;
  std::function<bool(double)> fails = [](double) { return false; };
  int calls = 0;
};

void Call(double* value, int32_t* status, void* data, double x) {
  Fn* fn = static_cast<Fn*>(data);
  fn->calls++;
  if (fn->fails(x)) {
    *status = 7;
    return;
  }
  *status = 0;
  *value = fn->f(x);
}

LikRatSearch Search(Fn* fn, int request, int rangeType, double maximizer, double drop) {
  LikRatSearch s{};
  s.request = request;
  s.initialStep = 1.0;
  s.tolerance = 1e-10;
  s.rangeType = rangeType;
  s.userData = fn;
  s.callback = Call;
  s.maximizer = maximizer;
  s.drop = drop;
  return s;
}

// The 95% chi-square(1) quantile: 1.959963984540054^2.
const double kChi95 = 3.841458820694124;

TEST(LikRatSearch, QuadraticLogLikelihoodGivesSqrtChiSquareBounds) {
  double q = 0;
  ASSERT_EQ(zqc(&q, 0.95, 1.0), 0);
  ASSERT_NEAR(q, kChi95, 1e-8);
  struct Case {
    int rangeType;
    double lower, upper, mean, sigma, step;
  } cases[] = {{LIKRAT_NO_LIMITS, 0, 0, 2.0, 0.7, 1.0},
               {LIKRAT_LOWER_LIMIT, 0.0, 0, 5.0, 1.5, 1.0},
               {LIKRAT_BOTH_LIMITS, -10.0, 10.0, -1.0, 2.0, 1.0},
               {LIKRAT_NO_LIMITS, 0, 0, -300.0, 40.0, 10.0}};
  for (const Case& c : cases) {
    Fn fn{[&c](double x) { return -0.5 * (x - c.mean) * (x - c.mean) / (c.sigma * c.sigma); }};
    LikRatSearch s = Search(&fn, LIKRAT_UPPER | LIKRAT_LOWER, c.rangeType, c.mean, -0.5 * kChi95);
    s.lowerLimit = c.lower;
    s.upperLimit = c.upper;
    s.initialStep = c.step;
    EXPECT_EQ(zlikrat(&s), 0);
    const double half = c.sigma * std::sqrt(kChi95);
    EXPECT_NEAR(s.upperRoot, c.mean + half, 1e-8 * half) << c.rangeType;
    EXPECT_NEAR(s.lowerRoot, c.mean - half, 1e-8 * half) << c.rangeType;
    EXPECT_NEAR(s.upperRootValue, -0.5 * kChi95, 1e-9);
    EXPECT_EQ(s.outcome, 0);
    EXPECT_EQ(s.evaluations, fn.calls);
    EXPECT_EQ(s.maximum, 0.0);
  }
}

TEST(LikRatSearch, LocatesTheMaximum) {
  for (int rangeType : {LIKRAT_NO_LIMITS, LIKRAT_LOWER_LIMIT, LIKRAT_BOTH_LIMITS}) {
    // A skewed log likelihood, maximum at x = 3: l = 3 ln x - x.
    Fn fn{[](double x) { return 3.0 * std::log(x) - x; }};
    LikRatSearch s = Search(&fn, LIKRAT_MAXIMUM, rangeType, 0, 0);
    s.start = rangeType == LIKRAT_NO_LIMITS ? 0.5 : 20.0;
    s.lowerLimit = 0.0;
    s.upperLimit = 40.0;
    s.tolerance = 1e-8;
    ASSERT_EQ(zlikrat(&s), 0) << rangeType;
    EXPECT_NEAR(s.maximizer, 3.0, 1e-6) << rangeType;
    EXPECT_NEAR(s.maximum, 3.0 * std::log(3.0) - 3.0, 1e-12) << rangeType;
  }
}

TEST(LikRatSearch, MaximizerOnTheLowerLimit) {
  // The first upward point is the step itself; already below the target there.
  Fn fn{[](double x) { return -10.0 * x; }};
  LikRatSearch s = Search(&fn, LIKRAT_UPPER | LIKRAT_LOWER, LIKRAT_LOWER_LIMIT, 0.0, -2.0);
  s.maximumKnown = 1;
  s.maximum = 0.0;
  EXPECT_EQ(zlikrat(&s), 0);
  EXPECT_NEAR(s.upperRoot, 0.2, 1e-10);
  EXPECT_EQ(s.outcome, LIKRAT_NO_LOWER_ROOT);
  EXPECT_NEAR(s.valueInsideLower, -10.0 * 1.110223024625157e-13, 1e-20);

  // The same on a bounded range: the walk starts just inside the limit.
  Fn g{[](double x) { return -(x + 1.0); }};
  s = Search(&g, LIKRAT_UPPER, LIKRAT_BOTH_LIMITS, -1.0, -1.5);
  s.lowerLimit = -1.0;
  s.upperLimit = 1.0;
  s.maximumKnown = 1;
  s.maximum = 0.0;
  EXPECT_EQ(zlikrat(&s), 0);
  EXPECT_NEAR(s.upperRoot, 0.5, 1e-9);
}

TEST(LikRatSearch, NoRootInsideTheRange) {
  // Bounded: the value just inside the limit is above the target.
  Fn fn{[](double x) { return -0.001 * x * x; }};
  LikRatSearch s = Search(&fn, LIKRAT_UPPER | LIKRAT_LOWER, LIKRAT_BOTH_LIMITS, 0.0, -2.0);
  s.lowerLimit = -1.0;
  s.upperLimit = 1.0;
  EXPECT_EQ(zlikrat(&s), 0);
  EXPECT_EQ(s.outcome, LIKRAT_NO_LOWER_ROOT | LIKRAT_NO_UPPER_ROOT);
  // Unbounded: fifty steps stay above the target.
  Fn g{[](double x) { return -0.01 * std::log1p(x * x); }};
  s = Search(&g, LIKRAT_UPPER, LIKRAT_NO_LIMITS, 0.0, -2.0);
  EXPECT_EQ(zlikrat(&s), 0);
  EXPECT_EQ(s.outcome, LIKRAT_NO_UPPER_ROOT);
  EXPECT_EQ(g.calls, 51);
}

TEST(LikRatSearch, IntegerParameter) {
  Fn fn{[](double n) {
    EXPECT_EQ(n, std::floor(n));
    return -0.1 * n * n;
  }};
  LikRatSearch s = Search(&fn, LIKRAT_UPPER | LIKRAT_LOWER, LIKRAT_NO_LIMITS, 0.0, -2.0);
  s.integerParameter = 1;
  s.initialStep = 3.2;  // step 4: bracket (4, 8)
  EXPECT_EQ(zlikrat(&s), 0);
  EXPECT_EQ(s.upperRoot, 5.0);   // l(4) = -1.6 is above -2, l(5) = -2.5 below
  EXPECT_EQ(s.lowerRoot, -5.0);

  // Integer maximum search.
  Fn g{[](double n) { return -(n - 17.0) * (n - 17.0) - 0.3 * n; }};
  s = Search(&g, LIKRAT_MAXIMUM, LIKRAT_NO_LIMITS, 0, 0);
  s.integerParameter = 1;
  s.start = 2.0;
  EXPECT_EQ(zlikrat(&s), 0);
  EXPECT_EQ(s.maximizer, 17.0);
}

TEST(LikRatSearch, FailureCodes) {
  // A callback failing beyond 2.5 with retry: 20 halvings, then 10000.
  Fn fails{[](double x) { return -x * x / 200.0; }, [](double x) { return x > 2.5; }};
  LikRatSearch s = Search(&fails, LIKRAT_UPPER, LIKRAT_NO_LIMITS, 0.0, -1.92);
  s.retry = 1;
  EXPECT_EQ(zlikrat(&s), LIKRAT_TOO_MANY_HALVINGS);
  EXPECT_EQ(s.retries, 21);
  // Without retry the callback's status comes back.
  s = Search(&fails, LIKRAT_UPPER, LIKRAT_NO_LIMITS, 0.0, -1.92);
  EXPECT_EQ(zlikrat(&s), 7);

  // Evaluation cap.
  Fn slow{[](double x) { return -1e-4 * x * x; }};
  s = Search(&slow, LIKRAT_UPPER, LIKRAT_NO_LIMITS, 0.0, -1.92);
  s.evaluationCap = 5;
  EXPECT_EQ(zlikrat(&s), LIKRAT_CAP);
  EXPECT_EQ(slow.calls, 5);

  // A function flat between the bracket ends: -1 with the last point stored.
  Fn step{[](double x) { return std::fabs(x) < 3.0 ? 0.0 : -10.0; }};
  s = Search(&step, LIKRAT_UPPER | LIKRAT_LOWER, LIKRAT_NO_LIMITS, 0.0, -1.92);
  EXPECT_EQ(zlikrat(&s), LIKRAT_FLAT);
  EXPECT_GT(s.upperRoot, 2.0);
  EXPECT_LT(s.upperRoot, 3.0);

  // Invalid set-ups.
  Fn q{[](double x) { return -x * x; }};
  s = Search(&q, LIKRAT_UPPER, LIKRAT_LOWER_LIMIT, -1.0, -1.92);
  s.lowerLimit = 0.0;
  s.skipLimits = 1;
  EXPECT_EQ(zlikrat(&s), LIKRAT_BAD_SETUP);
  s = Search(&q, LIKRAT_UPPER, 4, 0.0, -1.92);
  EXPECT_EQ(zlikrat(&s), LIKRAT_BAD_SETUP);

  // One side failing, the other succeeding: the codes combine.
  Fn half{[](double x) { return -x * x; }, [](double x) { return x < -0.5; }};
  s = Search(&half, LIKRAT_UPPER | LIKRAT_LOWER, LIKRAT_NO_LIMITS, 0.0, -1.0);
  EXPECT_EQ(zlikrat(&s), 7);
  EXPECT_NEAR(s.upperRoot, 1.0, 1e-9);
}

}  // namespace
