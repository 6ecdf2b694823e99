// The ridge-stabilised Newton-Raphson fit: the whole optimization is handed
// to the ridge optimizer, whose callbacks run the state machine's objective,
// derivative and convergence steps. Afterwards the parameters are clamped to
// their bounds and a failed fit is reported with its last parameters.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_passes.h"
#include "estimation/nrv_fit_state.h"
#include "tables/nrv_table_helpers.h"
#include "qor/hk_handle.h"
#include "qor/optimize/ridge_optimizer.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"

// The CovParms table comes from the fit tables; absent in builds without them.
extern "C" void nrvoutc(NrvContext* ctx) __attribute__((weak));

namespace {

// A fit that converged under Fisher scoring closes with Newton steps on the
// observed Hessian too; the derivatives are then formed again under scoring,
// so that what follows the fit (AsyCov, the Kenward-Roger df) reads the
// expected information at the final estimates, as it would have there.
int32_t ClosingStepsObserved(NrvContext* ctx, double objective) {
  const int16_t scoring = ctx->fisherScoring, sign = ctx->scoringSign;
  if (!scoring) return NewtonStepsToTheOptimum(ctx, objective);
  ctx->fisherScoring = ctx->scoringSign = 0;
  ctx->derivsCurrent = 0;
  const int32_t closing = NewtonStepsToTheOptimum(ctx, objective);
  ctx->fisherScoring = scoring;
  ctx->scoringSign = sign;
  ctx->derivsCurrent = 0;
  if (ctx->stopCode == 0) {
    // The objective at the final estimates first: the derivative pass
    // reads the pieces of its evaluation.
    nrvf(ctx);
    if (ctx->stopCode == 0) nrvgh(ctx);
  }
  return closing;
}

}  // namespace

