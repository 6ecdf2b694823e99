// Gradient and Hessian of the linearized objective with respect to the
// covariance parameters, the Q-transform pass: per subject V^-1, the first
// and second derivatives of V, and the trace, quadratic-form and restricted
// pieces, combined by FinishHessian into the observed, expected or
// quadratic-system form.
#include <cmath>
#include <cstring>

#include "loader/tvl_loaded_z.h"
#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_exit.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "loader/tvl_loader.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? rowAt(i) + j : rowAt(j) + i; }

// The scale as one more component of the quadratic-form system: its
// derivative is the subject's R at unit scale.
bool isScaleComponent(const TvlCovParm* parm) { return parm->ordinal < 0; }

// One pass's arrays from one allocation, released at every exit.
struct PassMemory {
  MemPool* pool;
  double* block;
  double* take(int64_t& at, int64_t count) {
    double* p = block + at;
    at += count > 0 ? count : 0;
    return p;
  }
};

// D = Z dG Z' over the cache's blocks of statement b, dG the derivative the
// block's buffer holds (its diagonal for a single-column block). Each row of
// Z loads few of the block's columns (one per effect for class levels), so
// the sum runs over the row's nonzero columns u and the nonzero dG(u, v)
// alone: about n x (row nonzeros) x n terms rather than n^2 o^2.
void zDerivZ(TvlProcState* s, const TvlRandomEffect* b, int64_t n, double* D) {
  const TvlMatrixCache* c = s->matrixCache;
  std::memset(D, 0, 8 * (size_t)(n * n));
  const double* dG = b->derivBuffer;
  for (int32_t g = 0; g < c->gBlockCount; g++) {
    if (tvlStatementBlock(c->gBlockRecords[g]) != b) continue;
    const int32_t o = c->gBlockDims[g];
    const double* Z = tvlLoadedZBlock(s, g);
    for (int64_t i = 0; i < n; i++) {
      double* Di = D + i * n;
      for (int32_t u = 0; u < o; u++) {
        const double z = Z[i * o + u];
        if (z == 0) continue;
        const int32_t from = b->singleColumn ? u : 0, to = b->singleColumn ? u + 1 : o;
        for (int32_t v = from; v < to; v++) {
          const double d = b->singleColumn ? dG[u] : dG[packedAt(u, v)];
          if (d == 0) continue;
          const double zi = z * d;
          for (int64_t j = 0; j < n; j++) Di[j] += zi * Z[j * o + v];
        }
      }
    }
  }
}

// The dense n x n derivative of the loaded subject's V for one parameter;
// false when it vanishes for this subject.
bool firstDerivative(TvlProcState* s, TvlCovParm* parm, int64_t n, double* packed, double* D) {
  TvlMatrixCache* c = s->matrixCache;
  if (isScaleComponent(parm)) {
    tvlrmat(s, s->loadedSubject, 0);
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) D[i * n + j] = c->storage[packedAt(i, j)];
    return true;
  }
  if (parm->residual) {
    tvlrd(s, parm, packed);
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) D[i * n + j] = packed[packedAt(i, j)];
  } else {
    tvlgd(s, parm);
    zDerivZ(s, tvlStatementBlock(parm->block), n, D);
  }
  return !s->zeroDerivFlags || s->zeroDerivFlags[parm->ordinal] == 0;
}

