// Whenever the fixed-effects design holds the intercept, the fit sees the
// response less its first used value: the residual quadratic forms are then
// differences of crossproducts of the size of the spread, not of
// n * mean^2. The records keep the response as read; the crossproducts and
// every pass that reads the records subtract the shift, and the intercept of
// every solution takes it. What is reported on the scale of the response
// (the intercept, predicted values and their limits) adds it back.
//
// Where that is not done (no intercept column, a design whose CLASS columns
// sum to the constant under NOINT, a mean-dependent variance, or a listing
// of the response's own crossproducts) the fit sees the response as read,
// and its crossproducts lose (mean / sd)^2 units of rounding. Past 1e-8
// relative the fit can no longer be trusted to its own tolerances (it may
// stop short, or be said as converged where it is wrong); the step says so
// with a warning and ends with at least 4.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "data/nrv_data_pass.h"
#include "memory/nrv_area.h"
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

double nrvResponseSpreadVariance(const NrvResponseSpread* s) {
  const double variance = s->count > 1 && s->sumW > 0 ? s->m2 / s->sumW : 0;
  return variance > 0 && std::isfinite(variance) ? variance : 0;
}

static bool HasIntercept(const NrvContext* ctx, const LevelizeModel* fixed) {
  return fixed && ctx->nFixedColumns > 0 && !ctx->noIntercept && !(fixed->flags & QOR_LEV_NO_INTERCEPT);
}

bool nrvCentresResponse(const NrvContext* ctx, const LevelizeModel* fixed) {
  return HasIntercept(ctx, fixed) && !ctx->localPom && !ctx->printMmeq && !ctx->printMmeqSol && !ctx->printCovBI &&
         !ctx->debugMatrices;
}

double* nrvReportedSolution(NrvContext* ctx, double* solution, int32_t length) {
  if (ctx->responseShift == 0 || !solution || length <= 0) return solution;
  // The BY group's allocator when a pass has lent its work pool out.
  HKPool* pool = ctx->workPool ? ctx->workPool : static_cast<HKPool*>(ctx->workAllocator);
  double* out = nrvTakeDoubles(ctx, pool, length);
  std::memcpy(out, solution, sizeof(double) * (size_t)length);
  out[0] = nrvReportedResponse(ctx, out[0]);
  return out;
}

double nrvReportedResponse(const NrvContext* ctx, double value) {
  return qorIsMissing(value) ? value : value + ctx->responseShift;
}

// The intercept, or a CLASS-only effect (its columns sum to the constant).
static bool SpansConstant(const NrvContext* ctx, const LevelizeModel* fixed) {
  if (!fixed) return false;
  if (HasIntercept(ctx, fixed)) return true;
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
