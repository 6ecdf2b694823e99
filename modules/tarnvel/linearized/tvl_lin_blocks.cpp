// The per-subject pieces shared by the W, QW, gradient, mixed-model and
// random-effect passes.
#include "loader/tvl_loaded_z.h"
#include "linearized/tvl_lin_blocks.h"

#include <cmath>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_exit.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "qor/gcb.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_state.h"

double* tvlLinTake(TvlProcState* s, int64_t doubles) {
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  void* p = vmalcp_handler(pool, 8 * (doubles > 0 ? doubles : 1), 0x3006);
  if (!p) tvlexit(1016, 0, s->compilerContext);
  return static_cast<double*>(p);
}

void tvlLinFree(TvlProcState* s, void* block) {
  if (!block) return;
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  vmfree_handler(pool, block, -1, 4);
}

namespace tvllin {

namespace {

// Row r [x z y] of the loaded subject into row (m doubles).
void loadedRow(TvlProcState* s, int64_t r, double* row) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1;
  for (int64_t k = 0; k < p; k++) row[k] = s->subjX[r * p + k];
  if (c->loadedZ) {
    tvlLoadedZRow(c->loadedZ, r, row + p, q);
  } else {
    int64_t o = p;
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      const int32_t h = c->gBlockDims[j];
      for (int32_t k = 0; k < h; k++) row[o + k] = c->zBlocks[j][r * h + k];
      o += h;
    }
  }
  row[m - 1] = s->subjY[r];
}

// Row r divided by its residual factor at unit scale, log|R| added.
void unitWhiten(TvlProcState* s, int64_t r, double* row, int64_t m, double* logDetR) {
  if (!s->rScale) return;
  const double f = s->rScale[r];
  if (f == 1.0) return;
  for (int64_t k = 0; k < m; k++) row[k] /= f;
  *logDetR += 2 * std::log(f);
}

}  // namespace

void addUnitCrossproduct(TvlProcState* s, double* row, double* W, double* logDetR) {
  const int64_t n = s->nObs, m = s->xColumns + s->subjectRandomColumns + 1;
  // A row loads few of the random-effect columns: the division and the
  // products run over its nonzero places alone. The zeros left out add
  // nothing to W (it starts at +0 and gets no -0), so the sums are those of
  // the dense row's.
  int32_t* at = reinterpret_cast<int32_t*>(tvlLinTake(s, m / 2 + 1));
  const TvlLoadedZ* z = s->matrixCache->loadedZ;
  const int64_t p = s->xColumns;
  for (int64_t r = 0; r < n; r++) {
    int64_t k = 0;
    if (z) {
      // Rows kept by their nonzeros: the same places in the same order,
      // without a dense row of q.
      for (int64_t c = 0; c < p; c++) {
        row[c] = s->subjX[r * p + c];
        if (row[c] != 0) at[k++] = (int32_t)c;
      }
      for (int64_t e = z->start[r]; r < z->rows && e < z->start[r + 1]; e++) {
        if (z->value[e] == 0) continue;
        row[p + z->column[e]] = z->value[e];
        at[k++] = (int32_t)(p + z->column[e]);
      }
      row[m - 1] = s->subjY[r];
      if (row[m - 1] != 0) at[k++] = (int32_t)(m - 1);
    } else {
      loadedRow(s, r, row);
      for (int64_t c = 0; c < m; c++)
        if (row[c] != 0) at[k++] = (int32_t)c;
    }
    if (s->rScale && s->rScale[r] != 1.0) {
      const double f = s->rScale[r];
      for (int64_t a = 0; a < k; a++) row[at[a]] /= f;
      *logDetR += 2 * std::log(f);
    }
    for (int64_t a = 0; a < k; a++) {
      const double xi = row[at[a]];
      double* Wi = W + rowAt(at[a]);
      for (int64_t b = 0; b <= a; b++) Wi[at[b]] += xi * row[at[b]];
    }
  }
  tvlLinFree(s, at);
}

int32_t whitenedRows(TvlProcState* s, int32_t subject, Whitening how, double* T, double* logDetR) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t n = s->nObs, p = s->xColumns, q = s->subjectRandomColumns, m = p + q + 1;
  for (int64_t r = 0; r < n; r++) loadedRow(s, r, T + r * m);
  if (how == kUnitDiagonal) {
    for (int64_t r = 0; r < n; r++) unitWhiten(s, r, T + r * m, m, logDetR);
    return 0;
  }
  tvlric(s, subject, 0);
  if (c->rvState != 3 || (c->rFlags & ~8)) return TVL_LIKE_V_NOT_PD;
  *logDetR += c->rLogDet;
  double* copy = tvlLinTake(s, n * m);
  std::memcpy(copy, T, 8 * (size_t)(n * m));
  zmxlr(c->storage, copy, T, (int32_t)n, (int32_t)m);
  tvlLinFree(s, copy);
  return 0;
}

