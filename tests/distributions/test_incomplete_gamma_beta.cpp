// Regularized incomplete gamma and beta functions and the inverse incomplete beta.
#include <gtest/gtest.h>

#include <cmath>

#include "qor/distributions/incomplete_gamma_beta.h"
#include "reference_csv.h"

namespace {

// The density's log against the reference log density; large log values carry
// eps times themselves.
::testing::AssertionResult LogDensityClose(double density, double refLog) {
  // An infinite reference log means a true density of 0, so only an exact zero passes here; a tiny
  // positive value fails. This case has to come first, because infinity minus infinity further
  // down would give NaN.
  if (std::isinf(refLog)) {
    if (density == 0.0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "density " << density << " for log -inf";
  }
  // exp(-708) is about 3e-308, next to the smallest normal double, so a density below that may
  // underflow to 0. Its log would be -inf and fail the difference test, hence the separate
  // acceptance. A zero for a reference above -708 still fails, as the error is then infinite.
  if (refLog < -708.0 && density == 0.0) return ::testing::AssertionSuccess();
  double err = std::fabs(std::log(density) - refLog);
  // A difference of logs is nearly the relative error of the density. The allowance grows with the
  // log: a reference of -500 permits 5e-11, while one between -1 and 1 permits 1e-13. A NaN
  // density fails, since the comparison below is false for it.
  double allowed = 1e-13 * (std::fabs(refLog) > 1 ? std::fabs(refLog) : 1.0);
  if (err <= allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "log density " << std::log(density) << " ref " << refLog;
}

TEST(IncompleteGamma, GammaReferenceTable) {
  reftable::Table t = reftable::Load("gamma.csv");
  int cx = t.col("x"), ca = t.col("shape"), cc = t.col("cdf"), cu = t.col("upper"),
      cl = t.col("logpdf");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " a " << r[ca]);
    double P, Q, d;
    ASSERT_EQ(zigamma(&P, &Q, &d, r[cx], r[ca]), 0);
    EXPECT_TRUE(reftable::TailClose(P, r[cc], r[cu], 1e-13));
    // Exact equality is meant: the two returned tails have to add up to 1 after rounding, with no
    // tolerance.
    EXPECT_EQ(P + Q, 1.0);
    // At x = 0 the log density depends on the shape and can be infinite. EdgesAndInvalidArguments
    // covers that point for shapes 1 and 2.
    if (r[cx] > 0) {
      EXPECT_TRUE(LogDensityClose(d, r[cl]));
    }
  }
}

TEST(IncompleteGamma, ChiSquareReferenceTable) {
  reftable::Table t = reftable::Load("chisq.csv");
  int cx = t.col("x"), cd = t.col("df"), cc = t.col("cdf"), cu = t.col("upper");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " df " << r[cd]);
    double P, Q, d;
    // A chi-square variable with df degrees is twice a gamma variable of shape df / 2, so both
    // arguments are halved. For x = 3, df = 2 this asks for P(1, 1.5) = 1 - e^-1.5. The density d
    // is per unit of x / 2, twice the chi-square density, and is not compared.
    ASSERT_EQ(zigamma(&P, &Q, &d, r[cx] / 2, r[cd] / 2), 0);
    EXPECT_TRUE(reftable::TailClose(P, r[cc], r[cu], 1e-13));
  }
}

TEST(IncompleteGamma, Regimes) {
  double P, Q, d;
  // x = a' exactly takes the lower side; P(1, 1) = 1 - 1/e.
  ASSERT_EQ(zigamma(&P, &Q, &d, 1.0, 1.0), 0);
  EXPECT_NEAR(P, 1 - std::exp(-1.0), 2.3e-16);
  EXPECT_NEAR(d, std::exp(-1.0), 1e-16);
  // a < 1 is shifted to a + 1: Q(0.5, 2) = erfc(sqrt 2), density of shape 0.5.
  ASSERT_EQ(zigamma(&P, &Q, &d, 2.0, 0.5), 0);
  EXPECT_TRUE(reftable::RelClose(Q, std::erfc(std::sqrt(2.0)), 1e-14));
  EXPECT_TRUE(reftable::RelClose(d, std::exp(-2.0) / std::sqrt(2.0 * M_PI), 1e-14));
  ASSERT_EQ(zigamma(&P, &Q, &d, 0.02, 0.5), 0);
  // The same shape from the lower side: P(0.5, x) = erf(sqrt x), about 0.1585 here. Checking the
  // small tail itself shows digits that a test of Q near 1 would hide.
  EXPECT_TRUE(reftable::RelClose(P, std::erf(std::sqrt(0.02)), 1e-14));

  // Very large shape: normal approximation in the band (checked against a
  // 30-digit quadrature of the density), fractions outside it.
  const double a = 2e9;
  // The standard deviation is sqrt(2e9), about 44721.36, so the points lie at the mean, 3
  // deviations above it and 2 below. The first value exceeds 0.5 by 2.97e-6, the skewness term 1 /
  // (3 sqrt(2 pi a)), so a plain normal curve without that correction would fail.
  struct Case { double x, P; } band[] = {{2000000000.0, 0.50000297354019359621},
                                         {2000134164.07865, 0.9986498376918018679},
                                         {1999910557.2809, 0.022748924659960437223}};
  for (auto& c : band) {
    ASSERT_EQ(zigamma(&P, &Q, &d, c.x, a), 0);
    EXPECT_TRUE(reftable::TailClose(P, c.P, 1 - c.P, 1e-9)) << c.x;
  }
  // 0.1 * a is about 4472 standard deviations, so the far tail is below the range of a double and
  // exact 0 and 1 are expected.
  ASSERT_EQ(zigamma(&P, &Q, &d, 0.9 * a, a), 0);  // lower continued fraction
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);
  ASSERT_EQ(zigamma(&P, &Q, &d, 1.1 * a, a), 0);  // upper continued fraction
  EXPECT_EQ(Q, 0.0);
}

