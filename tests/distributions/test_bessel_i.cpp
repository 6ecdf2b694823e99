// Modified Bessel function I_nu(x): value, scaled value and logarithm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/distributions/bessel_i.h"
#include "reference_csv.h"

namespace distributions_test_bessel_i {

namespace {

// Sends records to zibess and checks the result together with the fields that tell which method
// ran. Request builds each record from zeros, so fields it does not set start at 0. The function
// is examined scaled against a table, as a logarithm across the regimes with the plain value
// alongside, and at its limits, where status 1 is expected for overflow and bad arguments.
BesselIRecord Request(double nu, double x, int32_t scaling) {
  BesselIRecord r;
  std::memset(&r, 0, sizeof r);
  r.nu = nu;
  r.x = x;
  r.scaling = scaling;
  return r;
}

TEST(BesselI, ScaledReferenceTable) {
  reftable::Table t = reftable::Load("bessel.csv");
  int cx = t.col("x"), cn = t.col("nu"), ci = t.col("I");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " nu " << r[cn]);
    BesselIRecord b = Request(r[cn], r[cx], ZIBESS_SCALED);
    ASSERT_EQ(zibess(&b), 0);
    // The large-argument expansion stops at terms of 1e-12 relative.
    double tol = b.asymptotic ? 2e-12 : 1e-13;
    EXPECT_TRUE(reftable::RelClose(b.result, r[ci], tol));
  }
}

TEST(BesselI, Regimes) {
  // 30-digit values of ln I_nu(x); the record shows which regime ran.
  struct Case { double nu, x, logI; int32_t asymptotic, startOrder; } cases[] = {
      {0, 1.999, 0.8232958489594041776166, 0, 0},   // power series
      {0, 2, 0.8239935414829562829313, 0, 2},       // recurrence from order ceil(2)
      {0, 17, 14.67203864126282134018, 1, 0},       // large argument
      {36, 13, -27.2094452092220054203, 0, 0},      // Debye at nu
      {36, 10, -37.11012658854532890822, 0, 0},     // power series
      {2.5, 30, 27.27879912218774941118, 1, 0},     // large argument (nu < 1.348 sqrt x)
      {2.5, 15, 12.52042211688108343605, 0, 35},               // recurrence from Debye starts
      {35, 20, -8.863208556228627079908, 0, 35},
      {10.7, 5, -6.445643392698305442982, 0, 0},
      {0.5, 12.5, 10.31819714462731159446, 0, 35},
      {100, 1000, 990.6289728522302621971, 0, 0},
      {0.3, 1e5, 99993.32459953431421309, 1, 0},
      {200, 50, -216.3708266432956858256, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nu " << c.nu << " x " << c.x);
    BesselIRecord b = Request(c.nu, c.x, ZIBESS_LOG);
    ASSERT_EQ(zibess(&b), 0);
    double tol = c.asymptotic ? 2e-12 : 2e-14;
    // Relative above 1 in magnitude and absolute below: the row at -27.2 is allowed about 5.4e-13,
    // the one at 0.823 just 2e-14.
    EXPECT_NEAR(b.result, c.logI, tol * (std::fabs(c.logI) > 1 ? std::fabs(c.logI) : 1.0));
    EXPECT_EQ(b.asymptotic, c.asymptotic);
    // A zero in the table means the start order goes unchecked, not that it must be 0.
    if (c.startOrder) {
      EXPECT_EQ(b.startOrder, c.startOrder);
    }
    BesselIRecord v = Request(c.nu, c.x, ZIBESS_VALUE);
    int32_t st = zibess(&v);
    // exp(709) still fits a double, whose limit lies near 709.78; the rows at 990.6 and 99993.3
    // have no finite plain value to compare.
    if (c.logI < 709) {
      ASSERT_EQ(st, 0);
      EXPECT_TRUE(reftable::RelClose(v.result, std::exp(c.logI), 3e-12));
    }
  }
}

TEST(BesselI, EdgesAndOverflow) {
  BesselIRecord b = Request(0, 0, ZIBESS_VALUE);
  ASSERT_EQ(zibess(&b), 0);
  EXPECT_EQ(b.result, 1.0);
  b = Request(0, 0, ZIBESS_LOG);
  ASSERT_EQ(zibess(&b), 0);
  EXPECT_EQ(b.result, 0.0);
  b = Request(2.5, 0, ZIBESS_LOG);
  ASSERT_EQ(zibess(&b), 0);
  // I_2.5(0) is 0, and its logarithm comes back as this finite number instead of minus infinity.
  EXPECT_EQ(b.result, -1.3407807929943e154);
  b = Request(2.5, 0, ZIBESS_VALUE);
  ASSERT_EQ(zibess(&b), 0);
  EXPECT_EQ(b.result, 0.0);
  // The unscaled value overflows at 800: the logarithm comes back with status 1.
  b = Request(0, 800, ZIBESS_VALUE);
  EXPECT_EQ(zibess(&b), 1);
  EXPECT_NEAR(b.result, 795.7389119507450187825, 2e-9);
  b = Request(0, 800, ZIBESS_SCALED);
  ASSERT_EQ(zibess(&b), 0);
  // The scaled form is e^-x I_nu(x): 795.739 - 800 = -4.261, and e^-4.261 is about 0.0141.
  EXPECT_TRUE(reftable::RelClose(b.result, 0.01410694500586918397914, 2e-12));
  for (double nu : {-0.5, 1.0}) {
    // Pairs -0.5 with x = 1 and 1 with x = -1, so each pass has one argument out of range.
    b = Request(nu, nu < 0 ? 1.0 : -1.0, ZIBESS_VALUE);
    EXPECT_EQ(zibess(&b), 1);
    // Status 1 is shared with the overflow at 800; the result tells them apart, the lowest finite
    // double here and a usable logarithm there.
    EXPECT_EQ(b.result, -1.7976931348623157e308);
    EXPECT_EQ(b.status, 1);
  }
  b = Request(NAN, 1.0, ZIBESS_VALUE);
  EXPECT_EQ(zibess(&b), 1);
}

}  // namespace

}  // namespace distributions_test_bessel_i