void addCrossproduct(const double* T, int64_t n, int64_t m, double* W) {
  for (int64_t r = 0; r < n; r++) {
    const double* x = T + r * m;
    double* row = W;
    for (int64_t i = 0; i < m; i++) {
      const double xi = x[i];
      if (xi != 0)
        for (int64_t j = 0; j <= i; j++) row[j] += xi * x[j];
      row += i + 1;
    }
  }
}

void gBlocksDense(TvlProcState* s, int32_t selector, double* G) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = s->subjectRandomColumns;
  std::memset(G, 0, 8 * (size_t)(q * q));
  int64_t o = 0;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    const int64_t h = c->gBlockDims[j];
    const double* B = selector == 2 ? c->gSet2Blocks[j] : c->gSet1Blocks[j];
    for (int64_t u = 0; u < h; u++)
      for (int64_t v = 0; v <= u; v++) {
        const double g = c->gDiagStored[j] ? (u == v ? B[u] : 0) : B[rowAt(u) + v];
        G[(o + u) * q + o + v] = g;
        G[(o + v) * q + o + u] = g;
      }
    o += h;
  }
}

bool gDiagonalRoot(const TvlProcState* s, double* root) {
  const TvlMatrixCache* c = s->matrixCache;
  int64_t o = 0;
  for (int32_t g = 0; g < c->gBlockCount; g++) {
    const int64_t h = c->gBlockDims[g];
    const double* B = c->gSet2Blocks[g];
    for (int64_t u = 0; u < h; u++) {
      if (c->gDiagStored[g]) {
        root[o + u] = B[u];
        continue;
      }
      // Variance components are diagonal by their structure.
      for (int64_t v = 0; c->gBlockRecords[g]->structure != TVL_COV_VC && v < u; v++)
        if (B[rowAt(u) + v] != 0) return false;
      root[o + u] = B[rowAt(u) + u];
    }
    o += h;
  }
  return true;
}

bool gSecondDerivative(TvlProcState* s, TvlCovParm* k, TvlCovParm* j) {
  if (!k || !j || k->residual || j->residual || k->groupLevel != j->groupLevel) return false;
  TvlRandomEffect* b = tvlStatementBlock(j->block);
  return tvlStatementBlock(k->block) == b && b->secondDerivative && tvlgdd(s, k, j);
}

int64_t diagonalLead(const double* W, int64_t p, int64_t q) {
  int64_t lead = 1;
  for (; lead < q; lead++) {
    const double* row = W + rowAt(p + lead) + p;
    int64_t j = 0;
    while (j < lead && row[j] == 0) j++;
    if (j < lead) break;
  }
  return lead;
}

void gRootDense(TvlProcState* s, double* L) {
  gBlocksDense(s, 2, L);
  // The blocks hold their lower factors: drop the mirrored upper part.
  const int64_t q = s->subjectRandomColumns;
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = i + 1; j < q; j++) L[i * q + j] = 0;
}

void gBufferDense(TvlProcState* s, const TvlRandomEffect* b, double* dG) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = s->subjectRandomColumns;
  std::memset(dG, 0, 8 * (size_t)(q * q));
  int64_t o = 0;
  for (int32_t g = 0; g < c->gBlockCount; g++) {
    const int64_t h = c->gBlockDims[g];
    if (tvlStatementBlock(c->gBlockRecords[g]) == b) {
      const double* d = b->derivBuffer;
      for (int64_t u = 0; u < h; u++)
        for (int64_t v = 0; v <= u; v++) {
          const double x = b->singleColumn ? (u == v ? d[u] : 0) : d[rowAt(u) + v];
          dG[(o + u) * q + o + v] = dG[(o + v) * q + o + u] = x;
        }
    }
    o += h;
  }
}

void gDerivativeDense(TvlProcState* s, TvlCovParm* parm, double* dG) {
  tvlgd(s, parm);
  gBufferDense(s, tvlStatementBlock(parm->block), dG);
}

// The products below run row by row over the nonzero elements of their
// left factor: A = Z*'Z* of class effects and a root Lg of a VC or blocked G
// are mostly zero. Each element's terms are still summed in the order of l.
bool diagonalRoot(const double* L, int64_t q) {
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j < q; j++)
      if (i != j && L[i * q + j] != 0) return false;
  return true;
}