TEST(IncompleteGamma, EdgesAndInvalidArguments) {
  // Shape 0 is a valid argument and puts all mass at 0, which gives P = 1. Negative x, negative
  // shape and NaN return status 1 with both tails set to -2 and the density to 0.
  struct Case { double x, a; int32_t status; double P, Q, d; } cases[] = {
      {0, 1, 0, 0, 1, 1},  {0, 2, 0, 0, 1, 0},      {3, 0, 0, 1, 0, 0},
      {-1, 2, 1, -2, -2, 0}, {2, -1, 1, -2, -2, 0}, {NAN, 2, 1, -2, -2, 0},
  };
  for (auto& c : cases) {
    // 9 is not an expected result in any row, so an output left unwritten shows up as a mismatch.
    double P = 9, Q = 9, d = 9;
    EXPECT_EQ(zigamma(&P, &Q, &d, c.x, c.a), c.status) << c.x << " " << c.a;
    EXPECT_EQ(P, c.P);
    EXPECT_EQ(Q, c.Q);
    EXPECT_EQ(d, c.d);
  }
}

TEST(IncompleteBeta, BetaReferenceTable) {
  reftable::Table t = reftable::Load("beta.csv");
  int cx = t.col("x"), ca = t.col("a"), cb = t.col("b"), cc = t.col("cdf"), cu = t.col("upper"),
      cl = t.col("logpdf");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " a " << r[ca] << " b " << r[cb]);
    double I, d;
    ASSERT_EQ(zibeta(&I, &d, r[cx], r[ca], r[cb]), 0);
    EXPECT_TRUE(reftable::TailClose(I, r[cc], r[cu], 1e-13));
    // At the ends 0 and 1 the log density can be infinite, depending on a and b, so only interior
    // points are compared.
    if (r[cx] > 0 && r[cx] < 1) {
      EXPECT_TRUE(LogDensityClose(d, r[cl]));
    }
  }
}

