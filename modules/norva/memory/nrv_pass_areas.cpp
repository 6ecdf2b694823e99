// Areas of the likelihood passes, the iteration control and the inference
// after the fit for which the work memory lays out nothing of its own. Taken
// once per BY group from the first work pool (the final computations give the
// second pool back while these are still read), sized from the dimensions of
// the data pass with room for the bordered forms.
#include <algorithm>

#include "crossprod/nrv_lead_store.h"
#include "likelihood/nrv_likelihood.h"
#include "memory/nrv_area.h"
#include "memory/nrv_pass_areas.h"
#include "qor/effects/levelize_model.h"
#include "state/nrv_context.h"

namespace {

// An area taken here belongs to the group's work pool: it is logged so that
// the next group, with a new pool, does not mistake it for one of its own.
template <class T>
void Own(NrvContext* c, T*& field, T* value) {
  field = value;
  if (c->passAreaCount < NRV_PASS_AREA_MAX) {
    c->passAreaFields[c->passAreaCount] = reinterpret_cast<void**>(&field);
    c->passAreaValues[c->passAreaCount] = value;
    c->passAreaCount++;
  }
}

// The fit whose every pass reads one crossproduct of all data with a
// diagonal G of variance components, and after which nothing reads the whole
// equations or their inverse (containment, residual or between-within df, no
// predictions, prints, sandwich or influence): its passes eliminate the
// random effects in the block form, or pivot by pivot in C itself, and read
// of the areas over the whole equations none; of G's derivatives only the q
// variances. The random-effect solution comes from the final pass's reduced
// rows (blockRandomRows). Any other fit takes them.
bool wholeFormUnread(const NrvContext* c) {
  return nrvBlockSolutionFamily(c) && !c->needFullMme && !c->finalAfterEval && !c->mStoreBySubject;
}

// The areas over the whole equations, as nrvPassAreas sizes them.
struct WholeForm {
  double packed;  // the bordered equations' triangle
  double square;  // q x q, or the bordered order squared
  double zRows;   // q rows of the bordered order
  double qPacked; // q's triangle
  double m;       // the bordered order, with room for the y column
  double k, q, p;
};

WholeForm wholeFormSizes(const NrvContext* c) {
  WholeForm w;
  w.p = std::max(c->nFixedColumns, 1);
  w.q = std::max(c->nColsZ, 1);
  w.k = std::max(c->nCovParms, 1);
  const double order = nrvSubjectCrossRows(c) ? (double)c->nFixedColumns + c->nColsZ : (double)c->nColsMme;
  const double m = std::max(order + 1, (double)c->nFixedColumns + 1) + 1;
  w.m = m;
  w.packed = m * (m + 1) / 2;
  w.square = std::max(w.q * w.q, m * m);
  w.zRows = w.q * m;
  w.qPacked = w.q * (w.q + 1) / 2;
  return w;
}

// Bytes the last nrvPassAreas (with what nrvWholeFormAreas added) took.
int64_t passAreaBytes = 0;

}  // namespace

int32_t nrvPassAreasTestWhole = 0;

extern "C" bool nrvBlockSolutionFamily(const NrvContext* c) {
  if (c->fitForm != 1 || !c->globalCrossprod || c->bySubject || c->nSubjects > 1 || !c->gDiagonal || c->noBound ||
      c->gNonlinear || c->nColsZ <= 0 || c->nCovStructs <= 0)
    return false;
  if (c->keepSubjectM || c->sparseOption || c->sparseMme || c->ddfMethod == 2 || c->ddfMethod == 4 ||
      c->ddfMethod == 5 || c->anovaF)
    return false;
  if (c->printMmeq || c->printMmeqSol || c->printXpx || c->qDetail || c->debugMatrices || c->scoringOn ||
      c->scoringSign || c->empirical || c->havePrior || c->posteriorSampling || c->influenceReq ||
      c->influenceRequested || c->influenceRun || c->influenceRefit || c->oskContext || c->bdata || c->gdata ||
      c->haveOutp || c->contrastRandom)
    return false;
  for (int32_t b = 0; b < c->nCovStructs; b++)
    if (!c->covStructs[b].residualSide && c->covStructs[b].code != NRV_COV_VC) return false;
  return true;
}

extern "C" int64_t nrvPassAreasTakenBytes(void) { return passAreaBytes; }

