// The callbacks through which the ridge optimizer (and the iteration start,
// the grid search and the posterior sampler) drive the state machine: the
// objective at theta and its derivatives. Neither does numerical work itself:
// each sets the machine's state and runs it.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "covariance/nrv_cov_kernels.h"
#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_passes.h"
#include "estimation/nrv_fit_state.h"
#include "state/nrv_context.h"

namespace {

const double kTwoPi = 6.283185307179586;

double WrapAngle(double a) {
  if (a > kTwoPi || a < 0) {
    a = std::fmod(a, kTwoPi);
    if (a < 0) a += kTwoPi;
  }
  return a;
}

// Geometric-anisotropy angles are periodic: keep them in [0, 2 pi].
void WrapAngles(NrvContext* ctx, bool previousToo) {
  const AnisotropyRec* an = (const AnisotropyRec*)ctx->anisoWork;
  if (!an || !an->angleList) return;
  for (int32_t i = 0; i < an->angleCount; i++) {
    int32_t k = an->angleList[i] - 1;
    if (k < 0 || k >= ctx->nCovParmsAll) continue;
    double a = ctx->theta[k];
    if (a > kTwoPi || a < 0) {
      ctx->theta[k] = WrapAngle(a);
      if (previousToo && ctx->thetaPrev) ctx->thetaPrev[k] = WrapAngle(ctx->thetaPrev[k]);
    }
  }
}

void ResetCounters(NrvContext* ctx) {
  ctx->currentSubject = 0;
  ctx->subjectObsStart = 0;
  ctx->nextStoragePosition = 0;
  ctx->blockSubjectBase = 0;
}

}  // namespace

// With more than one subject every pass reloads each subject's crossproduct,
// which the elimination of the previous pass does not leave behind.
bool nrvDataBySubject(const NrvContext* ctx) { return ctx->nSubjects > 1; }

bool nrvInfoReadAtEstimates(const NrvContext* ctx) {
  return ctx->nCovStructs > 0 && (ctx->printAsyCov || ctx->printAsyCorr || ctx->ddfMethod == 2 ||
                                  ctx->ddfMethod == 4 || ctx->ddfMethod == 5 || ctx->anovaF);
}

extern "C" double nrvf(void* vctx) {
  NrvContext* ctx = (NrvContext*)vctx;
  ResetCounters(ctx);
  ctx->derivsCurrent = 0;
  ctx->iterState = -3;
  WrapAngles(ctx, !ctx->gridActive);
  while (ctx->iterState != 0 && ctx->iterState != 5) {
    if (ctx->iterState < 0) nrvFitPasses.load(ctx);
    nrvseq(ctx);
  }
  ctx->derivsCurrent = 0;
  return ctx->objective;
}

extern "C" int nrvgh(void* vctx) {
  NrvContext* ctx = (NrvContext*)vctx;
  if (ctx->derivsCurrent) return 0;
  int32_t c = ctx->nCovParms;
  int32_t q = ctx->residualMethod == 3 ? c + 1 : c;
  if (std::isnan(ctx->objective) || ctx->objective == DBL_MAX) {
    // No derivatives at an infeasible point: a zero Hessian, the gradient as it was.
    std::memset(ctx->hessian, 0, sizeof(double) * nrvPacked(q));
    return 0;
  }
  ResetCounters(ctx);
  ctx->iterState = ctx->fitForm == 1 && !nrvDataBySubject(ctx) ? 6 : -6;
  WrapAngles(ctx, true);
  // State 8 is reached once gradient and Hessian are assembled; 0 when a pass
  // failed (the optimizer then sees the last derivatives and the abort code).
  while (ctx->iterState != 8 && ctx->iterState != 0) {
    if (ctx->iterState < 0) nrvFitPasses.load(ctx);
    nrvseq(ctx);
  }
  if (ctx->holdPresent && ctx->parmHeld)
    for (int32_t i = 0; i < c; i++)
      if (ctx->parmHeld[i]) ctx->hessian[nrvPacked(i) + i] = 1.0;
  ctx->derivsCurrent = 1;
  return 0;
}
