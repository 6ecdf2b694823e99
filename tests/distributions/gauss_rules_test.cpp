// Gauss rule tables and zintqud: published check entries, exact weight sums and
// polynomial moments against closed forms, and the driver's codes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qor/distributions/gauss_rules.h"

namespace {

// value[0] = 1, value[1] = x^k where k comes from the record's spare double.
int32_t OneAndPower(GaussRuleRecord* r, double x) {
  // With this component equal to 1, result[0] is simply the sum of the rule's weights, scaled by
  // the interval for Legendre.
  r->values[0] = 1.0;
  // The exponent travels in the record because the callback receives nothing else from the test.
  // For k = 0, std::pow gives 1 even at a centre node of 0, so both components then agree.
  r->values[1] = std::pow(x, r->reserved);
  return 0;
}

// Value-initialises the record, so shift, centre, limits, reserved and the integrand pointers
// start at zero or null and a test sets just what it needs. The record borrows result and values:
// both must have room for m doubles and outlive the calls to zintqud.
GaussRuleRecord MakeRecord(int rule, int n, double* result, double* values, int m) {
  GaussRuleRecord r{};
  r.rule = rule;
  r.points = n;
  r.m = m;
  r.result = result;
  r.values = values;
  return r;
}

TEST(GaussRules, CheckEntriesOfTheTables) {
  GaussRuleRecord r{};
  // Performs a pure table lookup: with no integrand and m = 0, zintqud only fills in the table
  // fields. The record is reset first so that nothing checked can be left over from the preceding
  // rule.
  auto look = [&](int rule, int n) {
    r = GaussRuleRecord{};
    r.rule = rule;
    r.points = n;
    EXPECT_EQ(zintqud(&r), 0);
  };
  look(GAUSS_HERMITE, 2);
  // A symmetric rule lists its non-negative nodes from the largest down, and the mirror images are
  // implied. Here the node is sqrt(1/2) and the weight sqrt(pi)/2 = 0.8862, whose log is -0.1208.
  EXPECT_DOUBLE_EQ(r.nodes[0], 0.7071067811865476);
  EXPECT_DOUBLE_EQ(r.logWeights[0], -0.12078223763524522);
  EXPECT_EQ(r.storedCount, 1);
  EXPECT_EQ(r.symmetric, 1);
  look(GAUSS_HERMITE, 3);
  EXPECT_DOUBLE_EQ(r.nodes[0], 1.224744871391589);
  EXPECT_EQ(r.nodes[1], 0.0);
  EXPECT_DOUBLE_EQ(r.logWeights[0], -1.219394526303355);
  // The centre weight is stored whole, not halved: 2 sqrt(pi)/3 = 1.1816, with log 0.1669.
  EXPECT_DOUBLE_EQ(r.logWeights[1], 0.1668998348165357);
  EXPECT_EQ(r.storedCount, 2);
  look(GAUSS_HERMITE, 100);
  EXPECT_DOUBLE_EQ(r.nodes[0], 13.40648733814491);
  EXPECT_DOUBLE_EQ(r.nodes[49], 0.11079587242243949);
  EXPECT_EQ(r.storedCount, 50);

  look(GAUSS_LEGENDRE, 2);
  EXPECT_DOUBLE_EQ(r.nodes[0], 0.5773502691896257);
  EXPECT_EQ(r.nodes[1], 0.0);
  EXPECT_DOUBLE_EQ(r.weights[0], 1.0);
  EXPECT_EQ(r.weights[1], 0.0);
  look(GAUSS_LEGENDRE, 3);
  EXPECT_DOUBLE_EQ(r.nodes[0], 0.7745966692414834);
  EXPECT_DOUBLE_EQ(r.weights[0], 0.5555555555555556);
  EXPECT_DOUBLE_EQ(r.weights[1], 0.8888888888888888);
  // Two different zeros follow. nodes[1] is the real centre node, with weight 8/9, while nodes[2]
  // is padding up to n and has weight 0. A reader of the table must therefore stop at the stored
  // half and not at the first zero node.
  EXPECT_EQ(r.nodes[1], 0.0);
  EXPECT_EQ(r.nodes[2], 0.0);
  EXPECT_EQ(r.weights[2], 0.0);
  look(GAUSS_LEGENDRE, 100);
  EXPECT_DOUBLE_EQ(r.nodes[0], 0.9997137267734413);
  EXPECT_DOUBLE_EQ(r.nodes[49], 0.015628984421543084);
  for (int i = 50; i < 100; i++) {
    EXPECT_EQ(r.nodes[i], 0.0);
    EXPECT_EQ(r.weights[i], 0.0);
  }

  look(GAUSS_LAGUERRE, 2);
  EXPECT_EQ(r.symmetric, 0);
  // Laguerre nodes have no mirror images, so both are stored, again in descending order: 2 +
  // sqrt(2), then 2 - sqrt(2).
  EXPECT_DOUBLE_EQ(r.nodes[0], 3.414213562373095);
  EXPECT_DOUBLE_EQ(r.nodes[1], 0.585786437626905);
  EXPECT_DOUBLE_EQ(r.logWeights[0], -1.921094357859461);
  EXPECT_DOUBLE_EQ(r.logWeights[1], -0.15834718382037494);
  look(GAUSS_LAGUERRE, 100);
  EXPECT_EQ(r.storedCount, 100);
  EXPECT_DOUBLE_EQ(r.nodes[0], 374.9841128343427);
  EXPECT_DOUBLE_EQ(r.nodes[99], 0.01438614699541967);
  EXPECT_DOUBLE_EQ(r.logWeights[0], -371.8411875003666);
  EXPECT_DOUBLE_EQ(r.logWeights[99], -3.3133896600455564);
  EXPECT_EQ(r.weights, r.weightBuffer);
  EXPECT_DOUBLE_EQ(r.weights[99], std::exp(-3.3133896600455564));
}

// Integrating 1 gives the weight totals, and x^k the closed-form moments, for every n.
TEST(GaussRules, WeightSumsAndMomentsForEveryRule) {
  const double sqrtPi = std::sqrt(std::acos(-1.0));
  for (int rule : {GAUSS_LAGUERRE, GAUSS_LEGENDRE, GAUSS_HERMITE}) {
    for (int n = 2; n <= 100; n++) {
      double result[2], values[2];
      GaussRuleRecord r = MakeRecord(rule, n, result, values, 2);
      r.valueIntegrand = OneAndPower;
      // Highest power integrated exactly; kept moderate so the moments stay well conditioned.
      int top = std::min(2 * n - 1, rule == GAUSS_LAGUERRE ? 12 : 20);
      // For n = 2 this stops at k = 3, the last degree a two-point Gauss rule integrates exactly.
      // The cap of 20 takes over from n = 11, and the Laguerre cap of 12 from n = 7.
      for (int k = 0; k <= top; k++) {
        r.reserved = k;
        double expect0, expectk, scale;
        if (rule == GAUSS_LAGUERRE) {
          expect0 = 1.0;
          expectk = std::tgamma(k + 1.0);  // k!
          scale = expectk;
        } else if (rule == GAUSS_LEGENDRE) {
          r.lower = 0.5;
          r.upper = 2.0;
          expect0 = 1.5;
          // The antiderivative at both limits; for k = 1 it gives (4 - 0.25) / 2 = 1.875.
          expectk = (std::pow(2.0, k + 1) - std::pow(0.5, k + 1)) / (k + 1);
          scale = expectk;
        } else {
          expect0 = sqrtPi;
          // k / 2 is an integer division, harmless because this branch sees even k only: k = 2
          // gives gamma(1.5) = sqrt(pi)/2. Odd powers cancel between mirrored nodes.
          expectk = (k % 2) ? 0.0 : std::tgamma(k / 2 + 0.5);
          // For odd k the expected moment is 0, so a tolerance relative to it would allow no
          // rounding at all. The absolute moment measures the size of the terms that cancel.
          scale = std::tgamma((k + 1) / 2.0);  // the integral of |x|^k e^(-x^2)
        }
        ASSERT_EQ(zintqud(&r), 0);
        ASSERT_NEAR(result[0], expect0, 4e-15 * expect0) << "rule " << rule << " n " << n;
        ASSERT_NEAR(result[1], expectk, 2e-13 * scale)
            << "rule " << rule << " n " << n << " k " << k;
      }
    }
  }
}

int32_t CountCalls(GaussRuleRecord* r, double x) {
  // The driver must publish the current point in the record as well as pass it as an argument, and
  // the two must match exactly.
  EXPECT_EQ(r->abscissa, x);
  r->values[0] = x;
  r->reserved += 1;
  return 0;
}

TEST(GaussRules, OddRulesEvaluateTheCentreOnce) {
  for (int rule : {GAUSS_LEGENDRE, GAUSS_HERMITE, GAUSS_LAGUERRE}) {
    // With n = 3, one mirrored pair plus the centre makes 3 calls; mirroring the centre too would
    // make 4. Likewise 51 points are 25 pairs and a centre. The even count 4 checks that no centre
    // is added.
    for (int n : {3, 4, 51}) {
      double result, value;
      GaussRuleRecord r = MakeRecord(rule, n, &result, &value, 1);
      r.valueIntegrand = CountCalls;
      r.lower = -1;
      r.upper = 1;
      ASSERT_EQ(zintqud(&r), 0);
      EXPECT_EQ(r.reserved, n);
    }
  }
}

TEST(GaussRules, LegendreReversedIntervalNegates) {
  double result[2], values[2];
  GaussRuleRecord r = MakeRecord(GAUSS_LEGENDRE, 7, result, values, 2);
  r.valueIntegrand = OneAndPower;
  r.reserved = 3;
  r.lower = 2.0;
  r.upper = 0.0;
  ASSERT_EQ(zintqud(&r), 0);
  // The signed length 0 - 2 gives -2, and x^3 integrated from 2 down to 0 gives -4. Seven points
  // are exact up to degree 13, so just rounding error remains.
  EXPECT_NEAR(result[0], -2.0, 1e-15);
  EXPECT_NEAR(result[1], -4.0, 1e-14);
}

TEST(GaussRules, ShiftAndCentreMoveTheRule) {
  double result[2], values[2];
  // Laguerre: sum of w g(x - s) approximates the integral of e^-x (x - s).
  GaussRuleRecord r = MakeRecord(GAUSS_LAGUERRE, 10, result, values, 2);
  r.valueIntegrand = OneAndPower;
  r.reserved = 1;
  r.shift = 0.25;
  ASSERT_EQ(zintqud(&r), 0);
  // The integral of e^-x (x - 0.25) is 1 - 0.25.
  EXPECT_NEAR(result[1], 0.75, 1e-14);
  // Hermite: the integral of e^(-(t-c)^2) t is c sqrt(pi).
  r = MakeRecord(GAUSS_HERMITE, 10, result, values, 2);
  r.valueIntegrand = OneAndPower;
  r.reserved = 1;
  r.centre = 3.0;
  ASSERT_EQ(zintqud(&r), 0);
  EXPECT_NEAR(result[1], 3.0 * std::sqrt(std::acos(-1.0)), 1e-14);
}

TEST(GaussRules, PointCountsOutsideTheTablesClearThePointers) {
  for (int rule : {GAUSS_LAGUERRE, GAUSS_LEGENDRE, GAUSS_HERMITE}) {
    for (int n : {1, 101, 0, -5}) {
      GaussRuleRecord r{};
      r.rule = rule;
      r.points = 3;
      // The successful lookup sets the pointers first. Without it the null checks below would pass
      // on a fresh record even if the failing call cleared nothing.
      ASSERT_EQ(zintqud(&r), 0);
      r.points = n;
      EXPECT_EQ(zintqud(&r), GAUSS_BAD_POINTS);
      EXPECT_EQ(r.nodes, nullptr);
      EXPECT_EQ(r.weights, nullptr);
      EXPECT_EQ(r.logWeights, nullptr);
    }
  }
}

int32_t Fails(GaussRuleRecord* r, double) {
  r->values[0] = 1.0;
  // The comparison uses the value before the increment, so the third call returns 77 and leaves
  // reserved at 3. A larger count in the test would mean the driver went on after the failure.
  return r->reserved++ == 2 ? 77 : 0;
}

TEST(GaussRules, DriverCodes) {
  double result, value, logValue;
  GaussRuleRecord r = MakeRecord(GAUSS_HERMITE, 5, &result, &value, 1);
  r.valueIntegrand = OneAndPower;
  r.logValueIntegrand = OneAndPower;
  EXPECT_EQ(zintqud(&r), GAUSS_BOTH_FORMS);
  // The next cases edit the same record step by step, so their order matters. Here one integrand
  // remains but both output buffers are set, which still counts as both forms.
  r.logValueIntegrand = nullptr;
  r.logValues = &logValue;
  EXPECT_EQ(zintqud(&r), GAUSS_BOTH_FORMS);
  r.values = nullptr;
  EXPECT_EQ(zintqud(&r), GAUSS_MIXED_FORMS);
  r.valueIntegrand = nullptr;
  r.logValueIntegrand = OneAndPower;
  r.logValues = nullptr;
  r.values = &value;
  EXPECT_EQ(zintqud(&r), GAUSS_MIXED_FORMS);

  // Everything but the rule number is valid here, so the form checks cannot be what refuses the
  // call.
  r = MakeRecord(4, 5, &result, &value, 1);
  r.valueIntegrand = OneAndPower;
  EXPECT_EQ(zintqud(&r), GAUSS_BAD_RULE);

  // The integrand's own code comes back at once, with the partial sums in place.
  r = MakeRecord(GAUSS_LEGENDRE, 9, &result, &value, 1);
  r.valueIntegrand = Fails;
  r.lower = 0;
  r.upper = 2;
  EXPECT_EQ(zintqud(&r), 77);
  EXPECT_EQ(r.reserved, 3);

  // m <= 0: lookup only, results untouched.
  result = 42.0;
  r = MakeRecord(GAUSS_LEGENDRE, 9, &result, &value, 0);
  r.valueIntegrand = OneAndPower;
  EXPECT_EQ(zintqud(&r), 0);
  EXPECT_EQ(result, 42.0);
  EXPECT_NE(r.nodes, nullptr);
}

// The full Hermite rule in ascending order, rebuilt from the half table as the
// adaptive quadrature set-up does, integrates x^2 e^(-x^2) to sqrt(pi)/2.
TEST(GaussRules, HermiteHalfTableListsTheFullRule) {
  for (int n : {8, 9}) {
    GaussRuleRecord r{};
    r.rule = GAUSS_HERMITE;
    r.points = n;
    ASSERT_EQ(zintqud(&r), 0);
    int half = (n + 1) / 2;
    std::vector<double> x(n), lw(n);
    for (int k = 0; k < n; k++) {
      // For n = 9, half is 5: k = 0 to 4 take entries 0 to 4 negated, then k = 5 to 8 take entries
      // 3 down to 0, so the centre appears once. For n = 8, entry 3 serves both k = 3 and k = 4.
      int idx = k < half ? k : n - 1 - k;
      x[k] = k < half ? -r.nodes[idx] : r.nodes[idx];
      lw[k] = r.logWeights[idx];
    }
    double sum = 0;
    for (int k = 0; k < n; k++) {
      if (k > 0) {
        // The strict comparison would also catch a centre node listed twice.
        EXPECT_LT(x[k - 1], x[k]);
      }
      sum += std::exp(lw[k]) * x[k] * x[k];
    }
    EXPECT_NEAR(sum, std::sqrt(std::acos(-1.0)) / 2, 1e-14);
  }
}

}  // namespace
