// The iteration state machine: one call performs one step of the fit of the
// covariance parameters, chosen by iterState, and returns the next state. The
// work is done by the passes of nrvFitPasses; the machine only sequences them,
// keeps the per-subject counters and the phase flags. A negative state means
// that the caller reloads the next subject's data first.
#include <cstdlib>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_passes.h"
#include "estimation/nrv_fit_state.h"
#include "tables/nrv_table_helpers.h"
#include "state/nrv_context.h"

namespace {

// The mixed-model-equation quantities can be used by this pass.
bool MmeUsable(const NrvContext* ctx) {
  return (ctx->gDiagonal && !ctx->noBound) || ctx->gPosDef || ctx->mivque0Pieces;
}

void ResetCounters(NrvContext* ctx) {
  ctx->subjectObsStart = 0;
  ctx->currentSubject = 0;
  ctx->nextStoragePosition = 0;
  ctx->blockSubjectBase = 0;
}

// Derivatives come straight from memory only when all data stay there.
int32_t DirectOrReload(const NrvContext* ctx) {
  return ctx->fitForm == 1 && !nrvDataBySubject(ctx) ? 6 : -6;
}

int32_t Start(NrvContext* ctx) {
  int32_t next;
  if (ctx->estMethod >= 3 && ctx->estMethod <= 5)
    next = 17;
  else if (ctx->iterate && !ctx->mivque0Pending)
    next = 16;
  else
    next = -3;
  ResetCounters(ctx);
  return next;
}

int32_t ObjectivePass(NrvContext* ctx) {
  const NrvFitPasses& p = nrvFitPasses;
  ctx->objectiveEvalFlag = 1;
  ctx->covCacheStale = 1;
  if ((ctx->fitForm == 1 ? p.w(ctx) : p.q(ctx)) != 0) return 0;
  if (ctx->fitForm == 2 && ctx->mmePerSubject && (MmeUsable(ctx) || ctx->finalPass) &&
      p.w(ctx) != 0)
    return 0;
  ctx->currentSubject += 1;
  return ctx->currentSubject < ctx->nSubjects ? -3 : 4;
}

int32_t Objective(NrvContext* ctx) {
  const NrvFitPasses& p = nrvFitPasses;
  if (ctx->fitForm == 2 && !ctx->mmePerSubject && (MmeUsable(ctx) || ctx->finalPass)) {
    ctx->subjectObsStart = 0;
    ctx->currentSubject = 0;
    if (p.w(ctx) != 0) return 0;
  }
  if (p.l(ctx) != 0) return 0;
  // The Evaluations cell of the iteration history counts the objectives.
  if (ctx->tableRec) ctx->tableRec->iterRow[1] += 1;
  int32_t next;
  if (ctx->refitStopEarly && ctx->influenceRefit) {
    return 0;
  } else if (ctx->finalPass) {
    next = ctx->iterate || !ctx->needFinalDerivatives ? 0 : DirectOrReload(ctx);
  } else if (!ctx->iterate && ctx->iteration > 0 && ctx->finalAfterEval) {
    ctx->finalPass = 1;
    next = -3;
  } else {
    next = 5;
  }
  ResetCounters(ctx);
  return next;
}

int32_t Convergence(NrvContext* ctx) {
  int code = nrvFitPasses.c(ctx);
  int32_t next;
  if (code == 100) {
    next = -3;
  } else if (code == 0) {
    if (ctx->sscpMethod) {
      ctx->sscpPass = 1;
      next = -15;
    } else {
      next = DirectOrReload(ctx);
    }
  } else {
    if (!ctx->influenceRefit) nrvCloseIterHistory(ctx);
    if (code == 1 || code == 2 || code == 3) {
      ctx->mivque0Pending = 0;
      ctx->finalPass = 1;
      ctx->outmMode = 1;
      ctx->converged = 1;  // the stages after the fit and the tables read this flag
      next = -3;
    } else {
      // Iteration or halving limit, or an objective that cannot be used: the
      // fit ends without estimates.
      if (code == -3) nrvLogFitStop(ctx, nrvStopDisplayCode(ctx->stopCode));
      if (code == -1) nrvLogFitStop(ctx, NRV_STOP_ITER_LIMIT);
      if ((code == -1 || code == -2) && !ctx->influenceRefit) nrvWarnUnconverged(ctx, NRV_STOP_ITER_LIMIT);
      next = 0;
    }
  }
  ResetCounters(ctx);
  return next;
}

int32_t DerivativePass(NrvContext* ctx) {
  const NrvFitPasses& p = nrvFitPasses;
  ctx->derivativesReady = 0;
  ctx->covCacheStale = 1;
  // The passes accumulate derivative pieces, not the objective, until the
  // last subject is done.
  ctx->accumulateLike = 0;
  bool usable = MmeUsable(ctx);
  int32_t path = ctx->fitForm;
  bool last = ctx->currentSubject == ctx->nSubjects - 1;
  if (usable) {
    if (path == 2 && ctx->mmePerSubject) {
      if (p.q(ctx) || p.w(ctx) || p.wd(ctx) || p.qd(ctx)) return 0;
    } else if (path == 2) {
      if (ctx->currentSubject == 0 && p.wd(ctx)) return 0;
      if (p.qd(ctx)) return 0;
    } else if (path == 1) {
      if (nrvDataBySubject(ctx) && p.w(ctx)) return 0;
      if (p.wd(ctx)) return 0;
    } else {
      if (p.qd(ctx)) return 0;
    }
    if (path == 2 && (ctx->mmePerSubject || last) && p.qwd(ctx)) return 0;
  } else if (p.qd(ctx)) {
    return 0;
  }
  ctx->currentSubject += 1;
  int32_t next;
  if (ctx->currentSubject < ctx->nSubjects) {
    next = -6;
  } else {
    // The pass over the subjects is complete.
    ctx->accumulateLike = 1;
    ctx->derivativesReady = 1;
    next = ctx->mivque0Pending ? 14 : ctx->finalPass ? 0 : 7;
  }
  return next;
}

// After the MIVQUE0 or moment estimates.
int32_t AfterEstimates(NrvContext* ctx) {
  int32_t next;
  if (ctx->iterate) {
    next = ctx->classicNewtonRaphson ? -3 : 16;
  } else {
    ctx->outmMode = 1;
    ctx->converged = 1;  // the estimates are final: the stages after the fit run
    ctx->finalPass = !ctx->finalAfterEval;
    if (nrvInfoReadAtEstimates(ctx)) {
      ctx->needInfo = 1;
      ctx->needFinalDerivatives = 1;
    }
    next = -3;
  }
  ResetCounters(ctx);
  return next;
}

int32_t SscpFinish(NrvContext* ctx) {
  if (ctx->currentSubject + 1 < ctx->nSubjects) {
    ctx->currentSubject += 1;
    return -15;
  }
  ctx->sscpPass = 0;
  ctx->finalPass = 1;
  ctx->outmMode = 1;
  ResetCounters(ctx);
  return -3;
}

int32_t Optimize(NrvContext* ctx) {
  int32_t rc = nrvFitPasses.nrp(ctx);
  if (rc == 0 || (rc == 1 && ctx->influenceRefit)) {
    if (rc == 0 && ctx->outmMode == 1) ctx->converged = 1;  // read by the stages after the fit
    ctx->finalPass = 1;
    ctx->refitStopEarly = ctx->influenceRefit != nullptr;
    ResetCounters(ctx);
    return -3;
  }
  return 0;
}

int32_t Step(NrvContext* ctx, int32_t s) {
  const NrvFitPasses& p = nrvFitPasses;
  switch (s) {
    case 1: return Start(ctx);
    case 3: return ObjectivePass(ctx);
    case 4: return Objective(ctx);
    case 5: return Convergence(ctx);
    case 6: return DerivativePass(ctx);
    case 7: return p.d(ctx) != 0 ? 0 : 8;
    case 8:
      if (p.step(ctx) != 0) return 0;
      ResetCounters(ctx);
      return -3;
    case 14: return p.mvq(ctx) != 0 ? 0 : AfterEstimates(ctx);
    case 15: return SscpFinish(ctx);
    case 16: return Optimize(ctx);
    case 17: return p.aov(ctx) != 0 ? 0 : AfterEstimates(ctx);
    default: return 0;  // 0, 2, 9, 11, 12, 13
  }
}

}  // namespace

extern "C" int32_t nrvseq(NrvContext* ctx) {
  int64_t s = ctx->iterState < 0 ? -(int64_t)ctx->iterState : ctx->iterState;
  if (s > 17) {
    ctx->iterState = 0;
    return 0;
  }
  // Stored positive first, so that a reload state is never seen twice.
  ctx->iterState = (int32_t)s;
  int32_t next = Step(ctx, (int32_t)s);
  ctx->iterState = next;
  return next;
}
