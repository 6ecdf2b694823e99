// Random-effect solutions and their prediction-error variances at the
// fixed-effect solution b. After a W-transform evaluation with a subject
// effect, each subject's stored swept block P = (Z'R^-1Z + G^-1)^-1 gives
// u = P Z'R^-1 (y - Xb), in a buffer pipeline whose worker threads process
// the subjects the calling thread loaded (one buffer run serially when there
// are no workers, the same code either way). Otherwise each subject's V is
// factored: u = G Z'V^-1 (y - Xb), P = G - G Z'V^-1 Z G; a subject read by
// sub-subjects has its rows stacked in the order of its assembled V.
// With H = P Z'R^-1 X L (or G Z'V^-1 X L), LL' = (X'V^-1X)^-1, the
// prediction-error variance of effect k is P_kk + |H_k|^2.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "loader/tvl_loaded_z.h"
#include "covariance/tvl_factor_steps.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_exit.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "loader/tvl_loader.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "state/tvl_state.h"

using tvllin::at;
using tvllin::rowAt;

TvlBlupServices tvlBlupServices = {zcthread};

namespace {

// What the buffers of one pass share.
struct BlupPass {
  TvlProcState* s;
  const double* b;
  const double* L;  // packed root of (X'V^-1X)^-1, or null
  int32_t wantCov;
  int64_t p, q, record;  // record: z (q), x (p), y, the row's factor
  int64_t next;          // the next subject to place
  int32_t loadResult;
  void* blocks;           // the member of the swept blocks
  int64_t pendingSubject; // the subject whose block pending holds
  double* pending;
  double sigma;           // residual standard deviation of the unit-scale records
  int32_t readResult;
  int32_t blocksRead;     // a block was read in this pass
  double* gPacked;        // G of one subject, packed: the block of a subject without observations
};

struct BlupBuffer {
  BlupPass* pass;
  int64_t capacity, count, first, last, maxSubjects;
  int32_t fills;
  double* records;
  double* blocks;  // per subject of the buffer: its packed block
  int64_t* rows;
  double* work;    // q + 2 q p
};

// For the random-effect coefficients of CONTRAST and ESTIMATE rows: subject
// i's packed block P and the derivative -A' of its solutions in the fixed
// effects (p x q), A = P Z'R^-1 X (q x p, row after row).
void keepBlocks(TvlProcState* s, int64_t i, int64_t q, int64_t p, const double* P, const double* A) {
  if (!s->ebePevBlocks || !s->ebeFixedDerivs) return;
  std::memcpy(s->ebePevBlocks + i * rowAt(q), P, 8 * (size_t)rowAt(q));
  double* D = s->ebeFixedDerivs + i * p * q;
  for (int64_t g = 0; g < q; g++)
    for (int64_t x = 0; x < p; x++) D[x * q + g] = -A[g * p + x];
}

// Fill callback (calling thread): whole subjects while they fit; a subject
// that does not fit is placed by the next fill.
void FillBuffer(void* buffer, int32_t* status) {
  BlupBuffer* B = static_cast<BlupBuffer*>(buffer);
  BlupPass* P = B->pass;
  TvlProcState* s = P->s;
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = P->q, p = P->p, S = s->subjectCount, qp = rowAt(q);
  B->first = P->next;
  B->count = 0;
  int64_t k = 0;
  while (P->next < S && k < B->maxSubjects) {
    const int64_t i = P->next;
    if (P->pendingSubject != i) {
      const int64_t rows = s->wtrans->subjectRows[i];
      if (rows > 0) {
        // The first block of the pass is read from the member's start.
        if ((!P->blocksRead && xcpntd(P->blocks, 0.0) < 0) || xcread(P->blocks, P->pending, 8 * qp) < 0) {
          P->readResult = TVL_LIKE_FILE_FAILED;
          *status = 1;
          return;
        }
        P->blocksRead = 1;
      } else {
        // No observations: the prediction is 0 with the variance of G.
        std::memcpy(P->pending, P->gPacked, 8 * (size_t)qp);
      }
      P->pendingSubject = i;
    }
    if (tvlCovLoaders.load(s, i) != 0) {
      P->loadResult = TVL_LIKE_LOAD_FAILED;
      *status = 1;
      return;
    }
    const int64_t n = s->nObs > 0 ? s->nObs : 0;
    if (B->count + n > B->capacity && k > 0) break;
    std::memcpy(B->blocks + k * qp, P->pending, 8 * (size_t)qp);
    B->rows[k] = n;
    for (int64_t r = 0; r < n; r++) {
      double* rec = B->records + (B->count + r) * P->record;
      if (c->loadedZ) {
        tvlLoadedZRow(c->loadedZ, r, rec, q);
      } else {
        int64_t o = 0;
        for (int32_t j = 0; j < c->gBlockCount; j++) {
          const int32_t h = c->gBlockDims[j];
          for (int32_t u = 0; u < h; u++) rec[o + u] = c->zBlocks[j][r * h + u];
          o += h;
        }
      }
      for (int64_t x = 0; x < p; x++) rec[q + x] = s->subjX[r * p + x];
      rec[q + p] = s->subjY[r];
      rec[q + p + 1] = 1 / (P->sigma * (s->rScale ? s->rScale[r] : 1));
    }
    B->count += n;
    k++;
    P->next++;
  }
  B->last = B->first + k;
  B->fills++;
  *status = P->next >= S ? -1 : 0;
}

// Process callback (worker): the solutions of the buffer's subjects.
int32_t ProcessBuffer(void* buffer) {
  BlupBuffer* B = static_cast<BlupBuffer*>(buffer);
  const BlupPass* P = B->pass;
  TvlProcState* s = P->s;
  const int64_t q = P->q, p = P->p, qp = rowAt(q);
  double* a = B->work;
  double* PB = a + q;
  double* H = PB + q * p;
  const double* rec = B->records;
  for (int64_t k = 0; k < B->last - B->first; k++) {
    const int64_t i = B->first + k;
    const double* Pk = B->blocks + k * qp;
    std::memset(a, 0, 8 * (size_t)q);
    if (P->wantCov) std::memset(H, 0, 8 * (size_t)(q * p));
    for (int64_t r = 0; r < B->rows[k]; r++, rec += P->record) {
      const double f = rec[q + p + 1], f2 = f * f;
      double e = rec[q + p];
      for (int64_t x = 0; x < p; x++) e -= rec[q + x] * P->b[x];
      for (int64_t g = 0; g < q; g++) {
        const double z = rec[g];
        if (z == 0) continue;
        a[g] += f2 * e * z;
        if (P->wantCov)
          for (int64_t x = 0; x < p; x++) H[g * p + x] += f2 * z * rec[q + x];  // Z'R^-1X
      }
    }
    double* u = s->ebeSolutions + i * q;
    for (int64_t g = 0; g < q; g++) {
      double v = 0;
      for (int64_t h = 0; h < q; h++) v += Pk[at(g, h)] * a[h];
      u[g] = v;
    }
    if (!P->wantCov) continue;
    // H = P B L.
    for (int64_t g = 0; g < q; g++)
      for (int64_t x = 0; x < p; x++) {
        double v = 0;
        for (int64_t h = 0; h < q; h++) v += Pk[at(g, h)] * H[h * p + x];
        PB[g * p + x] = v;
      }
    keepBlocks(s, i, q, p, Pk, PB);
    double* pev = s->ebeCov + i * q;
    for (int64_t g = 0; g < q; g++) {
      double sum = Pk[rowAt(g) + g];
      for (int64_t col = 0; col < p && P->L; col++) {
        double v = 0;
        for (int64_t l = col; l < p; l++) v += PB[g * p + l] * P->L[rowAt(l) + col];
        sum += v * v;
      }
      pev[g] = sum;
    }
  }
  B->count = 0;
  return 0;
}

int32_t storedBlockPass(TvlProcState* s, BlupPass& pass) {
  const int64_t S = s->subjectCount, q = pass.q, p = pass.p, qp = rowAt(q);
  const int64_t nmax = std::max<int64_t>(tvlLoadRowCapacity(s), 1);
  const int32_t workers = s->threads && s->threads->count > 0 ? s->threads->count : 0;
  const int32_t count = workers > 0 ? workers : 1;
  int64_t capacity = s->blupObsLimit > 0 ? std::max(s->blupObsLimit, nmax)
                                         : nmax * std::max<int64_t>(1, (S + 2 * count - 1) / (2 * count));
  if (workers == 0 && s->blupObsLimit <= 0) capacity = nmax * std::max<int64_t>(1, S);
  const int64_t maxSubjects = std::min<int64_t>(S, capacity);
  BlupBuffer* buffers = reinterpret_cast<BlupBuffer*>(tvlLinTake(s, (int64_t)count * (sizeof(BlupBuffer) / 8 + 1)));
  void** list = reinterpret_cast<void**>(tvlLinTake(s, count));
  for (int32_t k = 0; k < count; k++) {
    BlupBuffer& B = buffers[k];
    B.pass = &pass;
    B.capacity = capacity;
    B.maxSubjects = maxSubjects;
    B.records = tvlLinTake(s, capacity * pass.record);
    B.blocks = tvlLinTake(s, maxSubjects * qp);
    B.rows = reinterpret_cast<int64_t*>(tvlLinTake(s, maxSubjects));
    B.work = tvlLinTake(s, q + 2 * q * p);
    list[k] = &B;
  }
  int32_t rc = 0;
  if (workers > 0) {
    ZcthreadJob job{};
    job.bufferCount = count;
    job.buffers = list;
    job.fill = FillBuffer;
    job.process = ProcessBuffer;
    rc = tvlBlupServices.run(&job);
    if (pass.loadResult) rc = pass.loadResult;
    else if (pass.readResult) rc = pass.readResult;
    else if (rc >= ZCT_PROCESS_FAILED) {
      xpmlog(174, rc);
      tvlexit(1012, 0, s->compilerContext);
    }
  } else {
    for (int32_t status = 0; status == 0;) {
      FillBuffer(&buffers[0], &status);
      if (status == 1) {
        rc = pass.loadResult ? pass.loadResult : pass.readResult;
        break;
      }
      ProcessBuffer(&buffers[0]);
    }
  }
  for (int32_t k = 0; k < count; k++) {
    tvlLinFree(s, buffers[k].work);
    tvlLinFree(s, buffers[k].rows);
    tvlLinFree(s, buffers[k].blocks);
    tvlLinFree(s, buffers[k].records);
  }
  tvlLinFree(s, list);
  tvlLinFree(s, buffers);
  return rc;
}

// keepBlocks in the factored form: P = G - T T', A = T FX (T = G (FZ)',
// q x n; no T for a subject without observations: P = G, A = 0).
void keepFactoredBlocks(TvlProcState* s, int64_t i, int64_t q, int64_t p, const double* G, const double* T, int64_t n,
                        const double* FX) {
  if (!s->ebePevBlocks || !s->ebeFixedDerivs) return;
  double* P = s->ebePevBlocks + i * rowAt(q);
  double* D = s->ebeFixedDerivs + i * p * q;
  for (int64_t g = 0; g < q; g++) {
    for (int64_t h = 0; h <= g; h++) {
      double v = G[g * q + h];
      for (int64_t k = 0; T && k < n; k++) v -= T[g * n + k] * T[h * n + k];
      P[rowAt(g) + h] = v;
    }
    for (int64_t x = 0; x < p; x++) {
      double v = 0;
      for (int64_t k = 0; T && k < n; k++) v += T[g * n + k] * FX[k * p + x];
      D[x * q + g] = -v;
    }
  }
}

// The rows of one subject of the data as loaded: y, X and Z over all G
// blocks, n x p and n x q by rows, from row `at` on.
void copyRows(TvlProcState* s, int64_t n, int64_t at, double* y, double* X, double* Z) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns;
  std::memcpy(y + at, s->subjY, 8 * (size_t)n);
  if (p > 0) std::memcpy(X + at * p, s->subjX, 8 * (size_t)(n * p));
  for (int64_t k = 0; k < n; k++) {
    int64_t o = 0;
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      const int32_t h = c->gBlockDims[j];
      const double* block = tvlLoadedZBlock(s, j);
      for (int32_t g = 0; g < h; g++) Z[(at + k) * q + o + g] = block[k * h + g];
      o += h;
    }
  }
}

