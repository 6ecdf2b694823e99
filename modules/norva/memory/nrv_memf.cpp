// Work memory after convergence: the iteration areas of the second pool go
// back to the host unless a later stage still reads them, and the areas of
// the fixed-effect solution and the tests are taken.
#include <algorithm>
#include <cmath>

#include "driver/nrv_stages.h"
#include "memory/nrv_area.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// Every field that nrvmem takes from workPool2. Once the pool is destroyed
// they would point into freed memory, so they are cleared with it.
void ClearSecondPoolFields(NrvContext* c) {
  double** fields[] = {&c->betaDerivWork, &c->optWork,     &c->xpxDerivWork, &c->optWorkB,   &c->sweepMatrixB,
                       &c->mmeRow,        &c->xRows,       &c->zRows,        &c->yValues,    &c->yValuesB,
                       &c->weights,       &c->modResValues, &c->rBlock,      &c->xRowsB,     &c->rBlockPair,
                       &c->rBlockPairB,   &c->weightsB,    &c->rVec,         &c->rXWork,     &c->rDerivWork,
                       &c->rDerivVec,     &c->rDeriv2Work, &c->rSquare,      &c->zrWork,     &c->zrWorkB,
                       &c->xrWork,        &c->vecWorkA,    &c->gSquare,      &c->fixedPackedWork, &c->gDerivA,
                       &c->gDerivB,       &c->gWork,       &c->gVecWork,     &c->zVec,       &c->xzWork,
                       &c->xzWorkB,       &c->gVecWork2,   &c->xxWork,       &c->zzWork,     &c->gStructWork,
                       &c->rParmZ,        &c->rParmG,      &c->rParmXZ};
  for (double** f : fields) *f = nullptr;
  // zWork lives in the second pool unless the PRIOR statement asked for it,
  // and the PRIOR statement keeps the pool.
  c->zWork = nullptr;
  // intWork is the second pool's only in models without RANDOM effects.
  if (c->fitForm == 0) c->intWork = nullptr;
  // The crossproducts of the data pass live there when there are descriptors
  // and the per-subject form is not used.
  if (c->nCovStructs > 0 && !c->finalAfterEval) {
    if (c->sweepMatrix == c->crossprod) c->sweepMatrix = nullptr;
    if (c->mmeMatrix == c->crossprod) c->mmeMatrix = nullptr;
    c->crossprod = nullptr;
  }
}

}  // namespace

extern "C" int32_t nrvmemf(NrvContext* ctx) {
  NrvContext* c = ctx;
  HKPool* A = c->workPool;
  const double p = c->nFixedColumns, q = c->nColsZ, K = c->nCovParmsAll;
  const double p2 = std::max(p, 2.0);
  const double m = c->nColsMmeY;
  if (!c->havePrior && !c->influenceRequested && c->ddfMethod != 5) {
    if (c->workPool2) c->workPool2->ops->destroy(c->workPool2);
    c->workPool2 = nullptr;
    ClearSecondPoolFields(c);
    if (q > 0 && c->needFullMme && c->fitForm != 0 && !c->gDiagonal) {
      nrvCheckCount(c, q * q, QOR_RC_ERROR);
      nrvCheckCount(c, q * p, QOR_RC_ERROR);
      c->gSquare = nrvTakeDoubles(c, A, q * q);
      c->xzWorkB = nrvTakeDoubles(c, A, q * p);
    }
    c->optWork = nrvTakeDoubles(c, A, K);
    c->optWorkB = nrvTakeDoubles(c, A, 2 * K);
  } else if (c->mmeRow) {
    nrvFreeWork2(c, c->mmeRow);
    c->mmeRow = nullptr;
  }
  c->mmeRow = nrvTakeDoubles(c, A, m);
  if (c->havePrior && c->fitForm == 2 && p != 1) return 0;
  c->xxWork = nullptr;
  if (c->htype3 || c->printE3 || c->empirical || c->influenceRequested) {
    nrvCheckCount(c, p2 * p2, QOR_RC_ERROR);
    c->xxWork = nrvTakeDoubles(c, A, p2 * p2);
  } else if (c->htype2 || c->printE2) {
    if (p2 == 2) {
      c->xxWork = nrvTakeDoubles(c, A, 2 * p2);
    } else {
      const int64_t n = nrvCheckPacked(c, p2, QOR_RC_ERROR);
      c->xxWork = nrvTakeDoubles(c, A, (double)n);
    }
  } else if (c->printSolution || c->haveContrast || c->haveLsmeans || c->estMethod != 0) {
    c->xxWork = nrvTakeDoubles(c, A, 2 * p2);
  }
  return 0;
}
