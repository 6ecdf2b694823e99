// Tests, estimates and limits of linear combinations on small records,
// against closed forms of the t, F and chi-square distributions.
#include <cfloat>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "inference/nrv_inference.h"
#include "qor/status.h"
#include "qor_test.h"

using namespace inftest;

namespace {

// b = (2, -1, 0.5) with a positive definite C.
struct Small {
  LInferenceRec rec{};
  Mat b{2.0, -1.0, 0.5};
  Mat C{0.25, 0.05, 0.16, 0.0, 0.02, 0.09};  // packed
  Mat L, estOut = Mat(8), varOut = Mat(36), sweepWork = Mat(16);
  std::vector<SweepStatus> status = std::vector<SweepStatus>(8, '0');
  Small() {
    qortest::session();  // the host's sweep service
    rec.columnCount = 3;
    rec.estimates = b.data();
    rec.covMatrix = C.data();
    rec.estimateOut = estOut.data();
    rec.varianceOut = varOut.data();
    rec.sweepWork = sweepWork.data();
    rec.sweepStatus = status.data();
    rec.statusCapacity = 8;
    rec.singularTol = rec.varianceTol = 1.110223024625157e-12;
    rec.alpha = 0.05;
    rec.denDf = qorMissing();
  }
  void rows(const Mat& l, int m) {
    L = l;
    rec.lMatrix = L.data();
    rec.rowCount = m;
    rec.numDf = m;
    rec.tTest = m == 1;
  }
};

const double kNormal975 = 1.959963984540054;

}  // namespace

TEST(OneRow, TWithTwoDfMatchesTheClosedForms) {
  Small s;
  s.rows({1, 1, 0}, 1);  // estimate 1, variance 0.25 + 0.16 + 0.1 = 0.51
  s.rec.denDf = 2;
  s.rec.clRequested = 1;
  s.rec.ordinatesRequested = 1;
  nrvlif(&s.rec);
  double se = std::sqrt(0.51), t = 1.0 / se;
  EXPECT_DOUBLE_EQ(s.rec.estimate, 1.0);
  EXPECT_DOUBLE_EQ(s.rec.stdErr, se);
  EXPECT_DOUBLE_EQ(s.rec.statValue, t);
  EXPECT_NEAR(s.rec.chiSq, t * t, 1e-14);
  // With 2 df: P(|T| > t) = 1 - t / sqrt(2 + t^2); quantile (2q-1)/sqrt(2q(1-q)).
  EXPECT_NEAR(s.rec.probStat, 1.0 - t / std::sqrt(2.0 + t * t), 1e-12);
  double c = (2 * 0.975 - 1) / std::sqrt(2 * 0.975 * 0.025);
  EXPECT_NEAR(s.rec.lowerLimit, 1.0 - c * se, 1e-9);
  EXPECT_NEAR(s.rec.upperLimit, 1.0 + c * se, 1e-9);
  EXPECT_NEAR(s.rec.ordStat, std::pow(1.0 + t * t / 2.0, -1.5) / (2.0 * std::sqrt(2.0)), 1e-12);
}

TEST(OneRow, TailsGiveOneSidedPValuesAndLimits) {
  struct Case {
    int tails;
    Mat row;
  } cases[] = {{-1, {1, 1, 0}}, {1, {1, 1, 0}}, {-1, {-1, -1, 0}}, {1, {-1, -1, 0}}};
  Small two;
  two.rows({1, 1, 0}, 1);
  two.rec.denDf = 2;
  nrvlif(&two.rec);
  double p2 = two.rec.probStat;
  for (const Case& k : cases) {
    Small s;
    s.rows(k.row, 1);
    s.rec.denDf = 2;
    s.rec.tails = k.tails;
    s.rec.clRequested = 1;
    nrvlif(&s.rec);
    bool agrees = (s.rec.statValue > 0) == (k.tails > 0);
    EXPECT_NEAR(s.rec.probStat, agrees ? p2 / 2 : 1 - p2 / 2, 1e-14);
    // One-sided limits at 1 - alpha: with 2 df the 0.95 quantile.
    double c = (2 * 0.95 - 1) / std::sqrt(2 * 0.95 * 0.05);
    if (k.tails < 0) {
      EXPECT_TRUE(std::isnan(s.rec.lowerLimit));
      EXPECT_NEAR(s.rec.upperLimit, s.rec.estimate + c * s.rec.stdErr, 1e-9);
    } else {
      EXPECT_TRUE(std::isnan(s.rec.upperLimit));
      EXPECT_NEAR(s.rec.lowerLimit, s.rec.estimate - c * s.rec.stdErr, 1e-9);
    }
  }
}

