// The W- and QW-transform objectives: the G side folded into each subject's
// crossproduct of rows whitened by R^-1/2 (stored once per pseudo-data for W,
// formed at the point for QW), the random-effect rows swept, the fixed parts
// summed and swept.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_utility_files.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "loader/tvl_loader.h"
#include "state/tvl_step.h"
#include "qor/services.h"
#include "records/tvl_subject_records.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "qor/linalg/blas_threads.h"

using tvllin::at;
using tvllin::rowAt;

namespace {

const int32_t kCatalog = 839;

bool pointMoved(const TvlProcState* s) {
  const TvlParmBlock* pb = s->parmBlock;
  return !s->lastEvalPoint || !pb || std::memcmp(pb->point, s->lastEvalPoint, 8 * (size_t)pb->parmCount) != 0;
}

// The residual variance the unit-scale W records are divided by.
double residualScale(TvlProcState* s) {
  if (!s->scaleInR) return 1;
  tvlCovLoaders.scale(s, s->distCode);
  return s->curScale ? *s->curScale : 1;
}

TvlUtilFiles* files(TvlProcState* s) {
  if (!s->utilFiles) s->utilFiles = tvlNew<TvlUtilFiles>();
  return s->utilFiles;
}

// Subject j's W record (order m) divided by the residual variance; 0, or
// nonzero when it could not be read.
int32_t readRecord(TvlProcState* s, double* W, int64_t j, int64_t m, double sigma2) {
  if (tvlrspr(s, 0, W, j, 8 * rowAt(m), 0) != 0) return 1;
  if (sigma2 != 1)
    for (int64_t k = 0; k < rowAt(m); k++) W[k] /= sigma2;
  return 0;
}

// The random-effect sweep of one subject's W (order m): rows p .. p+q-1 with
// the relative tolerance; the log pivots are added to *logSum.
void sweepRandom(TvlProcState* s, double* W, int64_t m, char* status, double* work, double* diag, double* logSum) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns;
  if (q < 1) return;
  std::memset(status, '0', (size_t)m);
  double sum = 0;
  tvlswp(W, (int32_t)p, (int32_t)q, (int32_t)m, status, work, s->singular > 0 ? s->singular : 1.110223024625157e-12,
         diag, &sum, 1);
  *logSum += sum;
}

// The fixed part of a swept subject W (order m) added to fixedAug.
void accumulateFixed(TvlProcState* s, const double* W, int64_t m) {
  const int64_t p = s->xColumns;
  double* A = s->fixedXpx;
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j <= i; j++) A[rowAt(i) + j] += W[rowAt(i) + j];
  const int64_t y = rowAt(m - 1);
  for (int64_t j = 0; j < p; j++) A[rowAt(p) + j] += W[y + j];
  A[rowAt(p) + p] += W[y + m - 1];
}

// The data as one block (no subject effect).
bool oneBlock(const TvlProcState* s) { return !s->subjectInfo || s->subjectInfo->processingIndex < 0; }

// The fold of G into one subject's W, its random-effect sweep and the
// accumulation of its fixed part. With rows (m places) the random-effect
// rows are eliminated rather than swept: the objective's pieces alone.
struct SubjectFold {
  TvlProcState* s;
  int64_t m;
  int16_t factorForm;
  double* factorScratch;
  char* status;
  double* work;
  double* diag;
  double logSum;
  int32_t* rows = nullptr;
  void fold(double* W) {
    if (factorForm) ApplyCholGtoW0(s, m, factorScratch, W);
    else tvlaig(s->matrixCache, W, s->xColumns, 1);
    if (rows && s->subjectRandomColumns > 0)
      tvllin::eliminateRows(W, s->xColumns, s->subjectRandomColumns, m, s->singular > 0 ? s->singular : 1.110223024625157e-12,
                            status, diag, work, rows, &logSum);
    else sweepRandom(s, W, m, status, work, diag, &logSum);
  }
};