extern "C" int32_t nrvnrp(NrvContext* ctx) {
  const int32_t n = ctx->nCovParms, all = ctx->nCovParmsAll;
  std::memcpy(ctx->thetaPrev, ctx->theta, sizeof(double) * all);
  int32_t code = 0;
  if (!ctx->skipOptimizer) {
    OptimizerControl& oc = ctx->optControl;
    oc.parameterCount = n;
    oc.equalityCount = 0;
    oc.inequalityCount = 0;
    oc.boundsMode = 1;
    oc.useDefaults = 0;
    oc.maxIterations = ctx->maxIter;
    oc.refreshAtEnd = 0;
    // The line search takes its first sufficient step unless STEP= asks it to try longer ones.
    oc.acceptFirstStep = ctx->stepOption != 0 ? 0 : 1;
    oc.tolerance = ctx->singcholTol;
    double r0 = std::max(1e-8, ctx->ridgeOption > 0 ? ctx->ridgeOption : 0.3125);
    oc.initialRidge = r0;
    oc.ridgeMax = std::max(1024.0, r0);
    oc.ridgeFactor = 4;

    // The optimizer's storage and its free-gradient vector, for this run only.
    int64_t storage = znewrapStorageSize(&oc, 1);
    HKPool* pool = ctx->workPool;
    double* area = (double*)pool->ops->allocate(pool, 8 * (storage + n + 1), HK_ALLOC_ZERO);
    if (!area) qorOutOfMemory();

    OptimizerWork w;
    std::memset(&w, 0, sizeof w);
    w.storage = area;
    w.hessian = ctx->hessian;
    ctx->gradient = ctx->hessian + nrvPacked(n);
    w.gradient = ctx->gradient;
    w.reducedVector = area + storage;
    w.previousParameters = ctx->thetaPrev;
    w.parameters = ctx->theta;
    w.lowerBounds = ctx->lowerBounds;
    w.upperBounds = ctx->upperBounds;
    w.activeList = ctx->activeBounds;
    // Where the variances carry the scale of V (no residual variance of its
    // own): the scale step after each step, and the expected information
    // where the observed Hessian is not positive definite.
    const bool scaled = nrvScaleStepApplies(ctx);
    if (scaled) w.refineStep = nrvScaleStep;

    ctx->inRidgeOptimizer = 1;
    ctx->expectedInformation = 0;
    code = nrvFitPasses.newrap(ctx, &w, &oc, &ctx->ridge, nrvf, scaled ? nrvghInformed : nrvgh, nrvc);
    pool->ops->free(pool, area);
    int32_t shown = code;
    // Code 1 with iterations to spare: the line search found no lower point.
    const bool stalled = code == 1 && ctx->iteration - 1 < ctx->maxIter;
    if ((code == 0 || stalled) && ctx->stopCode == 0 && !ctx->influenceRefit) {
      const int32_t closing = ClosingStepsObserved(ctx, w.objective);
      if (closing == NRV_CLOSING_AT_OPTIMUM || closing == NRV_CLOSING_FLAT) {
        if (stalled) code = 0, shown = NRV_CONVERGED_AT_ROUNDING;
      } else if (closing == NRV_CLOSING_NO_DECREASE || (closing == NRV_CLOSING_LIMIT && stalled)) {
        code = shown = 1;
      } else if ((closing == NRV_CLOSING_NOT_PD || closing == NRV_CLOSING_AT_BOUND) && stalled) {
        code = shown = 1;
      } else if (closing == NRV_CLOSING_NOT_PD && code == 0 && ctx->expectedInformation && ctx->residualMethod != 3) {
        // The last steps were taken on the expected information because the
        // observed Hessian was not positive definite, and still is not: as
        // the optimizer's end after a ridge.
        code = shown = 4;
      }
    }
    if (ctx->stopCode != 0) {
      code = ctx->stopCode;
      shown = nrvStopDisplayCode(ctx->stopCode);
    }
    ctx->derivsCurrent = 0;
    ctx->inRidgeOptimizer = 0;
    // Start values outside the bounds (or off the constraints) leave no fit:
    // the step ends as after a PARMS search without a usable point.
    if (code == 5 && !ctx->influenceRefit && ctx->stepReturnCode < 108) ctx->stepReturnCode = 108;
    ctx->outmMode = code == 0 || code == 4;
    ctx->optHessianUsable = code != 3 && code != 4;
    if (ctx->printIterations && ctx->iterate && ctx->tableRec) {
      if (ctx->iteration == 0) nrvc(ctx);
      nrvCloseIterHistory(ctx);
      nrvtsta(ctx, shown);
    }
    // The evaluation limit (stop code -2) is a fit that stopped short too;
    // an objective that could not be evaluated (2) ends the step on its own.
    if (code != 0 && (ctx->stopCode == 0 || ctx->stopCode == -2) && !ctx->influenceRefit)
      nrvWarnUnconverged(ctx, code);
    ctx->funcEvalCount = -1;
    if (code == 4) code = 0;
  }

  for (int32_t i = 0; i < n; i++)
    ctx->theta[i] = ctx->lowerBounds[i] > ctx->theta[i] ? ctx->lowerBounds[i]
                                                         : std::min(ctx->upperBounds[i], ctx->theta[i]);
  if (ctx->outmMode || ctx->influenceRefit) return code;

  // The fit failed: its last parameters are reported on the scale of the data.
  std::memcpy(ctx->thetaPrev, ctx->theta, sizeof(double) * all);
  double s = ctx->theta[n];
  if (ctx->residualMethod >= 2 && !std::isnan(s) && s != 0) {
    for (int32_t i = 0; i < n; i++) {
      int32_t kind = ctx->profileScale[i];
      if (kind == 0)
        ctx->thetaPrev[i] /= s;
      else if (kind == 1)
        ctx->theta[i] *= s;
      else
        ctx->theta[i] *= std::sqrt(s);
    }
  }
  if (nrvoutc) nrvoutc(ctx);
  return code;
}
