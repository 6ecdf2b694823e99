// The linearized-model objective: its entry with the stale rule of the held
// matrices and the fallback from the W transforms, and the Q-transform, which
// factors each subject's V, whitens y and X by the inverse factor and sweeps
// the summed crossproducts.
#include <cmath>
#include <cstring>

#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "linearized/tvl_linearized.h"
#include "loader/tvl_loaded_z.h"
#include "linearized/tvl_mixed.h"
#include "params/tvl_transforms.h"
#include "names/tvl_names.h"
#include "qor/gcb.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const int32_t kCatalog = 839;

// The fit driver's scale profiling and objective bookkeeping.
void scaleParms(TvlProcState* s, int64_t count, char mode, int32_t copy, double scale) {
  tvlsth(s, (int32_t)count, mode, copy, scale);
}
int32_t profiledScale(TvlProcState* s, int32_t kind) { return tvlcpt(s, kind); }

const TvlLikeServices kDefaults = {LikeWtrans, LikeQWtrans, scaleParms, profiledScale};

// Adds the bordered crossproduct of n whitened rows (p X columns, then y)
// into the packed (p+1) x (p+1) accumulator.
void addCrossproduct(double* A, const double* X, const double* y, int64_t n, int32_t p) {
  // X is stored by rows and the accumulator is a packed lower triangle, so row advances by i + 1.
  // With p = 2 the rows start at 0, 1 and 3: after the X loop row points at index 3, where X'y
  // goes, and y'y lands at index 5.
  for (int64_t r = 0; r < n; r++) {
    const double* x = X + r * p;
    double* row = A;
    for (int32_t i = 0; i < p; i++) {
      for (int32_t j = 0; j <= i; j++) row[j] += x[i] * x[j];
      row += i + 1;
    }
    for (int32_t j = 0; j < p; j++) row[j] += y[r] * x[j];
    row[p] += y[r] * y[r];
  }
}

struct LoaderFlags {
  int16_t obsLoadMode, seqFileLoad;
};
// Both flags are cleared for the evaluation and handed back to the caller, so every exit of
// LikeQtrans after this call has to pass them to restoreLoaderFlags.
LoaderFlags saveLoaderFlags(TvlProcState* s) {
  LoaderFlags f{s->obsLoadMode, s->seqFileLoad};
  s->obsLoadMode = 0;
  s->seqFileLoad = 0;
  return f;
}
void restoreLoaderFlags(TvlProcState* s, const LoaderFlags& f) {
  s->obsLoadMode = f.obsLoadMode;
  s->seqFileLoad = f.seqFileLoad;
}

// Whitens the loaded (or stacked) subject's n rows by the inverse factor of
// its V and adds them to the accumulator.
void accumulate(TvlProcState* s, int64_t n) {
  const int32_t p = (int32_t)s->xColumns;
  TvlLinWork* w = s->workArrays;
  const double* L = s->matrixCache->storage;
  // The storage must still hold the inverse factor that tvlvic left for this same subject, of
  // order n. The whitened copies go to the work arrays, so subjY and subjX stay as loaded.
  zmxlr(L, s->subjY, w->yUnitWork, (int32_t)n, 1);
  if (p > 0) zmxlr(L, s->subjX, w->xUnitWork, (int32_t)n, p);
  addCrossproduct(s->fixedXpx, w->xUnitWork, w->yUnitWork, n, p);
}

// The note about a subject's V, with the label already in textBuffer.
void writeSubjectNote(TvlProcState* s, int32_t subject, int32_t useLabel) {
  TvlParmBlock* pb = s->parmBlock;
  // The label is composed below over whatever textBuffer held. With a parameter block the note is
  // written once, until subjectNoteDone is cleared; without one nothing remembers it, and each
  // failing subject writes its own.
  if ((pb && pb->subjectNoteDone) || !s->notesEnabled || !s->textBuffer || s->textBufferLen < 1) return;
  const int32_t width = s->textBufferLen;
  std::memset(s->textBuffer, ' ', (size_t)width);
  int32_t length = 0;
  const int32_t effect = s->subjectInfo ? s->subjectInfo->processingIndex : -1;
  if (useLabel && effect >= 0 && s->subjectModel) {
    length = tvlname(s->textBuffer, s->subjectModel, effect, subject, 1);
  } else {
    length = (int32_t)xpsstr(s->textBuffer, width, "Subject %d", subject + 1);
  }
  if (length < 0) length = 0;
  if (length > width) length = width;
  // The iteration shown is one past the count held, or 0 when there is no parameter block.
  xpmlog(kCatalog, pb && pb->pseudoDataRun ? 702 : 701, (pb ? pb->iterations : -1) + 1, length, s->textBuffer);
  if (pb) pb->subjectNoteDone = 1;
}

