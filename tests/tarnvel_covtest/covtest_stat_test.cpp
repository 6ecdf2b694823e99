// The reference distribution and statistic of a COVTEST row: the mixture
// choice by the parameters on and off their bounds, the user mixtures and
// the p-value with its boundary cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "covtest/tvl_covtest.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/status.h"

namespace tarnvel_covtest_covtest_stat_test {

namespace {

const double kBig = std::numeric_limits<double>::max();
const double kTol = 1.110223024625157e-12;

TvlCovSetParm variance(double v, bool held) { return {v, 0.0, kBig, (int16_t)(held ? 1 : 0)}; }
TvlCovSetParm covariance(double v, bool held) { return {v, -kBig, kBig, (int16_t)(held ? 1 : 0)}; }

TEST(CovtestMixture, TheBoundaryCountsChooseTheReferenceDistribution) {
  struct Case {
    const char* what;
    std::vector<TvlCovSetParm> parms;
    int32_t df;
    int32_t vcOnly;
    int32_t note;
    std::vector<double> weights, componentDf;
  } cases[] = {
      {"one variance held at 0", {variance(0, true)}, 1, 1, TVL_CT_NOTE_MI, {0.5, 0.5}, {0, 1}},
      {"a covariance held at 0, its variances free", {variance(1, false), covariance(0, true), variance(2, false)},
       1, 0, TVL_CT_NOTE_DF, {}, {}},
      {"a variance and its covariance held", {variance(1, false), covariance(0, true), variance(0, true)}, 2, 0,
       TVL_CT_NOTE_MI, {0.5, 0.5}, {1, 2}},
      {"a free parameter on its bound", {variance(0, true), variance(0, false)}, 1, 1, TVL_CT_NOTE_NONE, {}, {}},
      {"three variance components held", {variance(0, true), variance(0, true), variance(0, true)}, 3, 1,
       TVL_CT_NOTE_MI, {0.125, 0.375, 0.375, 0.125}, {0, 1, 2, 3}},
      {"two held variances of a structure that is not a variance component", {variance(0, true), variance(0, true)},
       2, 0, TVL_CT_NOTE_NONE, {}, {}},
      {"a variance held within the tolerance of its bound", {variance(1e-13, true)}, 1, 1, TVL_CT_NOTE_MI,
       {0.5, 0.5}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TvlCovMixture m;
    EXPECT_EQ(tvlCovChooseMixture(c.parms.data(), (int32_t)c.parms.size(), c.df, kTol, c.vcOnly, &m), c.note);
    ASSERT_EQ(m.components, (int32_t)c.weights.size());
    for (size_t k = 0; k < c.weights.size(); k++) {
      EXPECT_NEAR(m.weights[k], c.weights[k], 1e-15) << k;
      EXPECT_EQ(m.df[k], c.componentDf[k]) << k;
    }
  }
}

TEST(CovtestMixture, UserListsOfDifferentLengthsAreNormalizedAndVanishingWeightsAreFlagged) {
  const double df[] = {0, 1, 2};
  const double w[] = {1, 3};
  TvlCovMixture m;
  tvlCovUserMixture(df, 3, w, 2, kTol, &m);
  ASSERT_EQ(m.components, 3);
  EXPECT_DOUBLE_EQ(m.weights[0], 0.25);
  EXPECT_DOUBLE_EQ(m.weights[1], 0.75);
  EXPECT_EQ(m.weights[2], 0.0);
  EXPECT_EQ(m.df[2], 2.0);
  EXPECT_FALSE(m.weightsVanish);

  // DF= alone: equal weights; WGHT= alone: the test's DF for every component.
  tvlCovUserMixture(df, 2, nullptr, 0, kTol, &m);
  EXPECT_DOUBLE_EQ(m.weights[0], 0.5);
  EXPECT_DOUBLE_EQ(m.weights[1], 0.5);
  tvlCovUserMixture(nullptr, 0, w, 2, kTol, &m);
  EXPECT_TRUE(qorIsMissing(m.df[0]) && qorIsMissing(m.df[1]));

  const double zero[] = {0, 1e-14};
  tvlCovUserMixture(df, 2, zero, 2, kTol, &m);
  EXPECT_TRUE(m.weightsVanish);
  // A positive statistic then has no p-value (never 0).
  double r[3], below;
  tvlCovStatAndP(110, 100, 1, TVL_CT_NOTE_MI, m, r, &below);
  EXPECT_EQ(r[1], 10.0);
  EXPECT_TRUE(qorIsMissing(r[2]));
}

TEST(CovtestStatistic, PValuesAndTheCasesWithoutOne) {
  TvlCovMixture plain, half;
  half.components = 2;
  half.weights = {0.5, 0.5};
  half.df = {0, 1};
  double r[3], below;
  tvlCovStatAndP(114.0, 100.0, 1, TVL_CT_NOTE_MI, half, r, &below);
  EXPECT_EQ(r[0], 114.0);
  EXPECT_DOUBLE_EQ(r[1], 14.0);
  EXPECT_DOUBLE_EQ(r[2], 0.5 * zpgx2(1, 14.0));
  EXPECT_EQ(below, 0.0);

  tvlCovStatAndP(103.0, 100.0, 2, TVL_CT_NOTE_DF, plain, r, &below);
  EXPECT_DOUBLE_EQ(r[2], std::exp(-1.5));  // P(chi2_2 > 3)

  // Within 1e-8 of the full objective: 0 and 1.
  tvlCovStatAndP(100.0 + 5e-9, 100.0, 1, TVL_CT_NOTE_DF, plain, r, &below);
  EXPECT_EQ(r[1], 0.0);
  EXPECT_EQ(r[2], 1.0);

  // Below the full objective: the full fit missed its optimum; no p-value.
  tvlCovStatAndP(99.0, 100.0, 1, TVL_CT_NOTE_DF, plain, r, &below);
  EXPECT_EQ(r[0], 99.0);
  EXPECT_TRUE(qorIsMissing(r[1]));
  EXPECT_TRUE(qorIsMissing(r[2]));
  EXPECT_DOUBLE_EQ(below, -1.0);

  // A failed refit or evaluation: all missing.
  for (double x : {qorMissing(), 1.3407807929943e154}) {
    tvlCovStatAndP(x, 100.0, 1, TVL_CT_NOTE_DF, plain, r, &below);
    EXPECT_TRUE(qorIsMissing(r[0]) && qorIsMissing(r[1]) && qorIsMissing(r[2]));
  }
  tvlCovStatAndP(120.0, 100.0, 1, TVL_CT_NOTE_BLANK, plain, r, &below);
  EXPECT_TRUE(qorIsMissing(r[0]));
}

// Dependent rows count once; the start moves onto their null space.
TEST(CovtestConstraints, RankCountsIndependentRowsAndTheStartIsProjected) {
  CovTestConstraints c;
  c.stride = c.width = 4;  // one fixed effect in the point, three parameters
  c.count = 3;
  c.rows = {0, 1, -1, 0,    // theta1 = theta2
            0, 2, -2, 0,    // the same again
            0, 0, 1, -1};   // theta2 = theta3
  double x[4] = {7, 3, 6, 9};
  EXPECT_EQ(tvlCovConstraintRank(c, x, 4), 2);
  EXPECT_EQ(x[0], 7.0);  // the fixed effect is not constrained
  for (int k = 1; k < 4; k++) EXPECT_NEAR(x[k], 6.0, 1e-12) << k;  // the mean of 3, 6, 9
}

}  // namespace

}  // namespace tarnvel_covtest_covtest_stat_test
