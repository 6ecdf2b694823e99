// Areas of the likelihood passes, the iteration control and the inference
// after the fit for which the work memory lays out nothing of its own. Taken
// once per BY group from the first work pool (the final computations give the
// second pool back while these are still read), sized from the dimensions of
// the data pass with room for the bordered forms.
#include <algorithm>

#include "memory/nrv_area.h"
#include "memory/nrv_pass_areas.h"
#include "qor/effects/levelize_model.h"
#include "state/nrv_context.h"

extern "C" int32_t nrvPassAreas(NrvContext* c) {
  HKPool* A = c->workPool;
  if (!A) return 0;  // a caller without work memory lays out its own areas
  const uint32_t Z = NRV_AREA_CLEAR;
  const double p = std::max(c->nFixedColumns, 1);
  const double q = std::max(c->nColsZ, 1);
  const double k = std::max(c->nCovParms, 1);
  const double K = std::max(c->nCovParmsAll, c->nCovParms + 1);
  const double s = std::max(c->maxObsPerSubject, 1);
  const double m = std::max(std::max(c->nColsMmeY, c->nColsMme + 1), c->nFixedColumns + 1) + 1;
  const double N = std::max(c->nSubjects, 1);
  const double kp = k * (k + 1) / 2, Kp = (K + 1) * (K + 2) / 2;
  const double pp = (p + 1) * (p + 2) / 2, qp = q * (q + 1) / 2, mp = m * (m + 1) / 2;
  const double nE = std::max(
      {c->levelizer.model ? (double)c->levelizer.model->effectCount : 0.0,
       c->randomModel ? (double)c->randomModel->effectCount : 0.0, 1.0});
  nrvCheckCount(c, mp, 1016);
  // Under REML the log determinant of X'V^-1X enters the objective; nrvw
  // clears this per evaluation when it sweeps the fixed effects itself.
  c->remlTerm = c->estMethod == 0 ? 1 : 0;
  // Orders and packed offsets the passes index with.
  {
    const int64_t P = c->nFixedColumns, Q = c->nColsZ, T = c->nCovParms, U = c->nCovParmsAll, O = c->nColsMme;
    c->mmeOrderSubj = (int32_t)(P + Q);
    c->mmeOrderY = (int32_t)(P + Q + 1);
    c->mmeYRow = (P + Q) * (P + Q + 1) / 2;
    c->xpxYRow = P * (P + 1) / 2;
    c->xpxSize = (P + 1) * (P + 2) / 2;
    c->fixedCovSize = P * (P + 1) / 2;
    c->covbAdjustedLen = P * (P + 1) / 2;
    c->borderedOrder = (int32_t)(P + 1);
    c->hessSize = T * (T + 1) / 2;
    c->hessSizeTotal = U * (U + 1) / 2;
    c->zBlockPackedLen = Q * (Q + 1) / 2;
    if (!c->solutionCovSize) c->solutionCovSize = O * (O + 1) / 2;
    if (!c->fullMmeSize) c->fullMmeSize = (O + 1) * (O + 2) / 2;
    if (!c->sparseOrder) c->sparseOrder = (int32_t)(O + 1);
  }
  nrvCheckCount(c, std::max(q * q, m * m), 1016);
  auto dbl = [&](double n) { return nrvTakeDoubles(c, A, n, Z); };

  // The iterations copy the parameters with the profiled residual variance
  // behind them.
  if (!c->theta || c->nCovParmsAll < c->nCovParms + 1) c->theta = dbl(K);
  if (!c->thetaPrev || c->nCovParmsAll < c->nCovParms + 1) c->thetaPrev = dbl(K);
  c->covParmVec = c->theta;
  c->covParmVecPrev = c->thetaPrev;
  // Without derivative areas of the work memory the passes still need a
  // Hessian with the gradient behind it.
  if (!c->hessian) c->hessian = dbl(Kp + K + 1);
  if (!c->gradTrace) c->gradTrace = dbl(k);
  if (!c->gradQuad) c->gradQuad = dbl(k);
  if (!c->gradReml) c->gradReml = dbl(k);
  if (!c->hessTrace) c->hessTrace = dbl(kp);
  if (!c->hessQuad) c->hessQuad = dbl(kp);
  if (!c->hessReml) c->hessReml = dbl(kp);
  if (!c->fixedSolution) c->fixedSolution = dbl(m);
  if (!c->profileScale) c->profileScale = nrvTakeInts(c, A, K + 1, Z);

  // Fixed-effects crossproducts and their sweeps.
  if (!c->xpxV) c->xpxV = dbl(std::max(pp, (double)c->xpxSize));
  if (!c->xpxRoot) c->xpxRoot = dbl(std::max(pp, (double)c->xpxSize));
  if (!c->xpxBuffer) c->xpxBuffer = dbl(mp);
  if (!c->xpxInverse) c->xpxInverse = dbl(pp);
  if (!c->empiricalXpx) c->empiricalXpx = dbl(pp);
  if (!c->empiricalRow) c->empiricalRow = dbl(m);
  c->yvxRow = c->yvxRow ? c->yvxRow : dbl(m);
  if (!c->sweepStatus) c->sweepStatus = reinterpret_cast<char*>(nrvTakeBytes(c, A, std::max(m, K) + 1, Z));
  if (!c->savedSweepStatus) c->savedSweepStatus = reinterpret_cast<char*>(nrvTakeBytes(c, A, std::max(m, K) + 1, Z));
  if (!c->asyStatus) c->asyStatus = reinterpret_cast<char*>(nrvTakeBytes(c, A, K + 1, Z));

  // Derivative accumulators of the subject-wise passes.
  if (!c->derivResidX) c->derivResidX = dbl(k * p);
  if (!c->hess2add) c->hess2add = dbl(kp);
  if (!c->derivXpx) c->derivXpx = dbl(k * pp);
  if (!c->hessAux1) c->hessAux1 = dbl(kp);
  if (!c->hessAux2) c->hessAux2 = dbl(kp);
  // The MIVQUE0 solve and the derivative listings read the three parts of
  // the derivatives under their numbered names.
  c->grad1 = c->gradTrace;
  c->grad2 = c->gradQuad;
  c->grad3 = c->gradReml;
  c->hess1 = c->hessTrace;
  c->hess2 = c->hessQuad;
  c->hess3 = c->hessReml;
  if (!c->derivZero) c->derivZero = reinterpret_cast<char*>(nrvTakeBytes(c, A, K + 1, Z));
  if (!c->noRDerivInSubject) c->noRDerivInSubject = reinterpret_cast<char*>(nrvTakeBytes(c, A, K + 1, Z));
  if (!c->activeBounds) c->activeBounds = nrvTakeInts(c, A, K + 1, Z);
  // The MIVQUE0 solve: a diagonal copy and the sweep's work row.
  if (!c->mivqueWork) c->mivqueWork = dbl(2 * (K + 2));

  // Mixed-model-equation passes: one subject's equations and their pieces.
  if (!c->mmeXpx) c->mmeXpx = dbl(std::max(mp, (double)c->mmePackedSize));
  if (!c->mMatrix) c->mMatrix = dbl(qp);
  if (!c->mmeZRows) c->mmeZRows = dbl(q * m);
  if (!c->zVy) c->zVy = dbl(q);
  if (!c->zVz) c->zVz = dbl(qp);
  if (!c->zVx) c->zVx = dbl(q * p);
  if (!c->wZt) c->wZt = dbl(q * s);
  if (!c->crossWork) c->crossWork = dbl(q * p);
  if (!c->krGradientWork) c->krGradientWork = dbl(q);
  if (!c->zDerivResid) c->zDerivResid = dbl(k * q);
  if (!c->zDerivZ) c->zDerivZ = dbl(k * qp);
  if (!c->zDerivX) c->zDerivX = dbl(k * q * p);
  if (!c->randSolution) c->randSolution = dbl(q * N);
  if (c->mStoreBySubject || c->keepSubjectM) {
    nrvCheckCount(c, qp * N + q * p * N, 1016);
    c->subjMStore = dbl(qp * N);
    c->subjCrossStore = dbl(q * p * N);
  }

  // The elimination of the random-effect rows runs along whole rows of the
  // bordered equations, longer than the row the work memory sizes for X.
  c->mmeRow = dbl(m);

  // G and its derivatives.
  if (!c->gDeriv) c->gDeriv = dbl(std::max(qp, q * q));
  if (!c->gDeriv2) c->gDeriv2 = dbl(std::max(q * q, m * m));
  if (!c->gDerivWork) c->gDerivWork = dbl(std::max(qp, q * q));
  if (!c->gPivotFlags) c->gPivotFlags = reinterpret_cast<char*>(nrvTakeBytes(c, A, q + 1, Z));
  if (!c->gRootExtent) c->gRootExtent = nrvTakeInts(c, A, q + 1, Z);
  if (!c->blockR) c->blockR = dbl(s * (s + 1));
  if (!c->rFullMatrix) c->rFullMatrix = dbl(s * (s + 1) / 2);

  // The solution and the inference after the fit.
  if (!c->solutionCov) c->solutionCov = dbl(mp);
  if (!c->mmeInverse) c->mmeInverse = dbl(std::max(mp, (double)c->mmeInverseLen));
  if (!c->effectDf) c->effectDf = dbl(nE);
  if (!c->effectWithinDf) c->effectWithinDf = dbl(nE);
  if (!c->effectDenDf) c->effectDenDf = dbl(nE);
  if (!c->effectRankCounts) c->effectRankCounts = dbl(nE);
  if (!c->effectWithinSubject) c->effectWithinSubject = static_cast<int16_t*>(nrvTake(c, A, nE, 2, Z));
  if (!c->krWork) c->krWork = dbl(p * p);
  if (!c->krSquareWork) c->krSquareWork = dbl(p * p);
  if (!c->ssMatrixWork) c->ssMatrixWork = dbl(p * p);
  return 0;
}
