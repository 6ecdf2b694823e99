// The starting fit: the scale starts by distribution, the cumulative
// thresholds with empty categories, and the least-squares start of a normal
// model, which for the identity link is the maximum likelihood estimate the
// reference gives (its scale RSS/(n - rank) under the residual likelihood).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "fixed/tvl_fixed_likelihood.h"
#include "fixed/tvl_starting_fit.h"
#include "loader/tvl_loader.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace {

double logit(double p) { return std::log(p / (1 - p)); }

TEST(TarnvelStartingFit, ScaleStartsByDistribution) {
  TvlProcState s;
  std::memset(&s, 0, sizeof s);
  s.singular = 1.110223024625157e-12;
  s.tDf = 5;
  s.usedFreqSum = 20;
  s.linkCode = 4;
  const double none = qorMissing();
  const struct {
    const char* what;
    int32_t code;
    double given, mean, var, rss, D, want;
  } rows[] = {
      {"normal: RSS over the residual count", 1, none, 3, 2, 36, 18, 2},
      {"normal without residual count", 1, none, 3, 2, 36, 0, 0},
      {"a given start wins", 1, 4.5, 3, 2, 36, 18, 4.5},
      {"gamma: var / mean^2", 5, none, 2, 3, 0, 0, 0.75},
      {"inverse Gaussian: var / mean^3", 6, none, 2, 4, 0, 0, 0.5},
      {"negative binomial: mean^2 / (var - mean)", 7, none, 2, 6, 0, 0, 1},
      {"negative binomial underdispersed: |mean| / var", 7, none, 4, 2, 0, 0, 2},
      // A constant response: no variance, the start is 1 (no division by 0).
      {"negative binomial constant response", 7, none, 3, 0, 0, 0, 1},
      {"t: var (nu - 2) / nu", 10, none, 1, 10, 0, 0, 6},
      {"exponential", 9, none, 1, 10, 0, 0, 1},
      {"beta", 12, none, 0.4, 0.1, 0, 0, 1},
  };
  for (const auto& r : rows)
    EXPECT_DOUBLE_EQ(tvlScaleStart(&s, r.code, r.given, r.mean, r.var, r.rss, r.D), r.want) << r.what;
  EXPECT_TRUE(qorIsMissing(tvlScaleStart(&s, 2, none, 1, 1, 0, 0))) << "Poisson has no scale";
}

// Counts 0, 5, 1: with one added to each of the three categories the
// cumulative proportions are 1/9 and 7/9 (the last stays below 1).
TEST(TarnvelStartingFit, CumulativeThresholdsWithEmptyCategories) {
  const std::string data = writeData("cum", "y,x\n1,1\n2,2\n3,3\n1,4\n");
  const struct {
    std::vector<double> counts;
    std::vector<double> want;
  } cases[] = {
      {{0, 5, 1}, {logit(1.0 / 9), logit(7.0 / 9)}},
      {{3, 0, 2}, {logit(4.0 / 8), logit(5.0 / 8)}},
      {{2, 3, 1}, {logit(2.0 / 6), logit(5.0 / 6)}},  // none empty: the proportions themselves
  };
  ASSERT_EQ(fitStep(data, "; model y(order=data) = x / dist=multinomial link=cumlogit;",
                    [&](TvlProcState* s) {
                      for (const auto& c : cases) {
                        double N = 0, t[2] = {0, 0};
                        for (double v : c.counts) N += v;
                        ASSERT_EQ(tvlCumulativeStart(s, c.counts.data(), 3, N, t), 0);
                        for (int k = 0; k < 2; k++) EXPECT_NEAR(t[k], c.want[k], 1e-12) << k;
                      }
                    }),
            1)
      << logText();
}

TEST(TarnvelStartingFit, NormalIdentityStartIsTheLeastSquaresFit) {
  const nlohmann::json c =
      nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/fixed.json")))["sleepstudy_normal"];
  std::vector<double> got;
  ASSERT_EQ(fitStep(qortest::sharedPath("data/sleepstudy.csv"), "; model Reaction = Days / dist=normal;",
                    [&](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 3);
                      for (int32_t i = 0; i < s->distTable->count; i++) s->distTable->summaries[i].startValue = qorMissing();
                      EXPECT_EQ(tvlstrt(s), 0);
                      got.assign(s->curParms, s->curParms + 3);
                      EXPECT_EQ(s->scaleUnit, 1);
                      own.remove(s);
                    }),
            1)
      << logText();
  for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], c["fit"]["estimate"][i].get<double>(), 1e-9 * std::fabs(got[i]));
}