// The second derivative with respect to k and j into D; false when there is
// none (or it is not formed).
bool secondDerivative(TvlProcState* s, TvlCovParm* k, TvlCovParm* j, int64_t n, double* packed, double* Dk,
                      double* Dj, double* D) {
  if (s->expectedHessian || k->groupLevel != j->groupLevel || isScaleComponent(k) || isScaleComponent(j))
    return false;
  TvlMatrixCache* c = s->matrixCache;
  if (!j->residual) {
    if (s->unParmMode || k->residual) return false;
    TvlRandomEffect* b = tvlStatementBlock(j->block);
    if (tvlStatementBlock(k->block) != b || !b->secondDerivative) return false;
    if (!tvlgdd(s, k, j)) return false;
    zDerivZ(s, b, n, D);
    return true;
  }
  TvlRandomEffect* bj = j->block ? tvlStatementBlock(j->block) : nullptr;
  TvlRandomEffect* bk = k->block ? tvlStatementBlock(k->block) : nullptr;
  const bool sameBlock = bj && bj == bk && bj->secondDerivative;
  const bool scalePair = k->residual && (k->structCode == TVL_COV_SCALE || j->structCode == TVL_COV_SCALE);
  // "Residual" as the scale of R-side blocks with a parameter of one of them.
  auto residualScale = [](const TvlCovParm* p) { return !p->block && p->structCode == TVL_COV_VC; };
  const bool residualPair = k->residual && residualScale(k) != residualScale(j) && (bj || bk);
  if (!sameBlock && !scalePair && !residualPair) return false;
  // The R-side routine reads the other parameter's first derivative (packed).
  double* other = k->structCode == TVL_COV_SCALE ? Dj : Dk;
  double* otherPacked = packed + rowAt(n);
  for (int64_t r = 0; r < n; r++)
    for (int64_t q = 0; q <= r; q++) otherPacked[rowAt(r) + q] = other[r * n + q];
  c->crossDerivR = otherPacked;
  if (!tvlrdd(s, k, j, packed)) return false;
  for (int64_t r = 0; r < n; r++)
    for (int64_t q = 0; q < n; q++) D[r * n + q] = packed[packedAt(r, q)];
  return true;
}

// (X_x)' D (X_y) for columns x, y of the n x m matrix X.
double columnFormPair(const double* X, const double* D, int64_t n, int64_t m, int64_t x, int64_t y) {
  double sum = 0;
  for (int64_t i = 0; i < n; i++) {
    double row = 0;
    for (int64_t j = 0; j < n; j++) row += D[i * n + j] * X[j * m + y];
    sum += X[i * m + x] * row;
  }
  return sum;
}

double trace(const double* A, const double* B, int64_t n) {
  double sum = 0;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) sum += A[i * n + j] * B[j * n + i];
  return sum;
}
// out (n x m) = A (n x n) B (n x m); the exact zeros of A (the derivatives
// of V are mostly zero) are passed over.
void product(const double* A, const double* B, double* out, int64_t n, int64_t m) {
  for (int64_t i = 0; i < n; i++) {
    double* row = out + i * m;
    for (int64_t c = 0; c < m; c++) row[c] = 0;
    for (int64_t l = 0; l < n; l++) {
      const double a = A[i * n + l];
      if (a == 0) continue;
      const double* b = B + l * m;
      for (int64_t c = 0; c < m; c++) row[c] += a * b[c];
    }
  }
}
// out = V D for symmetric V and D, as the transpose of D V (D is sparse).
void symmetricProduct(const double* V, const double* D, double* out, double* work, int64_t n) {
  product(D, V, work, n, n);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) out[i * n + j] = work[j * n + i];
}
using tvllin::bilinear;
// Column c of the n x m matrices X and Y: X_c' A Y_c.
double columnForm(const double* X, const double* A, const double* Y, int64_t n, int64_t m, int64_t c) {
  double sum = 0;
  for (int64_t i = 0; i < n; i++) {
    double row = 0;
    for (int64_t j = 0; j < n; j++) row += A[i * n + j] * Y[j * m + c];
    sum += X[i * m + c] * row;
  }
  return sum;
}