// Sweeps the summed fixed part and fills the objective pieces; quiet: a
// changed pattern of swept columns gives its result without the notes.
int32_t finishFixed(TvlProcState* s, int64_t subjects, int16_t factorForm, double logSum, bool quiet = false) {
  TvlObjTerms* t = s->objTerms;
  const int32_t p = (int32_t)s->xColumns;
  char* status = reinterpret_cast<char*>(tvlLinTake(s, p + 2));
  double* work = tvlLinTake(s, 2 * (p + 1));
  std::memset(status, '0', (size_t)p + 1);
  t->logDetXVX = 0;
  const int16_t notes = s->notesEnabled;
  if (quiet) s->notesEnabled = 0;
  const int32_t swept = SweepX(s, s->fixedXpx, p, p, status, &t->logDetXVX, work, work + p + 1);
  s->notesEnabled = notes;
  tvlLinFree(s, work);
  tvlLinFree(s, status);
  s->xvxForm = 1;
  const double b = s->fixedXpx[s->fixedCrossLength - 1];
  t->quadForm = b < 0 && std::fabs(b) < 1e-12 ? 0 : b;
  t->logDetV = logSum + t->logDetR + (factorForm ? 0 : (double)subjects * t->logDetG);
  if (s->scaleHandling == 2 && t->quadForm < 0) return TVL_LIKE_BAD_FORM;
  if (swept != 0) return swept;
  tvlFinishObjective(s);
  return TVL_LIKE_OK;
}

// The scratch areas of one evaluation, released together.
struct Scratch {
  TvlProcState* s;
  void* blocks[8] = {};
  int n = 0;
  double* take(int64_t doubles) { return static_cast<double*>(blocks[n++] = tvlLinTake(s, doubles)); }
  void release() {
    for (int k = 0; k < n; k++) tvlLinFree(s, blocks[k]);
    n = 0;
  }
};

}  // namespace

bool tvlxfok(const TvlProcState* s) {
  const bool noGSide = !s->matrixCache || s->matrixCache->gBlockCount == 0;
  return noGSide || s->gCholComplete || s->unParmMode || (s->forceTransform1 && s->forceTransform2);
}

int32_t tvlaig(TvlMatrixCache* c, double* A, int64_t offset, int32_t secondSet) {
  const int32_t n = c->gBlockCount;
  if (n == 0) return 0;
  c->colOffset = offset;
  for (int32_t l = 0; l < n; l++) {
    const double* B = secondSet ? c->gSet1Blocks[l] : c->gSet2Blocks[l];
    const int64_t a = c->colOffset, h = c->gBlockDims[l];
    for (int64_t j = 0; j < h; j++) {
      if (c->gDiagStored[l]) {
        A[rowAt(a + j) + a + j] += B[j];
      } else {
        for (int64_t k = 0; k <= j; k++) A[rowAt(a + j) + a + k] += B[rowAt(j) + k];
      }
    }
    c->colOffset += h;
  }
  return n;
}

namespace {

// ApplyCholGtoW0 with a diagonal root (element i at L[i * step]): each sum
// of the products is its diagonal term (the others are 0), so q^2 work
// instead of q^3 with the same values.
void applyDiagonalRoot(TvlProcState* s, int64_t m, const double* L, int64_t step, double* W) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns;
  for (int64_t i = 0; i < q; i++) {
    const double l = L[i * step];
    for (int64_t c = 0; c < p; c++) W[rowAt(p + i) + c] = l * W[rowAt(p + i) + c];
    for (int64_t j = 0; j <= i; j++)
      W[rowAt(p + i) + p + j] = l * (W[rowAt(p + i) + p + j] * L[j * step]) + (i == j ? 1 : 0);
  }
  const int64_t y = rowAt(m - 1);
  for (int64_t j = 0; j < q; j++) W[y + p + j] = W[y + p + j] * L[j * step];
}

// ApplyCholGtoSweep with the q diagonal roots: the products of the dense
// form reduce to their diagonal terms, taken in the same order.
void sweepDiagonalRoot(TvlProcState* s, int64_t m, const double* L, double* W) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns;
  for (int64_t i = 0; i < q; i++) {
    const double l = L[i];
    for (int64_t c = 0; c < p; c++) W[rowAt(p + i) + c] = l * W[rowAt(p + i) + c];
    for (int64_t j = 0; j <= i; j++) W[rowAt(p + i) + p + j] = l * (W[rowAt(p + i) + p + j] * L[j]);
  }
  const int64_t y = rowAt(m - 1);
  for (int64_t i = 0; i < q; i++) W[y + p + i] = L[i] * W[y + p + i];
}

}  // namespace

