// The pseudo-likelihood driver on a Gaussian model: sleepstudy with a UN(2)
// random intercept and slope, the optimizer a Newton double that calls the
// driver's own callbacks. The linear model converges in one run to lmer's
// REML fit.
#include "sleepstudy_fixture.h"

#include "fit/tvl_callbacks.h"
#include "fit/tvl_convergence.h"
#include "pl/tvl_pl.h"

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
// iteration callback. Returns 1 (converged) or -3 when no step improves.
struct Newton {
  NloBridgeArea area{};
  TvlNloOps ops{};
  int32_t evaluations = 0;
  static Newton* current;
  static int32_t run(NloBridgeArea* a) {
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
    }
    return -8;
  }
};
Newton* Newton::current = nullptr;

TEST(TarnvelPseudoLikelihood, GaussianModelConvergesInOneRunToTheRemlFit) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/models/sleepstudy_un.json")));
  inStep([&] {
    Fixture f(Model::UN, {1.0, 0.0, 0.1}, true, true);
    Vec lower = {0, -kMax, 0}, upper = {kMax, kMax, kMax};
    f.pb.lower = lower.data();
    f.pb.upper = upper.data();
    f.s.method = TVL_METHOD_PL;
    f.s.linearModel = 1;
    f.s.pseudoLikeVariant = 1;
    f.s.previousObjective = qorMissing();
    Newton newton;
    newton.area.state = &f.s;
    newton.area.technique = 10;
    tvlInstallCallbacks(&newton.area);
    newton.ops.slot[1] = Newton::run;
    f.s.nloBridge = &newton.area;
    f.s.nloOps = &newton.ops;
    int32_t rc = tvlqldr(&f.s);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f.s.convergenceStatus, 0);
    ASSERT_NE(f.s.convergenceReason, nullptr);
    EXPECT_EQ(std::string(f.s.convergenceReason, (size_t)f.s.convergenceReasonLength),
              catalogText(105));
    // -2 Res Log Likelihood, the covariance parameters (the point times the
    // profiled scale) and the fixed effects.
    expectRelative(f.pb.objective, ref["neg2loglik"].get<double>(), 1e-6, "objective");
    const double phi = f.s.currentScale;
    std::vector<double> want(3);
    for (const json& c : ref["covparms"]) {
      const std::string v1 = c["var1"].get<std::string>();
      const double e = c["estimate"].is_string() ? std::stod(c["estimate"].get<std::string>()) : c["estimate"].get<double>();
      if (c["grp"] == "Residual") {
        expectRelative(phi, e, 1e-5, "residual");
      } else if (c.contains("var2") && !c["var2"].is_null()) {
        want[1] = e;
      } else {
        want[v1 == "Days" ? 2 : 0] = e;
      }
    }
    for (int k = 0; k < 3; k++) expectRelative(f.point[k] * phi, want[k], 1e-5, "UN " + std::to_string(k));
    const double b0 = ref["fixed"][0]["estimate"].get<double>(), b1 = ref["fixed"][1]["estimate"].get<double>();
    expectRelative(f.solution[0], b0, 1e-5, "intercept");
    expectRelative(f.solution[1], b1, 1e-5, "slope");
  });
}

}  // namespace
