#include "crossprod/nrv_rwav.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_threaded_chol.h"
#include "crossprod/nrv_accumulate.h"
#include "memory/nrv_area.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/ss_request.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/mempool.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

inline int64_t T(int64_t n) { return n * (n + 1) / 2; }
inline double& At(double* A, int64_t i, int64_t j) { return i >= j ? A[T(i) + j] : A[T(j) + i]; }

// Blocks of one sweep; each is given back when the sweep ends.
struct Scratch {
  NrvContext* ctx;
  MemPool* pool;
  void* blocks[16];
  int64_t sizes[16];
  int count;

  void* take(double count8, int64_t elem) {
    nrvCheckCount(ctx, count8 * elem / 8.0, QOR_RC_ERROR);
    const int64_t bytes = (int64_t)count8 * elem;
    if (bytes <= 0) return nullptr;
    void* p = pool->allocate(pool, bytes, QOR_ALLOC_ZERO);
    if (!p) nrvNoMemory(ctx, (double)bytes);
    blocks[count] = p;
    sizes[count++] = bytes;
    return p;
  }
  void release() {
    while (count > 0) {
      count--;
      pool->free(pool, blocks[count], sizes[count], 0);
    }
  }
};

void* TakeResult(NrvContext* ctx, MemPool* pool, double n) {
  nrvCheckCount(ctx, n, QOR_RC_ERROR);
  if (n <= 0) return nullptr;
  void* p = pool->allocate(pool, (int64_t)n * 8, QOR_ALLOC_ZERO);
  if (!p) nrvNoMemory(ctx, n * 8);
  return p;
}

// Effect of every column of [X Z y]: fixed effects by their column ranges,
// random columns by the RANDOM descriptors laid out subject block after
// subject block, the response E.
void MapColumns(NrvContext* c, const LevelizeModel* fixed, const LevelizeModel* random, int32_t* map, int32_t p,
                int32_t q, int32_t Ef, int32_t E) {
  for (int32_t k = 0; fixed && k < fixed->effectCount; k++) {
    const LevelizeEffect& x = fixed->effects[k];
    for (int32_t j = 0; j < x.columnCount; j++)
      if (x.firstColumn + j < p) map[x.firstColumn + j] = k;
  }
  int32_t md = p;
  bool described = false;
  for (int32_t b = 0; random && b < c->nCovStructs; b++) {
    const NrvCovStruct& d = c->covStructs[b];
    if (d.residualSide || !d.effects) continue;
    described = true;
    for (int32_t s = 0; s < d.blockSubjects; s++)
      for (int32_t e = 0; e < d.nEffects; e++) {
        const int32_t k = d.effects[e];
        for (int32_t j = 0; j < random->effects[k].columnCount && md < p + q; j++) map[md++] = Ef + k;
      }
  }
  if (!described)
    for (int32_t k = 0; random && k < random->effectCount; k++) {
      const LevelizeEffect& x = random->effects[k];
      for (int32_t j = 0; j < x.columnCount; j++)
        if (x.firstColumn + j < q) map[p + x.firstColumn + j] = Ef + k;
    }
  map[p + q] = E;
}

// The model the Type II and Type III set-up sees: the fixed effects followed
// by the random ones, whose columns follow the p fixed columns.
LevelizeModel* CombinedModel(Scratch* s, const LevelizeModel* fixed, const LevelizeModel* random, int32_t h,
                             int32_t E, int32_t p) {
  LevelizeModel* m = static_cast<LevelizeModel*>(s->take(1, sizeof(LevelizeModel)));
  const LevelizeModel* head = random ? random : fixed;
  m->columnCount = h;
  m->flags = head->flags;
  m->flags2 = head->flags2;
  m->classCount = fixed->classCount;
  m->classVars = fixed->classVars;
  m->contCount = fixed->contCount;
  m->contVars = fixed->contVars;
  m->effectCount = E;
  LevelizeEffect* effects = static_cast<LevelizeEffect*>(s->take(E + 1, sizeof(LevelizeEffect)));
  m->effects = effects + 1;
  int32_t k = 0;
  for (int32_t e = 0; e < fixed->effectCount; e++) m->effects[k++] = fixed->effects[e];
  for (int32_t e = 0; random && e < random->effectCount; e++) {
    m->effects[k] = random->effects[e];
    m->effects[k].firstColumn += p;
    k++;
  }
  // The containment caches belong to the models the effects were copied from.
  for (int32_t e = 0; e < E; e++) {
    m->effects[e].containInfo = nullptr;
    m->effects[e].model = m;
  }
  return m;
}