// A subject read sub-subject by sub-subject: its rows stacked in the order
// in which its V is assembled, which is then built and factored over the
// same rows. 0, or the failed load's code.
int32_t stackSubject(TvlProcState* s, int64_t i, double* y, double* X, double* Z, int64_t* rows) {
  auto visit = [&](int64_t n) { copyRows(s, n, s->subSubjectRowOffset, y, X, Z); };
  if (tvlForSubSubjects(s, (int32_t)i, visit) != 0) return TVL_LIKE_LOAD_FAILED;
  *rows = s->subSubjectRowOffset;
  s->subjectObsCount = (double)*rows;
  return 0;
}

// u = G Z'V^-1 r per subject, with V factored.
int32_t factoredVPass(TvlProcState* s, const BlupPass& pass) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t S = s->subjectCount, q = pass.q, p = pass.p;
  const int64_t nmax = std::max<int64_t>(tvlLoadRowCapacity(s), 1);
  double* G = tvlLinTake(s, q * q);
  double* r = tvlLinTake(s, 2 * nmax);
  double* Z = tvlLinTake(s, 2 * nmax * q);
  double* X = tvlLinTake(s, 2 * nmax * (p > 0 ? p : 1));
  double* T = tvlLinTake(s, q * nmax + q + 2 * q * (p > 0 ? p : 1));
  double* Fr = r + nmax;
  double* FZ = Z + nmax * q;
  double* FX = X + nmax * (p > 0 ? p : 1);
  double* a = T + q * nmax;
  double* TX = a + q;
  tvlgmat(s, 2);
  tvllin::gBlocksDense(s, 2, G);
  int32_t rc = 0;
  const bool stacked = s->subjectInfo && s->subjectInfo->subSubjecting;
  for (int64_t i = 0; i < S && rc == 0; i++) {
    int64_t n = 0;
    if (stacked) {
      rc = stackSubject(s, i, r, X, Z, &n);
      if (rc != 0) break;
    } else {
      if (tvlCovLoaders.load(s, i) != 0) {
        rc = TVL_LIKE_LOAD_FAILED;
        break;
      }
      n = s->nObs > 0 ? s->nObs : 0;
      copyRows(s, n, 0, r, X, Z);
    }
    double* u = s->ebeSolutions + i * q;
    if (n == 0) {
      std::memset(u, 0, 8 * (size_t)q);
      if (pass.wantCov) {
        for (int64_t g = 0; g < q; g++) s->ebeCov[i * q + g] = G[g * q + g];
        keepFactoredBlocks(s, i, q, p, G, nullptr, 0, nullptr);
      }
      continue;
    }
    tvlvic(s, (int32_t)i);
    if (c->rvState != 7) {
      rc = 31;
      break;
    }
    for (int64_t k = 0; k < n; k++)
      for (int64_t x = 0; x < p; x++) r[k] -= X[k * p + x] * pass.b[x];
    zmxlr(c->storage, r, Fr, (int32_t)n, 1);
    zmxlr(c->storage, Z, FZ, (int32_t)n, (int32_t)q);
    if (p > 0) zmxlr(c->storage, X, FX, (int32_t)n, (int32_t)p);
    for (int64_t g = 0; g < q; g++) {
      double v = 0;
      for (int64_t k = 0; k < n; k++) v += FZ[k * q + g] * Fr[k];
      a[g] = v;
    }
    for (int64_t g = 0; g < q; g++) {
      double v = 0;
      for (int64_t h = 0; h < q; h++) v += G[g * q + h] * a[h];
      u[g] = v;
    }
    if (!pass.wantCov) continue;
    // T = G (FZ)' (q x n), then T T' and T FX L.
    for (int64_t g = 0; g < q; g++)
      for (int64_t k = 0; k < n; k++) {
        double v = 0;
        for (int64_t h = 0; h < q; h++) v += G[g * q + h] * FZ[k * q + h];
        T[g * n + k] = v;
      }
    keepFactoredBlocks(s, i, q, p, G, T, n, FX);
    for (int64_t g = 0; g < q; g++) {
      double sum = G[g * q + g];
      for (int64_t k = 0; k < n; k++) sum -= T[g * n + k] * T[g * n + k];
      for (int64_t x = 0; x < p; x++) {
        double v = 0;
        for (int64_t k = 0; k < n; k++) v += T[g * n + k] * FX[k * p + x];
        TX[x] = v;
      }
      for (int64_t col = 0; col < p && pass.L; col++) {
        double v = 0;
        for (int64_t l = col; l < p; l++) v += TX[l] * pass.L[rowAt(l) + col];
        sum += v * v;
      }
      s->ebeCov[i * q + g] = sum;
    }
  }
  tvlLinFree(s, T);
  tvlLinFree(s, X);
  tvlLinFree(s, Z);
  tvlLinFree(s, r);
  tvlLinFree(s, G);
  return rc;
}