bool woodburyK(const double* A, const double* Lg, int64_t q, double* K, double* work) {
  // A diagonal root (variance components) scales the rows and columns: each
  // product below has one term, the one the general loops add to 0.
  if (diagonalRoot(Lg, q)) {
    for (int64_t i = 0; i < q; i++)
      for (int64_t k = 0; k < q; k++) {
        const double a = A[i * q + k];
        work[i * q + k] = a == 0 ? 0.0 : 0.0 + a * Lg[k * q + k];
      }
    for (int64_t i = 0; i < q; i++) {
      const double g = Lg[i * q + i];
      for (int64_t k = 0; k < q; k++) K[i * q + k] = g == 0 ? 0.0 : 0.0 + g * work[i * q + k];
      K[i * q + i] += 1;
    }
    if (!spdInverse(K, q)) return false;
    for (int64_t i = 0; i < q; i++) {
      const double g = Lg[i * q + i];
      for (int64_t k = 0; k < q; k++) work[i * q + k] = g == 0 ? 0.0 : 0.0 + g * K[i * q + k];
    }
    for (int64_t k = 0; k < q; k++) {
      const double g = Lg[k * q + k];
      for (int64_t i = 0; i < q; i++) K[i * q + k] = g == 0 ? 0.0 : 0.0 + work[i * q + k] * g;
    }
    return true;
  }
  // A Lg into work, then Lg'(A Lg) into K.
  std::memset(work, 0, 8 * (size_t)(q * q));
  std::memset(K, 0, 8 * (size_t)(q * q));
  for (int64_t i = 0; i < q; i++)
    for (int64_t l = 0; l < q; l++) {
      const double a = A[i * q + l];
      if (a == 0) continue;
      const double* g = Lg + l * q;
      double* out = work + i * q;
      for (int64_t k = 0; k < q; k++) out[k] += a * g[k];
    }
  for (int64_t i = 0; i < q; i++) {
    double* out = K + i * q;
    for (int64_t l = 0; l < q; l++) {
      const double g = Lg[l * q + i];
      if (g == 0) continue;
      const double* row = work + l * q;
      for (int64_t k = 0; k < q; k++) out[k] += g * row[k];
    }
    out[i] += 1;
  }
  if (!spdInverse(K, q)) return false;
  // Lg (.)^-1 into work, then (.) Lg' into K over each row's nonzero span of Lg.
  std::memset(work, 0, 8 * (size_t)(q * q));
  for (int64_t i = 0; i < q; i++)
    for (int64_t l = 0; l < q; l++) {
      const double g = Lg[i * q + l];
      if (g == 0) continue;
      const double* row = K + l * q;
      double* out = work + i * q;
      for (int64_t k = 0; k < q; k++) out[k] += g * row[k];
    }
  for (int64_t k = 0; k < q; k++) {
    const double* g = Lg + k * q;
    int64_t lo = 0, hi = q;
    while (lo < q && g[lo] == 0) lo++;
    while (hi > lo && g[hi - 1] == 0) hi--;
    for (int64_t i = 0; i < q; i++) {
      const double* row = work + i * q;
      double v = 0;
      for (int64_t l = lo; l < hi; l++) v += row[l] * g[l];
      K[i * q + k] = v;
    }
  }
  return true;
}

void fixedBlockRoot(TvlProcState* s) {
  const int64_t p = s->xColumns;
  if (s->xvxForm == 2 || p < 1) return;
  if (s->xvxForm != 1 && s->mme) std::memcpy(s->fixedXpx, s->mme, 8 * (size_t)s->fixedXpxLength);
  double* diag = tvlLinTake(s, p + 1);
  tvlchol(s->fixedXpx, (int32_t)p, diag, nullptr, 1, s->cholTol);
  tvlLinFree(s, diag);
  s->xvxForm = 2;
}

int32_t takenParameters(TvlProcState* s, int32_t* index, TvlCovParm** parm) {
  int32_t taken = 0, k = 0;
  for (TvlCovParm* a = s->covParmList; a; a = a->next, k++) {
    const int32_t kind = CheckParm(s->covParmMask, a, &k, a->residual);
    if (kind == 0) break;
    if (kind == 1) continue;
    index[taken] = k;
    parm[taken++] = a;
  }
  return taken;
}

double bilinear(const double* x, const double* A, const double* y, int64_t n) {
  double sum = 0;
  for (int64_t i = 0; i < n; i++) {
    double row = 0;
    for (int64_t j = 0; j < n; j++) row += A[i * n + j] * y[j];
    sum += x[i] * row;
  }
  return sum;
}

bool spdInverse(double* A, int64_t n) {
  // Gauss-Jordan in place; the pivots of a positive definite matrix stay
  // positive, so no row exchanges are needed.
  for (int64_t k = 0; k < n; k++) {
    const double pivot = A[k * n + k];
    if (!(pivot > 0)) return false;
    A[k * n + k] = 1;
    for (int64_t j = 0; j < n; j++) A[k * n + j] /= pivot;
    for (int64_t i = 0; i < n; i++) {
      if (i == k) continue;
      const double f = A[i * n + k];
      if (f == 0) continue;
      A[i * n + k] = 0;
      // A_ij - f A_kj by the vector kernel: A_ij + (-f) A_kj is the same sum.
      hzvaxpy(A + i * n, A + i * n, A + k * n, (int32_t)n, -f);
    }
  }
  return true;
}

}  // namespace tvllin