// V^-1 = S'(I - Z*KZ*')S of a subject of n rows from its whitened rows T
// (n x cols: X*, Z*, y*) and S = R^-1/2 (packed lower); Sd and work hold
// n x n, Kw 2 q x q + n q. The zeros of S (diagonal or banded for most R)
// are passed over.
void woodburyInverse(const double* T, const double* Sp, const double* Lg, double* K, double* Kw, int64_t n, int64_t p,
                     int64_t q, double* Sd, double* Vi, double* work) {
  const int64_t cols = p + q + 1;
  double* A = Kw + q * q;
  double* ZK = A + q * q;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) Sd[i * n + j] = j <= i ? Sp[rowAt(i) + j] : 0;
  // M = I - Z*KZ*' into work, through Z*K (n x q).
  for (int64_t i = 0; i < n * n; i++) work[i] = 0;
  for (int64_t i = 0; i < n; i++) work[i * n + i] = 1;
  if (q > 0) {
    for (int64_t u = 0; u < q; u++)
      for (int64_t v = 0; v < q; v++) {
        double a = 0;
        for (int64_t r = 0; r < n; r++) a += T[r * cols + p + u] * T[r * cols + p + v];
        A[u * q + v] = a;  // Z*'Z*
      }
    tvllin::woodburyK(A, Lg, q, K, Kw);
    for (int64_t i = 0; i < n; i++)
      for (int64_t l = 0; l < q; l++) {
        double v = 0;
        for (int64_t u = 0; u < q; u++) v += T[i * cols + p + u] * K[u * q + l];
        ZK[i * q + l] = v;
      }
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j <= i; j++) {
        double v = 0;
        for (int64_t l = 0; l < q; l++) v += ZK[i * q + l] * T[j * cols + p + l];
        work[i * n + j] -= v;
        if (j != i) work[j * n + i] -= v;
      }
  }
  // Vi = S'(M S), row by row over the nonzero elements of S.
  for (int64_t i = 0; i < n * n; i++) Vi[i] = 0;
  for (int64_t l = 0; l < n; l++)
    for (int64_t j = 0; j <= l; j++) {
      const double f = Sd[l * n + j];
      if (f == 0) continue;
      for (int64_t i = 0; i < n; i++) Vi[i * n + j] += work[i * n + l] * f;  // M S
    }
  for (int64_t i = 0; i < n * n; i++) work[i] = Vi[i];
  for (int64_t i = 0; i < n * n; i++) Vi[i] = 0;
  for (int64_t l = 0; l < n; l++)
    for (int64_t i = 0; i <= l; i++) {
      const double f = Sd[l * n + i];
      if (f == 0) continue;
      const double* row = work + l * n;
      double* out = Vi + i * n;
      for (int64_t j = 0; j < n; j++) out[j] += f * row[j];
    }
}

int32_t derivativeTerms(TvlProcState* s, TvlDerivWork* wp, int32_t level, bool current, bool woodbury);

}  // namespace

bool tvlFixedResidualComponent(const TvlProcState* s) {
  if (!s->unParmMode || s->scaleHandling == 2 || s->plScaleCount > 0 || s->programmedScale) return false;
  // The Laplace and quadrature fits (fixed effects in the point) keep the
  // start without the known part: their adaptive point count is chosen at
  // that start.
  if (s->fixedInPoint) return false;
  // Multinomial and per-observation distributions keep their own R.
  if (s->distCode == 14 || s->distCode == 15) return false;
  const TvlDistTable* d = s->distTable;
  if (d && s->distCode >= 1 && s->distCode <= TVL_DIST_CODES && d->scaleParameterOf[s->distCode - 1] >= 0) return false;
  for (const TvlCovParm* a = s->covParmList; a; a = a->next)
    if (a->residual && a->active && !a->profiledScale && !isScaleComponent(a)) return false;
  return true;
}

int64_t tvlHessOrder(const TvlProcState* s) {
  const bool extra = s->unParmMode && (s->scaleHandling == 2 || tvlFixedResidualComponent(s));
  return s->covParmCount + s->plScaleCount + (extra ? 1 : 0);
}

// The W and QW passes form every term; a refused G (32) or what the W pass
// cannot form (an R side with a structure, an optimized scale) goes to the
// Q pass.
TvlHessServices tvlHessServices = tvlHessTransformPasses();

int32_t CheckParm(const char* active, TvlCovParm* record, int32_t* index, int16_t side) {
  if (!record) return 0;
  if (!record->active || record->profiledScale) {
    if (!record->next) return 0;
    (*index)--;
    return 1;
  }
  const bool held = active && record->ordinal >= 0 && active[record->ordinal] == '0';
  if (held || side != record->residual) return record->next ? 1 : 0;
  return 2;
}