// With a CLASS effect the last level's column is aliased: after the other
// columns are swept its diagonal is rounding, which must not be swept. Each
// group repeats one binomial observation, so the start is exact: the working
// response at the starting mean (y + 1/2)/(n + 1), last-level reference coding.
TEST(TarnvelStartingFit, AliasedColumnIsNotSweptOnItsRounding) {
  const double y[] = {2, 7, 3}, n[] = {14, 9, 23};
  std::string text = "y,n,g\n";
  for (int rep = 0; rep < 7; rep++)
    for (int k = 0; k < 3; k++)
      text += std::to_string((int)y[k]) + "," + std::to_string((int)n[k]) + "," + std::string(1, (char)('a' + k)) + "\n";
  const std::string data = writeData("aliased", text);
  double r[3];
  for (int k = 0; k < 3; k++) {
    const double mu = (y[k] + 0.5) / (n[k] + 1);
    r[k] = (y[k] / n[k] - mu) / (mu * (1 - mu)) + logit(mu);
  }
  const double want[] = {r[2], r[0] - r[2], r[1] - r[2]};
  std::vector<double> got;
  ASSERT_EQ(fitStep(data, "; class g; model y/n = g / dist=binomial;",
                    [&](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 3);
                      EXPECT_EQ(s->rank, 3);
                      EXPECT_EQ(tvlstrt(s), 0);
                      got.assign(s->curParms, s->curParms + 3);
                      own.remove(s);
                    }),
            1)
      << logText();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

// A normal scale start far from the first parameter is carried in units of
// the power of ten of their ratio (truncated), with centred columns only.
TEST(TarnvelStartingFit, NormalLogScaleInPowersOfTen) {
  const std::string data = writeData("normal_log", "y,x\n120,1\n150,2\n260,3\n310,4\n420,5\n700,6\n");
  const struct {
    const char* what;
    double ratio;    // the raw scale start over the first parameter
    int16_t centred, allowed;
    double unit;
  } rows[] = {
      {"ratio 10^4.5: units of 10^4", std::pow(10.0, 4.5), 1, 1, 1e4},
      {"ratio 10^4.5, negative first parameter", -std::pow(10.0, 4.5), 1, 1, 1e4},
      {"ratio 0.05: units of 10^-1", 0.05, 1, 1, 0.1},
      {"ratio 5: no change", 5, 1, 1, 1},
      {"columns not centred", std::pow(10.0, 4.5), 0, 1, 1},
      {"rescaling not allowed", std::pow(10.0, 4.5), 1, 0, 1},
      {"first parameter 0", 0, 1, 1, 1},
  };
  ASSERT_EQ(fitStep(data, "; model y = x / dist=normal link=log;",
                    [&](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 3);
                      const int16_t centering = s->centering;
                      for (int32_t i = 0; i < s->distTable->count; i++) s->distTable->summaries[i].startValue = qorMissing();
                      const int64_t k = s->rank + s->distTable->scaleParameterOf[0];
                      s->scaleRescaleAllowed = 0;
                      ASSERT_EQ(tvlstrt(s), 0);
                      const double raw = s->curParms[k];
                      ASSERT_GT(raw, 0);
                      for (const auto& r : rows) {
                        s->centering = r.centred;
                        s->scaleRescaleAllowed = r.allowed;
                        s->curParms[0] = r.ratio == 0 ? 0 : raw / r.ratio;
                        ASSERT_EQ(tvlstrt(s), 0) << r.what;
                        EXPECT_DOUBLE_EQ(s->scaleUnit, r.unit) << r.what;
                        EXPECT_NEAR(s->curParms[k] * s->scaleUnit, raw, 1e-12 * raw) << r.what;
                      }
                      s->centering = centering;
                      own.remove(s);
                    }),
            1)
      << logText();
}