TEST(OneRow, AlphaOutsideTheUnitIntervalBecomesFivePercent) {
  Small s;
  s.rows({1, 0, 0}, 1);
  s.rec.alpha = 1.5;
  s.rec.clRequested = 1;
  nrvlif(&s.rec);  // missing df: normal quantile
  EXPECT_EQ(s.rec.alpha, 0.05);
  EXPECT_NEAR(s.rec.upperLimit, 2.0 + kNormal975 * 0.5, 1e-9);
  s.rec.alpha = qorMissing();
  nrvlif(&s.rec);
  EXPECT_TRUE(std::isnan(s.rec.lowerLimit));
  EXPECT_TRUE(std::isnan(s.rec.upperLimit));
}

// A combination without variance: extreme statistics when the estimate is
// clearly non-zero and the df allows a test, else missing.
TEST(OneRow, ZeroVarianceCases) {
  struct Case {
    double est, denDf;
    bool missingStat;
    double stat;
  } cases[] = {
      {-3.0, 5.0, false, -DBL_MAX}, {3.0, 5.0, false, DBL_MAX}, {3.0, 0.0, true, 0},
      {1e-13, 5.0, true, 0},        {3.0, qorMissing(), true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.est);
    Small s;
    s.b = {k.est, 0, 0};
    s.rec.estimates = s.b.data();
    s.C = {0, 0, 1, 0, 0, 1};
    s.rec.covMatrix = s.C.data();
    s.rows({1, 0, 0}, 1);
    s.rec.denDf = k.denDf;
    s.rec.clRequested = 1;
    nrvlif(&s.rec);
    if (k.missingStat) {
      EXPECT_TRUE(std::isnan(s.rec.statValue));
      EXPECT_TRUE(std::isnan(s.rec.probStat));
    } else {
      EXPECT_EQ(s.rec.stdErr, 0.0);
      EXPECT_EQ(s.rec.statValue, k.stat);
      EXPECT_EQ(s.rec.chiSq, k.stat);
      EXPECT_EQ(s.rec.probStat, 0.0);
    }
    EXPECT_TRUE(std::isnan(s.rec.lowerLimit));
    EXPECT_TRUE(std::isnan(s.rec.upperLimit));
  }
  // A variance that is not a number gives no statistic at all, one row or
  // several.
  for (int rows : {1, 2}) {
    Small m;
    m.C = {qorMissing(), 0, 1, 0, 0, 1};
    m.rec.covMatrix = m.C.data();
    m.rows({1, 0, 0, 0, 1, 0}, rows);
    m.rec.denDf = 5;
    nrvlif(&m.rec);
    EXPECT_TRUE(std::isnan(m.rec.statValue)) << rows;
    EXPECT_TRUE(std::isnan(m.rec.probStat)) << rows;
    if (rows == 1) {
      EXPECT_TRUE(std::isnan(m.rec.stdErr));
    }
  }
  // A variance equal to the tolerance counts as zero (the test is strict).
  Small s;
  s.C = {s.rec.varianceTol, 0, 1, 0, 0, 1};
  s.rec.covMatrix = s.C.data();
  s.rows({1, 0, 0}, 1);
  s.rec.denDf = 5;
  nrvlif(&s.rec);
  EXPECT_EQ(s.rec.stdErr, 0.0);
  EXPECT_EQ(s.rec.statValue, DBL_MAX);
  // The tolerance is on the response's scale: a response scaled by 1e-6 has
  // variances of 1e-12 with a tolerance of 1e-24, and they are no zeros.
  Small t;
  t.rec.varianceTol = 1e-24;
  t.C = {1e-12, 0, 1, 0, 0, 1};
  t.rec.covMatrix = t.C.data();
  t.rows({1, 0, 0}, 1);
  t.rec.denDf = 5;
  nrvlif(&t.rec);
  EXPECT_DOUBLE_EQ(t.rec.stdErr, 1e-6);
  EXPECT_NEAR(t.rec.statValue, t.rec.estimate / 1e-6, 1e-9 * std::fabs(t.rec.estimate / 1e-6));
}

TEST(NoRows, EverythingIsMissing) {
  Small s;
  s.rows({}, 0);
  s.rec.denDf = 5;
  nrvlif(&s.rec);
  EXPECT_EQ(s.rec.estimate, 0.0);
  for (double v : {s.rec.stdErr, s.rec.statValue, s.rec.probStat, s.rec.chiSq, s.rec.denDf, s.rec.lowerLimit,
                   s.rec.upperLimit, s.rec.alpha, s.rec.probChiSq, s.rec.ordStat})
    EXPECT_TRUE(std::isnan(v));
}

