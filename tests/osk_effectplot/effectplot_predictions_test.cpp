// Predictions at plot points on levelized models with estimates and
// covariances built from the references: the least-squares limits, a logit
// fit on both scales, the variance rule, the cumulative top category, the
// generalized-logit reference category and the estimability check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "../regression_graphics/zreg_levelize.h"
#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"

namespace osk_effectplot_effectplot_predictions_test {

namespace {

using nlohmann::json;

json reference(const std::string& key) {
  std::ifstream in(qortest::sharedPath("reference/osk-post/effectplot.json"));
  return json::parse(in, nullptr, false)[key];
}

// The service records a prediction reads, around a levelized handle.
struct Predictor {
  OskContext b{};
  OskStores stores{};
  OskFitStats fit{};
  OskModelState ms{};
  OskHermite hermite{};
  std::vector<int16_t> available = std::vector<int16_t>(OSK_MARK_COUNT, 0);
  std::vector<double> beta, cov;
  ZregGraph g{};
  EffectPlotRequest r{};
  EffectPlotVars v{};
  std::vector<double> design, coef, category, responses;

  Predictor(LevelizeHandle* h, std::vector<double> estimates, std::vector<std::vector<double>> covariance)
      : beta(std::move(estimates)) {
    const int32_t p = (int32_t)beta.size();
    for (int32_t i = 0; i < p; i++)
      for (int32_t j = 0; j <= i; j++) cov.push_back(covariance[(size_t)i][(size_t)j]);
    for (double& s : fit.stats) s = qorMissing();
    stores.fitStats = &fit;
    stores.model = h;
    b.stores = &stores;
    b.modelState = &ms;
    b.link = b.distribution = 1;
    ms.estimates = beta.data();
    ms.covariance = cov.data();
    ms.parameterCount = p;
    ms.available = available.data();
    available[OSK_MARK_PARMS] = available[OSK_MARK_COV] = 1;
    r.alpha = 0.05;
    v.request = &r;
    v.levelize = h;
    v.model = h->model;
    v.graph = &g;
    v.dist = v.link = 1;
    v.responseClass = -1;
    design.assign((size_t)h->model->columnCount + 4, 0);
    coef.assign((size_t)p + 1, 0);
    category.assign(8, 0);
    responses.assign(4, qorMissing());
    v.predWork.designRow = design.data();
    v.predWork.coefRow = coef.data();
    v.predWork.categoryValues = category.data();
    v.predWork.responseValues = responses.data();
  }
  const ObsStatRecord& at(const std::vector<double>& cont, const std::vector<int32_t>& levels) {
    LevelizeHandle* h = v.levelize;
    for (size_t j = 0; j < cont.size(); j++) h->contValues[j] = cont[j];
    for (size_t j = 0; j < levels.size(); j++) h->levels[j] = levels[j];
    MakePredictions(&b, &g, &v, &v.predWork);
    return v.predWork.predStats;
  }
};

bool near(double a, double b, double rel) { return std::fabs(a - b) <= rel * std::fabs(b); }

// The first CLASS variable as a four-category generalized-logit response,
// its last level the reference.
void fourCategoryGeneralizedLogit(Predictor& p) {
  p.v.dist = 11;
  p.v.multinomialKind = 2;
  p.v.link = 14;
  p.v.responseClass = 0;
  p.v.responseLevels = 4;
  p.v.responseRefLevel = 3;
}

// The toothgrowth lines in the sweep coding (VC aliased): (a_VC, a_OJ - a_VC,
// 0, b), and a covariance whose forms over the design rows of each group are
// the reference covariances of (a, b).
struct ToothCoding {
  std::vector<double> beta;
  std::vector<std::vector<double>> cov;
  explicit ToothCoding(const json& ref) {
    const json& oj = ref["groups"][0];
    const json& vc = ref["groups"][1];
    const double aO = oj["a"], aV = vc["a"], b = vc["b"];
    beta = {aV, aO - aV, 0, b};
    const double v0 = vc["cov"][0][0], c03 = vc["cov"][0][1], v3 = vc["cov"][1][1];
    const double vO = oj["cov"][0][0], cO3 = oj["cov"][0][1];
    cov.assign(4, std::vector<double>(4, 0));
    cov[0][0] = v0;
    cov[0][1] = cov[1][0] = -v0;
    cov[1][1] = vO + v0;
    cov[0][3] = cov[3][0] = c03;
    cov[1][3] = cov[3][1] = cO3 - c03;
    cov[3][3] = v3;
  }
};

TEST(EffectPlotPredictions, LeastSquaresLimitsUseTheErrorMeanSquareAndT) {
  const json ref = reference("slicefit_toothgrowth");
  const ToothCoding coding(ref);
  zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
    ASSERT_EQ(f.h->model->columnCount, 4);
    Predictor pr(f.h, coding.beta, coding.cov);
    pr.b.fixedLinearModel = 1;
    pr.fit.stats[1] = ref["mse"];
    pr.fit.stats[4] = ref["error_df"];
    pr.g.showCLM = pr.g.showCLI = 1;
    for (int32_t level = 0; level < 2; level++) {
      const json& grp = ref["groups"][level];
      for (size_t k = 0; k < 200; k += 37) {
        const ObsStatRecord& o = pr.at({grp["x"][k].get<double>()}, {level});
        EXPECT_TRUE(near(o.predicted, grp["predicted"][k], 1e-9)) << level << " " << k;
        EXPECT_TRUE(near(o.lclm, grp["lclm_t"][k], 1e-8)) << level << " " << k;
        EXPECT_TRUE(near(o.uclm, grp["uclm_t"][k], 1e-8)) << level << " " << k;
        EXPECT_TRUE(near(o.lcl, grp["lcl_t"][k], 1e-8)) << level << " " << k;
        EXPECT_TRUE(near(o.ucl, grp["ucl_t"][k], 1e-8)) << level << " " << k;
      }
    }
    // Without the least-squares flag the limits of the mean take the normal quantile.
    pr.b.fixedLinearModel = 0;
    pr.g.showCLI = 0;
    const json& oj = ref["groups"][0];
    const ObsStatRecord& o = pr.at({oj["x"][10].get<double>()}, {0});
    EXPECT_TRUE(near(o.lclm, oj["lclm_z"][10], 1e-9));
    EXPECT_TRUE(qorIsMissing(o.lcl));
    // No covariance: a prediction and no limits.
    pr.available[OSK_MARK_COV] = 0;
    const ObsStatRecord& bare = pr.at({1.0}, {1});
    EXPECT_FALSE(qorIsMissing(bare.predicted));
    EXPECT_TRUE(qorIsMissing(bare.lclm) && qorIsMissing(bare.uclm));
  });
}