TEST(IncompleteBeta, EdgesAndLargeParameters) {
  double I = 9, d = 9;
  ASSERT_EQ(zibeta(&I, &d, 0.5, 1, 1), 0);
  EXPECT_EQ(I, 0.5);
  EXPECT_EQ(d, 1.0);
  double I2, d2;
  // Reflection: I_x(a, b) = 1 - I_(1-x)(b, a). Neither 0.3 nor 0.7 is exact in binary, so the two
  // sides agree to 1e-15 and not bit for bit.
  ASSERT_EQ(zibeta(&I, &d, 0.3, 2, 3), 0);
  ASSERT_EQ(zibeta(&I2, &d2, 0.7, 3, 2), 0);
  EXPECT_NEAR(I, 1 - I2, 1e-15);
  EXPECT_NEAR(I, 0.3483, 1e-15);  // 1 - (0.7^4 + 4*0.7^3*0.3)
  // Arguments outside the domain return -1 and store I = -1, d = 0. That differs from status 1
  // below, which leaves both outputs as they were.
  EXPECT_EQ(zibeta(&I, &d, 1.5, 1, 1), -1);
  EXPECT_EQ(I, -1.0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(zibeta(&I, &d, 0.5, 0, 1), -1);
  // Both outputs are reset first, because the failed calls above have written to them and the next
  // check needs known values.
  I = d = 9;
  EXPECT_EQ(zibeta(&I, &d, 0.5, 1e16, 1), 1);
  EXPECT_EQ(I, 9.0);  // nothing stored
  EXPECT_EQ(d, 9.0);
  ASSERT_EQ(zibeta(&I, &d, 0.0, 2, 3), 0);
  EXPECT_EQ(I, 0.0);
  ASSERT_EQ(zibeta(&I, &d, 1.0, 2, 3), 0);
  EXPECT_EQ(I, 1.0);
  // Equal shapes make the density symmetric about 0.5, so half the mass lies below it whatever the
  // size of the shapes.
  ASSERT_EQ(zibeta(&I, &d, 0.5, 1e6, 1e6), 0);
  EXPECT_NEAR(I, 0.5, 1e-12);
  // 30-digit quadrature of the density.
  ASSERT_EQ(zibeta(&I, &d, 0.4995, 1e6, 1e6), 0);
  EXPECT_TRUE(reftable::RelClose(I, 0.078649577580901631498, 1e-10));
}

TEST(IncompleteBeta, SuppliedComplement) {
  // x = df / (df + t^2) next to 1: its complement t^2 / (df + t^2) keeps the
  // digits that 1 - x loses (40-digit reference for t = 1.7202, df = 10000).
  double t2 = 1.7202 * 1.7202, df = 10000;
  double I, d;
  // The complement is about 2.96e-4. Rounding x near 1 costs up to 5.5e-17, so 1 - x could be off
  // by 1.9e-13 relative, more than the 1e-14 tested here.
  ASSERT_EQ(zibetaWithComplement(&I, &d, df / (df + t2), t2 / (df + t2), df / 2, 0.5), 0);
  EXPECT_TRUE(reftable::RelClose(I, 0.085427031293720568368, 1e-14));
  EXPECT_TRUE(reftable::RelClose(d, 528.50640004151715345, 1e-14));
  ASSERT_EQ(zibetaWithComplement(&I, &d, 1.0, 0.0, 2, 3), 0);
  EXPECT_EQ(I, 1.0);
  // The complement is checked on its own: -0.1 is refused although x = 0.5 is in range.
  EXPECT_EQ(zibetaWithComplement(&I, &d, 0.5, -0.1, 2, 3), -1);
  EXPECT_EQ(I, -1.0);
}

TEST(IncompleteBeta, InverseReferenceTable) {
  reftable::Table t = reftable::Load("beta_quantile.csv");
  int cp = t.col("p"), ca = t.col("a"), cb = t.col("b"), cq = t.col("q");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "p " << r[cp] << " a " << r[ca] << " b " << r[cb]);
    // -5 lies outside [0, 1], so a solution that was never stored cannot pass.
    double x = -5;
    ASSERT_EQ(zprobin(&x, r[cp], r[ca], r[cb]), 0);
    // Above the median the answer is 1 minus a solution: absolute digits of 1.
    EXPECT_TRUE(reftable::RelClose(x, r[cq], 1e-10, 1e-15));
  }
}

TEST(IncompleteBeta, InverseEdges) {
  double x = -5;
  ASSERT_EQ(zprobin(&x, 0.0, 2, 3), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(zprobin(&x, 1.0, 2, 3), 0);
  EXPECT_EQ(x, 1.0);
  ASSERT_EQ(zprobin(&x, 0.5, 1, 1), 0);
  EXPECT_NEAR(x, 0.5, 1e-15);
  // Inverts zibeta to the stated accuracy in the probability.
  ASSERT_EQ(zprobin(&x, 0.05, 0.5, 0.5), 0);
  double I, d;
  ASSERT_EQ(zibeta(&I, &d, x, 0.5, 0.5), 0);
  EXPECT_NEAR(I, 0.05, 1e-7 * 0.05);
  // For a = b = 0.5, I = (2 / pi) asin(sqrt x), hence x = sin^2(pi p / 2), about 0.006156 for p =
  // 0.05.
  EXPECT_NEAR(x, std::pow(std::sin(M_PI * 0.05 / 2), 2), 1e-14);  // arcsine law
  double y;
  ASSERT_EQ(zprobin(&x, 0.3, 2.5, 7), 0);
  // Swapping the shapes and taking 1 - p reflects the solution about 0.5.
  ASSERT_EQ(zprobin(&y, 0.7, 7, 2.5), 0);
  EXPECT_NEAR(x, 1 - y, 1e-14);
  // A failing evaluation leaves -1.
  EXPECT_EQ(zprobin(&x, 0.3, 1e16, 2), 1);
  // Here the output is overwritten on failure, whereas zibeta keeps the old value for a shape of
  // 1e16.
  EXPECT_EQ(x, -1.0);
}

}  // namespace
