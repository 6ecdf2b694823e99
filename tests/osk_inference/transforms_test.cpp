// Estimates on the mean scale (delta-method standard errors, limits in
// order), exponentiated (the guards, the sleepstudy ESTIMATE rows), as
// generalized-logit probabilities and as zero-inflated means, against values
// computed densely here.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/osk_model_state.h"
#include "inference/osk_linear.h"
#include "inference/osk_links.h"
#include "qor/distributions/normal.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"
#include "qor_test.h"
#include "store/osk_zi_record.h"

namespace osk_inference_transforms_test {

namespace {

const double kTol = 1.110223024625157e-12;
bool Missing(double x) { return std::isnan(x); }

struct Setting {
  OskStores stores{};
  OskContext ctx{};
  OskLinear lin{};
  explicit Setting(int32_t link, double power = qorMissing()) {
    for (double& t : stores.tolerances) t = kTol;
    ctx.stores = &stores;
    ctx.link = link;
    ctx.linkPower = power;
    zlmlini(&ctx, &lin);
    lin.limitsWanted = 1;
  }
  void estimate(double e, double se, double lo, double up) {
    lin.Estimate = e;
    lin.StdErr = se;
    lin.Lower = lo;
    lin.Upper = up;
  }
};

TEST(OskTransforms, MeanScaleWithDeltaMethodAndOrderedLimits) {
  qortest::runInStep([] {
    // |dmu/deta| of the reference table at the mean, times the standard error.
    auto rows = qortest::readCsvRows(qortest::sharedPath("reference/osk/links.csv"));
    int checked = 0;
    for (size_t r = 1; r < rows.size(); r++) {
      const int32_t code = std::stoi(rows[r][0]);
      if (code != 2 && code != 4 && code != 7) continue;
      const double eta = std::stod(rows[r][3]), mu = std::stod(rows[r][4]), dmu = std::stod(rows[r][6]);
      Setting s(code);
      s.estimate(eta, 0.3, eta - 0.5, eta + 0.25);
      zlmlinmu(&s.ctx, &s.lin, 1, 1);
      EXPECT_NEAR(s.lin.Mu, mu, 1e-15 * std::fabs(mu)) << code << " " << eta;
      EXPECT_NEAR(s.lin.StdErrMu, 0.3 * dmu, 1e-14 * dmu) << code << " " << eta;
      EXPECT_LE(s.lin.LowerMu, s.lin.UpperMu) << code << " " << eta;
      checked++;
    }
    EXPECT_GE(checked, 9);
    // Log link (-1, 2): (e^-1, e^2) as they come.
    Setting lg(4);
    lg.estimate(0.5, 1, -1, 2);
    zlmlinmu(&lg.ctx, &lg.lin, 1, 1);
    EXPECT_DOUBLE_EQ(lg.lin.LowerMu, std::exp(-1.0));
    EXPECT_DOUBLE_EQ(lg.lin.UpperMu, std::exp(2.0));
    // Reciprocal link (0.5, 2) maps to (2, 0.5) and is exchanged.
    Setting rc(7);
    rc.estimate(1, 0.2, 0.5, 2);
    zlmlinmu(&rc.ctx, &rc.lin, 1, 1);
    EXPECT_EQ(rc.lin.LowerMu, 0.5);
    EXPECT_EQ(rc.lin.UpperMu, 2);
    // Power -1 (an odd reciprocal): (-2, -1) exchanged after mapping; (-1, 1) not forced.
    Setting pw(9, -1);
    pw.estimate(-1.5, 0.2, -2, -1);
    zlmlinmu(&pw.ctx, &pw.lin, 1, 1);
    EXPECT_EQ(pw.lin.LowerMu, -1);
    EXPECT_EQ(pw.lin.UpperMu, -0.5);
    pw.estimate(0.5, 0.2, -1, 1);
    zlmlinmu(&pw.ctx, &pw.lin, 1, 1);
    EXPECT_EQ(pw.lin.LowerMu, -1);
    EXPECT_EQ(pw.lin.UpperMu, 1);
    // A lower limit that maps to .I changes places with the upper one.
    Setting id(1);
    id.estimate(1, 1, qorPlusInfinity(), 3);
    zlmlinmu(&id.ctx, &id.lin, 1, 1);
    EXPECT_EQ(id.lin.LowerMu, 3);
    EXPECT_EQ(qorMissingLetter(id.lin.UpperMu), 'I');
    // doMean 0 clears; a missing estimate gives missing means.
    zlmlinmu(&id.ctx, &id.lin, 0, 1);
    EXPECT_TRUE(Missing(id.lin.Mu) && Missing(id.lin.LowerMu) && Missing(id.lin.ExpEstimate));
    id.estimate(qorMissing(), 1, 0, 1);
    zlmlinmu(&id.ctx, &id.lin, 1, 1);
    EXPECT_TRUE(Missing(id.lin.Mu) && Missing(id.lin.StdErrMu) && Missing(id.lin.UpperMu));
  });
}

TEST(OskTransforms, ExponentiatedEstimatesAndTheirGuard) {
  qortest::runInStep([] {
    Setting s(1);
    s.estimate(709, 1, -800, 800);
    zlmlinexp(&s.ctx, &s.lin, 0, 0);
    EXPECT_EQ(s.lin.ExpEstimate, std::exp(709.0));
    EXPECT_EQ(s.lin.LowerExp, 0);
    EXPECT_EQ(s.lin.UpperExp, DBL_MAX);
    s.estimate(710, 1, qorMinusInfinity(), qorPlusInfinity());
    zlmlinexp(&s.ctx, &s.lin, 0, 0);
    EXPECT_EQ(s.lin.ExpEstimate, DBL_MAX);
    EXPECT_EQ(s.lin.LowerExp, 0);
    EXPECT_EQ(s.lin.UpperExp, DBL_MAX);
    EXPECT_TRUE(Missing(oskSafeExp(qorMissing())));
    // Other missing limits leave the exponentiated ones as they were.
    s.lin.LowerExp = 7;
    s.estimate(1, 1, qorMissing(), 2);
    s.lin.AdjLower = -1;
    s.lin.AdjUpper = 1;
    zlmlinexp(&s.ctx, &s.lin, 0, 1);
    EXPECT_EQ(s.lin.LowerExp, 7);
    EXPECT_DOUBLE_EQ(s.lin.AdjLowerExp, std::exp(-1.0));
    EXPECT_DOUBLE_EQ(s.lin.AdjUpperExp, std::exp(1.0));
    // The sleepstudy ESTIMATE rows with EXP.
    std::ifstream in(qortest::sharedPath("reference/osk/estimates.json"));
    const auto ref = nlohmann::json::parse(in)["results"]["sleepstudy_estimates"];
    for (size_t i = 0; i < ref["estimate"].size(); i++) {
      Setting e(1);
      e.estimate(ref["estimate"][i].get<double>(), 1, ref["lower_kr"][i].get<double>(), ref["upper_kr"][i].get<double>());
      zlmlinexp(&e.ctx, &e.lin, 0, 0);
      for (auto [got, key] : {std::pair<double, const char*>{e.lin.ExpEstimate, "exp_estimate"},
                             {e.lin.LowerExp, "exp_lower"},
                             {e.lin.UpperExp, "exp_upper"}}) {
        const double want = ref[key][i].get<double>();
        EXPECT_NEAR(got, want, 1e-12 * want) << key << " " << i;
      }
    }
  });
}

// A generalized-logit model with three response levels, the reference last,
// and p = 2 columns: two rows of L, one per non-reference logit.
struct Nominal {
  LevelizeClassVar response{};
  LevelizeModel model{};
  OskModelState state{};
  Setting s{14};
  double beta[4] = {0, 0, 0, 0};
  double cov[10] = {1, 0.2, 1, 0.1, 0.3, 2, 0, 0.1, 0.2, 1};
  double L[8] = {1, 0, 0, 0, 0, 0, 1, 0};
  double nominalCov[3];
  Nominal() {
    response.levelCount = 3;
    response.refLevel = -2;
    model.classCount = 1;
    model.classVars = &response;
    state.responseLevels = 3;
    state.responseIndex = 0;
    state.levelizedModel = &model;
    s.ctx.modelState = &state;
    s.lin.beta = beta;
    s.lin.covB = cov;
    s.lin.parmCount = 4;
    s.lin.coefRows = L;
    s.lin.rowCount = 2;
    s.lin.nominalCov = nominalCov;
  }
};

TEST(OskTransforms, GeneralizedLogitProbabilities) {
  qortest::runInStep([] {
    Nominal n;
    double pi[2], eta[2], work[2];
    ASSERT_EQ(zlmNominalMeanVar(&n.s.ctx, &n.s.lin, pi, eta), 1);
    EXPECT_DOUBLE_EQ(pi[0], 1.0 / 3);
    EXPECT_DOUBLE_EQ(pi[1], 1.0 / 3);
    // The covariance of the logits: rows 0 and 2 of covB.
    EXPECT_EQ(n.nominalCov[0], 1);
    EXPECT_EQ(n.nominalCov[1], 0.1);
    EXPECT_EQ(n.nominalCov[2], 2);
    // Delta method: g = pi_k (delta_jk - pi_j), se = sqrt(g' S g), computed here.
    n.s.lin.Alpha = 0.05;
    zlmNominalMeanStats(&n.s.ctx, &n.s.lin, 1, 0, pi, work);
    const double g0 = (1.0 / 3) * (1 - 1.0 / 3), g1 = -(1.0 / 3) * (1.0 / 3);
    const double v = g0 * g0 * 1 + 2 * g0 * g1 * 0.1 + g1 * g1 * 2;
    EXPECT_DOUBLE_EQ(n.s.lin.Mu, 1.0 / 3);
    EXPECT_DOUBLE_EQ(n.s.lin.StdErrMu, std::sqrt(v));
    const double w = zprobit(0.975) * std::sqrt(v);
    EXPECT_DOUBLE_EQ(n.s.lin.LowerMu, std::max(0.0, 1.0 / 3 - w));
    EXPECT_DOUBLE_EQ(n.s.lin.UpperMu, std::min(1.0, 1.0 / 3 + w));
    EXPECT_GE(n.s.lin.LowerMu, 0);
    // One-sided upper: the upper limit is exactly 1.
    n.s.lin.sidedness = 1;
    zlmNominalMeanStats(&n.s.ctx, &n.s.lin, 1, 1, pi, work);
    EXPECT_EQ(n.s.lin.UpperMu, 1);
    // A logit above the bound: result 0, probabilities missing.
    n.beta[0] = 710;
    EXPECT_EQ(zlmNominalMeanVar(&n.s.ctx, &n.s.lin, pi, eta), 0);
    EXPECT_TRUE(Missing(pi[0]) && Missing(pi[1]));
    zlmNominalMeanStats(&n.s.ctx, &n.s.lin, 0, 0, pi, work);
    EXPECT_TRUE(Missing(n.s.lin.Mu) && Missing(n.s.lin.StdErrMu));
  });
}

// A zero-inflated Poisson row: log link for the count mean, logit for the
// zero inflation; p = 2, q_z = 1.
TEST(OskTransforms, ZeroInflatedMeans) {
  qortest::runInStep([] {
    LevelizeModel ziModel{};
    ziModel.columnCount = 1;
    double gamma[] = {-1};
    // Cross terms (0.05, 0.02) and the variance 0.3 of gamma.
    double ziRows[] = {0.05, 0.02, 0.3};
    OskZiRecord zi{&ziModel, gamma, ziRows, OSK_LINK_LOGIT};
    Setting s(OSK_LINK_LOG);
    s.stores.ziRecord = &zi;
    double beta[] = {1, 0.5};
    double cov[] = {0.04, 0.01, 0.09};
    double L[] = {1, 2};
    double z[] = {1};
    s.lin.beta = beta;
    s.lin.covB = cov;
    s.lin.parmCount = 2;
    s.lin.coefRows = L;
    s.lin.Alpha = 0.05;
    const double eta = 2, mu = std::exp(eta);
    s.lin.Estimate = eta;
    s.lin.StdErr = std::sqrt(0.04 + 4 * 0.01 + 4 * 0.09);
    zlmlinmu(&s.ctx, &s.lin, 1, 0);
    const double w = zlmlinzi(&s.ctx, &s.lin, z, 0.0);
    EXPECT_DOUBLE_EQ(w, 1 / (1 + std::exp(1.0)));
    EXPECT_EQ(zlmlinzi(&s.ctx, &s.lin, nullptr, 0.25), 0.25);
    zlmlinmuzi(&s.ctx, &s.lin, z);
    // Dense: V11 = L C L', V12 = L c, V22 = 0.3; d1 = mu, d2 = w (1 - w).
    const double V11 = 0.04 + 4 * 0.01 + 4 * 0.09, V12 = 0.05 + 2 * 0.02, V22 = 0.3;
    const double d1 = mu, d2 = w * (1 - w);
    const double var = (1 - w) * (1 - w) * d1 * d1 * V11 + mu * mu * d2 * d2 * V22 - 2 * mu * (1 - w) * d1 * d2 * V12 +
                       d1 * d1 * d2 * d2 * (V11 * V22 + V12 * V12);
    EXPECT_DOUBLE_EQ(s.lin.Mu, (1 - w) * mu);
    EXPECT_NEAR(s.lin.StdErrMu, std::sqrt(var), 1e-13 * std::sqrt(var));
    const double e = std::exp(zprobit(0.975) * s.lin.StdErrMu / s.lin.Mu);
    EXPECT_NEAR(s.lin.LowerMu, s.lin.Mu / e, 1e-13 * s.lin.Mu);
    EXPECT_NEAR(s.lin.UpperMu, s.lin.Mu * e, 1e-13 * s.lin.Mu);
    // omega 0 and no zero-inflation covariance: se = d1 sqrt(V11).
    double none[] = {0, 0, 0};
    zi.covarianceRows = none;
    s.lin.Mu = mu;
    s.lin.ziProb = 0;
    zlmlinmuzi(&s.ctx, &s.lin, z);
    EXPECT_NEAR(s.lin.StdErrMu, mu * std::sqrt(V11), 1e-13 * mu);
    // omega 1: the mean is 0.
    s.lin.Mu = mu;
    s.lin.ziProb = 1;
    zlmlinmuzi(&s.ctx, &s.lin, z);
    EXPECT_EQ(s.lin.Mu, 0);
    // A missing omega: missing mean and limits.
    s.lin.Mu = mu;
    s.lin.ziProb = qorMissing();
    zlmlinmuzi(&s.ctx, &s.lin, z);
    EXPECT_TRUE(Missing(s.lin.Mu) && Missing(s.lin.StdErrMu) && Missing(s.lin.LowerMu));
  });
}

}  // namespace

namespace {

// The eleven tolerances the service entry puts into the stores.
const double kServiceTolerances[11] = {1e-13, 1.3407807929943e+154, -1e20, 709.782712893384, -708.3964185,
                                       kTol, kTol, kTol, kTol, 1e-8, 1e-4};

TEST(OskTransforms, TheServiceTolerancesReachTheInferenceAndTheLinks) {
  qortest::runInStep([] {
    // Every entry of the stores differs: the record and the links must take
    // their 1.1e-12 tolerances, not an exponent or largest-value bound.
    OskStores stores{};
    std::copy(std::begin(kServiceTolerances), std::end(kServiceTolerances), stores.tolerances);
    OskContext ctx{};
    ctx.stores = &stores;
    ctx.link = 7;
    OskLinear lin{};
    zlmlini(&ctx, &lin);
    EXPECT_EQ(lin.tolerance, kTol);
    // A variance of 4 is a standard error of 2.
    double L[2] = {1, 0}, beta[2] = {3, 0}, cov[3] = {4, 0, 0}, est = 0, var = 0;
    lin.coefRows = L;
    lin.rowCount = 1;
    lin.parmCount = 2;
    lin.beta = beta;
    lin.covB = cov;
    lin.estBuffer = &est;
    lin.varBuffer = &var;
    lin.zMode = 1;
    zlmlif(&lin);
    EXPECT_DOUBLE_EQ(lin.StdErr, 2.0);
    // Reciprocal link at 0.5: the mean 2 and |dmu/deta| = 4.
    lin.Estimate = 0.5;
    lin.StdErr = 0.1;
    lin.limitsWanted = 0;
    zlmlinmu(&ctx, &lin, 1, 0);
    EXPECT_DOUBLE_EQ(lin.Mu, 2.0);
    EXPECT_NEAR(lin.StdErrMu, 0.4, 1e-14);
  });
}

}  // namespace

}  // namespace osk_inference_transforms_test
