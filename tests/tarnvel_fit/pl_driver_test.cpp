// The pseudo-likelihood driver on a Gaussian model: sleepstudy with a UN(2)
// random intercept and slope, the optimizer a Newton double that calls the
// driver's own callbacks. The linear model converges in one run to lmer's
// REML fit.
#include "sleepstudy_fixture.h"

#include "cov/tvl_asycov.h"
#include "state/tvl_stages.h"
#include "output/document.h"
#include "output/output_state.h"
#include "fit/tvl_callbacks.h"
#include "iterations/tvl_convergence.h"
#include "pl/tvl_pl.h"

namespace tarnvel_fit_pl_driver_test {

using namespace tvllintest;

namespace {

const double kMax = 1.7976931348623157e308;

std::string catalogText(int32_t number) {
  const char* t = nullptr;
  int64_t n = 0;
  if (wkread(839, number, &t, &n) != 0 || !t) return "";
  return std::string(t, (size_t)n);
}

// Newton with step halving inside the bounds; its iterations end with the
// iteration callback. Returns 1 or 2 (converged by the step or by the
// objective's change) or -3 when no step improves.
struct Newton {
  TvlBridgeLink area{};
  TvlNloOps ops{};
  int32_t evaluations = 0;
  static int32_t run(TvlBridgeLink* a) {
    TvlProcState* s = a->state;
    TvlParmBlock& pb = *s->parmBlock;
    const int32_t n = pb.parmCount;
    for (a->iterations = 0; a->iterations < 100; a->iterations++) {
      if (a->hessian(s) != 0) return -1;
      const double f0 = pb.objective;
      // Solve H d = g by Gauss-Jordan on a dense copy.
      std::vector<double> H((size_t)n * n), g(pb.gradient, pb.gradient + n), d(n);
      for (int32_t i = 0; i < n; i++)
        for (int32_t j = 0; j < n; j++) H[(size_t)i * n + j] = pb.hessian[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i];
      for (int32_t c = 0; c < n; c++) {
        const double p = H[(size_t)c * n + c];
        for (int32_t j = 0; j < n; j++) H[(size_t)c * n + j] /= p;
        g[c] /= p;
        for (int32_t r = 0; r < n; r++)
          if (r != c) {
            const double m = H[(size_t)r * n + c];
            for (int32_t j = 0; j < n; j++) H[(size_t)r * n + j] -= m * H[(size_t)c * n + j];
            g[r] -= m * g[c];
          }
      }
      double largest = 0;
      for (int32_t i = 0; i < n; i++) largest = std::max(largest, std::fabs(g[i]));
      if (largest < 1e-8) return 1;
      std::vector<double> x(pb.point, pb.point + n);
      bool moved = false;
      for (double step = 1; step > 1e-12 && !moved; step /= 2) {
        for (int32_t i = 0; i < n; i++) pb.point[i] = std::min(std::max(x[i] - step * g[i], pb.lower[i]), pb.upper[i]);
        moved = a->objective(s) == 0 && pb.objective <= f0;
      }
      if (!moved) return -3;
      tvlitcb(a);
      // The relative change of the objective as the second criterion.
      if (f0 - pb.objective <= 1e-13 * std::fabs(f0)) return 2;
    }
    return -8;
  }
};

// Each model's covariance parameters in the order of the point, from the
// reference's list (G-side entries, var2 the covariance of UN).
std::vector<double> referenceParms(const json& ref, Model model, double* residual) {
  std::vector<double> want;
  for (const json& c : ref["covparms"]) {
    const double e = c["estimate"].get<double>();
    const bool covariance = c.contains("var2") && !c["var2"].is_null();
    if (c["grp"] == "Residual") *residual = e;
    else if (model == Model::UN && covariance) want.insert(want.begin() + 1, e);
    else want.push_back(e);
  }
  return want;
}

// Sets the fixture up for a pseudo-likelihood fit with the Newton double and
// runs the driver; its result.
struct PlRun {
  Vec lower, upper;
  Newton newton;
  int32_t fit(Fixture& f, Model model, bool restricted) {
    lower.assign(f.point.size(), 0.0);
    upper.assign(f.point.size(), kMax);
    if (model == Model::UN) lower[1] = -kMax;
    f.pb.lower = lower.data();
    f.pb.upper = upper.data();
    f.s.method = TVL_METHOD_PL;
    f.s.linearModel = 1;
    f.s.pseudoLikeVariant = restricted ? 1 : 2;
    f.s.previousObjective = qorMissing();
    newton.area.state = &f.s;
    newton.area.technique = 10;
    tvlInstallCallbacks(&newton.area);
    newton.ops.slot[1] = Newton::run;
    f.s.nloBridge = &newton.area;
    f.s.nloOps = &newton.ops;
    return tvlqldr(&f.s);
  }
};

TEST(TarnvelPseudoLikelihood, GaussianModelsConvergeInOneRunToTheReferenceFits) {
  const struct {
    const char* file;
    Model model;
    bool restricted;
    Vec start;
  } cases[] = {{"sleepstudy_un.json", Model::UN, true, {1.0, 0.0, 0.1}},    // RSPL
               {"sleepstudy_ml.json", Model::UN, false, {1.0, 0.0, 0.1}},   // MSPL
               {"sleepstudy_vc.json", Model::VC, true, {1.0, 0.1}}};        // TYPE=VC
  for (const auto& c : cases) {
    const json ref = json::parse(qortest::readFile(qortest::sharedPath(std::string("reference/models/") + c.file)));
    inStep([&] {
      Fixture f(c.model, c.start, true, c.restricted);
      PlRun run;
      EXPECT_EQ(run.fit(f, c.model, c.restricted), 0) << c.file;
      EXPECT_EQ(f.s.convergenceStatus, 0) << c.file;
      ASSERT_NE(f.s.convergenceReason, nullptr);
      EXPECT_EQ(std::string(f.s.convergenceReason, (size_t)f.s.convergenceReasonLength), catalogText(105));
      // The objective with every constant, the covariance parameters (the
      // point times the profiled scale) and the fixed effects.
      expectRelative(f.pb.objective, ref["neg2loglik"].get<double>(), 1e-6, std::string(c.file) + " objective");
      const double phi = f.s.currentScale;
      double residual = 0;
      const std::vector<double> want = referenceParms(ref, c.model, &residual);
      expectRelative(phi, residual, 1e-5, std::string(c.file) + " residual");
      for (size_t k = 0; k < want.size(); k++)
        expectRelative(f.point[k] * phi, want[k], 1e-5, std::string(c.file) + " parameter " + std::to_string(k));
      for (int k = 0; k < 2; k++)
        expectRelative(f.solution[k], ref["fixed"][k]["estimate"].get<double>(), 1e-5, std::string(c.file) + " beta");
    });
  }
  // The VC model's objective is covtest.json's full model.
  const json covtest = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")));
  const json vc = json::parse(qortest::readFile(qortest::sharedPath("reference/models/sleepstudy_vc.json")));
  EXPECT_NEAR(covtest["sleepstudy_vc"]["full"].get<double>(), vc["neg2loglik"].get<double>(), 1e-8);
}

// The unprofiled REML criterion of sleepstudy's UN model at (theta, sigma^2).
double remlCriterion(const Vec& at) {
  Fixture g(Model::UN, at, false, true);
  EXPECT_EQ(g.evaluate(), 0);
  g.s.objTerms->constant = tvlObjectiveConstant(&g.s);
  tvlcpt(&g.s, 2);
  return g.pb.objective;
}

// AsyCov of the profiled fit, in the reported parameters, is twice the
// inverse of the criterion's Hessian over (UN(1,1), UN(2,1), UN(2,2),
// residual), here by central differences.
TEST(TarnvelPseudoLikelihood, AsymptoticCovarianceIsTheInverseInformationOfTheCriterion) {
  inStep([] {
    Fixture f(Model::UN, {1.0, 0.0, 0.1}, true, true);
    PlRun run;
    ASSERT_EQ(run.fit(f, Model::UN, true), 0);
    for (int k = 0; k < 3; k++) f.list[(size_t)k].scaleKind = 1;
    f.s.profiledParmCount = 1;
    f.s.boundaryTol = 1e-12;
    ASSERT_EQ(tvllikh(&f.s), 0);
    tvlasyc(&f.s, 1, 1);
    ASSERT_NE(f.s.asyCov, nullptr);
    const double phi = f.s.currentScale;
    const Vec x = {f.point[0] * phi, f.point[1] * phi, f.point[2] * phi, phi};
    const int n = 4;
    Vec h(n);
    for (int i = 0; i < n; i++) h[i] = 1e-3 * std::max(std::fabs(x[i]), 1.0);
    auto value = [&](int i, double di, int j, double dj) {
      Vec y = x;
      y[i] += di;
      y[j] += dj;
      return remlCriterion(y);
    };
    std::vector<std::vector<double>> H(n, std::vector<double>(n));
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) {
        H[i][j] = H[j][i] = (value(i, h[i], j, h[j]) - value(i, h[i], j, -h[j]) - value(i, -h[i], j, h[j]) +
                             value(i, -h[i], j, -h[j])) / (4 * h[i] * h[j]);
      }
    // 2 H^-1 by Gauss-Jordan.
    std::vector<std::vector<double>> inv(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++) inv[i][i] = 2;
    for (int c = 0; c < n; c++) {
      const double p = H[c][c];
      for (int j = 0; j < n; j++) H[c][j] /= p, inv[c][j] /= p;
      for (int r = 0; r < n; r++)
        if (r != c) {
          const double m = H[r][c];
          for (int j = 0; j < n; j++) H[r][j] -= m * H[c][j], inv[r][j] -= m * inv[c][j];
        }
    }
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) {
        const double want = inv[i][j], got = f.s.asyCov[i * (i + 1) / 2 + j];
        EXPECT_NEAR(got, want, 1e-4 * std::sqrt(std::fabs(inv[i][i] * inv[j][j]))) << i << "," << j;
      }
  });
}

}  // namespace