// The factor scratch: the q diagonal roots of G (gRootDiagonal), or the
// dense root L of G (q x q) and then q (p + q) doubles of work.
void ApplyCholGtoW0(TvlProcState* s, int64_t order, double* scratch, double* W) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = order;
  if (s->gRootDiagonal) {
    applyDiagonalRoot(s, m, scratch, 1, W);
    return;
  }
  const double* L = scratch;
  double* work = scratch + q * q;
  if (tvllin::diagonalRoot(L, q)) {
    applyDiagonalRoot(s, m, L, q + 1, W);
    return;
  }
  // Z'X rows: L'B.
  for (int64_t i = 0; i < q; i++)
    for (int64_t c = 0; c < p; c++) {
      double v = 0;
      for (int64_t k = i; k < q; k++) v += L[k * q + i] * W[rowAt(p + k) + c];
      work[i * p + c] = v;
    }
  for (int64_t i = 0; i < q; i++)
    for (int64_t c = 0; c < p; c++) W[rowAt(p + i) + c] = work[i * p + c];
  // Z'Z block: L'AL + I, through AL (q x q) in the work.
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j < q; j++) {
      double v = 0;
      for (int64_t k = j; k < q; k++) v += W[at(p + i, p + k)] * L[k * q + j];
      work[i * q + j] = v;
    }
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j <= i; j++) {
      double v = 0;
      for (int64_t k = i; k < q; k++) v += L[k * q + i] * work[k * q + j];
      W[rowAt(p + i) + p + j] = v + (i == j ? 1 : 0);
    }
  // y'Z: (y'Z) L.
  const int64_t y = rowAt(m - 1);
  for (int64_t j = 0; j < q; j++) {
    double v = 0;
    for (int64_t k = j; k < q; k++) v += W[y + p + k] * L[k * q + j];
    work[j] = v;
  }
  for (int64_t j = 0; j < q; j++) W[y + p + j] = work[j];
}

void ApplyCholGtoSweep(TvlProcState* s, int64_t order, double* scratch, double* W) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = order;
  if (s->gRootDiagonal) {
    sweepDiagonalRoot(s, m, scratch, W);
    return;
  }
  const double* L = scratch;
  double* work = scratch + q * q;
  for (int64_t i = 0; i < q; i++)
    for (int64_t c = 0; c < p; c++) {
      double v = 0;
      for (int64_t k = 0; k <= i; k++) v += L[i * q + k] * W[rowAt(p + k) + c];
      work[i * p + c] = v;
    }
  for (int64_t i = 0; i < q; i++)
    for (int64_t c = 0; c < p; c++) W[rowAt(p + i) + c] = work[i * p + c];
  // L A L' through A L' (q x q).
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j < q; j++) {
      double v = 0;
      for (int64_t k = 0; k <= j; k++) v += W[at(p + i, p + k)] * L[j * q + k];
      work[i * q + j] = v;
    }
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j <= i; j++) {
      double v = 0;
      for (int64_t k = 0; k <= i; k++) v += L[i * q + k] * work[k * q + j];
      W[rowAt(p + i) + p + j] = v;
    }
  const int64_t y = rowAt(m - 1);
  for (int64_t i = 0; i < q; i++) {
    double v = 0;
    for (int64_t k = 0; k <= i; k++) v += L[i * q + k] * W[y + p + k];
    work[i] = v;
  }
  for (int64_t i = 0; i < q; i++) W[y + p + i] = work[i];
}

