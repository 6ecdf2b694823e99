// The inference record on fixtures: the df approximations and the tests of
// linear combinations against dense computations, and the degenerate rows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dense_inference.h"
#include "inference/tvl_inference.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/status.h"
#include "qor_test.h"

namespace inference_record_test {

using tvlinf::Mat;

// Three fixed effects, two covariance parameters: Phi, D_j = Phi P_j Phi, W.
struct Fixture {
  Mat Phi = {{0.50, 0.10, 0.05}, {0.10, 0.40, 0.08}, {0.05, 0.08, 0.30}};
  std::vector<Mat> P = {{{0.9, 0.2, 0.1}, {0.2, 0.7, 0.1}, {0.1, 0.1, 0.5}},
                        {{0.3, -0.1, 0.0}, {-0.1, 0.6, 0.2}, {0.0, 0.2, 0.8}}};
  Mat W = {{0.20, 0.04}, {0.04, 0.15}};
  std::vector<Mat> D;
  std::vector<double> phi, w, b = {1.2, -0.4, 0.7}, est, var, sweep, grad;
  std::vector<std::vector<double>> d;
  std::vector<double*> dp;
  std::vector<char> status = std::vector<char>(16, '0');
  TvlInference r{};
  Fixture() {
    for (auto& Pj : P) D.push_back(tvlinf::mul(tvlinf::mul(Phi, Pj), Phi));
    for (auto& Dj : D) d.push_back(tvlinf::packed(Dj));
    for (auto& x : d) dp.push_back(x.data());
    phi = tvlinf::packed(Phi);
    w = tvlinf::packed(W);
    est.assign(8, 0);
    var.assign(36, 0);
    sweep.assign(16, 0);
    grad.assign(4, 0);
    r.fixedCount = 3;
    r.solution = b.data();
    r.solutionCov = phi.data();
    r.modelCov = phi.data();
    r.covParmCount = 2;
    r.covDerivatives = dp.data();
    r.covParmCov = w.data();
    r.gradientWork = grad.data();
    r.estimatesOut = est.data();
    r.varianceOut = var.data();
    r.sweepWork = sweep.data();
    r.sweepStatus = status.data();
    r.statusCapacity = (int64_t)status.size();
    r.tolerance = 1e-8;
    r.maxDf = 1000;
    r.alpha = 0.05;
  }
  void rowsOf(std::vector<double>* storage, const Mat& L) {
    *storage = tvlinf::rows(L);
    r.lRows = storage->data();
    r.rowCount = (int32_t)L.size();
  }
  double rowGVar(const Mat& l) {
    std::vector<double> g;
    for (auto& Dj : D) g.push_back(tvlinf::mul(tvlinf::mul(l, Dj), tvlinf::tr(l))[0][0]);
    return g[0] * g[0] * W[0][0] + 2 * g[0] * g[1] * W[0][1] + g[1] * g[1] * W[1][1];
  }
};

TEST(TvlInferenceRecord, SingleRowDfOfBothMethodsIsTheClosedForm) {
  qortest::runInStep([&] {
    Fixture f;
    std::vector<double> L;
    const Mat l = {{1, -1, 0.5}};
    f.rowsOf(&L, l);
    const double v = tvlinf::mul(tvlinf::mul(l, f.Phi), tvlinf::tr(l))[0][0];
    const double expected = 2 * v * v / f.rowGVar(l);
    f.var[0] = v;
    const double satt = Satterthwaite(&f.r);
    const double kr = KenwardRoger(&f.r);
    EXPECT_NEAR(satt, expected, 1e-10 * expected);
    EXPECT_NEAR(kr, satt, 1e-12 * expected);  // a one-row KR df is the Satterthwaite df
    EXPECT_EQ(f.r.fScale, 0.0);
    // Through tvllife in t mode with the unit row of element 1: the df of that
    // row, though rowCount holds the number of estimates.
    std::vector<double> unit = {0, 1, 0};
    f.r.lRows = unit.data();
    f.r.rowCount = 3;
    f.r.tMode = 1;
    f.r.dfMethod = 2;
    tvllife(&f.r, 1);
    const double v1 = 0.4, df1 = 2 * v1 * v1 / f.rowGVar({{0, 1, 0}});
    EXPECT_NEAR(f.r.denDf, df1, 1e-10 * df1);
    EXPECT_NEAR(f.r.probStatistic, zprbf(0.16 / 0.4, 1, df1), 1e-12);
    f.r.lRows = L.data();
    f.r.rowCount = 1;
    f.r.tMode = 0;
    f.r.dfMethod = 0;
    // The clamp: above the maximum gives the maximum, a zero variance term 1.
    f.r.maxDf = 2.5;
    EXPECT_EQ(Satterthwaite(&f.r), 2.5);
    f.r.maxDf = 1000;
    std::vector<double> zeroD(6, 0.0);
    double* zeroDerivatives[2] = {zeroD.data(), zeroD.data()};
    f.r.covDerivatives = zeroDerivatives;
    EXPECT_EQ(Satterthwaite(&f.r), 1.0);
    EXPECT_EQ(KenwardRoger(&f.r), 1.0);
    // Every covariance parameter held (W = 0): infinite df, the maximum, and
    // no scale of F.
    f.r.covDerivatives = f.dp.data();
    std::vector<double> zeroW(3, 0.0);
    f.r.covParmCov = zeroW.data();
    f.r.fScale = 7;
    EXPECT_EQ(Satterthwaite(&f.r), 1000.0);
    EXPECT_EQ(KenwardRoger(&f.r), 1000.0);
    EXPECT_EQ(f.r.fScale, 0.0);
  });
}

TEST(TvlInferenceRecord, MultiRowDfAndFScaleEqualTheDenseForms) {
  qortest::runInStep([&] {
    Fixture f;
    std::vector<double> L;
    const Mat l = {{1, -1, 0}, {0, 1, -1}};
    f.rowsOf(&L, l);
    std::vector<double> V = tvlinf::packed(tvlinf::mul(tvlinf::mul(l, f.Phi), tvlinf::tr(l)));
    std::copy(V.begin(), V.end(), f.var.begin());
    const double satt = Satterthwaite(&f.r);
    const double denseSatt = tvlinf::denseSatterthwaite(l, f.Phi, f.D, f.W);
    ASSERT_GT(denseSatt, 1);
    EXPECT_NEAR(satt, denseSatt, 1e-9 * denseSatt);
    double denseKr, denseScale;
    tvlinf::denseKenwardRoger(l, f.Phi, f.D, f.W, &denseKr, &denseScale);
    const double kr = KenwardRoger(&f.r);
    EXPECT_NEAR(kr, denseKr, 1e-9 * denseKr);
    EXPECT_NEAR(f.r.fScale, denseScale, 1e-9);
    // Through the test of the rows: F = chi-square / 2, scaled, with the KR df.
    f.r.dfMethod = 1;
    f.r.numDf = 2;
    f.r.chiSqRequested = 1;
    tvllif(&f.r);
    const Mat Lb = tvlinf::mul(l, Mat{{1.2}, {-0.4}, {0.7}});
    const Mat Vi = tvlinf::inverse(tvlinf::mul(tvlinf::mul(l, f.Phi), tvlinf::tr(l)));
    const double chi = tvlinf::mul(tvlinf::mul(tvlinf::tr(Lb), Vi), Lb)[0][0];
    EXPECT_NEAR(f.r.chiSq, chi, 1e-10 * chi);
    EXPECT_EQ(f.r.numDf, 2);
    EXPECT_NEAR(f.r.denDf, denseKr, 1e-9 * denseKr);
    EXPECT_NEAR(f.r.statistic, chi / 2 * denseScale, 1e-9 * chi);
    EXPECT_NEAR(f.r.probStatistic, zprbf(chi / 2 * denseScale, 2, denseKr), 1e-12);
    EXPECT_NEAR(f.r.probChiSq, zpgx2(2, chi), 1e-12);
  });
}

// Two proportional rows: one eigenvalue of L C L' is zero and drops out, so
// the df is that of the one direction left; with every direction's df below
// 2 the sum stays at 0 and the df is 1.
TEST(TvlInferenceRecord, SatterthwaiteOfRankDeficientRows) {
  qortest::runInStep([&] {
    Fixture f;
    std::vector<double> L, one;
    const Mat l = {{1, -1, 0}, {2, -2, 0}};
    f.rowsOf(&L, l);
    std::vector<double> V = tvlinf::packed(tvlinf::mul(tvlinf::mul(l, f.Phi), tvlinf::tr(l)));
    std::copy(V.begin(), V.end(), f.var.begin());
    const double v = 0.5 + 0.4 - 0.2, single = 2 * v * v / f.rowGVar({{1, -1, 0}});
    EXPECT_NEAR(Satterthwaite(&f.r), single, 1e-9 * single);
    std::vector<double> bigW = {2000, 400, 1500};
    f.r.covParmCov = bigW.data();
    EXPECT_EQ(Satterthwaite(&f.r), 1.0);
  });
}

TEST(TvlInferenceRecord, RankDeficientRowsAndInfiniteDf) {
  qortest::runInStep([&] {
    Fixture f;
    std::vector<double> L;
    const Mat l = {{1, -1, 0}, {2, -2, 0}};  // rank 1
    f.rowsOf(&L, l);
    f.r.numDf = 2;
    f.r.denDf = qorMissing();  // infinite df: the chi-square with the rank
    tvllif(&f.r);
    const double e = 1.6, v = 0.5 + 0.4 - 0.2;
    EXPECT_EQ(f.r.numDf, 1);
    EXPECT_NEAR(f.r.chiSq, e * e / v, 1e-10);
    EXPECT_NEAR(f.r.statistic, e * e / v, 1e-10);
    EXPECT_NEAR(f.r.probStatistic, zpgx2(1, e * e / v), 1e-12);
    f.r.numDf = 2;
    f.r.denDf = 0;
    tvllif(&f.r);
    EXPECT_TRUE(std::isnan(f.r.probStatistic));
  });
}

// One row with a t statistic: the sides of the p-value and the limits.
TEST(TvlInferenceRecord, SidesAndLimitsOfOneRow) {
  qortest::runInStep([&] {
    Fixture f;
    std::vector<double> L;
    f.rowsOf(&L, {{1, 0, 0}});
    f.r.tMode = 1;
    f.r.limitsRequested = 1;
    struct Case {
      int32_t side;
      double b0;
    } cases[] = {{0, 1.2}, {-1, -1.2}, {-1, 1.2}, {1, 1.2}};
    for (const Case& c : cases) {
      f.b[0] = c.b0;
      f.r.testSide = c.side;
      f.r.denDf = 12;
      f.r.alpha = 0.05;
      tvllif(&f.r);
      const double t = c.b0 / std::sqrt(0.5), p2 = zprbf(t * t, 1, 12);
      const double p = c.side == 0 ? p2 : (c.side * t > 0 ? p2 / 2 : 1 - p2 / 2);
      EXPECT_NEAR(f.r.statistic, t, 1e-12);
      EXPECT_NEAR(f.r.probStatistic, p, 1e-12) << c.side << " " << c.b0;
      double q;
      ASSERT_EQ(zqt(&q, c.side == 0 ? 0.975 : 0.95, 12), 0);
      const double h = q * std::sqrt(0.5);
      if (c.side < 0) EXPECT_EQ(qorMissingLetter(f.r.lower), 'M');
      else EXPECT_NEAR(f.r.lower, c.b0 - h, 1e-10);
      if (c.side > 0) EXPECT_EQ(qorMissingLetter(f.r.upper), 'I');
      else EXPECT_NEAR(f.r.upper, c.b0 + h, 1e-10);
    }
    // z mode of tvllife: normal limits; alpha outside (0, 1) becomes 0.05.
    f.r.tMode = 0;
    f.r.testSide = 0;
    f.r.alpha = 1.5;
    f.b[1] = -0.4;
    tvllife(&f.r, 1);
    EXPECT_EQ(f.r.alpha, 0.05);
    EXPECT_NEAR(f.r.probStatistic, zpgx2(1, 0.16 / 0.4), 1e-12);
    EXPECT_NEAR(f.r.upper, -0.4 + zprobit(0.975) * std::sqrt(0.4), 1e-10);
  });
}

// Chi-square limits of a variance (z mode, df method 2, denDf 0: nu = 2 z^2).
TEST(TvlInferenceRecord, ChiSquareLimitsOfAVariance) {
  qortest::runInStep([&] {
    Fixture f;
    f.r.tMode = 0;
    f.r.dfMethod = 2;
    f.r.limitsRequested = 1;
    f.r.denDf = 0;
    f.r.solution = nullptr;
    f.r.solutionCov = nullptr;
    f.est[0] = 2.0;
    f.var[0] = 0.5;
    tvllife(&f.r, 0);
    const double z2 = 4.0 / 0.5, nu = 2 * z2;
    double hi, lo;
    ASSERT_EQ(zqc(&hi, 0.975, nu), 0);
    ASSERT_EQ(zqc(&lo, 0.025, nu), 0);
    EXPECT_NEAR(f.r.lower, nu * 2 / hi, 1e-10);
    EXPECT_NEAR(f.r.upper, nu * 2 / lo, 1e-10);
    EXPECT_NEAR(f.r.probStatistic, zpgx2(1, z2) / 2, 1e-12);  // on its boundary
  });
}

// Rows whose variance is at most the tolerance.
TEST(TvlInferenceRecord, DegenerateEstimates) {
  qortest::runInStep([&] {
    struct Case {
      double e, v, df;
      bool seMissing, dfMissing;
      double stat, p;  // NaN: missing
    };
    const double M = qorMissing(), I = qorPlusInfinity(), NI = qorMinusInfinity();
    const Case cases[] = {
        {0.5, 0.0, 10, false, false, I, 0},    // estimable, no variance: .I and p 0
        {-0.5, 0.0, 10, false, false, NI, 0},  //   and -infinity below zero
        {0.5, 0.0, 0, false, false, M, M},     // no df: t and p missing
        {0.0, 0.0, 10, true, true, M, M},      // nothing at all
        {0.5, M, 10, true, false, M, M},       // missing variance
        {0.5, -1.0, 10, true, false, M, M},    // negative variance
    };
    for (const Case& c : cases) {
      Fixture f;
      f.r.tMode = 1;
      f.r.limitsRequested = 1;
      f.r.solution = nullptr;
      f.r.solutionCov = nullptr;
      f.est[0] = c.e;
      f.var[0] = c.v;
      f.r.denDf = c.df;
      tvllife(&f.r, 0);
      SCOPED_TRACE(testing::Message() << c.e << " " << c.v << " " << c.df);
      EXPECT_EQ(std::isnan(f.r.stdErr), c.seMissing);
      if (!c.seMissing) {
        EXPECT_EQ(f.r.stdErr, 0.0);
      }
      EXPECT_EQ(std::isnan(f.r.denDf), c.dfMissing);
      EXPECT_EQ(qorMissingLetter(f.r.statistic), qorMissingLetter(c.stat));
      EXPECT_EQ(std::isnan(f.r.probStatistic), std::isnan(c.p));
      EXPECT_TRUE(std::isnan(f.r.lower) && std::isnan(f.r.upper) && std::isnan(f.r.alpha));
    }
    // No rows: the case of nothing at all.
    Fixture f;
    f.r.rowCount = 0;
    f.r.denDf = 5;
    tvllif(&f.r);
    EXPECT_TRUE(std::isnan(f.r.statistic) && std::isnan(f.r.denDf));
  });
}

// The ANOVA-type F: b'Mb / tr(MC), df T^2 / tr(MCMC) and 2 T^2 / g'Wg.
TEST(TvlInferenceRecord, AnovaTypeF) {
  qortest::runInStep([&] {
    Fixture f;
    std::vector<double> L, packedWork(12, 0.0), dense(9, 0.0);
    const Mat l = {{1, -1, 0}, {0, 1, -1}};
    f.rowsOf(&L, l);
    f.r.numDf = 2;
    f.r.denDf = 20;
    f.r.anovaRequested = 1;
    f.r.denseWork = dense.data();
    std::vector<double> modelCov = f.phi;
    modelCov.resize(12, 0.0);
    f.r.modelCov = modelCov.data();
    tvllif(&f.r);
    const Mat M = tvlinf::mul(tvlinf::mul(tvlinf::tr(l), tvlinf::inverse(tvlinf::mul(l, tvlinf::tr(l)))), l);
    const Mat MC = tvlinf::mul(M, f.Phi);
    const double T = tvlinf::trace(MC);
    const Mat b = {{1.2}, {-0.4}, {0.7}};
    const double q = tvlinf::mul(tvlinf::mul(tvlinf::tr(b), M), b)[0][0];
    double g[2] = {tvlinf::trace(tvlinf::mul(M, f.D[0])), tvlinf::trace(tvlinf::mul(M, f.D[1]))};
    const double v = g[0] * g[0] * f.W[0][0] + 2 * g[0] * g[1] * f.W[0][1] + g[1] * g[1] * f.W[1][1];
    EXPECT_NEAR(f.r.anovaQuadForm, q, 1e-12);
    EXPECT_NEAR(f.r.anovaF, q / T, 1e-12);
    EXPECT_NEAR(f.r.anovaNumDf, T * T / tvlinf::trace(tvlinf::mul(MC, MC)), 1e-12);
    EXPECT_NEAR(f.r.anovaDenDf, 2 * T * T / v, 1e-9 * (2 * T * T / v));
    EXPECT_NEAR(f.r.anovaProbF, zprbf(q / T, f.r.anovaNumDf, f.r.anovaDenDf), 1e-12);
  });
}

}  // namespace inference_record_test