namespace {

Newton* gNewton = nullptr;
int32_t ok(TvlProcState*) { return 0; }
int32_t optrWithNewton(TvlProcState* s, int32_t, int32_t) {
  gNewton->area.state = s;
  gNewton->area.technique = 10;
  tvlInstallCallbacks(&gNewton->area);
  gNewton->ops.slot[1] = Newton::run;
  s->nloBridge = &gNewton->area;
  s->nloOps = &gNewton->ops;
  return 0;
}

// The fit driver on the VC model: starting values from the data, bounds, the
// pseudo-likelihood run, the status, the covariance of the estimates and
// FitStatistics with the generalized chi-square, as lmer's REML fit.
TEST(TarnvelFitDriver, GaussianVcModelFromItsCountsToItsTables) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/models/sleepstudy_vc.json")));
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);
  inStep([&] {
    Fixture f(Model::VC, {1.0, 0.1}, true, true);
    std::vector<char> names(512, ' ');
    f.s.scratchLength = 256;
    f.s.nameText = names.data();
    f.s.tableBuilders[0] = nullptr;
    f.parms.push_back(0);  // the profiled scale's place
    f.s.covParmVector = f.parms.data();
    Vec lower(2), upper(2);
    f.pb.lower = lower.data();
    f.pb.upper = upper.data();
    f.s.method = TVL_METHOD_PL;
    f.s.distCode = 1;
    f.s.linkCode = 1;
    f.s.pseudoLikeVariant = 1;
    f.s.profiledParmCount = 1;
    f.s.boundaryTol = 1e-12;
    f.s.usedFreqSum = 180;
    for (int k = 0; k < 2; k++) f.list[(size_t)k].scaleKind = 1;
    Newton newton;
    gNewton = &newton;
    TvlStages saved = tvlStages;
    tvlStages.optr = optrWithNewton;
    tvlStages.df = ok;
    tvlStages.test = ok;
    const int32_t rc = tvlnrv(&f.s);
    tvlStages = saved;
    gNewton = nullptr;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f.s.convergenceStatus, 0);
    const double phi = f.s.currentScale;
    double residual = 0;
    const std::vector<double> want = referenceParms(ref, Model::VC, &residual);
    expectRelative(phi, residual, 1e-5, "residual");
    // The scale multiplied back into theta and the point; the scale is
    // theta's last entry.
    for (int k = 0; k < 2; k++) {
      expectRelative(f.s.covParmVector[k], want[k], 1e-5, "variance " + std::to_string(k));
      EXPECT_EQ(f.point[k], f.s.covParmVector[k]) << k;
    }
    EXPECT_EQ(f.s.covParmVector[2], phi);
    // CovB: the fixed effects' standard errors.
    ASSERT_NE(f.s.covB, nullptr);
    expectRelative(std::sqrt(f.s.covB[0]), ref["fixed"][0]["se"].get<double>(), 1e-5, "se intercept");
    expectRelative(std::sqrt(f.s.covB[2]), ref["fixed"][1]["se"].get<double>(), 1e-5, "se slope");
    ASSERT_NE(f.s.asyCov, nullptr);
    // The fit statistics: the objective, and k = 3 inside their bounds.
    ASSERT_NE(f.s.fitStats, nullptr);
    expectRelative(f.s.fitStats[0], ref["neg2loglik"].get<double>(), 1e-6, "objective");
    EXPECT_EQ(f.s.fitStats[6], 3);
  });
  const auto& doc = qor::host::currentDocument();
  const auto* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_NE(doc.findTable("FitStatistics"), nullptr);
}

// A restricted fit with a profiled scale and no residual degrees of freedom
// stops before the optimizer is set up.
TEST(TarnvelFitDriver, NoResidualDegreesOfFreedomStopsBeforeTheOptimizer) {
  inStep([] {
    Fixture f(Model::VC, {1.0, 0.1}, true, true);
    f.s.method = TVL_METHOD_PL;
    f.s.pseudoLikeVariant = 1;
    f.s.residualDf = 0;
    qortest::clearLog();
    TvlStages saved = tvlStages;
    tvlStages.optr = [](TvlProcState*, int32_t, int32_t) -> int32_t {
      ADD_FAILURE() << "the optimizer was set up";
      return 1;
    };
    EXPECT_EQ(tvlnrv(&f.s), 7);
    tvlStages = saved;
    bool noted = false;
    for (const auto& e : qortest::logEntries()) noted = noted || (e.catalog == 839 && e.number == 715);
    EXPECT_TRUE(noted);
  });
}

}  // namespace

}  // namespace tarnvel_fit_pl_driver_test