int32_t PrepareWObj(TvlProcState* s, int16_t writeSwept, int64_t, int16_t* useFactorForm, double** factorScratch) {
  TvlMatrixCache* c = s->matrixCache;
  TvlObjTerms* t = s->objTerms;
  *useFactorForm = 0;
  *factorScratch = nullptr;
  if (s->scaleHandling == 2 && !c->covParmsDivided)
    tvlLikeServices.scaleParms(s, s->covParmCount + s->profiledParmCount, 'r', 0, s->currentScale);
  t->logDetG = 0;
  s->gCholComplete = 1;
  if (c->gBlockCount > 0) {
    tvlgc(s, 2);
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      if (!(c->gBlockFlags[j] & 8) || (c->gBlockFlags[j] & 0x10)) s->gCholComplete = 0;
      t->logDetG += c->gLogDets[j];
    }
    tvlgi(s, 1);
    if (c->gIndefinite || !tvlxfok(s)) return s->profiling ? TVL_LIKE_G_NOT_PD_PROFILE : TVL_LIKE_G_NOT_PD;
  }
  // The quadratic-form system is built at V of the point too (a G with a zero
  // variance, such as the point 0, in the factor form).
  *useFactorForm = (s->forceGFactor && c->gBlockCount > 0) || !s->gCholComplete;
  s->gRootDiagonal = 0;
  if (*useFactorForm) {
    const int64_t p = s->xColumns, q = s->subjectRandomColumns;
    // Variance components (a zero variance at the start) keep the root by
    // its diagonal: nothing of order q^2.
    double* root = tvlLinTake(s, q);
    if (tvllin::gDiagonalRoot(s, root)) {
      s->gRootDiagonal = 1;
      *factorScratch = root;
    } else {
      tvlLinFree(s, root);
      *factorScratch = tvlLinTake(s, q * q + q * (p + q + 1));
      tvllin::gRootDense(s, *factorScratch);
    }
  }
  if (writeSwept) {
    TvlUtilFiles* u = files(s);
    if (tvlutOpenMember(&u->secondValues, "UTWTRS") != 0 || xcpntd(u->secondValues, 0.0) < 0)
      return TVL_LIKE_FILE_FAILED;
  }
  return TVL_LIKE_OK;
}

int32_t CreateWtransData(TvlProcState* s, double* W) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1, S = s->subjectCount;
  TvlUtilFiles* u = files(s);
  if (tvlutOpenMember(&u->subjectValues, "UTWTR") != 0 || xcpntd(u->subjectValues, 0.0) < 0)
    return TVL_LIKE_FILE_FAILED;
  // The fixed block of a record (X'R^-1X) is stored as index/value pairs
  // when it is sparse enough (many classification columns); the directory
  // of the pairs comes from the work pool.
  if (s->workPool) {
    if (tvlutOpenMember(&u->subjectIndexes, "UTWTRI") != 0 || xcpntd(u->subjectIndexes, 0.0) < 0)
      return TVL_LIKE_FILE_FAILED;
    if (!s->subjectRecordIndex) s->subjectRecordIndex = tvlNew<TvlSubjectRecordIndex>();
    s->fixedCrossCount = rowAt(p);
  }
  if (!s->wtrans) s->wtrans = tvlNew<TvlWtransData>();
  TvlWtransData* d = s->wtrans;
  if (!d->subjectRows || d->order != m) d->subjectRows = tvlNew<int64_t>(S > 0 ? S : 1);
  d->order = m;
  d->sweptWritten = 0;
  d->rows = 0;
  d->logDetR = 0;
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = s->seqFileLoad = 0;
  double* T = tvlLinTake(s, m);
  int32_t rc = TVL_LIKE_OK;
  for (int64_t j = 0; j < S && rc == TVL_LIKE_OK; j++) {
    std::memset(W, 0, 8 * (size_t)rowAt(m));
    if (tvlCovLoaders.load(s, j) != 0) {
      rc = TVL_LIKE_LOAD_FAILED;
      break;
    }
    const int64_t n = s->nObs > 0 ? s->nObs : 0;
    d->subjectRows[j] = n;
    if (n > 0) tvllin::addUnitCrossproduct(s, T, W, &d->logDetR);
    d->rows += n;
    if (tvlwspr(s, 0, W, j, 8 * rowAt(m)) != 0) rc = TVL_LIKE_FILE_FAILED;
  }
  tvlLinFree(s, T);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  if (rc == TVL_LIKE_OK) s->wtransReady = 1;
  return rc;
}