// The sweep of pivot k over the listed rows alone (ascending, the pivot row
// among them), as hkzsweepRows gives it, of A in the form f: the pivot's
// column is read from each later row's X part (k < p), and a listed row is
// held whole (the rows of X and the response row).
void SweepRowsInForm(const NrvCrossForm& f, double* A, int32_t k, int32_t n, char* status, double* work, double tol,
                     const int32_t* rows, int32_t rowCount) {
  if (k < 0 || k >= n || k >= f.p) return;
  double* pivotRow = A + nrvCrossRowStart(f, k);
  const double d = pivotRow[k];
  if (!zsweepPivotPasses(d, tol)) return;
  const char before = status[k];
  for (int32_t j = 0; j < k; j++) work[j] = pivotRow[j];
  work[k] = 0.0;
  for (int32_t i = k + 1; i < n; i++) {
    const double u = A[nrvCrossRowStart(f, i) + k];
    work[i] = status[i] == before ? u : -u;
  }
  pivotRow[k] = 1.0 / d;
  status[k] = before == '1' ? '0' : '1';
  for (int32_t r = 0; r < rowCount; r++) {
    const int32_t i = rows[r];
    double* row = A + nrvCrossRowStart(f, i);
    double m;
    if (i < k) {
      const double u = work[i];
      m = (status[i] == before ? u : -u) / d;
    } else if (i > k && i < n) {
      m = row[k] / d;
      row[k] = m;
    } else {
      continue;
    }
    hzvaxpy(row, row, work, i + 1, -m);
  }
  for (int32_t j = 0; j < k; j++) pivotRow[j] = -work[j] / d;
}

// Q (packed, order n) becomes the inverse of its Cholesky factor.
void InvertRoot(NrvContext* c, double* Q, int32_t n, double* w) {
  if (c->laEnv && n >= c->threadedCholMin) {
    nrvThreadedCholesky(c, Q, n, nullptr, nullptr, nullptr);
  } else {
    for (int32_t i = 0; i < n; i++) {
      const double d = std::fabs(Q[T(i) + i]);
      zchol(i, Q, d == 0 ? c->singcholTol : c->singcholTol * d);
    }
  }
  zinvlo(Q, n, w, c->singcholTol);
}

}  // namespace