TEST(EffectPlotPredictions, LogitFitOnTheLinkAndTheMeanScale) {
  const json ref = reference("binomial_cbpp");
  std::vector<std::vector<double>> cov;
  for (const auto& row : ref["cov"]) cov.push_back(row.get<std::vector<double>>());
  zregtest::WithFit({"cbpp", "period", "incidence = period", "", "", false}, [&](zregtest::Fitted& f) {
    ASSERT_EQ(f.h->model->columnCount, 5);
    Predictor pr(f.h, ref["coef"].get<std::vector<double>>(), cov);
    pr.b.distribution = pr.v.dist = 3;
    pr.b.link = pr.v.link = 2;
    pr.g.showCLM = 1;
    for (int32_t level = 0; level < 4; level++) {
      const ObsStatRecord& eta = pr.at({}, {level});
      EXPECT_TRUE(near(eta.predicted, ref["eta"][level], 1e-9)) << level;
      const double z = 1.959963984540054, se = ref["stderr"][level];
      EXPECT_TRUE(near(eta.lclm, ref["eta"][level].get<double>() - z * se, 1e-9)) << level;
    }
    pr.r.meanScale = 1;
    for (int32_t level = 0; level < 4; level++) {
      const ObsStatRecord& mu = pr.at({}, {level});
      EXPECT_TRUE(near(mu.predicted, ref["mu"][level], 1e-9)) << level;
      EXPECT_TRUE(near(mu.lclm, ref["lclm_mu"][level], 1e-8)) << level;
      EXPECT_TRUE(near(mu.uclm, ref["uclm_mu"][level], 1e-8)) << level;
    }
  });
}