// The data as one block under the W transform: u = P (Z'R^-1y - Z'R^-1X b)
// from its stored crossproduct, P swept from it at the point, so that no V
// of the rows is formed. 0, 6, or 32 when the record cannot serve (the
// caller factors V then).
int32_t recordPass(TvlProcState* s, const BlupPass& pass) {
  const int64_t q = pass.q, p = pass.p, m = p + q + 1, pc = p > 0 ? p : 1;
  // Variance components: through the leading block, unless the whole P is
  // kept for the contrasts of the random effects.
  if (!(pass.wantCov && s->ebePevBlocks && s->ebeFixedDerivs)) {
    const int32_t lead = tvlWBlockLeadSolutions(s, pass.b, pass.L, pass.wantCov, s->ebeSolutions, s->ebeCov);
    if (lead != -1) return lead;
  }
  double* W = tvlLinTake(s, rowAt(m));
  double* zy = tvlLinTake(s, q);
  double* zx = tvlLinTake(s, 2 * q * pc);
  double* PB = zx + q * pc;
  int32_t rc = tvlWBlockSwept(s, W, zy, zx);
  if (rc == TVL_LIKE_OK) {
    auto P = [&](int64_t g, int64_t h) { return W[at(p + g, p + h) ]; };
    for (int64_t g = 0; g < q; g++) {
      double v = zy[g];
      for (int64_t x = 0; x < p; x++) v -= zx[g * p + x] * pass.b[x];
      zy[g] = v;
    }
    double* u = s->ebeSolutions;
    for (int64_t g = 0; g < q; g++) {
      double v = 0;
      for (int64_t h = 0; h < q; h++) v += P(g, h) * zy[h];
      u[g] = v;
    }
    if (pass.wantCov) {
      for (int64_t g = 0; g < q; g++)
        for (int64_t x = 0; x < p; x++) {
          double v = 0;
          for (int64_t h = 0; h < q; h++) v += P(g, h) * zx[h * p + x];
          PB[g * p + x] = v;
        }
      if (s->ebePevBlocks && s->ebeFixedDerivs) {
        double* Pk = s->ebePevBlocks;
        for (int64_t g = 0; g < q; g++)
          for (int64_t h = 0; h <= g; h++) Pk[rowAt(g) + h] = P(g, h);
        keepBlocks(s, 0, q, p, Pk, PB);
      }
      for (int64_t g = 0; g < q; g++) {
        double sum = P(g, g);
        for (int64_t col = 0; col < p && pass.L; col++) {
          double v = 0;
          for (int64_t l = col; l < p; l++) v += PB[g * p + l] * pass.L[rowAt(l) + col];
          sum += v * v;
        }
        s->ebeCov[g] = sum;
      }
    }
  }
  tvlLinFree(s, zx);
  tvlLinFree(s, zy);
  tvlLinFree(s, W);
  return rc;
}

}  // namespace