void FinishHessian(TvlProcState* s, TvlDerivWork* w) {
  TvlParmBlock* pb = s->parmBlock;
  const int64_t n = tvlHessOrder(s), N = rowAt(n);
  const int32_t p = (int32_t)s->xColumns;
  const int64_t pp = s->fixedXpxLength;
  const bool hessian = w->derivLevel >= 3;
  if (hessian && p > 0 && w->useObservedTerms)
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j <= i; j++) {
        double dot = 0;
        for (int32_t c = 0; c < p; c++) dot += w->profVecs[i * p + c] * w->profVecs[j * p + c];
        w->hessQuad[rowAt(i) + j] -= 2 * dot;
      }
  if (w->useRemlTerms)
    for (int64_t i = 0; i < n; i++) {
      const double* Ai = w->remlMats + i * pp;
      double tr = 0;
      for (int32_t c = 0; c < p; c++) tr += Ai[rowAt(c) + c];
      w->gradReml[i] -= tr;
      for (int64_t j = 0; hessian && j <= i; j++) {
        const double* Aj = w->remlMats + j * pp;
        double t2 = 0;
        for (int32_t a = 0; a < p; a++)
          for (int32_t b = 0; b < p; b++) t2 += Ai[packedAt(a, b)] * Aj[packedAt(b, a)];
        w->hessReml[rowAt(i) + j] -= t2;
      }
    }
  const bool profiled = s->scaleHandling == 2 && !s->unParmMode;
  if (profiled) {
    for (int64_t i = 0; i < n; i++) w->gradQuad[i] *= s->invScale;
    for (int64_t i = 0; hessian && i < N; i++) w->hessQuad[i] *= s->invScale;
  }
  for (int64_t i = 0; i < n; i++)
    pb->gradient[i] = w->gradLogDet[i] + w->gradQuad[i] + (w->useRemlTerms ? w->gradReml[i] : 0);
  if (!hessian) return;
  for (int64_t i = 0; i < N; i++) {
    const double reml = w->useRemlTerms ? w->hessReml[i] : 0;
    if (s->expectedHessian || s->unParmMode) {
      // Expected information: tr(P V_k P V_j) = -(hessLogDet + hessReml) in
      // both variants; the sign of the restricted part is not a choice.
      pb->hessian[i] = -w->hessLogDet[i] - reml;
    } else {
      pb->hessian[i] = w->hessLogDet[i] + w->hessQuad[i] + reml;
    }
  }
  if (profiled) {
    const double d = s->reml ? s->residualDf : (double)s->nObsUsed;
    for (int64_t i = 0; i < n; i++) {
      const double gi = w->gradQuad[i];
      if (gi != gi || gi == 0) continue;
      for (int64_t j = 0; j <= i; j++) {
        const double gj = w->gradQuad[j];
        if (gj != gj) continue;
        w->scaleOuter[rowAt(i) + j] = gi * gj / d;
        pb->hessian[rowAt(i) + j] -= gi * gj / d;
      }
    }
  }
}

int32_t tvllikh(TvlProcState* s) { return tvlQDerivPass(s, 3); }

int32_t tvlQDerivPass(TvlProcState* s, int32_t level) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t failed = level >= 3 ? 14 : 13;
  TvlObjTerms* t = s->objTerms;
  const int32_t p = (int32_t)s->xColumns;
  const double m53 = 9007199254740992.0;
  if ((double)tvlLoadRowCapacity(s) > m53) return failed;

  TvlDerivWork w{};
  w.strategy = s->likeStrategy;
  w.derivLevel = level;
  w.useRemlTerms = s->reml && p > 0;
  w.useObservedTerms = !s->expectedHessian && !s->unParmMode;
  w.pointChanged = !s->lastEvalPoint || std::memcmp(pb->point, s->lastEvalPoint, 8 * (size_t)pb->parmCount) != 0;
  w.gradLogDet = t->gradLogDet;
  w.gradQuad = t->gradQuad;
  w.gradReml = t->gradReml;
  w.hessLogDet = t->hessLogDet;
  w.hessQuad = t->hessQuad;
  w.hessReml = t->hessReml;
  w.scaleOuter = t->scaleOuter;
  const LoaderFlagsSave saved{s->obsLoadMode, s->seqFileLoad};
  auto leave = [&](int32_t rc) {
    s->obsLoadMode = saved.obsLoadMode;
    s->seqFileLoad = saved.seqFileLoad;
    return rc;
  };
  bool current = s->convergenceStatus == 0 || s->convergenceStatus == 3;

  if (level >= 3 && w.strategy != TVL_STRATEGY_Q) {
    const int32_t rc = w.strategy == TVL_STRATEGY_W ? tvlHessServices.wPass(s, &w) : tvlHessServices.qwPass(s, &w);
    if (rc != TVL_LIKE_G_NOT_PD) return leave(rc);
    if (!s->qtransLayout) tvlCovLoaders.mem(s, 1);
    w.strategy = TVL_STRATEGY_Q;
    if (LikeQtrans(s) != 0) return leave(failed);
    current = true;
  } else if (w.pointChanged || pb->parmCount == 0) {
    if (LikeQtrans(s) != 0) return leave(failed);
    current = true;
  }
  return leave(derivativeTerms(s, &w, level, current, false));
}