int32_t LikeWtrans(TvlProcState* s) {
  TvlObjTerms* t = s->objTerms;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1, S = s->subjectCount;
  // The swept blocks serve the solutions of the subject form only; the one
  // block is eliminated for its objective.
  const bool block = oneBlock(s);
  const int16_t writeSwept = !s->unParmMode && pointMoved(s) && q > 0 && !block;
  s->lastTransform = 1;
  SubjectFold f{s, m, 0, nullptr, nullptr, nullptr, nullptr, 0};
  int32_t rc = PrepareWObj(s, writeSwept, m, &f.factorForm, &f.factorScratch);
  Scratch scratch{s};
  double* W = scratch.take(rowAt(m));
  if (rc == 0 && (!s->wtransReady || !s->wtrans || s->wtrans->order != m)) rc = CreateWtransData(s, W);
  if (rc != 0) {
    tvlLinFree(s, f.factorScratch);
    scratch.release();
    return rc;
  }
  f.status = reinterpret_cast<char*>(scratch.take(m / 8 + 1));
  f.work = scratch.take(m);
  f.diag = scratch.take(m);
  if (block) f.rows = reinterpret_cast<int32_t*>(scratch.take(m / 2 + 1));
  const double sigma2 = residualScale(s);
  std::memset(s->fixedXpx, 0, 8 * (size_t)s->fixedCrossLength);
  void* swept = writeSwept ? s->utilFiles->secondValues : nullptr;
  if (block) s->wtrans->sweptWritten = 0;
  // The blocks belong to the point only once every subject's went out.
  if (swept) s->wtrans->sweptWritten = 0;
  for (int64_t j = 0; j < S && rc == 0; j++) {
    if (readRecord(s, W, j, m, sigma2) != 0) {
      rc = TVL_LIKE_FILE_FAILED;
      break;
    }
    f.fold(W);
    if (swept && s->wtrans->subjectRows[j] > 0) {
      if (f.factorForm) ApplyCholGtoSweep(s, m, f.factorScratch, W);
      for (int64_t i = 0; i < q && rc == 0; i++)
        if (xcwrite(swept, W + rowAt(p + i) + p, 8 * (i + 1)) < 0) rc = TVL_LIKE_FILE_FAILED;
    }
    accumulateFixed(s, W, m);
  }
  tvlLinFree(s, f.factorScratch);
  scratch.release();
  if (rc != 0) return rc;
  t->logDetR = s->wtrans->logDetR + (sigma2 != 1 ? (double)s->wtrans->rows * std::log(sigma2) : 0);
  const int32_t done = finishFixed(s, S, f.factorForm, f.logSum);
  if (swept && done == 0) s->wtrans->sweptWritten = 1;
  return done;
}

int32_t tvlWBlockSwept(TvlProcState* s, double* W, double* zy, double* zx) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1;
  if (s->subjectCount != 1) return TVL_LIKE_G_NOT_PD;
  SubjectFold f{s, m, 0, nullptr, nullptr, nullptr, nullptr, 0};
  int32_t rc = PrepareWObj(s, 0, m, &f.factorForm, &f.factorScratch);
  // The record of the rows as they are loaded now (the pseudo-data of the
  // last linearization) when the fit has moved on from the one it holds.
  if (rc == 0 && (!s->wtransReady || !s->wtrans || s->wtrans->order != m)) rc = CreateWtransData(s, W);
  if (rc != 0) {
    tvlLinFree(s, f.factorScratch);
    return rc;
  }
  Scratch scratch{s};
  f.status = reinterpret_cast<char*>(scratch.take(m / 8 + 1));
  f.work = scratch.take(m);
  f.diag = scratch.take(m);
  if (readRecord(s, W, 0, m, residualScale(s)) != 0) {
    rc = TVL_LIKE_FILE_FAILED;
  } else {
    const int64_t y = rowAt(m - 1);
    for (int64_t g = 0; g < q; g++) {
      zy[g] = W[y + p + g];
      for (int64_t x = 0; x < p; x++) zx[g * p + x] = W[rowAt(p + g) + x];
    }
    f.fold(W);
    if (f.factorForm) ApplyCholGtoSweep(s, m, f.factorScratch, W);
  }
  tvlLinFree(s, f.factorScratch);
  scratch.release();
  return rc;
}

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
                        const int* ldb, int* info);
extern "C" void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);

