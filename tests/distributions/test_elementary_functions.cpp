// Log gamma, log beta, digamma, trigamma, log1p/expm1 and the guarded power.
#include <gtest/gtest.h>

#include <cmath>

#include "qor/distributions/elementary_functions.h"
#include "reference_csv.h"

namespace distributions_test_elementary_functions {

namespace {

// Checks the elementary functions against a reference table, the standard library, closed forms
// and recurrences. Failure is reported in different ways, and the tests pin each one: zlgamma and
// zlbeta return a marker number, zdigama, zlgammaMV and zlbetaMV return a status and write the
// value through a pointer, while ztigama and zpower return the value and write the status. The
// missing value is one particular NaN, so IsHostMissing has to compare bits: == is false for a
// NaN, and std::isnan would accept others too.
bool IsHostMissing(double v) { return qorDoubleBits(v) == 0xFFFFFE0000000000ull; }

// psi'(n + 1/2) = pi^2/2 - 4 sum_{k=1..n} 1/(2k-1)^2, in long double.
double TrigammaHalfInteger(int n) {
  long double s = 0;
  // Runs from k = n down so that the smallest terms are added first, which keeps rounding low. For
  // n = 1 the sum is 1 and the result pi^2/2 - 4 = 0.9348, which is psi'(1.5).
  for (int k = n; k >= 1; --k) s += 1.0L / ((2.0L * k - 1) * (2.0L * k - 1));
  const long double pi = 3.141592653589793238462643383279503L;
  return (double)(pi * pi / 2 - 4 * s);
}

TEST(SpecialFunctions, ReferenceTable) {
  reftable::Table t = reftable::Load("special.csv");
  int cx = t.col("x"), cl = t.col("lgamma"), cd = t.col("digamma"), ct = t.col("trigamma");
  for (auto& r : t.rows) {
    double x = r[cx];
    SCOPED_TRACE(x);
    // Near the zeros of ln Gamma (x = 1, 2) the error is absolute.
    EXPECT_TRUE(reftable::RelClose(zlgamma(x), r[cl], 2e-14, 2e-16));
    double d;
    ASSERT_EQ(zdigama(&d, x), 0);
    EXPECT_TRUE(reftable::RelClose(d, r[cd], 2e-14, 1e-15));
    // Starts at -1 so that the check for 0 below proves ztigama wrote it.
    int32_t err = -1;
    EXPECT_TRUE(reftable::RelClose(ztigama(&err, x), r[ct], 2e-14));
    EXPECT_EQ(err, 0);
  }
}

TEST(SpecialFunctions, LogGammaBranchesAgreeWithLibrary) {
  // Each branch of zlgamma: reflection products, both rational forms, half
  // integers, the Stirling switch at 15 and very large arguments.
  const double xs[] = {1e-300, 1e-10, 0.1, 0.5, 0.9, 1.2, 1.5, 1.7, 2.5, 3.3,
                       7.5, 14.999, 15.0, 15.5, 100.25, 1e6, 1e100};
  for (double x : xs) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(reftable::RelClose(zlgamma(x), std::lgamma(x), 3e-15, 3e-16));
  }
  EXPECT_EQ(zlgamma(1.0), 0.0);
  EXPECT_EQ(zlgamma(2.0), 0.0);
  EXPECT_NEAR(zlgamma(0.5), 0.5 * std::log(M_PI), 1e-16);
  // On positive arguments ln Gamma never falls below about -0.1215, so -99 cannot be mistaken for
  // a real value.
  EXPECT_EQ(zlgamma(0.0), -99.0);
  EXPECT_EQ(zlgamma(-3.0), -99.0);
  // The smallest normal double is refused like zero, although 1e-300 in the list above must still
  // work.
  EXPECT_EQ(zlgamma(2.2250738585072014e-308), -99.0);
  EXPECT_EQ(zlgamma(NAN), -99.0);
  // zlgbern is ln Gamma minus its Stirling main part.
  double x = 12.0;
  EXPECT_NEAR(zlgbern(x), std::lgamma(x) - ((x - 0.5) * std::log(x) - x + 0.9189385332046728),
              1e-14);
}

TEST(SpecialFunctions, MultivariateLogGammaAndBeta) {
  double out = 0;
  // ln Gamma_3(2) = (3/2) ln pi + ln Gamma(2) + ln Gamma(1.5) + ln Gamma(1)
  ASSERT_EQ(zlgammaMV(3, &out, 2.0), 0);
  EXPECT_NEAR(out, 1.5 * std::log(M_PI) + std::lgamma(1.5), 1e-14);
  // p = 6 exercises both ladders of the recurrence.
  double x = 4.3, sum = 6 * 5 / 4.0 * std::log(M_PI);
  for (int j = 1; j <= 6; ++j) sum += std::lgamma(x - (j - 1) / 2.0);
  ASSERT_EQ(zlgammaMV(6, &out, x), 0);
  EXPECT_NEAR(out, sum, 1e-13);
  ASSERT_EQ(zlgammaMV(1, &out, x), 0);
  EXPECT_NEAR(out, std::lgamma(x), 1e-14);

  EXPECT_EQ(zlgammaMV(3, &out, 1.0), 1);  // h = 0
  EXPECT_TRUE(IsHostMissing(out));
  EXPECT_EQ(zlgammaMV(0, &out, 3.0), 1);
  // The lower limit for x is (p - 1)/2, which is 1 for p = 3, and it is exclusive: 1.0 fails,
  // 1.0001 passes.
  EXPECT_EQ(zlgammaMV(3, &out, 1.0001), 0);

  // Builds the multivariate log gamma from its product formula with std::lgamma, so zlbetaMV is
  // checked independently of zlgammaMV.
  auto lgmv = [](int p, double a) {
    double s = p * (p - 1) / 4.0 * std::log(M_PI);
    for (int j = 1; j <= p; ++j) s += std::lgamma(a - (j - 1) / 2.0);
    return s;
  };
  ASSERT_EQ(zlbetaMV(3, &out, 2.5, 4.0), 0);
  EXPECT_NEAR(out, lgmv(3, 2.5) + lgmv(3, 4.0) - lgmv(3, 6.5), 1e-13);
  ASSERT_EQ(zlbetaMV(1, &out, 2.5, 4.0), 0);
  EXPECT_NEAR(out, std::lgamma(2.5) + std::lgamma(4.0) - std::lgamma(6.5), 1e-14);
  // Unlike zlgammaMV, which stores the missing value on failure, zlbetaMV must leave the output
  // alone; the 7.0 makes that visible.
  out = 7.0;
  EXPECT_EQ(zlbetaMV(3, &out, 1.0, 4.0), 1);  // a <= (p-1)/2
  EXPECT_EQ(out, 7.0);                        // untouched
  EXPECT_EQ(zlbetaMV(0, &out, 3.0, 4.0), 1);
}

TEST(SpecialFunctions, LogBeta) {
  // Values from a 40-digit evaluation of ln Gamma(a) + ln Gamma(b) - ln Gamma(a + b).
  struct Case { double a, b, ref; } cases[] = {
      {0.5, 1e6, -6.335390211057436965},     {1e6, 3.5, -47.153317725523510146},
      {1e8, 1e8, -138629444.05681730912},    {20, 30, -33.968820791977382963},
      {0.1, 14, 1.9920515512490873317},      {14.5, 0.7, -1.6038299005448254079},
      {2, 3, -std::log(12.0)},               {0.5, 0.5, std::log(M_PI)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_TRUE(reftable::RelClose(zlbeta(c.a, c.b), c.ref, 1e-14, 1e-15));
  }
  EXPECT_EQ(zlbeta(-1, 2), 99.0);
  EXPECT_EQ(zlbeta(2, 0), 99.0);
  // Exact equality: swapping the arguments must not change even the last bit.
  EXPECT_EQ(zlbeta(0.5, 1e6), zlbeta(1e6, 0.5));
}

TEST(SpecialFunctions, Log1pExpm1AndLogSumExp) {
  const double xs[] = {-0.5, -0.03125, -0.01, -1e-5, -1e-300, 0.0, 1e-17, 1e-8,
                       0.005, 0.01, 0.0100001, 0.03125, 0.0312501, 0.9, 40};
  for (double x : xs) {
    SCOPED_TRACE(x);
    // Outside the small-argument forms the library's log(1 + x) and exp(x) - 1
    // are used, which lose about eps/|x| relative.
    double tol = 4e-16 + (std::fabs(x) > 0.01 ? 1.2e-16 / std::fabs(x) : 0.0);
    // The allowance jumps where the small-argument form ends: 4e-16 at 0.01, but about 1.24e-14 at
    // 0.0100001, shrinking to 5.3e-16 at 0.9.
    EXPECT_TRUE(reftable::RelClose(zln1px(x), std::log1p(x), tol));
    EXPECT_TRUE(reftable::RelClose(zexpm1(x), std::expm1(x), tol));
  }
  EXPECT_EQ(zln1px(-1.0), -HUGE_VAL);
  // exp(1000) overflows and exp(-800) underflows to 0, so neither this sum nor the next can be
  // formed directly; the larger exponent has to be factored out.
  EXPECT_EQ(zlnSumOfExp(1000, 1000), 1000 + std::log(2.0));
  EXPECT_NEAR(zlnSumOfExp(-800, -801), -800 + std::log1p(std::exp(-1.0)), 1e-13);
  EXPECT_NEAR(zlnSumOfExp(3, 5), std::log(std::exp(3.0) + std::exp(5.0)), 1e-15);
}

TEST(SpecialFunctions, DigammaPolesReflectionAndDifferences) {
  double d = 0;
  EXPECT_EQ(zdigama(&d, -2.0), 1);
  EXPECT_TRUE(IsHostMissing(d));
  // A point this close to a negative integer already counts as a pole.
  EXPECT_EQ(zdigama(&d, -2.0 + 1e-13), 1);
  // Doubles of this size are all whole numbers, so every negative argument this large sits on a
  // pole.
  EXPECT_EQ(zdigama(&d, -1e16), 1);
  ASSERT_EQ(zdigama(&d, 1.0), 0);
  EXPECT_NEAR(d, -0.5772156649015329, 2.3e-16);
  // Reflection: psi(1 - x) - psi(x) = pi cot(pi x); psi(-0.5) = psi(0.5) + 2.
  ASSERT_EQ(zdigama(&d, -0.5), 0);
  EXPECT_NEAR(d, -1.9635100260214235 + 2.0, 1e-14);
  ASSERT_EQ(zdigama(&d, 1e6), 0);  // asymptotic branch
  EXPECT_NEAR(d, std::log(1e6) - 0.5e-6 - 1.0 / 12e12, 1e-15);

  // psi(x + 1) - psi(x) = 1/x.
  ASSERT_EQ(zdigamadiff(&d, 1e10, 1e10 + 1), 0);
  // Both digammas are near 23.03, where doubles are 3.6e-15 apart. Subtracting them could leave an
  // error of about 4e-5 relative in a difference of 1e-10, so this tolerance holds only if the
  // difference is computed without that cancellation.
  EXPECT_TRUE(reftable::RelClose(d, -1e-10, 1e-12));
  ASSERT_EQ(zdigamadiff(&d, 30.5, 25.5), 0);
  double s = 0;
  // The arguments are 5 apart, so the recurrence psi(x + 1) = psi(x) + 1/x gives the difference as
  // five reciprocals, 1/25.5 to 1/29.5.
  for (int k = 0; k < 5; ++k) s += 1.0 / (25.5 + k);
  EXPECT_TRUE(reftable::RelClose(d, s, 1e-14));
  ASSERT_EQ(zdigamadiff(&d, 3.0, 5.0), 0);  // through zdigama
  EXPECT_NEAR(d, -(1.0 / 3 + 1.0 / 4), 1e-15);
  ASSERT_EQ(zdigamadiff(&d, 7.25, 7.25), 0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(zdigamadiff(&d, -2.0, 3.0), 1);
}

TEST(SpecialFunctions, TrigammaReflectionBranches) {
  const double pi2 = M_PI * M_PI;
  int32_t err = -1;
  EXPECT_EQ(ztigama(&err, 0.0), -1e35);
  EXPECT_EQ(err, 1);
  // psi'(x) + psi'(1 - x) = pi^2 / sin^2(pi x); at half integers sin^2 = 1.
  EXPECT_TRUE(reftable::RelClose(ztigama(&err, -23.5), pi2 - TrigammaHalfInteger(24), 1e-14));
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(reftable::RelClose(ztigama(&err, -30.5), pi2 - TrigammaHalfInteger(31), 1e-14));
  EXPECT_TRUE(reftable::RelClose(ztigama(&err, 40.5), TrigammaHalfInteger(40), 1e-14));
  // For large x, psi'(x) tends to 1/x, and the next term, 1/(2x^2), is far below double precision
  // here.
  EXPECT_TRUE(reftable::RelClose(ztigama(&err, 1e36), 1e-36, 1e-15));
}

TEST(SpecialFunctions, GuardedPower) {
  struct Case { double base, exponent, value; int32_t status; } cases[] = {
      {0, -1, NAN, 3},        {0, 0, NAN, 3},          {0, 2.5, 0, 0},
      {-8, 1.0 / 3, NAN, 2},  {-2, 3, -8, 0},          {-2, 4, 16, 0},
      {2, 1100, NAN, 1},      {0.5, 1e200, 0, 0},      {3, -1e200, 0, 0},
      {-1, 3, -1, 0},         {-1, 1e300, NAN, 2},     {-1, 4, 1, 0},
      {7.5, 1, 7.5, 0},       {7.5, 0, 1, 0},          {2, -3, 0.125, 0},
      {1.5, 100, std::pow(1.5, 100), 0},               {2, 0.5, std::sqrt(2.0), 0},
      {10, -400, 0, 0},       {1e-5, -70, NAN, 1},
  };
  // Status 3 is a zero base with exponent 0 or below, so 0^0 is an error here, whereas std::pow
  // gives 1. Status 2 is a negative base with a fractional exponent, and also (-1)^1e300. Status 1
  // is overflow, as in 2^1100. Underflow is no error: 10^-400 returns 0 with status 0.
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << "^" << c.exponent);
    int32_t st = -1;
    double v = zpower(&st, c.base, c.exponent);
    EXPECT_EQ(st, c.status);
    // With a nonzero status the returned value must be the missing marker; the NAN in those rows
    // only fills the column and is not compared.
    if (c.status != 0)
      EXPECT_TRUE(IsHostMissing(v));
    else
      EXPECT_TRUE(reftable::RelClose(v, c.value, 1e-15));
  }
}

}  // namespace

}  // namespace distributions_test_elementary_functions