// A quadratic form a little below zero is rounding (0); one clearly below is
// no variance (missing).
TEST(EffectPlotPredictions, VarianceRuleTreatsTinyNegativeFormsAsZeroAndLargerOnesAsMissing) {
  zregtest::WithFit({"cbpp", "period", "incidence = period", "", "", false}, [&](zregtest::Fitted& f) {
    std::vector<std::vector<double>> cov(5, std::vector<double>(5, 0));
    Predictor pr(f.h, {-3, 1, 0.6, 0.5, 0}, cov);
    pr.g.showCLM = 1;
    const struct {
      double form;
      bool missing;
    } cases[] = {{-1e-14, false}, {-1e-12, true}, {0.25, false}};
    for (const auto& c : cases) {
      pr.cov[0] = c.form;  // the intercept's variance: the form at the last period
      const ObsStatRecord& o = pr.at({}, {3});
      EXPECT_EQ(qorIsMissing(o.lclm), c.missing) << c.form;
      if (!c.missing) {
        EXPECT_NEAR(o.uclm - o.predicted, 1.959963984540054 * std::sqrt(std::fmax(c.form, 0)), 1e-12);
      }
    }
  });
}

// The period levels stand in for a four-category response of a model with one
// covariate: the cumulative model's last category has probability 1, the
// generalized logit's reference category has no link-scale value.
TEST(EffectPlotPredictions, MultinomialTopAndReferenceCategories) {
  zregtest::WithFit({"cbpp", "period", "incidence = period size", "", "", false}, [&](zregtest::Fitted& f) {
    LevelizeModel* m = f.h->model;
    ASSERT_EQ(m->columnCount, 6);
    // Cumulative: three intercepts, then the slopes of columns 1 .. 5.
    std::vector<double> beta = {-1, 0, 1, 0, 0, 0, 0, 0.1};
    std::vector<std::vector<double>> cov(8, std::vector<double>(8, 0));
    for (int i = 0; i < 8; i++) cov[(size_t)i][(size_t)i] = 0.01;
    Predictor pr(f.h, beta, cov);
    pr.v.dist = 11;
    pr.v.multinomialKind = 1;
    pr.v.link = 11;
    pr.v.responseClass = 0;
    pr.v.responseLevels = 4;
    pr.v.responseRefLevel = 3;
    pr.r.meanScale = 1;
    pr.g.showCLM = 1;
    const ObsStatRecord& top = pr.at({10.0}, {3});
    EXPECT_EQ(top.predicted, 1.0);
    EXPECT_EQ(top.lclm, 1.0);
    EXPECT_EQ(top.uclm, 1.0);
    // The first category: F(theta_1 + slope x size).
    const ObsStatRecord& first = pr.at({10.0}, {0});
    EXPECT_NEAR(first.predicted, 1 / (1 + std::exp(-(-1 + 0.1 * 10))), 1e-12);
    // Generalized logit: coefficient j of non-reference category c at j * 3 + c.
    std::vector<double> g(18, 0.0);
    g[0] = 0.5, g[1] = -0.5, g[2] = 0.25;
    Predictor gl(f.h, g, std::vector<std::vector<double>>(18, std::vector<double>(18, 0)));
    fourCategoryGeneralizedLogit(gl);
    const ObsStatRecord& ref = gl.at({1.0}, {3});
    EXPECT_TRUE(qorIsMissing(ref.predicted));
    gl.r.meanScale = 1;
    const ObsStatRecord& p = gl.at({1.0}, {3});
    const double s = std::exp(0.5) + std::exp(-0.5) + std::exp(0.25) + 1;
    EXPECT_NEAR(p.predicted, 1 / s, 1e-12);
  });
}

TEST(EffectPlotPredictions, NonEstimablePointOfTheFitTableIsMissingAndMarked) {
  const json ref = reference("slicefit_toothgrowth");
  const ToothCoding coding(ref);
  zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
    Predictor pr(f.h, coding.beta, coding.cov);
    // H keeps only the intercept: no design row with a dose is estimable.
    std::vector<double> H(16, 0.0);
    H[0] = 1;
    pr.hermite.matrix = H.data();
    pr.ms.hermite = &pr.hermite;
    pr.r.estimabilityCheck = 1;
    pr.v.fillMode = 2;
    EXPECT_FALSE(qorIsMissing(pr.at({1.0}, {0}).predicted));
    EXPECT_EQ(pr.v.nonEstimableSeen, 0);
    pr.v.fillMode = 1;
    EXPECT_TRUE(qorIsMissing(pr.at({1.0}, {0}).predicted));
    EXPECT_EQ(pr.v.nonEstimableSeen, 1);
  });
}

