// Fills an inference record from the state of the finished fit: what every
// test, estimate and LS-mean of the BY group shares.
#include <cstring>

#include "data/nrv_data_pass.h"
#include "driver/nrv_stages.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"

extern "C" int32_t nrvlini(NrvContext* ctx, LInferenceRec* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->columnCount = ctx->nFixedColumns;
  rec->mmeOrder = ctx->nColsMme;
  rec->covMatrix = ctx->solutionCov;
  bool behindCov = ctx->denseMmeSolution && !ctx->sparseMme && ctx->solutionCov;
  rec->estimates = behindCov ? ctx->solutionCov + ctx->solutionCovSize : ctx->fixedSolution;
  rec->estimates = nrvReportedSolution(ctx, rec->estimates, ctx->nFixedColumns);
  rec->mmeFactorValues = ctx->mmeFactorValues;
  rec->mmeWork = ctx->mmeWork;
  rec->mmeFactorIndex = ctx->mmeFactorIndex;
  rec->mmePermutation = ctx->mmePermutation;
  rec->sparseMme = ctx->sparseMme;
  rec->anovaFRequested = ctx->anovaF;
  rec->ordinatesRequested = ctx->ordinaryOption;
  rec->sweepStatus = ctx->sweepStatus;
  rec->statusCapacity = ctx->sweepStatus ? ctx->nColsMmeY : 0;
  rec->singularTol = ctx->residVarMin;
  rec->varianceTol = nrvVarianceFloorOf(ctx);
  int32_t ddfm = ctx->ddfMethod;
  rec->dfMethod = (ddfm == 4 || ddfm == 5) ? 1 : ddfm == 2 ? 2 : 0;
  rec->covParmUsed = ctx->residualMethod >= 2 ? ctx->nCovParmsAll : ctx->nCovParms;
  NrvDfRecord* kr = ctx->dfRecord;
  if (kr) {
    rec->workCapacity = kr->krSize;
    rec->derivMatrices = kr->krDerivs;
    rec->derivSource = kr;
  } else {
    rec->workCapacity = ctx->fixedCovSize;
  }
  rec->asyCovMatrix = ctx->asyCovParms;
  // The Kenward-Roger terms keep the unadjusted covariance in the first
  // block of their work; without it the pass's own storage holds it.
  rec->krBaseCov = ctx->krTermWork ? ctx->krTermWork : ctx->krStorage;
  rec->krWork = ctx->krStorage ? ctx->krStorage + ctx->fixedCovSize : nullptr;
  rec->krWorkExtra = ctx->krWorkExtra;
  rec->krWorkSquare = ctx->krSquareWork;
  rec->krGradient = ctx->krGradientWork;
  rec->sparseDerivValues = ctx->sparseDerivValues;
  rec->sparseDerivIndex = ctx->sparseDerivIndex;
  rec->sparseQuadWork = ctx->mmeWork ? ctx->mmeWork + ctx->nColsMmeY : nullptr;
  rec->dfUpperBound = ctx->nstar;
  rec->tails = 0;
  // The error df the post-fit service receives with the estimates.
  rec->hlErrorDf = ctx->residDf;
  return 0;
}