bool hasSubjectEffect(const TvlProcState* s) { return s->subjectInfo && s->subjectInfo->processingIndex >= 0; }

}  // namespace

// Evaluations call through this replaceable table, while kDefaults stays constant so that the
// default entries can be put back from tvlLikeDefaultServices.
TvlLikeServices tvlLikeServices = kDefaults;
const TvlLikeServices& tvlLikeDefaultServices() { return kDefaults; }

void RVNote(TvlProcState* s, int32_t subject, int32_t useLabel) { writeSubjectNote(s, subject, useLabel); }

// Sweeps the first p pivots of the bordered matrix and adds their log determinant to *logDet,
// which is therefore not reset here. It then requires the same columns to have been swept as
// pivotFlags records; a column that changed sides alters the rank, so the objective would not be
// comparable between points.
int32_t SweepX(TvlProcState* s, double* A, int32_t p, int32_t rows, char* status, double* logDet, double* work,
               double* diag) {
  if (p < 1) return TVL_LIKE_OK;
  double sum = 0;
  // The order passed is rows + 1, so the response row is updated though it is no pivot. With p =
  // rows = 2, pivots 0 and 1 are swept in a matrix of order 3, leaving the solutions and the
  // residual quadratic form in row 2.
  tvlswp(A, 0, p, rows + 1, status, work, s->singular > 0 ? s->singular : 1.110223024625157e-12, diag, &sum, 1);
  *logDet += sum;
  if (!s->pivotFlags) return TVL_LIKE_OK;
  bool consistent = true;
  for (int32_t j = 0; j < p; j++)
    if ((status[j] == '1') != (s->pivotFlags[j] == '1')) consistent = false;
  if (consistent) return TVL_LIKE_OK;
  if (s->notesEnabled) {
    if (s->distCode == 14) {
      xpmlog(kCatalog, 756);
    } else {
      for (int32_t j = 0; j < p; j++)
        if ((status[j] == '1') != (s->pivotFlags[j] == '1')) xpmlog(kCatalog, s->pivotFlags[j] == '1' ? 754 : 755, j + 1);
    }
  }
  return TVL_LIKE_BAD_FORM;
}

