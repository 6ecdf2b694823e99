// The design of one pattern's pass: its dependents, the sizes of X'X and the
// pool its results live in until the next pattern.
#include <cstring>

#include "hypotheses/ktl_hypotheses.h"
#include "pass/ktl_pass.h"
#include "qor/services.h"
#include "state/ktl_context.h"

void zktbldi(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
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
  ctx->overallF = ctx->overallP = qorMissing();
  ktlHypothesesReset(ctx);
}

void ktlEndPattern(KtlContext* ctx) {
  if (ctx->patternPool) xmpoold(ctx->patternPool);
  ctx->patternPool = nullptr;
  ctx->xpx = nullptr;
  ctx->rows = nullptr;
}