int32_t tvlQWDerivativeTerms(TvlProcState* s, TvlDerivWork* w) { return derivativeTerms(s, w, 3, true, true); }

namespace {

int32_t derivativeTerms(TvlProcState* s, TvlDerivWork* wp, int32_t level, bool current, bool woodbury) {
  TvlDerivWork& w = *wp;
  const int32_t failed = level >= 3 ? 14 : 13;
  TvlObjTerms* t = s->objTerms;
  TvlMatrixCache* c = s->matrixCache;
  const int64_t n = tvlHessOrder(s), N = rowAt(n);
  const int32_t p = (int32_t)s->xColumns;
  const int64_t pp = s->fixedXpxLength;
  const int64_t m = tvlLoadRowCapacity(s);
  const LoaderFlagsSave saved{s->obsLoadMode, s->seqFileLoad};
  auto leave = [&](int32_t rc) {
    s->obsLoadMode = saved.obsLoadMode;
    s->seqFileLoad = saved.seqFileLoad;
    return rc;
  };
  auto evaluate = [&] { return woodbury ? LikeQWtrans(s) : LikeQtrans(s); };

  if (!current && s->sumLogDetV) t->logDetV = 0;
  s->obsLoadMode = s->seqFileLoad = 0;
  s->lastTransform = woodbury ? TVL_STRATEGY_QW : 0;
  std::memset(t->gradLogDet, 0, 8 * (size_t)n);
  std::memset(t->gradQuad, 0, 8 * (size_t)n);
  std::memset(t->hessLogDet, 0, 8 * (size_t)N);
  std::memset(t->hessQuad, 0, 8 * (size_t)N);
  std::memset(t->scaleOuter, 0, 8 * (size_t)N);
  if (w.useRemlTerms) {
    std::memset(t->gradReml, 0, 8 * (size_t)n);
    std::memset(t->hessReml, 0, 8 * (size_t)N);
  }
  if ((w.useRemlTerms || w.useObservedTerms) && s->xvxForm != 2) {
    if (s->xvxForm == 3) {
      if (evaluate() != 0) return leave(failed);
      current = true;
    } else if (s->xvxForm != 1 && s->mme) {
      std::memcpy(s->fixedXpx, s->mme, 8 * (size_t)pp);
    }
    double logDet = 0;
    double* diag = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (p + 1), 0x3006));
    if (!diag) tvlexit(1016, 0, s->compilerContext);
    tvlchol(s->fixedXpx, p, diag, current ? nullptr : &logDet, 1, s->cholTol);
    vmfree_handler(qorGcb()->sessionPool, diag, -1, 4);
    s->xvxForm = 2;
    if (!current) t->logDetXVX = -logDet;
  }

  // The pass's arrays, sized once for the largest subject.
  const int64_t mm = m * m, packedM = rowAt(m);
  const int64_t total = 2 * packedM + 7 * mm + 4 * m + 3 * m * (p > 0 ? p : 1) + pp + n * pp + n * p + 2 * m;
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  PassMemory mem{pool, static_cast<double*>(vmalcp_handler(pool, 8 * (total > 0 ? total : 1), 0x3006))};
  if (!mem.block) tvlexit(1016, 0, s->compilerContext);
  std::memset(mem.block, 0, 8 * (size_t)total);
  int64_t at = 0;
  double* packed = mem.take(at, 2 * packedM);
  double* Vi = mem.take(at, mm);
  double* Dk = mem.take(at, mm);
  double* Dj = mem.take(at, mm);
  double* Dkj = mem.take(at, mm);
  double* ViDk = mem.take(at, mm);
  double* ViDj = mem.take(at, mm);
  double* spare = mem.take(at, mm);
  double* r = mem.take(at, m);
  double* vr = mem.take(at, m);
  double* rowK = mem.take(at, m);
  double* colJ = mem.take(at, m);
  double* XL = mem.take(at, m * p);
  double* VXL = mem.take(at, m * p);
  double* DkVXL = mem.take(at, m * p);
  double* DjVXL = mem.take(at, 0);
  DjVXL = XL;  // X L is not needed once V^-1 X L is formed
  w.remlMats = mem.take(at, n * pp);
  w.profVecs = mem.take(at, n * p);
  // The QW route: V^-1 = S'(I - Z*KZ*')S from S = R^-1/2 and the q x q K.
  const int64_t q = s->subjectRandomColumns, cols = p + q + 1;
  double *T = nullptr, *Sd = nullptr, *Lg = nullptr, *K = nullptr, *Kw = nullptr;
  if (woodbury) {
    T = tvlLinTake(s, (m > 0 ? m : 1) * cols);
    Sd = tvlLinTake(s, mm > 0 ? mm : 1);
    Lg = tvlLinTake(s, 4 * q * q + (m > 0 ? m : 1) * q + 1);
    K = Lg + q * q;
    Kw = K + q * q;
    // G's root before any derivative of G takes the blocks' storage.
    if (q > 0) tvllin::gRootDense(s, Lg);
  }
  if (!current) t->quadForm = 0;
  // In the quadratic-form system a profiled scale, or an R without a
  // parameter, is the last component (its derivative is R).
  TvlCovParm scaleRecord{};
  TvlCovParm* last = nullptr;
  const int64_t listed = s->covParmCount + s->plScaleCount;
  if (n > listed) {
    scaleRecord.ordinal = -1;
    scaleRecord.active = 1;
    scaleRecord.residual = 1;
    scaleRecord.structCode = TVL_COV_VC;
    for (last = s->covParmList; last && last->next; last = last->next) {
    }
    if (last) last->next = &scaleRecord;
    else s->covParmList = &scaleRecord;
  }
  const double* beta = s->fixedXpx + pp;
  const double* L = s->fixedXpx;

  auto release = [&](int32_t rc) {
    if (n > listed) {
      if (last) last->next = nullptr;
      else s->covParmList = nullptr;
    }
    vmfree_handler(pool, mem.block, -1, 4);
    if (woodbury) {
      tvlLinFree(s, T);
      tvlLinFree(s, Sd);
      tvlLinFree(s, Lg);
    }
    return leave(rc);
  };
  for (int64_t subject = 0; subject < s->subjectCount; subject++) {
    if (tvlCovLoaders.load(s, subject) != 0) return release(TVL_LIKE_LOAD_FAILED);
    const int64_t ns = s->nObs;
    if (ns <= 0) continue;
    if (woodbury) {
      double ignored = 0;
      if (tvllin::whitenedRows(s, (int32_t)subject, tvllin::kRInverseRoot, T, &ignored) != 0) return release(failed);
      woodburyInverse(T, c->storage, Lg, K, Kw, ns, p, q, Sd, Vi, spare);
    } else {
      tvlvi(s, (int32_t)subject);
      if (c->rvState != 5) {
        RVNote(s, (int32_t)subject, s->subjectInfo && s->subjectInfo->processingIndex >= 0);
        return release(failed);
      }
      if (!current && s->sumLogDetV) t->logDetV += c->vLogDet;
      for (int64_t i = 0; i < ns; i++)
        for (int64_t j = 0; j < ns; j++) Vi[i * ns + j] = c->storage[packedAt(i, j)];
    }
    for (int64_t i = 0; i < ns; i++) {
      double e = s->subjY[i];
      for (int32_t k = 0; k < p; k++) e -= s->subjX[i * p + k] * beta[k];
      r[i] = e;
    }
    product(Vi, r, vr, ns, 1);
    if (!current) {
      double q = 0;
      for (int64_t i = 0; i < ns; i++) q += r[i] * vr[i];
      t->quadForm += q;
    }
    if (p > 0 && (w.useRemlTerms || w.useObservedTerms)) {
      for (int64_t i = 0; i < ns; i++)
        for (int32_t col = 0; col < p; col++) {
          double sum = 0;
          for (int32_t l = col; l < p; l++) sum += s->subjX[i * p + l] * L[rowAt(l) + col];
          XL[i * p + col] = sum;
        }
      product(Vi, XL, VXL, ns, p);
    }
    if (s->zeroDerivFlags) std::memset(s->zeroDerivFlags, 0, (size_t)s->covParmCount);
    int32_t k = 0;
    for (TvlCovParm* a = s->covParmList; a; a = a->next, k++) {
      const int32_t kind = CheckParm(s->covParmMask, a, &k, a->residual);
      if (kind == 0) break;
      if (kind == 1) continue;
      if (!firstDerivative(s, a, ns, packed, Dk)) continue;
      symmetricProduct(Vi, Dk, ViDk, spare, ns);
      double tr = 0;
      for (int64_t i = 0; i < ns; i++) tr += ViDk[i * ns + i];
      w.gradLogDet[k] += tr;
      w.gradQuad[k] -= bilinear(vr, Dk, vr, ns);
      if (w.useRemlTerms) {
        double* Ak = w.remlMats + k * pp;
        for (int32_t x = 0; x < p; x++)
          for (int32_t y = 0; y <= x; y++) Ak[rowAt(x) + y] += columnFormPair(VXL, Dk, ns, p, x, y);
      }
      if (p > 0) product(Dk, VXL, DkVXL, ns, p);
      for (int64_t i = 0; i < ns; i++) {
        double sum = 0;
        for (int64_t l = 0; l < ns; l++) sum += vr[l] * Dk[l * ns + i];
        rowK[i] = sum;  // r'V^-1 D_k
      }
      if (w.useObservedTerms)
        for (int32_t col = 0; col < p; col++) {
          double sum = 0;
          for (int64_t i = 0; i < ns; i++) sum += rowK[i] * VXL[i * p + col];
          w.profVecs[k * p + col] += sum;
        }
      // Pairs (k, j), j >= k.
      int32_t j = k;
      for (TvlCovParm* b = level >= 3 ? a : nullptr; b; b = b->next, j++) {
        const int32_t kindJ = CheckParm(s->covParmMask, b, &j, b->residual);
        if (kindJ == 0) break;
        if (kindJ == 1) continue;
        const bool same = b == a;
        if (!same) firstDerivative(s, b, ns, packed, Dj);
        const double* DJ = same ? Dk : Dj;
        const bool second = secondDerivative(s, a, b, ns, packed, Dk, Dj, Dkj);
        // After a second derivative the first of k may have been overwritten
        // in the block's buffer; the dense copies here are what count.
        const int64_t at2 = rowAt(j) + k;
        if (w.useObservedTerms) {
          for (int64_t i = 0; i < ns; i++) {
            double sum = 0;
            for (int64_t l = 0; l < ns; l++) sum += DJ[i * ns + l] * vr[l];
            colJ[i] = sum;  // D_j V^-1 r
          }
          w.hessQuad[at2] += 2 * bilinear(rowK, Vi, colJ, ns);
          if (second) w.hessQuad[at2] -= bilinear(vr, Dkj, vr, ns);
        }
        if (w.useRemlTerms) {
          if (same) std::memcpy(DjVXL, DkVXL, 8 * (size_t)(ns * p));
          else product(DJ, VXL, DjVXL, ns, p);
          for (int32_t col = 0; col < p; col++) {
            w.hessReml[at2] += 2 * columnForm(DkVXL, Vi, DjVXL, ns, p, col);
            if (second) w.hessReml[at2] -= columnForm(VXL, Dkj, VXL, ns, p, col);
          }
        }
        if (same) std::memcpy(ViDj, ViDk, 8 * (size_t)(ns * ns));
        else symmetricProduct(Vi, DJ, ViDj, spare, ns);
        w.hessLogDet[at2] -= trace(ViDk, ViDj, ns);
        if (second) w.hessLogDet[at2] += trace(Vi, Dkj, ns);
      }
    }
  }
  FinishHessian(s, &w);
  return release(0);
}

}  // namespace

// The derivatives of the loaded subject's V for other passes (the
// Kenward-Roger preparation, the subject gradients): second derivatives
// whatever form the fit's Hessian took.
bool tvlVFirstDerivative(TvlProcState* s, TvlCovParm* parm, int64_t n, double* packed, double* D) {
  return firstDerivative(s, parm, n, packed, D);
}
bool tvlVSecondDerivative(TvlProcState* s, TvlCovParm* k, TvlCovParm* j, int64_t n, double* packed, double* Dk,
                          double* Dj, double* D) {
  const int16_t expected = s->expectedHessian, unParm = s->unParmMode;
  s->expectedHessian = 0;
  s->unParmMode = 0;
  const bool formed = secondDerivative(s, k, j, n, packed, Dk, Dj, D);
  s->expectedHessian = expected;
  s->unParmMode = unParm;
  return formed;
}
