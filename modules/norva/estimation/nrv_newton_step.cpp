// One Newton step of the state machine's own loop: sweeping the Hessian
// pivots of the bordered matrix leaves the inverse Hessian and, in the
// gradient row, the step; the step is shortened until the parameters pass
// the range checks.
#include <cstring>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "qor/linalg/sweep_range.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {
const int32_t kMaxShortenings = 501;
}

extern "C" int32_t nrvstep(NrvContext* ctx) {
  int32_t k = ctx->nCovParms, m = ctx->nCovParmsAll;
  if (ctx->residualMethod == 3) {
    k++;
    m++;
  }
  double* g = ctx->hessian + nrvPacked(k);
  ctx->gradient = g;
  double* diag = (double*)ctx->mivqueWork;
  double* work = diag + m;
  zsweepr(ctx->hessian, 0, k - 1, m, (SweepStatus*)ctx->sweepStatus, diag, ctx->singularTol, work, nullptr, "zd0",
          nullptr, 1);
  std::memcpy(ctx->thetaPrev, ctx->theta, sizeof(double) * k);
  for (int32_t i = 0; i < k; i++) ctx->theta[i] = ctx->thetaPrev[i] - g[i];

  ctx->halvingCount = 0;
  int32_t shortenings = 0;
  if (!ctx->noBound) {
    while (nrvran(ctx) != 0) {
      if (++shortenings > kMaxShortenings) {
        xpslog("%3zStep-shortening failed.");
        return 1;
      }
      for (int32_t i = 0; i < k; i++) {
        g[i] *= 0.8;
        ctx->theta[i] = ctx->thetaPrev[i] - g[i];
      }
      if (ctx->debugStepShortening) xpslog("StepShortened");
    }
  }
  if (ctx->printIterations && shortenings > 1) xpslog("StepShortenings = %d", shortenings);
  return 0;
}