extern "C" void nrvWholeFormAreas(NrvContext* c) {
  HKPool* A = c->workPool;
  if (!c->wholeFormDeferred || !A) return;
  c->wholeFormDeferred = 0;
  const WholeForm w = wholeFormSizes(c);
  auto dbl = [&](double n) {
    passAreaBytes += (int64_t)(8 * n);
    return nrvTakeDoubles(c, A, n, NRV_AREA_CLEAR);
  };
  nrvCheckCount(c, w.square, 1016);
  if (!c->mMatrix) Own(c, c->mMatrix, dbl(w.qPacked));
  if (!c->mmeZRows) Own(c, c->mmeZRows, dbl(w.zRows));
  if (!c->zVz) Own(c, c->zVz, dbl(w.qPacked));
  if (!c->zDerivZ) Own(c, c->zDerivZ, dbl(w.k * w.qPacked));
  if (!c->zDerivX) Own(c, c->zDerivX, dbl(w.k * w.q * w.p));
  if (c->gDerivCap < w.square) {
    Own(c, c->gDeriv, dbl(std::max(w.qPacked, w.q * w.q)));
    Own(c, c->gDeriv2, dbl(w.square));
    Own(c, c->gDerivWork, dbl(std::max(w.qPacked, w.q * w.q)));
    c->gDerivCap = w.square;
  }
}

extern "C" void nrvDfCrossproductArea(NrvContext* c) {
  if (c->xpxBuffer || !c->wholeFormDeferred || !c->workPool) return;
  const double n = wholeFormSizes(c).packed;
  passAreaBytes += (int64_t)(8 * n);
  Own(c, c->xpxBuffer, nrvTakeDoubles(c, c->workPool, n, NRV_AREA_CLEAR));
}

extern "C" void nrvKeptCrossproductForget(NrvContext* c) {
  c->mmeTailFactor = nullptr;
  c->mmeTailFactorCap = 0;
  c->rawLeadKept = nullptr;
  c->rawLeadKeptCap = 0;
  c->rawRestRuns = nullptr;
  c->rawRestRunCap = 0;
  c->rawRestValues = nullptr;
  c->rawRestValueCap = 0;
  c->rawRestRunCount = -1;
  c->rawRecordHeld = 0;
  c->rawLeadRows = 0;
  c->rawLeadFirst = 0;
  c->rawLeadApart = 0;
  c->crossprodAsRecord = 0;
  nrvLeadStoreForget(c);
}

extern "C" void nrvPassAreasForget(NrvContext* c) {
  // The final pass lends the covariance to the equations' pointer.
  if (c->mmeInverse && c->mmeInverse == c->solutionCov) c->mmeInverse = nullptr;
  for (int32_t i = 0; i < c->passAreaCount; i++)
    if (*c->passAreaFields[i] == c->passAreaValues[i]) *c->passAreaFields[i] = nullptr;
  c->passAreaCount = 0;
  c->wholeFormDeferred = 0;
  c->gDerivCap = 0;
  c->mmeLeadBlock = 0;
  c->mmeLeadFirst = 0;
  c->mmeLeadCrossInStore = 0;
  c->xpxBufferInRecord = 0;
  nrvKeptCrossproductForget(c);
  // V and R blocks grow on demand from the group's work pool, which goes
  // with the group.
  c->blockV = c->blockR = nullptr;
  c->blockVCap = c->blockRCap = 0;
}