void nrvrwavSweep(NrvContext* ctx, double* A0, MemPool* pool, char* status, NrvRwavResult* out) {
  NrvContext* c = ctx;
  const int32_t p = c->nFixedColumns, q = c->nColsZ;
  const int32_t h = p + q, m = h + 1;
  const bool mom = c->estMethod >= 3 && c->estMethod <= 5;
  const LevelizeModel* fixed = c->levelizer.model;
  // TYPE2 and TYPE3 need the model of the hypotheses.
  const bool t1 = c->estMethod == 3, t23 = fixed && (c->estMethod == 4 || c->estMethod == 5);
  const LevelizeModel* random = c->randomModel;
  const int32_t Ef = fixed ? fixed->effectCount : 0;
  const int32_t E = Ef + (random ? random->effectCount : 0);
  std::memset(out, 0, sizeof(*out));
  out->nEffects = E;
  Scratch s{c, c->stepPool ? c->stepPool : pool, {}, {}, 0};
  double* A = A0;
  // The record keeps its entries in its own form; a copy is packed.
  const NrvCrossForm packed{p, 0, h};
  NrvCrossForm F = A0 == c->crossprod ? nrvRecordForm(c) : packed;
  auto diagAt = [&](int32_t i) -> double& { return A[nrvCrossAt(F, i, i)]; };

  // 1. Set-up of the method of moments.
  char* st = status;
  int32_t* colEffect = nullptr;
  double *copy = nullptr, *D = nullptr, *request = nullptr;
  int32_t *swept = nullptr, *sweptCopy = nullptr;
  LevelizeModel* combined = nullptr;
  if (mom) {
    nrvCheckPacked(c, m, QOR_RC_NO_MEMORY);
    out->momQuadForms = static_cast<double*>(TakeResult(c, pool, (double)E * (E + 1)));
    out->momDf = static_cast<double*>(TakeResult(c, pool, E));
    if (q > 0) copy = static_cast<double*>(s.take((double)T(m), 8));
    st = static_cast<char*>(s.take(m, 1));
    colEffect = static_cast<int32_t*>(s.take(m, 4));
    MapColumns(c, fixed, random, colEffect, p, q, Ef, E);
    if (t23) {
      D = static_cast<double*>(s.take((double)h * h, 8));
      request = static_cast<double*>(s.take(c->estMethod == 4 ? (double)T(h) : (double)h * h, 8));
      swept = static_cast<int32_t*>(s.take(h, 4));
      sweptCopy = static_cast<int32_t*>(s.take(h, 4));
      combined = CombinedModel(&s, fixed, random, h, E, p);
    }
    out->totalSs = diagAt(m - 1);
  }

  // 2. Sweep work and the diagonal before the first sweep.
  double* work = static_cast<double*>(s.take(2.0 * m, 8));
  double* diag0 = work + m;
  for (int32_t i = 0; i < m; i++) diag0[i] = diagAt(i);
  for (int32_t k = 0; k < m; k++) st[k] = '0';

  // 3. The sweeps. Without the method of moments only the rows of X and y
  // are read from them; while the reload is to put back the record the
  // crossproduct was just stored as, the other rows are not swept.
  std::vector<int32_t> xyRows;
  // The compact record is swept only there: the fit reloads it.
  const bool compact = A0 == c->crossprod && nrvRecordCompact(c);
  if (compact && mom) nrvRefuseCompactRecord(c);
  if (!mom && A0 == c->crossprod && ((c->rawLeadRows > 0 && c->rawLeadSubject == 0) || compact)) {
    for (int32_t r = 0; r < p; r++) xyRows.push_back(r);
    xyRows.push_back(m - 1);
  }
  int32_t count = 0;
  double logDet = 0;
  bool xDone = false;
  auto takeX = [&] {
    out->residualDfX = c->nObsUsed - count;
    out->logDetX = logDet;
    out->residualSsX = diagAt(m - 1);
    if (st != status) std::memcpy(status, st, (size_t)m);
    xDone = true;
  };
  int32_t i = 0;
  for (; i < h; i++) {
    if (i == p) {
      takeX();
      if (!mom) break;
      std::memcpy(copy, A, sizeof(double) * (size_t)T(m));
      A = copy;
      F = packed;
    }
    const double d0 = std::fabs(diag0[i]);
    const double t = d0 == 0 ? c->singularTol : c->singularTol * d0;
    const double pivot = diagAt(i);
    if (t1 && std::fabs(pivot) > t) {
      const int32_t e = colEffect[i];
      out->momDf[e] += 1;
      for (int32_t j = i; j < m; j++) {
        const double a = At(A, i, j);
        out->momQuadForms[(int64_t)e * (E + 1) + colEffect[j]] += a * a / std::fabs(pivot);
      }
    }
    if (xyRows.empty()) zsweep(A, i, m, st, work, t);
    else SweepRowsInForm(F, A, i, m, st, work, t, xyRows.data(), (int32_t)xyRows.size());
    if (st[i] == '1') {
      logDet += std::log(std::fabs(pivot));
      count++;
      if (t23) {
        D[(int64_t)i * h + i] = 1;
        swept[i] = 1;
      }
    } else {
      if (t23 && i >= 1)
        for (int32_t j = 0; j <= i; j++)
          if (std::fabs(At(A, i, j)) > t) D[(int64_t)j * h + i] = At(A, i, j);
      for (int32_t j = 0; j <= i; j++) A[nrvCrossAt(F, i, j)] = 0;
      for (int32_t k = i + 1; k < m; k++) A[nrvCrossAt(F, k, i)] = 0;
    }
  }
  // 4. Without random-effect columns the X values hold after the loop.
  if (!xDone) takeX();
  out->residualSsXZ = std::fmax(0.0, diagAt(m - 1));
  out->residualDfXZ = c->nObsUsed - count > 0 ? c->nObsUsed - count : 0;

  // 6. TYPE2 and TYPE3: one hypothesis per effect on the swept [X Z].
  if (t23 && h > 0) {
    const int32_t mode = c->estMethod == 4 ? ZLEV_SS_TYPE2 : ZLEV_SS_TYPE3;
    SSRequest req{};
    req.model = combined;
    req.matrix = request;
    req.flags = sweptCopy;
    req.tolerance = c->zetaTol;
    double* Q = static_cast<double*>(s.take((double)T(h), 8));
    double* G = static_cast<double*>(s.take((double)h * h, 8));
    double* Gb = static_cast<double*>(s.take(2.0 * h, 8));
    const double* b = A + T(m - 1);
    if (mode == ZLEV_SS_TYPE2) {
      std::memcpy(request, A, sizeof(double) * (size_t)T(h));
      for (int32_t r = 0; r < h; r++)
        if (!swept[r])
          for (int32_t j = 0; j < r; j++) request[T(r) + j] = D[(int64_t)j * h + r];
      std::memcpy(sweptCopy, swept, sizeof(int32_t) * (size_t)h);
      zlevss(mode, -1, &req, s.pool);
    }
    for (int32_t k = 0; k < E; k++) {
      double* row = out->momQuadForms + (int64_t)k * (E + 1);
      if (mode == ZLEV_SS_TYPE3) {
        std::memcpy(request, D, sizeof(double) * (size_t)h * h);
        std::memcpy(sweptCopy, swept, sizeof(int32_t) * (size_t)h);
      }
      LMatrix* L = zlevss(mode, k, &req, s.pool);
      const int32_t n = L && L->values ? L->rows : 0;
      out->momDf[k] = n;
      if (n == 0) {
        std::memset(row, 0, sizeof(double) * (size_t)(E + 1));
        if (L) zlevLMatrixFree(s.pool, L);
        continue;
      }
      zqform(A, h, L->values, n, Q, Gb, 0);
      InvertRoot(c, Q, n, Gb);
      zmxlr(Q, L->values, G, n, h);
      for (int32_t r = 0; r < n; r++)
        for (int32_t j = 0; j < h; j++) {
          const double g = G[(int64_t)r * h + j];
          if (g != 0) row[colEffect[j]] += g * g;
        }
      for (int32_t e = 0; e < E; e++) row[e] /= n;
      zmxrr(G, b, Gb, n, h, 1);
      row[E] = hzinner(Gb, Gb, n);
      zlevLMatrixFree(s.pool, L);
    }
    if (mode == ZLEV_SS_TYPE2) zlevss(mode, E, &req, s.pool);
  }
  s.release();
}

void nrvrwav(NrvContext* ctx, double* A, MemPool* pool) {
  NrvContext* c = ctx;
  if (A == c->crossprod) nrvCrossBufferFlush(c, c->crossBuffer);
  const int32_t m = c->nFixedColumns + c->nColsZ + 1;
  if (!c->sweepStatus) c->sweepStatus = reinterpret_cast<char*>(nrvTakeBytes(c, c->workPool, m));
  NrvRwavResult r;
  nrvrwavSweep(c, A, pool, c->sweepStatus, &r);
  c->residDf = r.residualDfX;
  c->residualSsX = r.residualSsX;
  c->logDetX = r.logDetX;
  c->errorDf = r.residualDfXZ;
  c->errorSS = r.residualSsXZ;
  if (r.momDf) {
    c->totalSs = r.totalSs;
    c->sourceDf = r.momDf;
    c->emsCoef = r.momQuadForms;
  }
}
