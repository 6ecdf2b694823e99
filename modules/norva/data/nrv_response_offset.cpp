// The data pass accumulates the raw response. When the fixed-effects design
// spans the constant column, the fit's residual quadratic forms are the
// differences of crossproducts of the size of n * mean^2 that cancel down to
// n * variance: (mean / sd)^2 units of rounding are lost from them. Past
// 1e-8 relative the fit can no longer be trusted to its own tolerances (it
// may stop short, or be said as converged where it is wrong); the step says
// so with a warning and ends with at least 4.
#include <cfloat>
#include <cmath>

#include "data/nrv_data_pass.h"
#include "qor/effects/levelize.h"
#include "qor/services.h"
#include "state/nrv_context.h"

void nrvResponseSpreadAdd(NrvResponseSpread* s, double y, double w) {
  if (!(w > 0) || !std::isfinite(y)) return;
  s->sumW += w;
  const double delta = y - s->mean;
  s->mean += delta * w / s->sumW;
  s->m2 += w * delta * (y - s->mean);
  s->count++;
}

// The intercept, or a CLASS-only effect (its columns sum to the constant).
static bool SpansConstant(const NrvContext* ctx, const LevelizeModel* fixed) {
  if (!fixed) return false;
  if (!ctx->noIntercept && !(fixed->flags & QOR_LEV_NO_INTERCEPT)) return true;
  for (int32_t e = 0; e < fixed->effectCount; e++) {
    const LevelizeEffect& eff = fixed->effects[e];
    if (eff.baseName && eff.contCount == 0 && eff.classColumnCount > 0 && eff.columnCount > 0) return true;
  }
  return false;
}

void nrvWarnResponseOffset(NrvContext* ctx, const NrvResponseSpread* s, const LevelizeModel* fixed) {
  if (ctx->influenceRefit || s->count < 2 || !(s->m2 > 0) || !(s->sumW > 0)) return;
  if (!SpansConstant(ctx, fixed)) return;
  const double variance = s->m2 / s->sumW;
  const double lost = s->mean * s->mean / variance * DBL_EPSILON;
  if (!(lost > kNrvResponseOffsetLoss)) return;
  const int32_t digits = (int32_t)std::lround(std::log10(lost / DBL_EPSILON));
  xpmlog(337, 1194, digits < 16 ? digits : 16);
  if (ctx->stepReturnCode < 4) ctx->stepReturnCode = 4;
}