int32_t tvlWBlockLeadSolutions(TvlProcState* s, const double* b, const double* L, int32_t wantCov, double* u,
                               double* pev) {
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1;
  if (s->subjectCount != 1 || q < 2 || !s->matrixCache || s->matrixCache->gBlockCount < 1) return -1;
  int16_t factorForm = 0;
  double* factorScratch = nullptr;
  int32_t rc = PrepareWObj(s, 0, m, &factorForm, &factorScratch);
  tvlLinFree(s, factorScratch);
  if (rc != 0) return rc;
  double* root = tvlLinTake(s, q);
  if (!tvllin::gDiagonalRoot(s, root)) {
    tvlLinFree(s, root);
    return -1;
  }
  double* W = tvlLinTake(s, rowAt(m));
  if (!s->wtransReady || !s->wtrans || s->wtrans->order != m) rc = CreateWtransData(s, W);
  if (rc == 0 && readRecord(s, W, 0, m, residualScale(s)) != 0) rc = TVL_LIKE_FILE_FAILED;
  if (rc != 0) {
    tvlLinFree(s, W);
    tvlLinFree(s, root);
    return rc;
  }
  // P = L (L'AL + I)^-1 L' for the diagonal root L, A = Z'R^-1Z: the leading
  // columns (diagonal block h) eliminated first, the Schur complement S of
  // the rest factored once.
  const int64_t q1 = tvllin::diagonalLead(W, p, q), q2 = q - q1, y = rowAt(m - 1);
  auto Wz = [&](int64_t i, int64_t j) { return i >= j ? W[rowAt(p + i) + p + j] : W[rowAt(p + j) + p + i]; };
  int64_t* start = reinterpret_cast<int64_t*>(tvlLinTake(s, q1 + 1));
  start[0] = 0;
  for (int64_t i = 0; i < q1; i++) {
    int64_t k = 0;
    for (int64_t j = 0; j < q2; j++) k += Wz(q1 + j, i) != 0;
    start[i + 1] = start[i] + k;
  }
  const int64_t nnz = start[q1], pc = p > 0 ? p : 1;
  int32_t* col = reinterpret_cast<int32_t*>(tvlLinTake(s, nnz / 2 + 1));
  tvllin::Arena ar{tvlLinTake(s, nnz + q1 + q2 * q2 + 4 * q + 2 * q * pc)};
  double* e = ar.take(nnz);
  double* h = ar.take(q1);
  double* S = ar.take(q2 * q2);
  double* x = ar.take(q);
  double* r = ar.take(q);
  double* diagP = ar.take(q);
  double* t = ar.take(q);
  double* PB = ar.take(q * pc);
  // Z'R^-1X (by rows) and Z'R^-1y, so that the record goes before the factor.
  double* zx = ar.take(q * pc);
  double* zy = diagP;
  for (int64_t i = 0, k = 0; i < q1; i++) {
    h[i] = root[i] * Wz(i, i) * root[i] + 1;
    for (int64_t j = 0; j < q2; j++) {
      const double v = Wz(q1 + j, i);
      if (v == 0) continue;
      col[k] = (int32_t)j;
      e[k++] = root[i] * v * root[q1 + j];
    }
  }
  for (int64_t j = 0; j < q2; j++)
    for (int64_t k = 0; k <= j; k++) S[j * q2 + k] = root[q1 + j] * Wz(q1 + j, q1 + k) * root[q1 + k] + (j == k);
  for (int64_t i = 0; i < q1; i++)
    for (int64_t a = start[i]; a < start[i + 1]; a++) {
      const double f = e[a] / h[i];
      double* row = S + (int64_t)col[a] * q2;
      for (int64_t c = start[i]; c <= a; c++) row[col[c]] -= f * e[c];
    }
  for (int64_t j = 0; j < q2; j++)
    for (int64_t k = 0; k < j; k++) S[k * q2 + j] = S[j * q2 + k];
  for (int64_t g = 0; g < q; g++) {
    zy[g] = W[y + p + g];
    for (int64_t c = 0; c < p; c++) zx[g * p + c] = W[rowAt(p + g) + c];
  }
  tvlLinFree(s, W);
  W = nullptr;
  const int N = (int)q2, one = 1;
  int info = 0;
  zlinalgBlasSerialBegin();
  if (q2 > 0) dpotrf_("U", &N, S, &N, &info);
  // out = P v.
  auto solve = [&](const double* v, double* out) {
    for (int64_t g = 0; g < q; g++) t[g] = root[g] * v[g];
    for (int64_t i = 0; i < q1; i++) {
      const double f = t[i] / h[i];
      for (int64_t a = start[i]; a < start[i + 1]; a++) t[q1 + col[a]] -= e[a] * f;
    }
    int st = 0;
    if (q2 > 0) dpotrs_("U", &N, &one, S, &N, t + q1, &N, &st);
    for (int64_t i = 0; i < q1; i++) {
      // t[i] still holds the scaled right-hand side of row i.
      double v1 = t[i];
      for (int64_t a = start[i]; a < start[i + 1]; a++) v1 -= e[a] * t[q1 + col[a]];
      t[i] = v1 / h[i];
    }
    for (int64_t g = 0; g < q; g++) out[g] = root[g] * t[g];
  };
  if (info != 0) rc = TVL_LIKE_G_NOT_PD;
  if (rc == 0) {
    for (int64_t g = 0; g < q; g++) {
      double v = zy[g];
      for (int64_t c = 0; c < p; c++) v -= zx[g * p + c] * b[c];
      r[g] = v;
    }
    solve(r, u);
  }
  if (rc == 0 && wantCov) {
    // P Z'R^-1X while S holds its factor; then S^-1 in its place.
    for (int64_t c = 0; c < p; c++) {
      for (int64_t g = 0; g < q; g++) x[g] = zx[g * p + c];
      solve(x, r);
      for (int64_t g = 0; g < q; g++) PB[g * p + c] = r[g];
    }
    // diag P: the rest's from S^-1, the leading ones' through their rows of S.
    double* Sinv = S;
    if (q2 > 0) dpotri_("U", &N, Sinv, &N, &info);
    for (int64_t j = 0; j < q2; j++)
      for (int64_t k = 0; k < j; k++) Sinv[k * q2 + j] = Sinv[j * q2 + k];
    for (int64_t j = 0; j < q2; j++) diagP[q1 + j] = root[q1 + j] * Sinv[j * q2 + j] * root[q1 + j];
    for (int64_t i = 0; i < q1; i++) {
      double v = 0;
      for (int64_t a = start[i]; a < start[i + 1]; a++) {
        const double* row = Sinv + (int64_t)col[a] * q2;
        for (int64_t c = start[i]; c < start[i + 1]; c++) v += e[a] * row[col[c]] * e[c];
      }
      diagP[i] = root[i] * (1 / h[i] + v / (h[i] * h[i])) * root[i];
    }
    for (int64_t g = 0; g < q; g++) {
      double sum = diagP[g];
      for (int64_t c = 0; c < p && L; c++) {
        double v = 0;
        for (int64_t l = c; l < p; l++) v += PB[g * p + l] * L[rowAt(l) + c];
        sum += v * v;
      }
      pev[g] = sum;
    }
  }
  zlinalgBlasSerialEnd();
  tvlLinFree(s, ar.block);
  tvlLinFree(s, col);
  tvlLinFree(s, start);
  tvlLinFree(s, W);
  tvlLinFree(s, root);
  return rc;
}