extern "C" int32_t nrvPassAreas(NrvContext* c) {
  HKPool* A = c->workPool;
  if (!A) return 0;  // a caller without work memory lays out its own areas
  const uint32_t Z = NRV_AREA_CLEAR;
  // Block-diagonal equations kept subject by subject need rows of one
  // subject's equations only (wholeFormSizes).
  const WholeForm w = wholeFormSizes(c);
  const double p = w.p, q = w.q, k = w.k, m = w.m, qp = w.qPacked, mp = w.packed;
  const double K = std::max(c->nCovParmsAll, c->nCovParms + 1);
  const double s = std::max(c->maxObsPerSubject, 1);
  const double N = std::max(c->nSubjects, 1);
  const double kp = k * (k + 1) / 2, Kp = (K + 1) * (K + 2) / 2;
  const double pp = (p + 1) * (p + 2) / 2;
  const double nE = std::max(
      {c->levelizer.model ? (double)c->levelizer.model->effectCount : 0.0,
       c->randomModel ? (double)c->randomModel->effectCount : 0.0, 1.0});
  // The block form's fit takes what its passes read; the areas over the
  // whole equations wait for a course that reads them (nrvWholeFormAreas).
  const bool deferred = wholeFormUnread(c) && !nrvPassAreasTestWhole;
  if (!deferred) nrvCheckCount(c, mp, 1016);
  passAreaBytes = 0;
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
  if (!deferred) nrvCheckCount(c, w.square, 1016);
  auto dbl = [&](double n) {
    passAreaBytes += (int64_t)(8 * std::max(n, 0.0));
    return nrvTakeDoubles(c, A, n, Z);
  };

  // The iterations copy the parameters with the profiled residual variance
  // behind them.
  if (!c->theta || c->nCovParmsAll < c->nCovParms + 1) Own(c, c->theta, dbl(K));
  if (!c->thetaPrev || c->nCovParmsAll < c->nCovParms + 1) Own(c, c->thetaPrev, dbl(K));
  c->covParmVec = c->theta;
  c->covParmVecPrev = c->thetaPrev;
  // Without derivative areas of the work memory the passes still need a
  // Hessian with the gradient behind it.
  if (!c->hessian) Own(c, c->hessian, dbl(Kp + K + 1));
  if (!c->gradTrace) Own(c, c->gradTrace, dbl(k));
  if (!c->gradQuad) Own(c, c->gradQuad, dbl(k));
  if (!c->gradReml) Own(c, c->gradReml, dbl(k));
  if (!c->hessTrace) Own(c, c->hessTrace, dbl(kp));
  if (!c->hessQuad) Own(c, c->hessQuad, dbl(kp));
  if (!c->hessReml) Own(c, c->hessReml, dbl(kp));
  if (!c->fixedSolution) Own(c, c->fixedSolution, dbl(m));
  if (!c->profileScale) Own(c, c->profileScale, nrvTakeInts(c, A, K + 1, Z));

  // Fixed-effects crossproducts and their sweeps.
  if (!c->xpxV) Own(c, c->xpxV, dbl(std::max(pp, (double)c->xpxSize)));
  if (!c->xpxRoot) Own(c, c->xpxRoot, dbl(std::max(pp, (double)c->xpxSize)));
  // The block form's fit reads its copy of the crossproduct for the df only,
  // from the record once the fit is over (nrvDfCrossproductArea).
  if (!c->xpxBuffer && !deferred) Own(c, c->xpxBuffer, dbl(mp));
  if (!c->xtVinvX) Own(c, c->xtVinvX, dbl(pp));
  if (!c->xpxInverse) Own(c, c->xpxInverse, dbl(pp));
  if (!c->empiricalXpx) Own(c, c->empiricalXpx, dbl(pp));
  if (!c->empiricalRow) Own(c, c->empiricalRow, dbl(m));
  c->yvxRow = c->yvxRow ? c->yvxRow : dbl(m);
  if (!c->sweepStatus) Own(c, c->sweepStatus, reinterpret_cast<char*>(nrvTakeBytes(c, A, std::max(m, K) + 1, Z)));
  if (!c->savedSweepStatus) Own(c, c->savedSweepStatus, reinterpret_cast<char*>(nrvTakeBytes(c, A, std::max(m, K) + 1, Z)));
  if (!c->asyStatus) Own(c, c->asyStatus, reinterpret_cast<char*>(nrvTakeBytes(c, A, K + 1, Z)));

  // Derivative accumulators of the subject-wise passes.
  if (!c->derivResidX) Own(c, c->derivResidX, dbl(k * p));
  if (!c->hess2add) Own(c, c->hess2add, dbl(kp));
  if (!c->derivXpx) Own(c, c->derivXpx, dbl(k * pp));
  if (!c->hessAux1) Own(c, c->hessAux1, dbl(kp));
  if (!c->hessAux2) Own(c, c->hessAux2, dbl(kp));
  // The MIVQUE0 solve and the derivative listings read the three parts of
  // the derivatives under their numbered names.
  c->grad1 = c->gradTrace;
  c->grad2 = c->gradQuad;
  c->grad3 = c->gradReml;
  c->hess1 = c->hessTrace;
  c->hess2 = c->hessQuad;
  c->hess3 = c->hessReml;
  if (!c->derivZero) Own(c, c->derivZero, reinterpret_cast<char*>(nrvTakeBytes(c, A, K + 1, Z)));
  if (!c->noRDerivInSubject) Own(c, c->noRDerivInSubject, reinterpret_cast<char*>(nrvTakeBytes(c, A, K + 1, Z)));
  if (!c->activeBounds) Own(c, c->activeBounds, nrvTakeInts(c, A, K + 1, Z));
  // The MIVQUE0 solve: a diagonal copy and the sweep's work row.
  if (!c->mivqueWork) Own(c, c->mivqueWork, static_cast<void*>(dbl(2 * (K + 2))));

  // Mixed-model-equation passes: one subject's equations and their pieces.
  if (!c->mmeXpx) Own(c, c->mmeXpx, dbl(std::max(mp, (double)c->mmePackedSize)));
  if (!c->mMatrix && !deferred) Own(c, c->mMatrix, dbl(qp));
  if (!c->mmeZRows && !deferred) Own(c, c->mmeZRows, dbl(q * m));
  if (!c->zVy) Own(c, c->zVy, dbl(q));
  if (!c->zVz && !deferred) Own(c, c->zVz, dbl(qp));
  if (!c->zVx) Own(c, c->zVx, dbl(q * p));
  // The transposed whitened Z rows serve only the V-based pass of a subject
  // (no usable mixed model equations: an R side, or a G that may lose its
  // positive definiteness); the equations of one subject need no q x n area.
  const bool vBased = c->fitForm != 1 || !c->gDiagonal || c->noBound;
  if (!c->wZt && vBased) Own(c, c->wZt, dbl(q * s));
  if (!c->crossWork) Own(c, c->crossWork, dbl(q * p));
  // One gradient element per covariance parameter of the df computations.
  if (!c->krGradientWork) Own(c, c->krGradientWork, dbl(std::max(q, K + 1)));
  if (!c->zDerivResid) Own(c, c->zDerivResid, dbl(k * q));
  if (!c->zDerivZ && !deferred) Own(c, c->zDerivZ, dbl(k * qp));
  if (!c->zDerivX && !deferred) Own(c, c->zDerivX, dbl(k * q * p));
  // Every slot the areas hold is cleared when a subject's equations start;
  // the R-side parameters that are not held use the first of them.
  c->zDerivSlots = (int32_t)k;
  if (!c->randSolution) Own(c, c->randSolution, dbl(q * N));
  c->blockRandomSolution = 0;
  if (!c->blockRandomRows && deferred && c->printRandomSolution) Own(c, c->blockRandomRows, dbl(q * (p + 2)));
  if (nrvSubjectCrossRows(c)) {
    const double rows = (double)nrvSubjectCrossRowsLength(c) * N;
    nrvCheckCount(c, rows, 1016);
    if (!c->subjectCrossRows) Own(c, c->subjectCrossRows, dbl(rows));
  } else {
    c->subjectCrossRows = nullptr;
  }
  // The solution pass writes each subject's prediction-error variances, or
  // with mStoreBySubject its whole block and cross block.
  if (c->mStoreBySubject || c->keepSubjectM) {
    nrvCheckCount(c, qp * N + q * p * N, 1016);
    c->subjMStore = dbl(qp * N);
    c->subjCrossStore = dbl(q * p * N);
  } else if (c->finalAfterEval) {
    c->subjMStore = dbl(q * N);
  }

  // The elimination of the random-effect rows runs along whole rows of the
  // bordered equations, longer than the row the work memory sizes for X.
  c->mmeRow = dbl(m);

  // G and its derivatives: of variance components on a diagonal G the
  // derivatives are q variances and their products work along one row.
  const double gWhole = w.square, g = deferred ? 2 * (q + 1) : gWhole;
  if (!c->gDeriv || c->gDerivCap < g) {
    Own(c, c->gDeriv, dbl(deferred ? g : std::max(qp, q * q)));
    Own(c, c->gDeriv2, dbl(g));
    Own(c, c->gDerivWork, dbl(deferred ? g : std::max(qp, q * q)));
    c->gDerivCap = g;
  }
  if (!c->gPivotFlags) Own(c, c->gPivotFlags, reinterpret_cast<char*>(nrvTakeBytes(c, A, q + 1, Z)));
  if (!c->gRootExtent) Own(c, c->gRootExtent, nrvTakeInts(c, A, q + 1, Z));
  // R blocks of a subject exist only with a REPEATED part.
  if (c->fitForm != 1) {
    if (!c->blockR) Own(c, c->blockR, dbl(s * (s + 1)));
    if (!c->rFullMatrix) Own(c, c->rFullMatrix, dbl(s * (s + 1) / 2));
  }

  // The solution and the inference after the fit.
  // Without the whole equations the final pass keeps the swept fixed part
  // there (and lends it to mmeInverse).
  if (!c->solutionCov) Own(c, c->solutionCov, dbl(deferred ? std::max(pp, (double)c->xpxSize) : mp));
  if (!c->mmeInverse && !deferred) Own(c, c->mmeInverse, dbl(std::max(mp, (double)c->mmeInverseLen)));
  c->wholeFormDeferred = deferred ? 1 : 0;
  if (!c->effectDf) Own(c, c->effectDf, dbl(nE));
  if (!c->effectDenDf) Own(c, c->effectDenDf, dbl(nE));
  if (!c->effectRankCounts) Own(c, c->effectRankCounts, dbl(nE));
  if (!c->effectWithinSubject) Own(c, c->effectWithinSubject, static_cast<int16_t*>(nrvTake(c, A, nE, 2, Z)));
  if (!c->krWork) Own(c, c->krWork, dbl(p * p));
  if (!c->krSquareWork) Own(c, c->krSquareWork, dbl(p * p));
  if (!c->ssMatrixWork) Own(c, c->ssMatrixWork, dbl(p * p));
  return 0;
}