// Prepares the covariance matrix chosen by kind for subject 0, then stacks the rows of its
// sub-subjects into one block, counted in stackedObsCount. An unlisted kind only stacks. The copy
// flags choose which of y, X and Z are gathered.
int32_t tvlldrs(TvlProcState* s, int32_t kind, int32_t copyY, int32_t copyX, int32_t copyZ) {
  TvlMatrixCache* c = s->matrixCache;
  switch (kind) {
    case 7:
      tvlvic(s, 0);
      if (c->rvState != 7) return TVL_LIKE_BAD_FORM;
      if (!(c->vFlags & 8)) {
        writeSubjectNote(s, 0, hasSubjectEffect(s));
        return TVL_LIKE_V_NOT_PD;
      }
      break;
    case 5:
      tvlvi(s, 0);
      break;
    case 3:
      tvlric(s, 0, 0);
      if (c->rvState != 3) return TVL_LIKE_V_NOT_PD;
      if (c->rFlags & ~8) return TVL_LIKE_V_NOT_PD;
      break;
    default:
      break;
  }
  s->stackedObsCount = 0;
  s->obsIndex = 0;
  const int16_t savedSeq = s->seqFileLoad;
  // Set only after the early returns above, so just the load failure and the normal end need to
  // put the saved value back.
  s->seqFileLoad = 1;
  const int32_t* counts = nullptr;
  const double* weights = nullptr;
  const int64_t m = tvlCovLoaders.subSubjects(s, &counts, &weights, 0);
  const int32_t p = (int32_t)s->xColumns;
  const int64_t q = s->subjectRandomColumns;
  const int32_t* limit = s->subjectInfo ? s->subjectInfo->subCounts : nullptr;
  TvlLinWork* w = s->workArrays;
  int64_t nonEmpty = 0;
  // The loop counter is a field of the state because the loader is not passed the index as an
  // argument.
  for (s->currentSubSubject = 0; s->currentSubSubject < m; s->currentSubSubject++) {
    int64_t k = 0;
    if (tvlCovLoaders.loadSubSubject(s, counts, weights, 0, &k) != 0) {
      s->seqFileLoad = savedSeq;
      return TVL_LIKE_LOAD_FAILED;
    }
    if (k <= 0) continue;
    // Rows are appended after those already stacked: sub-subjects of 3, 0 and 2 rows start at 0,
    // are skipped, and start at 3, giving 5 in all.
    const int64_t at = s->stackedObsCount;
    if (copyY) std::memcpy(w->yUnitWork + at, s->subjY, 8 * (size_t)k);
    if (copyX && p > 0) std::memcpy(w->xUnitWork + at * p, s->subjX, 8 * (size_t)(k * p));
    if (copyZ) {
      // Allocated on the first request and kept in the work arrays for later calls; at least one
      // column is reserved when q is 0.
      if (!w->zUnitWork) w->zUnitWork = tvlLinTake(s, (int64_t)(w->zUnitRows * (double)(q > 0 ? q : 1)));
      c->colOffset = 0;
      for (int32_t j = 0; j < c->gBlockCount; j++) {
        // Each G block's columns go beside the previous block's: dimensions 2 and 3 start at
        // columns 0 and 2, on rows from at onward.
        tvlmrr(tvlLoadedZBlock(s, j), (int32_t)k, c->gBlockDims[j], w->zUnitWork, 0, q, at, c->colOffset, 0);
        c->colOffset += c->gBlockDims[j];
      }
    }
    s->stackedObsCount += k;
    nonEmpty++;
    // Only sub-subjects that have rows count toward the limit.
    if (limit && nonEmpty >= limit[0]) break;
  }
  // Stacking used the work arrays because subjY and subjX are refilled by each load. Copying back
  // lets accumulate read the whole block there and reuse the work arrays for its whitened output.
  if (copyY) std::memcpy(s->subjY, w->yUnitWork, 8 * (size_t)s->stackedObsCount);
  if (copyX && p > 0) std::memcpy(s->subjX, w->xUnitWork, 8 * (size_t)(s->stackedObsCount * p));
  s->seqFileLoad = savedSeq;
  return TVL_LIKE_OK;
}

int32_t LikeQtrans(TvlProcState* s) {
  TvlMatrixCache* c = s->matrixCache;
  TvlObjTerms* t = s->objTerms;
  const int32_t p = (int32_t)s->xColumns;
  std::memset(s->fixedXpx, 0, 8 * (size_t)s->fixedCrossLength);
  // The form is 3 while fixedXpx holds plain sums and becomes 1 once it has been swept.
  s->xvxForm = 3;
  t->quadForm = t->logDetXVX = t->logDetV = 0;
  const LoaderFlags saved = saveLoaderFlags(s);
  s->lastTransform = 0;
  if (s->scaleHandling == 2 && !c->covParmsDivided)
    tvlLikeServices.scaleParms(s, s->covParmCount + s->profiledParmCount, 'r', 0, s->currentScale);

  if (s->oneSubject && s->subjectInfo && s->subjectInfo->subSubjecting) {
    const int32_t rc = tvlldrs(s, 7, 1, 1, 0);
    if (rc != 0) {
      restoreLoaderFlags(s, saved);
      return rc;
    }
    t->logDetV = c->vLogDet;
    accumulate(s, s->stackedObsCount);
  } else {
    for (int64_t i = 0; i < s->subjectCount; i++) {
      if (tvlCovLoaders.load(s, i) != 0) {
        restoreLoaderFlags(s, saved);
        return TVL_LIKE_LOAD_FAILED;
      }
      const int64_t n = s->nObs;
      // A subject without rows has no V to factor and adds nothing to the sums.
      if (n <= 0) continue;
      tvlvic(s, (int32_t)i);
      if (c->rvState != 7) {
        restoreLoaderFlags(s, saved);
        return TVL_LIKE_BAD_FORM;
      }
      if (!(c->vFlags & 8)) {
        writeSubjectNote(s, (int32_t)i, hasSubjectEffect(s));
        restoreLoaderFlags(s, saved);
        return TVL_LIKE_V_NOT_PD;
      }
      t->logDetV += c->vLogDet;
      accumulate(s, n);
    }
  }

  // work holds two runs of p + 1 doubles, the sweep's scratch and then the diagonals.
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  char* status = static_cast<char*>(vmalcp_handler(pool, p + 1, 0x3006));
  double* work = static_cast<double*>(vmalcp_handler(pool, 8 * (int64_t)(2 * (p + 1)), 0x3006));
  if (!status || !work) tvlexit(1016, 0, s->compilerContext);
  // The response row is not swept; the sweep signs its rows by their status.
  std::memset(status, '0', (size_t)p + 1);
  const int32_t swept = SweepX(s, s->fixedXpx, p, p, status, &t->logDetXVX, work, work + p + 1);
  vmfree_handler(pool, work, -1, 4);
  vmfree_handler(pool, status, -1, 4);
  s->xvxForm = 1;

  // Rounding can leave a tiny negative residual; a larger one is kept as
  // evidence of a breakdown.
  const double b = s->fixedXpx[s->fixedCrossLength - 1];
  // For example, -3e-13 becomes 0 while -1e-6 is stored as it is.
  t->quadForm = b < 0 && std::fabs(b) < 1e-12 ? 0 : b;
  restoreLoaderFlags(s, saved);
  // A changed pivot pattern leaves before tvlFinishObjective, so lastEvalPoint and the kept
  // solutions are not replaced.
  if (swept != 0) return swept;
  tvlFinishObjective(s);
  return TVL_LIKE_OK;
}

