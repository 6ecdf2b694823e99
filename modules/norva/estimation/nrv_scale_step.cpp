// The scale step of a fit without a residual variance of its own. Where the
// variances of REPEATED structures such as ARH(1) or CSH carry the scale of
// V, a Newton step from variances well below their optimum raises them by at
// most half (the curvature of log v + S/v there is that of S/v), and the fit
// creeps. Along the ray that multiplies V by c the objective is known in
// closed form: with n the observations that enter it (less the rank of X
// under REML) and Q = r'V^-1 r at the point,
//   f(c) = f(1) + n log c + Q (1/c - 1),
// lowest at c = Q/n. After each accepted step of the optimizer the point
// moves there when that lowers the objective by more than rounding; close
// to the optimum c is 1 and the step stays out of the Newton steps' way.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "qor/optimize/optimizer_records.h"
#include "state/nrv_context.h"

namespace {

// A decrease the objective resolves: this part of |f|, so that near the
// optimum (where c - 1 is of the order of the steps) nothing is tried.
const double kWorthwhile = 1e-4;

bool ScalesAlongV(int32_t code) {
  switch (code) {
    case NRV_COV_VC: case NRV_COV_CS: case NRV_COV_UN: case NRV_COV_AR1: case NRV_COV_ARH1:
    case NRV_COV_TOEP: case NRV_COV_SP: case NRV_COV_ARMA11: case NRV_COV_FA: case NRV_COV_CSH:
    case NRV_COV_TOEPH: case NRV_COV_ARMAH11: case NRV_COV_ANTE1: case NRV_COV_UNR:
    case NRV_COV_UN_AR1: case NRV_COV_UN_CS: case NRV_COV_UN_UN:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool nrvScaleStepApplies(const NrvContext* ctx) {
  const int32_t n = ctx->nCovParms;
  // A profiled or separate residual variance carries the scale already.
  if (ctx->residualMethod != 0 || n <= 0 || ctx->nstar <= 0) return false;
  if (ctx->gdata || ctx->influenceRefit || ctx->posteriorSampling || ctx->fisherScoring) return false;
  std::vector<int32_t> kinds((size_t)n, -1);
  nrvScaleKinds(ctx, kinds.data());
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (!ScalesAlongV(cs.code)) return false;
    // Under GROUP= each level's block has a scale of its own, which one
    // common factor does not reach.
    if (cs.groupEntry >= 0) return false;
    // Every structure must carry a variance, or V would not scale with c.
    bool variance = false;
    for (int32_t j = 0; j < cs.nParms; j++) variance = variance || kinds[(size_t)(cs.parmOffset + j)] == 1;
    if (!variance) return false;
  }
  for (int32_t i = 0; i < n; i++) {
    if (kinds[(size_t)i] < 0) return false;
    if (ctx->holdPresent && ctx->parmHeld && ctx->parmHeld[i] && kinds[(size_t)i] != 0) return false;
  }
  return true;
}

int nrvScaleStep(void* vctx, OptimizerWork* w) {
  NrvContext* ctx = (NrvContext*)vctx;
  const int32_t n = ctx->nCovParms;
  const double f = w->objective, q = ctx->p2, m = ctx->nstar;
  // The quadratic form must belong to the accepted point.
  if (ctx->stopCode != 0 || ctx->objective != f || !std::isfinite(f) || !(q > 0) || !std::isfinite(q)) return 0;
  const double c = q / m;
  const double gain = m * (c - 1 - std::log(c));  // f(1) - f(c), never negative
  if (!(gain > kWorthwhile * std::fmax(1.0, std::fabs(f)))) return 0;

  std::vector<int32_t> kinds((size_t)n);
  nrvScaleKinds(ctx, kinds.data());
  std::vector<double> before(w->parameters, w->parameters + n);
  const double root = std::sqrt(c);
  for (int32_t i = 0; i < n; i++) {
    const double to = kinds[(size_t)i] == 1 ? before[(size_t)i] * c
                      : kinds[(size_t)i] == 2 ? before[(size_t)i] * root
                                              : before[(size_t)i];
    if (to < w->lowerBounds[i] || to > w->upperBounds[i]) return 0;
    w->parameters[i] = to;
  }
  const double scaled = nrvf(ctx);
  if (ctx->stopCode == 0 && std::isfinite(scaled) && scaled < f) {
    w->objective = scaled;
    return 1;
  }
  // Not lower after all: back, with the passes of the point evaluated again.
  std::memcpy(w->parameters, before.data(), sizeof(double) * (size_t)n);
  if (ctx->stopCode == 0) w->objective = nrvf(ctx);
  return 0;
}