// Element inference: z with normal limits, or a variance component with its
// one-sided p and chi-square limits.
TEST(Element, ZAndVarianceComponent) {
  Small s;
  s.rec.clRequested = 1;
  s.rec.ordinatesRequested = 1;
  nrvlife(&s.rec, 0);  // est 2, se 0.5, z 4
  EXPECT_DOUBLE_EQ(s.rec.statValue, 4.0);
  EXPECT_NEAR(s.rec.probStat, std::erfc(4.0 / std::sqrt(2.0)), 1e-12);
  EXPECT_NEAR(s.rec.lowerLimit, 2.0 - kNormal975 * 0.5, 1e-9);
  EXPECT_NEAR(s.rec.ordStat, 0.3989422804014327 / 0.5 * std::exp(-8.0), 1e-15);
  EXPECT_EQ(s.estOut[0], 2.0);
  EXPECT_EQ(s.varOut[0], 0.25);
  // Variance component with z = 2 and no df: nu = 2 z^2 = 8.
  Small v;
  v.b = {1.0, 0, 0};
  v.rec.estimates = v.b.data();
  v.rec.dfMethod = 2;
  v.rec.denDf = 0;
  v.rec.clRequested = 1;
  nrvlife(&v.rec, 0);
  EXPECT_NEAR(v.rec.probStat, 0.5 * std::erfc(2.0 / std::sqrt(2.0)), 1e-12);
  EXPECT_NEAR(v.rec.lowerLimit, 8.0 / 17.53454613948465, 1e-8);  // chi-square(8) quantiles
  EXPECT_NEAR(v.rec.upperLimit, 8.0 / 2.179730747252649, 1e-8);
}

// Several rows: W = (Lb)'(LCL')^-(Lb), F = W / rank; chi-square(2) and
// F(2, d) tails have closed forms.
TEST(SeveralRows, WaldFAndTheTails) {
  Mat L{1, 0, 0, 0, 1, -1};
  Mat Ld = L, Cd = unpack(Small().C, 3);
  Mat LCL = matMul(matMul(Ld, Cd, 2, 3, 3), transpose(Ld, 2, 3), 2, 3, 2);
  Mat Lb{2.0, -1.5};
  Mat G = inverse(LCL, 2);
  double W = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) W += Lb[i] * G[i * 2 + j] * Lb[j];
  Small s;
  s.rows(L, 2);
  s.rec.chiSqRequested = 1;
  s.rec.ordinatesRequested = 1;
  nrvlif(&s.rec);
  EXPECT_EQ(s.rec.numDf, 2.0);
  EXPECT_NEAR(s.rec.chiSq, W, 1e-12 * W);
  EXPECT_NEAR(s.rec.statValue, W / 2, 1e-12 * W);
  EXPECT_NEAR(s.rec.probStat, std::exp(-W / 2), 1e-14);  // infinite df: chi-square(2)
  EXPECT_NEAR(s.rec.probChiSq, std::exp(-W / 2), 1e-14);
  EXPECT_NEAR(s.rec.ordChiSq, 0.5 * std::exp(-W / 2), 1e-14);
  Small d;
  d.rows(L, 2);
  d.rec.denDf = 7;
  nrvlif(&d.rec);
  double F = W / 2;
  EXPECT_NEAR(d.rec.probStat, std::pow(1.0 + 2.0 * F / 7.0, -3.5), 1e-12);
  // A redundant third row leaves the rank and the test unchanged, also
  // when the status buffer is too short for it.
  Small r;
  r.rec.statusCapacity = 1;
  r.rows({1, 0, 0, 0, 1, -1, 2, 1, -1}, 3);
  r.rec.denDf = 7;
  nrvlif(&r.rec);
  EXPECT_EQ(r.rec.numDf, 2.0);
  EXPECT_NEAR(r.rec.statValue, F, 1e-10 * F);
  EXPECT_EQ(r.rec.sweepStatus, r.status.data());
}

TEST(SeveralRows, NoVarianceGivesAnExtremeFOrMissing) {
  Small s;
  s.C = {1, 0, 0, 0, 0, 0};
  s.rec.covMatrix = s.C.data();
  s.rows({0, 1, 0, 0, 0, 1}, 2);  // both rows have no variance, estimates -1, 0.5
  s.rec.denDf = 4;
  nrvlif(&s.rec);
  EXPECT_EQ(s.rec.statValue, DBL_MAX);
  EXPECT_EQ(s.rec.probStat, 0.0);
  s.rows({0, 1, 0, 0, 0, 0}, 2);  // second estimate 0
  nrvlif(&s.rec);
  EXPECT_TRUE(std::isnan(s.rec.statValue));
  EXPECT_TRUE(std::isnan(s.rec.probStat));
}

// With r = t - 1 both Hotelling-Lawley approximations are the exact
// F(r, nu - r + 1) of Hotelling's T^2: F = W/r (nu - r + 1)/nu.
TEST(SeveralRows, HotellingLawleyIsExactWhenRIsTMinusOne) {
  for (int ps = 0; ps < 2; ++ps) {
    Small s;
    s.rows({1, 0, 0, 0, 1, 0, 0, 0, 1}, 3);
    s.rec.hlTest = 1;
    s.rec.hlPillaiSamson = (int16_t)ps;
    s.rec.hlDimension = 4;
    s.rec.hlErrorDf = 25;
    nrvlif(&s.rec);
    double W = s.rec.chiSq;
    EXPECT_NEAR(s.rec.denDf, 23.0, 1e-12);
    EXPECT_NEAR(s.rec.statValue, W / 3 * 23.0 / 25.0, 1e-12 * W);
  }
}