// A Poisson fit with the log link and an offset o = log 2, with the cbpp
// logit coefficients as its estimates: the offset enters the linear
// predictor; drawn as rates it comes off again (link scale: the residual
// stays; mean scale: everything is divided by exp(o)); a missing offset
// leaves the point without results. A generalized logit adds the offset to
// the non-reference categories only.
TEST(EffectPlotPredictions, OffsetEntersThePredictionAndRatesTakeItOff) {
  const json ref = reference("binomial_cbpp");
  std::vector<std::vector<double>> cov;
  for (const auto& row : ref["cov"]) cov.push_back(row.get<std::vector<double>>());
  zregtest::WithFit({"cbpp", "period", "incidence = period", "", "", false}, [&](zregtest::Fitted& f) {
    const double o = std::log(2.0), z = 1.959963984540054, y = 6;
    LevelizeClassVar offset{};
    f.h->auxB = &offset;
    Predictor pr(f.h, ref["coef"].get<std::vector<double>>(), cov);
    pr.b.distribution = pr.v.dist = 2;
    pr.b.link = pr.v.link = 4;
    pr.v.hasOffset = 1;
    pr.g.showCLM = 1;
    pr.responses[0] = y;
    const struct {
      int16_t meanScale, rate;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int32_t level = 0; level < 4; level++)
      for (const auto& c : cases) {
        const double eta = ref["eta"][level], se = ref["stderr"][level];
        const double shift = c.rate ? 0 : o;
        pr.r.meanScale = c.meanScale;
        pr.r.offsetRate = c.rate;
        qorLevAuxValue(&offset) = o;
        const ObsStatRecord& s = pr.at({}, {level});
        const double residual = (y - std::exp(eta + o)) * (c.meanScale && c.rate ? 0.5 : 1.0);
        if (c.meanScale) {
          EXPECT_TRUE(near(s.predicted, std::exp(eta + shift), 1e-9)) << level << c.rate;
          EXPECT_TRUE(near(s.lclm, std::exp(eta + shift - z * se), 1e-9)) << level << c.rate;
          EXPECT_TRUE(near(s.uclm, std::exp(eta + shift + z * se), 1e-9)) << level << c.rate;
        } else {
          EXPECT_TRUE(near(s.predicted, eta + shift, 1e-12)) << level << c.rate;
          EXPECT_TRUE(near(s.lclm, eta + shift - z * se, 1e-9)) << level << c.rate;
        }
        EXPECT_TRUE(near(s.residual, residual, 1e-12)) << level << c.meanScale << c.rate;
        qorLevAuxValue(&offset) = qorMissing();
        const ObsStatRecord& none = pr.at({}, {level});
        EXPECT_TRUE(qorIsMissing(none.predicted) && qorIsMissing(none.lclm) && qorIsMissing(none.residual));
      }
    // Generalized logit on the mean scale: the reference category enters with 0.
    std::vector<double> g(15, 0.0);
    g[0] = 0.5, g[1] = -0.5, g[2] = 0.25;
    Predictor gl(f.h, g, std::vector<std::vector<double>>(15, std::vector<double>(15, 0)));
    fourCategoryGeneralizedLogit(gl);
    gl.v.hasOffset = 1;
    gl.r.meanScale = 1;
    qorLevAuxValue(&offset) = o;
    const double s = 2 * (std::exp(0.5) + std::exp(-0.5) + std::exp(0.25)) + 1;
    EXPECT_NEAR(gl.at({}, {3}).predicted, 1 / s, 1e-12);
    EXPECT_NEAR(gl.at({}, {0}).predicted, 2 * std::exp(0.5) / s, 1e-12);
    f.h->auxB = nullptr;
  });
}

}  // namespace

}  // namespace osk_effectplot_effectplot_predictions_test
