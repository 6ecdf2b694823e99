// The design of one pattern's pass: its dependents, the sizes of X'X and the
// pool its results live in until the next pattern.
#include <cstring>

#include "hypotheses/ktl_hypotheses.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize_fit.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

// The service's model handle lives in the pattern's pool; its fit results in
// the session pool.
void releaseExportHandle(KtlContext* ctx) {
  if (!ctx->exportHandle) return;
  if (ctx->osk && ctx->osk->stores && ctx->osk->stores->model == ctx->exportHandle) ctx->osk->stores->model = nullptr;
  zlevfit(ctx->exportHandle, ZLEV_FIT_FREE);
  ctx->exportHandle = nullptr;
}

}  // namespace

void zktbldi(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  releaseExportHandle(ctx);
  if (ctx->patternPool) xmpoold(ctx->patternPool);
  ctx->patternPool = xmpoolc(0, 4096, 0);
  if (!ctx->patternPool) xexit(QOR_RC_NO_MEMORY, 0);
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  ctx->n = pattern.count;
  ctx->m = pass->p + ctx->n;
  ctx->rank = 0;
  ctx->errorDf = 0;
  ctx->xpx = nullptr;
  ctx->rows = nullptr;
  ctx->center = nullptr;
  ctx->fitDesign = ctx->fitSolution = ctx->rawXpx = nullptr;
  ctx->exportHandle = nullptr;
  ctx->overallF = ctx->overallP = qorMissing();
  ktlHypothesesReset(ctx);
}

void ktlEndPattern(KtlContext* ctx) {
  releaseExportHandle(ctx);
  if (ctx->patternPool) xmpoold(ctx->patternPool);
  ctx->patternPool = nullptr;
  ctx->xpx = nullptr;
  ctx->rows = nullptr;
  ctx->fitDesign = ctx->fitSolution = ctx->rawXpx = nullptr;
}