int32_t MMEQWtrans(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1, S = s->subjectCount;
  const int64_t order = p + S * q, y = rowAt(order);
  if (!s->wtransReady || !s->wtrans) {
    if (s->lastEvalPoint && pb)
      for (int32_t k = 0; k < pb->parmCount; k++) s->lastEvalPoint[k] = -1.7976931348623157e308;
    const int32_t rc = tvllik(s);
    if (rc != 0) return rc;
  }
  SubjectFold f{s, m, 0, nullptr, nullptr, nullptr, nullptr, 0};
  int32_t rc = PrepareWObj(s, 0, m, &f.factorForm, &f.factorScratch);
  if (rc != 0) return rc;
  Scratch scratch{s};
  double* W = scratch.take(rowAt(m));
  f.status = reinterpret_cast<char*>(scratch.take((order + m) / 8 + 2));
  f.work = scratch.take(2 * (order + m + 1));
  f.diag = f.work + order + m + 1;
  const double sigma2 = residualScale(s);
  double* A = s->mme;
  for (int64_t j = 0; j < S && rc == 0; j++) {
    if (readRecord(s, W, j, m, sigma2) != 0) {
      rc = TVL_LIKE_FILE_FAILED;
      break;
    }
    f.fold(W);
    if (f.factorForm) ApplyCholGtoSweep(s, m, f.factorScratch, W);
    tvlMmeAddSubject(A, W, p, q, order, j);
  }
  tvlLinFree(s, f.factorScratch);
  if (rc == 0) {
    std::memset(f.status, '1', (size_t)order + 1);
    std::memset(f.status, '0', (size_t)p);
    f.status[order] = '0';
    for (int64_t j = 0; j < p; j++) f.diag[j] = A[rowAt(j) + j];
    tvlMmeSweepRange(A, 0, p, order, f.status, f.work, f.diag, s->singular > 0 ? s->singular : 1.110223024625157e-12);
    s->objTerms->quadForm = A[y + order];
    if (s->objTerms->quadForm < 0) rc = 15;
  }
  if (rc == 0) {
    if (pb && pb->keepSolutions) {
      if (s->fixedSolution) std::memcpy(s->fixedSolution, A + y, 8 * (size_t)p);
      if (s->ebeSolutions) std::memcpy(s->ebeSolutions, A + y + p, 8 * (size_t)(S * q));
    }
    std::memcpy(s->fixedXpx + s->fixedXpxLength, A + y, 8 * (size_t)p);
  }
  scratch.release();
  return rc;
}