// The beta scale start from the fitted means of the starting pass (the
// table's start 1 replaced): with the
// logit link d mu / d eta is mu (1 - mu), so A / F is 1 / s2 - 1, s2 the
// residual mean square of the weighted least-squares fit of the starting
// pseudo-data (computed here from the loader's rows).
TEST(TarnvelStartingFit, BetaScaleFromTheStartingPass) {
  const std::string data =
      writeData("beta", "y,x\n0.21,1\n0.35,2\n0.30,3\n0.52,4\n0.47,5\n0.66,6\n0.61,7\n0.80,8\n");
  ASSERT_EQ(fitStep(data, "; model y = x / dist=beta;",
                    [&](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 3);
                      // Weighted least squares of the working responses on (1, x).
                      std::vector<TvlStartRow> rows(16);
                      int64_t n = 0;
                      tvlLoadPassBegin(s);
                      ASSERT_EQ(tvlLoadStart(s, 0.5, rows.data(), (int64_t)rows.size(), &n), 0);
                      tvlLoadPassEnd(s);
                      ASSERT_EQ(n, 8);
                      double S0 = 0, S1 = 0, S2 = 0, T0 = 0, T1 = 0;
                      for (int64_t i = 0; i < n; i++) {
                        const double w = rows[i].freq * rows[i].scaleFixed * rows[i].scaleFixed, x = (double)(i + 1);
                        const double z = rows[i].workingResponse;
                        S0 += w, S1 += w * x, S2 += w * x * x, T0 += w * z, T1 += w * x * z;
                      }
                      const double b1 = (S0 * T1 - S1 * T0) / (S0 * S2 - S1 * S1), b0 = (T0 - b1 * S1) / S0;
                      double rss = 0;
                      for (int64_t i = 0; i < n; i++) {
                        const double w = rows[i].freq * rows[i].scaleFixed * rows[i].scaleFixed;
                        const double e = rows[i].workingResponse - b0 - b1 * (double)(i + 1);
                        rss += w * e * e;
                      }
                      const double s2 = rss / (8 - 2);
                      ASSERT_LT(s2, 1) << "the fixture is to give a positive A";
                      const int64_t k = s->rank + s->distTable->scaleParameterOf[11];
                      for (int32_t i = 0; i < s->distTable->count; i++) s->distTable->summaries[i].startValue = qorMissing();
                      ASSERT_EQ(tvlstrt(s), 0);
                      EXPECT_NEAR(s->curParms[0], b0, 1e-9 * std::fabs(b0));
                      EXPECT_NEAR(s->curParms[1], b1, 1e-9 * std::fabs(b1));
                      EXPECT_NEAR(s->curParms[k], 1 / s2 - 1, 1e-9 * (1 / s2));
                      own.remove(s);
                    }),
            1)
      << logText();
}

// The least-squares pass over the starting pseudo-data gives the same
// solution, to the bit, with four workers as without them.
TEST(TarnvelStartingFit, ThreadedAndSequentialStartsAgree) {
  ASSERT_EQ(fitStep(qortest::sharedPath("data/grouseticks.csv"), "; class YEAR; model TICKS = YEAR cHEIGHT / dist=poisson;",
                    [](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 4);
                      TvlThreadBuffers* threads = s->threads;
                      TvlThreadBuffers four;
                      std::memset(&four, 0, sizeof four);
                      four.count = 4;
                      std::vector<double> got[2];
                      for (int pass = 0; pass < 2; pass++) {
                        s->threads = pass ? &four : nullptr;
                        ASSERT_EQ(UseTheData(s), 0) << pass;
                        got[pass].assign(s->curParms, s->curParms + 4);
                      }
                      for (int i = 0; i < 4; i++) {
                        EXPECT_EQ(std::memcmp(&got[1][i], &got[0][i], sizeof(double)), 0) << i << ": " << got[1][i] << " " << got[0][i];
                        EXPECT_TRUE(std::isfinite(got[0][i])) << i;
                      }
                      s->threads = threads;
                      own.remove(s);
                    }),
            1)
      << logText();
}

// An aliased CLASS column (the last spray): the rounding residue its pivot
// leaves after the others once passed a test against that residue itself, and
// the start came out near an intercept of -51 with effects near +53. Each
// level's start is near the log of its mean count (the pseudo-data are
// log(y + 0.5)-like, so within a quarter).
TEST(TarnvelStartingFit, AliasedClassColumnGivesTheGroupMeansStart) {
  ASSERT_EQ(fitStep(qortest::sharedPath("data/insectsprays.csv"), "; class spray; model count = spray / dist=poisson;",
                    [](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 6);
                      ASSERT_EQ(UseTheData(s), 0);
                      // log mean counts of sprays A to F.
                      const double logMean[6] = {std::log(14.5), std::log(15.333333333333334), std::log(2.0833333333333335),
                                                 std::log(4.916666666666667), std::log(3.5), std::log(16.666666666666668)};
                      EXPECT_NEAR(s->curParms[0], logMean[5], 0.25);
                      for (int i = 1; i < 6; i++) EXPECT_NEAR(s->curParms[i], logMean[i - 1] - logMean[5], 0.25) << i;
                      own.remove(s);
                    }),
            1)
      << logText();
}

}  // namespace