int32_t tvlblup(TvlProcState* s, const double* b, int32_t wantCov) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, S = s->subjectCount;
  if (q == 0 || S == 0) return 0;
  const int32_t cov = wantCov && s->ebeCovWanted;
  if (s->scaleHandling == 2 && !c->covParmsDivided)
    tvlLikeServices.scaleParms(s, s->covParmCount + s->profiledParmCount, 'r', 0, s->currentScale);
  s->reNumTotal = S * q;
  if (!s->ebeSolutions) s->ebeSolutions = tvlLinTake(s, S * q);
  if (cov && !s->ebeCov) s->ebeCov = tvlLinTake(s, S * q);
  if (cov && s->randomContrast && !s->ebePevBlocks) {
    s->ebePevBlocks = tvlLinTake(s, S * rowAt(q));
    s->ebeFixedDerivs = tvlLinTake(s, S * q * (p > 0 ? p : 1));
  }
  if (cov) tvllin::fixedBlockRoot(s);
  BlupPass pass{};
  pass.s = s;
  pass.b = b;
  pass.L = cov && p > 0 ? s->fixedXpx : nullptr;
  pass.wantCov = cov;
  pass.p = p;
  pass.q = q;
  pass.record = q + p + 2;
  pass.pendingSubject = -1;
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = s->seqFileLoad = 0;
  const bool stored = s->likeStrategy == TVL_STRATEGY_W && s->lastTransform == 1 && s->subjectInfo &&
                      s->subjectInfo->processingIndex >= 0 && tvlxfok(s) && s->wtransReady && s->wtrans &&
                      s->wtrans->sweptWritten && s->utilFiles && s->utilFiles->secondValues;
  int32_t rc;
  if (stored) {
    pass.blocks = s->utilFiles->secondValues;
    pass.pending = tvlLinTake(s, rowAt(q));
    pass.gPacked = tvlLinTake(s, q * q + rowAt(q));
    double* G = pass.gPacked + rowAt(q);
    tvlgmat(s, 2);
    tvllin::gBlocksDense(s, 2, G);
    for (int64_t g = 0; g < q; g++)
      for (int64_t h = 0; h <= g; h++) pass.gPacked[rowAt(g) + h] = G[g * q + h];
    double sigma2 = 1;
    if (s->scaleInR) {
      tvlCovLoaders.scale(s, s->distCode);
      sigma2 = s->curScale ? *s->curScale : 1;
    }
    pass.sigma = std::sqrt(sigma2);
    rc = storedBlockPass(s, pass);
    tvlLinFree(s, pass.gPacked);
    tvlLinFree(s, pass.pending);
  } else {
    const bool oneBlock = !s->subjectInfo || s->subjectInfo->processingIndex < 0;
    rc = TVL_LIKE_G_NOT_PD;
    if (s->likeStrategy == TVL_STRATEGY_W && s->lastTransform == 1 && oneBlock && S == 1 && tvlxfok(s))
      rc = recordPass(s, pass);
    if (rc == TVL_LIKE_G_NOT_PD || rc == TVL_LIKE_G_NOT_PD_PROFILE) rc = factoredVPass(s, pass);
  }
  if (cov && s->scaleHandling == 2 && s->currentScale != 1) {
    for (int64_t k = 0; k < S * q; k++) s->ebeCov[k] *= s->currentScale;
    if (s->ebePevBlocks)
      for (int64_t k = 0; k < S * rowAt(q); k++) s->ebePevBlocks[k] *= s->currentScale;
  }
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  return rc;
}
