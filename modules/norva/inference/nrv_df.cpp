// After the covariance-parameter fit: the copy of the final fixed-effects
// crossproduct for the later tests and the post-fit service, the residual
// variance's entries of the derivative record, and the ranks that set the
// residual degrees of freedom.
#include <cstring>

#include "driver/nrv_stages.h"
#include "memory/nrv_area.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

const int32_t kOskXpx = 7;

void copyCrossproduct(NrvContext* ctx, int64_t count) {
  nrvCheckCount(ctx, (double)count, 1012);
  ctx->fixedCrossCopy = nrvTakeDoubles(ctx, ctx->workPool, (double)count);
  if (ctx->xpxBuffer && ctx->fixedCrossCopy)
    std::memcpy(ctx->fixedCrossCopy, ctx->xpxBuffer, (size_t)count * sizeof(double));
}

// Pivots of rows [first, end) of the packed xpxBuffer above their tolerance.
int32_t factorRows(NrvContext* ctx, int32_t first, int32_t end, const double* diag) {
  int32_t r = 0;
  for (int32_t i = first; i < end; ++i) {
    double d = diag[i] < 0 ? -diag[i] : diag[i];
    double tol = d != 0.0 ? ctx->singcholTol * d : ctx->singcholTol;
    if (zchol(i, ctx->xpxBuffer, tol) > tol) ++r;
  }
  return r;
}

}  // namespace

extern "C" int32_t nrvdf(NrvContext* ctx) {
  bool anyRequest = ctx->htype1 || ctx->htype2 || ctx->htype3 || ctx->fixedCovRequest || ctx->randomCL ||
                    ctx->estimatePresent || ctx->haveLsmeans || ctx->estMethod != 0;
  bool functions = ctx->printE1 || ctx->printE2 || ctx->printE3;
  bool zRank = anyRequest && ctx->nColsZ != 0 && ctx->ddfMethod == 0 && ctx->fitForm != 0;
  bool wholeSystem = ctx->havePrior && ctx->skipXpxSweep && ctx->denseMmeSolution;
  if (!anyRequest && !functions && !zRank && !wholeSystem && !ctx->oskContext) return 0;
  if (ctx->iterNotes) xpmlog(337, 37);
  int32_t p = ctx->nFixedColumns;

  // No crossproduct (the fit left none): nothing to copy or hand over.
  ctx->fixedCrossCopy = nullptr;
  if (!ctx->xpxBuffer) {
  } else if (wholeSystem) {
    copyCrossproduct(ctx, ctx->solutionCovSize);
  } else if (ctx->htype2 || ctx->htype3 || ctx->printE2 || ctx->printE3 || ctx->fixedCovRequest ||
             ctx->estimatePresent || ctx->haveLsmeans || ctx->oskContext || ctx->estMethod != 0) {
    copyCrossproduct(ctx, ctx->xpxYRow);
    OskContext* b = ctx->oskContext;
    if (b && b->ops && b->ops->zoskreg) b->ops->zoskreg(b, kOskXpx, ctx->fixedCrossCopy, 'C');
  }
  if (!anyRequest && !functions && !zRank && !wholeSystem) return 0;

  // The residual variance's derivative: X'V^-1X scaled by the variance.
  NrvDfRecord* kr = ctx->dfRecord;
  int32_t ddfm = ctx->ddfMethod;
  bool krSat = ddfm == 2 || ddfm == 4 || ddfm == 5 || ctx->anovaF;
  // With the random columns subject by subject and matrices over the fixed
  // effects alone, the subjects' V gave the residual variance's entries.
  bool randomOk = !ctx->krWithRandomCols || (kr && kr->krOrder == ctx->nColsMme);
  int32_t c = ctx->nCovParms;
  if (krSat && ctx->fitForm == 1 && randomOk && ctx->sigma2 != 0.0 && kr && kr->krDerivs && c < kr->krCount &&
      ctx->xpxBuffer) {
    double s = ctx->sigma2;
    bool profiled = ctx->residualMethod > 1;
    double k = profiled ? 1.0 / (s * s) : 1.0 / s;
    // Over the whole equations when the matrices span the random columns.
    int64_t n = kr->krOrder == ctx->nColsMme && ctx->nColsZ != 0 ? ctx->solutionCovSize : ctx->fixedCovSize;
    if (n > kr->krSize) n = kr->krSize;
    if (kr->krDerivs[c])
      for (int64_t e = 0; e < n; ++e) kr->krDerivs[c][e] = k * ctx->xpxBuffer[e];
    if ((ddfm == 4 || ddfm == 5) && kr->krPairs) {
      double k2 = profiled ? 1.0 / (s * s * s) : 1.0 / (s * s);
      double* pair = kr->krPairs[(size_t)c * (c + 1) / 2 + c];
      if (pair)
        for (int64_t e = 0; e < n; ++e) pair[e] = k2 * ctx->xpxBuffer[e];
    }
  }

  if (!ctx->sparseMme && ctx->xpxBuffer) {
    int32_t n = zRank ? ctx->nColsMme : p;
    double* diag = nrvTakeDoubles(ctx, ctx->workPool, (double)(n > 0 ? n : 1));
    for (int32_t i = 0; i < n; ++i) diag[i] = ctx->xpxBuffer[(size_t)i * (i + 3) / 2];
    int32_t r = factorRows(ctx, 0, p, diag);
    ctx->residDf = ctx->nObsUsed - r;
    if (zRank) {
      // The random-effect columns follow X block by block, structure by
      // structure, subject by subject, effect by effect.
      const LevelizeModel* rm = ctx->randomModel;
      int32_t nEffects = rm ? rm->effectCount : 0;
      ctx->effectRankCounts =
          nrvTakeDoubles(ctx, ctx->workPool, (double)(nEffects > 0 ? nEffects : 1), NRV_AREA_CLEAR);
      // One block per subject, as the final pass places each subject's
      // equations; one when the subject-wise form solves them as one system.
      bool oneSystem = ctx->fitForm == 2 && !ctx->mmePerSubject;
      int32_t blocks = oneSystem || ctx->nSubjects < 1 ? 1 : ctx->nSubjects;
      int32_t col = p;
      for (int32_t blk = 0; blk < blocks && col < n; ++blk)
        for (int32_t s = 0; s < ctx->nCovStructs && col < n; ++s) {
          const NrvCovStruct* cs = &ctx->covStructs[s];
          if (cs->residualSide) continue;
          for (int32_t sub = 0; sub < cs->blockSubjects && col < n; ++sub)
            for (int32_t e = 0; e < cs->nEffects && col < n; ++e) {
              int32_t eff = cs->effects[e];
              int32_t width = (rm && eff >= 0 && eff < nEffects) ? rm->effects[eff].columnCount : 0;
              int32_t end = col + width < n ? col + width : n;
              int32_t found = factorRows(ctx, col, end, diag);
              ctx->residDf -= found;
              if (eff >= 0 && eff < nEffects) ctx->effectRankCounts[eff] += found;
              col = end;
            }
        }
    }
  }
  if (ctx->residDf < 0) ctx->residDf = 0;
  return 0;
}
