// Information criteria and the null-model likelihood ratio test.
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "inference/nrv_fit_criteria.h"
#include "qor/status.h"

namespace {
// Natural log of 2 pi. The objectives passed in lack the n * log(2 pi) constant, so the expected
// values add it back.
const double kLog2Pi = 1.8378770664093453;
}

TEST(FitCriteria, SmallSampleAndSubjectCountCases) {
  struct Case {
    int n;
    // Penalties over -2 log likelihood. AICC adds 2d * n / (n - d - 1), with n raised to at least
    // d + 2: n = 4, d = 3 uses 5, giving 6 * 5 / 1 instead of dividing by zero.
    double d, m, aiccAdd, bicAdd, hqicAdd, caicAdd;
  } cases[] = {
      {40, 3, 6, 6.0 * 40 / 36, 3 * std::log(6.0), 6 * std::log(std::log(6.0)), 3 * (std::log(6.0) + 1)},
      {4, 3, 6, 6.0 * 5 / 1, 3 * std::log(6.0), 6 * std::log(std::log(6.0)), 3 * (std::log(6.0) + 1)},
      {10, 2, 1, 4.0 * 10 / 7, 0, 0, 2},  // one subject: log m = 0
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    NrvFitCriteria f;
    nrvFitCriteria(100.0, k.n, k.d, k.m, &f);
    double ll = 100.0 + k.n * kLog2Pi;
    EXPECT_DOUBLE_EQ(f.neg2LogLike, ll);
    EXPECT_DOUBLE_EQ(f.aic, ll + 2 * k.d);
    EXPECT_NEAR(f.aicc, ll + k.aiccAdd, 1e-12);
    EXPECT_NEAR(f.bic, ll + k.bicAdd, 1e-12);
    EXPECT_NEAR(f.hqic, ll + k.hqicAdd, 1e-12);
    EXPECT_NEAR(f.caic, ll + k.caicAdd, 1e-12);
  }
  NrvFitCriteria f;
  // A missing objective must make all six statistics missing.
  nrvFitCriteria(qorMissing(), 10, 2, 3, &f);
  for (double v : {f.neg2LogLike, f.aic, f.aicc, f.hqic, f.bic, f.caic}) EXPECT_TRUE(std::isnan(v));
}

TEST(NullTest, ChiSquareOfTheDifference) {
  NrvNullTest t;
  double obj = 300.0, n = 50;
  // The null value already includes the constant and the fit objective does not, so the difference
  // is exactly 4.
  nrvNullTest(obj + n * kLog2Pi + 4.0, obj, 50, 2, &t);
  EXPECT_NEAR(t.chiSq, 4.0, 1e-10);
  // With 2 df the chi-square upper tail is exp(-x / 2).
  EXPECT_NEAR(t.probChiSq, std::exp(-2.0), 1e-10);
  nrvNullTest(obj + n * kLog2Pi, obj, 50, 2, &t);  // no improvement
  EXPECT_EQ(t.chiSq, 0.0);
  EXPECT_EQ(t.probChiSq, 1.0);
  nrvNullTest(obj + n * kLog2Pi + 4.0, obj, 50, -1, &t);  // never below 0 df
  EXPECT_EQ(t.df, 0.0);
  EXPECT_EQ(t.probChiSq, 1.0);
  nrvNullTest(400, DBL_MAX, 50, 2, &t);  // infeasible fit
  EXPECT_TRUE(std::isnan(t.chiSq));
  EXPECT_TRUE(std::isnan(t.probChiSq));
}