// Publishes a successful evaluation from the swept fixedXpx, whose last row starts at
// fixedXpxLength with the p solutions.
void tvlFinishObjective(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t p = (int32_t)s->xColumns;
  if (pb && s->lastEvalPoint) std::memcpy(s->lastEvalPoint, pb->point, 8 * (size_t)pb->parmCount);
  const double* beta = s->fixedXpx + s->fixedXpxLength;
  if (s->mme) {
    // The solutions go to the response row of mme, whose start depends on its layout: mmeLastRow
    // for the full equations, otherwise right after the packed X block, index 3 for p = 2.
    std::memcpy(s->mme + (s->fullMmeRequested ? s->mmeLastRow : s->fixedXpxLength), beta, 8 * (size_t)p);
    std::memcpy(s->mme, s->fixedXpx, 8 * (size_t)s->fixedXpxLength);
  }
  if (pb && pb->keepSolutions && s->fixedSolution) std::memcpy(s->fixedSolution, beta, 8 * (size_t)p);
  s->solutionsResidual = s->reml;
  if (s->scaleHandling == 2) tvlLikeServices.profiledScale(s, 1);
}

int32_t tvllik(TvlProcState* s) {
  TvlMatrixCache* c = s->matrixCache;
  TvlParmBlock* pb = s->parmBlock;
  // The comparison is bytewise, so even 0.0 against -0.0 counts as a move.
  const bool moved = !s->lastEvalPoint || !pb ||
                     std::memcmp(pb->point, s->lastEvalPoint, 8 * (size_t)pb->parmCount) != 0;
  // Resetting the states keeps matrices of another point from being taken as current. They are
  // kept only for the Q strategy at an unchanged point outside a standalone evaluation.
  if (c && (moved || s->standaloneEval || s->likeStrategy != TVL_STRATEGY_Q))
    c->rvState = c->gStateA = c->gStateB = 17;
  int32_t rc;
  switch (s->likeStrategy) {
    case TVL_STRATEGY_Q: return LikeQtrans(s);
    case TVL_STRATEGY_W: rc = tvlLikeServices.wTransform(s); break;
    case TVL_STRATEGY_QW: rc = tvlLikeServices.qwTransform(s); break;
    default: return TVL_LIKE_OK;
  }
  // Only a G that is not positive definite falls through to the Q-transform, which works from V;
  // any other result goes back to the caller as it is.
  if (rc != TVL_LIKE_G_NOT_PD) return rc;
  if (!s->qtransLayout) tvlCovLoaders.mem(s, 1);
  return LikeQtrans(s);
}