int32_t LikeQWtrans(TvlProcState* s) {
  TvlObjTerms* t = s->objTerms;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1, S = s->subjectCount;
  s->lastTransform = 2;
  SubjectFold f{s, m, 0, nullptr, nullptr, nullptr, nullptr, 0};
  const int32_t prepared = PrepareWObj(s, 0, m, &f.factorForm, &f.factorScratch);
  if (prepared != 0) return prepared;
  Scratch scratch{s};
  double* W = scratch.take(rowAt(m));
  double* T = scratch.take(std::max<int64_t>(tvlLoadRowCapacity(s), 1) * m);
  f.status = reinterpret_cast<char*>(scratch.take(m / 8 + 1));
  f.work = scratch.take(m);
  f.diag = scratch.take(m);
  // The data as one block: a changed pattern is told by the result alone,
  // and the random-effect rows are eliminated (nothing keeps them swept).
  const bool block = oneBlock(s);
  if (block) f.rows = reinterpret_cast<int32_t*>(scratch.take(m / 2 + 1));
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = s->seqFileLoad = 0;
  std::memset(s->fixedXpx, 0, 8 * (size_t)s->fixedCrossLength);
  t->logDetR = 0;
  int32_t rc = TVL_LIKE_OK;
  for (int64_t j = 0; j < S && rc == 0; j++) {
    if (tvlCovLoaders.load(s, j) != 0) {
      rc = TVL_LIKE_BAD_FORM;
      break;
    }
    std::memset(W, 0, 8 * (size_t)rowAt(m));
    const int64_t n = s->nObs > 0 ? s->nObs : 0;
    if (n > 0 && tvllin::whitenedRows(s, (int32_t)j, tvllin::kRInverseRoot, T, &t->logDetR) != 0) {
      // Once per optimizer run.
      if (s->notesEnabled && !s->rNoteDone) {
        xpmlog(kCatalog, pb && pb->pseudoDataRun ? 722 : 723, (pb ? pb->iterations : -1) + 1);
        s->rNoteDone = 1;
      }
      rc = TVL_LIKE_V_NOT_PD;
      break;
    }
    if (n > 0) tvllin::addCrossproduct(T, n, m, W);
    // Without G blocks the whitened fixed part is taken as it is.
    if (q > 0) f.fold(W);
    accumulateFixed(s, W, m);
  }
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  tvlLinFree(s, f.factorScratch);
  scratch.release();
  if (rc != 0) return rc;
  return finishFixed(s, S, f.factorForm, f.logSum, block);
}
