// The per-subject blocks of the inverse of the mixed model equations, formed
// from the subjects' V when the fit solved its equations subject by subject
// and kept neither the whole inverse nor these blocks. With V_s = Z_s G Z_s'
// + R_s, C the covariance of the fixed effects and r_s = y_s - X_s b:
//
//   u_s   = G Z_s'V_s^-1 r_s
//   C21_s = -G Z_s'V_s^-1 X_s C
//   C22_s = G - G Z_s'V_s^-1 Z_s G + G Z_s'V_s^-1 X_s C X_s'V_s^-1 Z_s G,
//
// all on the data scale.
#include "residuals/nrv_subject_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "covariance/nrv_vmatrix.h"
#include "estimation/nrv_fit_passes.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "covariance/nrv_ratio_scope.h"
#include "state/nrv_context.h"

namespace {

// Reads element (i, j) of a symmetric matrix stored as its packed lower triangle, row after row.
// The indices are swapped when j > i, so callers may ask for either triangle: (1, 2) and (2, 1)
// both read element 2*3/2 + 1 = 4.
inline double At(const double* S, int64_t i, int64_t j) {
  return i >= j ? S[i * (i + 1) / 2 + j] : S[j * (j + 1) / 2 + i];
}

// The count is a double so that a product such as S * q * p cannot overflow an integer before the
// test against 2^53. A count below 1 still allocates one double. The zero fill matters: subjects
// without rows never have their u and C21 written.
double* PoolDoubles(HKPool* pool, double n) {
  if (n < 1) n = 1;
  if (n > 9007199254740992.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
  void* p = pool->ops->allocate(pool, (int64_t)(8 * n), HK_ALLOC_ZERO);
  if (!p) qorOutOfMemory();
  return static_cast<double*>(p);
}

}  // namespace

// Loads the subjects in turn, builds and inverts each V, and derives the three blocks from the
// products A = Z'V^-1 and B = A X. The arrays in out come from pool and stay the caller's until
// nrvReleaseSubjectBlocks.
void nrvFormSubjectBlocks(NrvContext* ctx, const double* C, HKPool* pool, NrvSubjectBlocks* out) {
  NrvContext* c = ctx;
  const int32_t p = c->nFixedColumns, q = c->nColsZ, S = c->nSubjects;
  const int64_t qq = (int64_t)q * (q + 1) / 2;
  out->pool = pool;
  out->packedLen = qq;
  out->c21 = PoolDoubles(pool, (double)S * q * p);
  out->c22 = PoolDoubles(pool, (double)S * qq);
  out->u = PoolDoubles(pool, (double)S * q);
  const double s2 = c->residualVariance;
  // With residualMethod 2 or more and a known residual variance, G and V are both multiplied by
  // it; otherwise they are used as they stand. With a variance of 4, a stored G element of 0.5
  // becomes 2.
  const double scale = c->residualMethod >= 2 && !std::isnan(s2) ? s2 : 1.0;
  const double* beta = c->fixedSolution;

  NrvRatioScope ratio(c);
  // G on the data scale, dense.
  std::vector<double> G((size_t)q * q, 0.0);
  // With gDiagonal, gMatrix holds just the q diagonal values, so packed indexing would read the
  // wrong elements.
  for (int32_t a = 0; a < q; a++)
    for (int32_t b = 0; b < q; b++)
      G[(size_t)a * q + b] = c->gDiagonal ? (a == b ? scale * c->gMatrix[a] : 0.0) : scale * At(c->gMatrix, a, b);

  double* const savedCached = c->cachedSubjBlock;
  const int16_t savedSkipRaw = c->skipRawReload, savedFullRandom = c->fullRandomForm;
  const int16_t savedKeep = c->keepMissingResponse;
  HKPool* const savedWorkAlloc = c->workAlloc;
  c->cachedSubjBlock = nullptr;
  c->skipRawReload = 1;
  c->fullRandomForm = 1;
  c->workAlloc = pool;
  // Starting from no buffer and zero capacity keeps V in memory of this pool, which workAlloc now
  // names and which the release after the loop relies on.
  c->blockV = nullptr;
  c->blockVCap = 0;
  c->subjectObsStart = 0;
  // Loading restarts at the first stored position, so the loop has to take the subjects in
  // ascending order.
  c->nextStoragePosition = 0;
  c->keepMissingResponse = 0;
  c->loadAllObs = 0;

  std::vector<double> Vi, A, B, GA, GB, work, diag;
  std::vector<char> status;
  for (int32_t s = 0; s < S; s++) {
    c->currentSubject = s;
    nrvFitPasses.load(c);
    const int32_t n = c->nObsLoaded;
    const double *X = c->xRows, *Z = c->zRows, *y = c->yValues;
    double* u = out->u + (int64_t)s * q;
    double* c21 = out->c21 + (int64_t)s * q * p;
    double* c22 = out->c22 + (int64_t)s * qq;
    // C22 starts as G, the right answer for a subject without rows: such a subject contributes no
    // data, and its u and C21 stay zero.
    for (int32_t a = 0; a < q; a++)
      for (int32_t b = 0; b <= a; b++) c22[(int64_t)a * (a + 1) / 2 + b] = G[(size_t)a * q + b];
    if (n <= 0) continue;
    nrvvmat(c);
    const int64_t m = (int64_t)n * (n + 1) / 2;
    // The sweep overwrites its matrix, so it works on a scaled copy and leaves blockV alone.
    // Afterwards Vi is read as the packed V^-1.
    Vi.assign(c->blockV, c->blockV + m);
    for (double& e : Vi) e *= scale;
    status.assign((size_t)n + 1, '0');
    work.assign((size_t)n + 1, 0.0);
    diag.assign((size_t)n + 1, 0.0);
    nrvhkswp(c, Vi.data(), 0, n, n, status.data(), c->singularTol, work.data(), diag.data(), nullptr, 1);
    // A = Z'V^-1 (q x n).
    A.assign((size_t)q * n, 0.0);
    for (int32_t a = 0; a < q; a++)
      for (int32_t i = 0; i < n; i++) {
        double t = 0;
        for (int32_t j = 0; j < n; j++) t += Z[(int64_t)j * q + a] * At(Vi.data(), j, i);
        A[(size_t)a * n + i] = t;
      }
    // B = Z'V^-1 X (q x p); GA r gives u, GB the coupling with the fixed effects.
    B.assign((size_t)q * p, 0.0);
    for (int32_t a = 0; a < q; a++)
      for (int32_t k = 0; k < p; k++) {
        double t = 0;
        for (int32_t i = 0; i < n; i++) t += A[(size_t)a * n + i] * X[(int64_t)i * p + k];
        B[(size_t)a * p + k] = t;
      }
    // Ar collects Z'V^-1 (y - X beta); multiplying it by G below gives u.
    std::vector<double> Ar((size_t)q, 0.0);
    for (int32_t a = 0; a < q; a++)
      for (int32_t i = 0; i < n; i++) {
        double xb = 0;
        for (int32_t k = 0; k < p; k++) xb += X[(int64_t)i * p + k] * beta[k];
        Ar[(size_t)a] += A[(size_t)a * n + i] * (y[i] - xb);
      }
    GB.assign((size_t)q * p, 0.0);
    for (int32_t a = 0; a < q; a++) {
      double t = 0;
      for (int32_t b = 0; b < q; b++) t += G[(size_t)a * q + b] * Ar[(size_t)b];
      u[a] = t;
      for (int32_t k = 0; k < p; k++) {
        double g = 0;
        for (int32_t b = 0; b < q; b++) g += G[(size_t)a * q + b] * B[(size_t)b * p + k];
        GB[(size_t)a * p + k] = g;
      }
    }
    // C21 = -(G B) C.
    for (int32_t a = 0; a < q; a++)
      for (int32_t k = 0; k < p; k++) {
        double t = 0;
        for (int32_t l = 0; l < p; l++) t += GB[(size_t)a * p + l] * At(C, l, k);
        c21[(int64_t)a * p + k] = -t;
      }
    // GA Z G = G Z'V^-1 Z G, then C22.
    GA.assign((size_t)q * q, 0.0);
    // Here GA is just Z'V^-1 Z, without a factor of G. Both factors of G enter in the zvz sum
    // below.
    for (int32_t a = 0; a < q; a++)
      for (int32_t b = 0; b < q; b++) {
        double t = 0;
        for (int32_t i = 0; i < n; i++) t += A[(size_t)a * n + i] * Z[(int64_t)i * q + b];
        GA[(size_t)a * q + b] = t;
      }
    for (int32_t a = 0; a < q; a++)
      for (int32_t b = 0; b <= a; b++) {
        double zvz = 0, xcx = 0;
        for (int32_t e = 0; e < q; e++)
          for (int32_t f = 0; f < q; f++) zvz += G[(size_t)a * q + e] * GA[(size_t)e * q + f] * G[(size_t)f * q + b];
        // c21 already carries the minus sign of -(G B) C, so subtracting its product with GB adds
        // the fixed-effects term. For p = q = 1 with G = 2, Z'V^-1 Z = 0.25, GB = 0.5 and C = 0.4:
        // c21 = -0.2, zvz = 1, xcx = 0.1 and c22 = 2 - 1 + 0.1 = 1.1.
        for (int32_t k = 0; k < p; k++) xcx -= c21[(int64_t)a * p + k] * GB[(size_t)b * p + k];
        c22[(int64_t)a * (a + 1) / 2 + b] = G[(size_t)a * q + b] - zvz + xcx;
      }
  }

  // The block goes back to the pool it was taken from, and pointer and capacity are cleared
  // together so that no later step takes the freed memory for a usable buffer.
  if (c->blockV) pool->ops->free(pool, c->blockV);
  c->blockV = nullptr;
  c->blockVCap = 0;
  c->workAlloc = savedWorkAlloc;
  c->cachedSubjBlock = savedCached;
  c->skipRawReload = savedSkipRaw;
  c->fullRandomForm = savedFullRandom;
  c->keepMissingResponse = savedKeep;
  // The current subject is left one past the last index, not at its value on entry.
  c->currentSubject = c->nSubjects;
}

// The most rows the subject loader returns for one subject with every row
// kept: the records it scans.
int64_t nrvLoaderRowBound(const NrvContext* c) {
  // Starting at 1 keeps the buffers sized from this bound from being empty, even when no list has
  // counts.
  int64_t n = 1;
  auto maxOf = [&](const SubjectEffectList* l) {
    if (!l || !l->levelObsCount) return;
    for (int32_t s = 0; s < c->nSubjects; s++) n = std::max<int64_t>(n, l->levelObsCount[s]);
  };
  // The cases are ordered: the RANDOM subjects' counts when loading goes by subject, else all
  // observations read when fitForm is nonzero, else the REPEATED subjects' counts.
  if (c->bySubject && c->randomSubjects && c->randomSubjects->levelObsCount) maxOf(c->randomSubjects);
  else if (c->fitForm != 0) n = std::max<int64_t>(n, c->nObsRead);
  else if (c->repeatedSubjects && c->repeatedSubjects->count > 0) maxOf(c->repeatedSubjects);
  // The recorded maxima can only raise the bound: level counts 3 and 7 with maxima 5 and 0 give 7.
  return std::max<int64_t>(n, std::max(c->maxObsPerSubject, c->maxSubjRows));
}

// Runs nrvFormSubjectBlocks with the context's row areas pointed at temporary vectors sized by
// nrvLoaderRowBound, for use when the context's own areas may be absent or too short.
void nrvFormSubjectBlocksLoading(NrvContext* ctx, const double* C, HKPool* pool, NrvSubjectBlocks* out) {
  NrvContext* c = ctx;
  double *const x = c->xRows, *const y = c->yValues, *const z = c->zRows, *const w = c->weights,
         *const zWork = c->subjZWork;
  const size_t R = (size_t)nrvLoaderRowBound(c), p = (size_t)c->nFixedColumns, q = (size_t)c->nColsZ;
  std::vector<double> xs(p > 0 ? p * R + 1 : R + 1), ys(R), zs(q > 0 ? q * R : R), ws(R), zw(q > 0 ? q * R : R);
  c->xRows = xs.data();
  c->yValues = ys.data();
  c->zRows = zs.data();
  if (c->haveWeight) c->weights = ws.data();
  if (c->fitForm != 0) c->subjZWork = zw.data();
  nrvFormSubjectBlocks(c, C, pool, out);
  // The saved pointers must return before the vectors go out of scope, or the context would point
  // at freed memory. Restoring weights and subjZWork is harmless where they were not replaced.
  c->xRows = x;
  c->yValues = y;
  c->zRows = z;
  c->weights = w;
  c->subjZWork = zWork;
}

// Skips null arrays and does nothing to memory when pool is null. Clearing the pointers and the
// pool makes a second call on the same record free nothing.
void nrvReleaseSubjectBlocks(NrvSubjectBlocks* blocks) {
  HKPool* pool = static_cast<HKPool*>(blocks->pool);
  if (pool) {
    for (double* a : {blocks->c21, blocks->c22, blocks->u})
      if (a) pool->ops->free(pool, a);
  }
  blocks->c21 = blocks->c22 = blocks->u = nullptr;
  blocks->pool = nullptr;
}
