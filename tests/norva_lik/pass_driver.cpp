#include "pass_driver.h"

#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

namespace liktest {

bool mmeUsable(const NrvContext* ctx) {
  return (ctx->gDiagonal && !ctx->noBound) || ctx->gPosDef || ctx->mivque0Pending;
}

int32_t evaluateObjective(NrvContext* ctx, const SubjectLoader& load) {
  ctx->covCacheStale = 1;
  ctx->accumulateLike = 1;
  ctx->blockSubjectBase = 0;
  const int32_t subjects = ctx->nSubjects;
  if (ctx->fitForm == 1) {
    for (int32_t s = 0; s < subjects; ++s) {
      ctx->currentSubject = s;
      load(ctx, s);
      if (int32_t rc = nrvw(ctx)) return rc;
    }
  } else {
    for (int32_t s = 0; s < subjects; ++s) {
      ctx->currentSubject = s;
      load(ctx, s);
      if (nrvq(ctx) == 1) return 1;
      // nrvq decides the mode from G at subject 0 (nrvgi), so ask after it.
      // The equations are formed only when there are random effects
      // (likelihoodForm 2); a REPEATED-only group has none to solve.
      if ((mmeUsable(ctx) || ctx->finalPass) && ctx->fitForm == 2 && ctx->mmePerSubject)
        if (int32_t rc = nrvw(ctx)) return rc;
    }
    if ((mmeUsable(ctx) || ctx->finalPass) && ctx->fitForm == 2 && !ctx->mmePerSubject) {
      ctx->currentSubject = 0;
      ctx->blockSubjectBase = 0;
      if (int32_t rc = nrvw(ctx)) return rc;
    }
  }
  return nrvl(ctx);
}

int32_t evaluateDerivatives(NrvContext* ctx, const SubjectLoader& load) {
  ctx->accumulateLike = 0;
  ctx->blockSubjectBase = 0;
  const int32_t subjects = ctx->nSubjects;
  const bool rSide2 = ctx->fitForm == 2 && mmeUsable(ctx);
  if (rSide2 && !ctx->mmePerSubject) {
    // The equations over all subjects are those of the objective pass.
    ctx->currentSubject = 0;
    nrvwd(ctx);
  }
  for (int32_t s = 0; s < subjects; ++s) {
    ctx->currentSubject = s;
    load(ctx, s);
    if (ctx->fitForm == 1) {
      nrvw(ctx);
      nrvwd(ctx);
      continue;
    }
    if (rSide2 && ctx->mmePerSubject) {
      nrvq(ctx);
      nrvw(ctx);
      nrvwd(ctx);
    }
    nrvqd(ctx);
    if (rSide2 && (ctx->mmePerSubject || s == subjects - 1)) nrvqwd(ctx);
  }
  ctx->accumulateLike = 1;
  return 0;
}

int32_t finalPass(NrvContext* ctx, const SubjectLoader& load) {
  ctx->finalPass = 1;
  int32_t rc = evaluateObjective(ctx, load);
  ctx->finalPass = 0;
  return rc;
}

}  // namespace liktest
