// The G blocks of the RANDOM statements (two independent sets), their
// factors, inverse factors and inverses, the root of the whole G and the
// diagonality test.
#include <cmath>
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "covariance/tvl_rgv.h"
#include "output/tvl_listings.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

int32_t& stateOf(TvlMatrixCache* c, int32_t selector) { return selector == 2 ? c->gStateA : c->gStateB; }
double* blockOf(TvlMatrixCache* c, int32_t selector, int32_t j) {
  return selector == 2 ? c->gSet2Blocks[j] : c->gSet1Blocks[j];
}
int64_t storedCount(const TvlMatrixCache* c, int32_t j) {
  const int64_t o = c->gBlockDims[j];
  return c->gDiagStored[j] ? o : rowAt(o);
}

// Replicates of a block within the processed unit.
int32_t replicates(const TvlProcState* s, const TvlRandomEffect* b) {
  const bool all = !s->subjectInfo || s->subjectInfo->processingIndex < 0;
  const int32_t r = all ? b->subjectLevels : b->subLevels;
  return r > 0 ? r : 1;
}

void listBlock(TvlProcState* s, const char* title, int32_t j, const double* G, const TvlMatrixCache* c) {
  if (s->debugLevel < 5) return;
  xpslog(title, j + 1);
  if (c->gDiagStored[j]) tvlshnp("%-6g ", G, c->gBlockDims[j], 1);
  else tvlshsym("%-6g ", G, rowAt(c->gBlockDims[j]));
}

void buildBlock(TvlProcState* s, TvlRandomEffect* b, const int32_t* colOffsets, double* G) {
  const int32_t o = b->zColsTotal;
  const bool diag = b->singleColumn;
  std::memset(G, 0, 8 * (size_t)(diag ? o : rowAt(o)));
  if (b->matern) tvlMaternRefresh(s, b);
  const int32_t levels = b->groupLevels > 0 ? b->groupLevels : 1;
  const int32_t C = b->parmCount / levels;
  const int32_t n = b->dim;
  const int32_t reps = replicates(s, b);
  const bool perReplicate = b->structure == TVL_COV_SP;
  const bool bySubject = s->subjectInfo && s->subjectInfo->processingIndex >= 0;
  const int32_t width = b->coordinateCount > 0 ? b->coordinateCount : 1;
  for (int32_t k = 0; k < levels; k++) {
    const int64_t D = (int64_t)k * (o / levels);
    const double* theta = s->covParmVector + b->firstParm + (int64_t)k * C;
    int32_t effect = 0;  // VC: one variance per effect of the statement
    for (int32_t l = 0; l < n; l++) {
      if (b->structure == TVL_COV_VC && colOffsets)
        while (effect < b->effectCount - 1 && l >= colOffsets[effect]) {
          theta++;
          effect++;
        }
      for (int32_t m = diag ? l : 0; m <= l; m++) {
        double c = 0.0;
        if (!perReplicate) c = tvlcov(s, b, theta, l, m, l, m, 0, 0);
        for (int32_t t = 0; t < reps; t++) {
          const int64_t H = D + l + (int64_t)t * n, Gc = D + m + (int64_t)t * n;
          if (perReplicate) {
            const int64_t I = bySubject ? H : D + l, K = bySubject ? Gc : D + m;
            const bool missing = std::isnan(b->coords[I * width]) || std::isnan(b->coords[K * width]);
            c = missing ? 0.0 : tvlcov(s, b, theta, l, m, (int32_t)I, (int32_t)K, 0, 0);
          }
          if (diag) G[H] = c;
          else G[rowAt(H) + Gc] = c;
        }
      }
    }
  }
}

// Any nonzero element left of the diagonal of a packed block clears the
// diagonality result.
void diagonalityTest(TvlProcState* s, TvlMatrixCache* c, int32_t selector) {
  s->gIsDiagonal = 1;
  if (c->gDirectRoot) return;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    if (c->gDiagStored[j] || c->gBlockDims[j] <= 0) continue;
    const double* G = blockOf(c, selector, j);
    for (int64_t i = 1; i < c->gBlockDims[j]; i++)
      for (int64_t k = 0; k < i; k++)
        if (G[rowAt(i) + k] != 0.0) {
          s->gIsDiagonal = 0;
          return;
        }
  }
}

// The log determinant stored for a block: 0 when its magnitude is below epsTol.
double storedLogDet(double v, double epsTol) { return std::fabs(v) < epsTol ? 0.0 : v; }

}  // namespace

extern "C" {

void tvlgmat(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  if (state == 8) return;
  const int32_t* colOffsets = nullptr;
  int32_t j = 0;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* rec = s->randomRecords + r;
    if (rec->side) continue;
    if (rec->firstOfStatement) colOffsets = rec->colOffsets;
    if (!rec->lastOfStatement) continue;
    double* G = blockOf(c, selector, j);
    buildBlock(s, rec, colOffsets ? colOffsets : rec->colOffsets, G);
    listBlock(s, "%nG matrix for stmt %d", j, G, c);
    j++;
  }
  state = 8;
  if (s->gDiagCheck) diagonalityTest(s, c, selector);
}

void tvlgc(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  if (state == 10) return;
  if (state != 8) tvlgmat(s, selector);
  const double tol = s->cholTol;
  c->gPositive = 1;
  const int64_t q = s->subjectRandomColumns;
  if (!s->diagonalW && s->pivotStatus) std::memset(s->pivotStatus, '1', (size_t)q);
  int64_t p = 0;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    int32_t flags = 8;
    double* G = blockOf(c, selector, j);
    const int64_t o = c->gBlockDims[j];
    double logDet = 0.0;
    if (c->gDiagStored[j]) {
      for (int64_t i = 0; i < o; i++, p++) {
        double& v = G[i];
        if (v < tol) {
          flags &= ~8;
          if (std::fabs(v) < tol) flags |= 16;
          v = 0.0;
        } else {
          v = std::sqrt(v);
          if (v > tol) logDet += 2.0 * std::log(v);
        }
      }
    } else {
      double* diag = tvlCovArea(s, TVL_AREA_VECTOR, o);
      for (int64_t i = 0; i < o; i++) diag[i] = G[diagAt(i)];
      for (int64_t i = 0; i < o; i++, p++) {
        const double t = diag[i] > tol ? tol * diag[i] : tol;
        zchol((int32_t)i, G, t);
        const double l = G[diagAt(i)];
        if (t > l) {
          if (s->pivotStatus && p < q) s->pivotStatus[p] = '0';
          flags &= ~8;
          if (t > std::fabs(l)) flags |= 16;
        }
        if (l > tol) logDet += 2.0 * std::log(l);
      }
    }
    if (!(flags & 8)) c->gPositive = 0;
    else flags &= ~16;
    c->gBlockFlags[j] = flags;
    c->gLogDets[j] = storedLogDet(logDet, s->epsTol);
    listBlock(s, "%nChol(G) matrix for stmt %d", j, G, c);
  }
  state = 10;
}

void tvlgic(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  if (state == 11) return;
  if (state != 10) tvlgc(s, selector);
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    c->gBlockFlags[j] = 0;
    double* G = blockOf(c, selector, j);
    const int64_t o = c->gBlockDims[j];
    if (c->gDiagStored[j]) {
      for (int64_t i = 0; i < o; i++) {
        double& v = G[i];
        v = std::fabs(v) >= s->epsTol ? 1.0 / v : 0.0;
        if (std::fabs(v) < s->epsTol) c->gBlockFlags[j] |= 16;
      }
    } else {
      zinvlo(G, (int32_t)o, tvlCovArea(s, TVL_AREA_VECTOR, o), s->cholTol);
    }
  }
  state = 11;
}

void tvlgi(TvlProcState* s, int32_t selector) {
  TvlMatrixCache* c = s->matrixCache;
  int32_t& state = stateOf(c, selector);
  if (state == 9) return;
  bool factorRoute;
  if (state == 10) {
    factorRoute = true;
  } else if (selector == 2 && state != 8) {
    tvlgc(s, selector);
    factorRoute = true;
  } else {
    if (state != 8) tvlgmat(s, selector);
    factorRoute = false;
  }
  if (factorRoute && !c->gPositive) {
    state = 17;
    tvlgmat(s, selector);
    factorRoute = false;
  }
  for (int32_t j = 0; j < c->gBlockCount; j++) c->gBlockFlags[j] = 0;
  const double eps = s->epsTol;
  if (factorRoute) {
    for (int32_t j = 0; j < c->gBlockCount; j++) {
      double* G = blockOf(c, selector, j);
      const int64_t o = c->gBlockDims[j];
      int32_t flags = 8;
      if (c->gDiagStored[j]) {
        for (int64_t i = 0; i < o; i++) {
          double& L = G[i];
          if (std::fabs(L) < std::sqrt(eps)) {
            L = 0.0;
            flags = (flags & ~8) | 16;
            continue;
          }
          const double v = 1.0 / (L * L);
          if (v < eps) flags &= ~8;
          if (std::fabs(v) < eps) flags |= 16;
          L = v;
        }
      } else {
        zinvlo(G, (int32_t)o, tvlCovArea(s, TVL_AREA_VECTOR, o), s->cholTol);
        zmxltl(G, (int32_t)o);
      }
      c->gBlockFlags[j] = flags;
      listBlock(s, "%nInv(G) matrix for stmt %d", j, G, c);
    }
    c->gIndefinite = 0;
    state = 9;
    return;
  }
  c->gPositive = 1;
  int64_t pivots = 0, p = 0;
  const int64_t q = s->subjectRandomColumns;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    double* G = blockOf(c, selector, j);
    const int64_t o = c->gBlockDims[j];
    int32_t flags = 8;
    double logDet = 0.0;
    if (c->gDiagStored[j]) {
      for (int64_t i = 0; i < o; i++) {
        double& g = G[i];
        if (std::fabs(g) < eps) {
          g = 0.0;
          flags = (flags & ~8) | 16;
          continue;
        }
        logDet += std::log(std::fabs(g));
        pivots++;
        if (g < eps) flags &= ~8;
        g = 1.0 / g;
      }
    } else {
      double* copy = tvlCovArea(s, TVL_AREA_TEMP, rowAt(o));
      std::memcpy(copy, G, 8 * (size_t)rowAt(o));
      double* diag = tvlCovArea(s, TVL_AREA_VECTOR, o);
      for (int64_t i = 0; i < o; i++) diag[i] = copy[diagAt(i)];
      for (int64_t i = 0; i < o; i++) {
        const double t = diag[i] > s->cholTol ? s->cholTol * diag[i] : s->cholTol;
        zchol((int32_t)i, copy, t);
        if (t > copy[diagAt(i)]) {
          flags &= ~8;
          break;
        }
      }
      char* mask = s->pivotStatus && p + o <= q ? s->pivotStatus + p
                                                 : reinterpret_cast<char*>(tvlCovArea(s, TVL_AREA_TEMP2, o / 8 + 1));
      std::memset(mask, '0', (size_t)o);
      double* work = tvlCovArea(s, TVL_AREA_VECTOR2, 2 * o);
      const int32_t rank = tvlswp(G, 0, (int32_t)o, (int32_t)o, mask, work, eps, work + o, &logDet, 0);
      pivots += rank;
      if (rank < o) flags = (flags & ~8) | 16;
    }
    p += o;
    if (!(flags & 8)) c->gPositive = 0;
    c->gBlockFlags[j] = flags;
    c->gLogDets[j] = storedLogDet(logDet, eps);
    listBlock(s, "%nInv(G) matrix for stmt %d", j, G, c);
  }
  c->gIndefinite = !c->gPositive && pivots == q ? 1 : 0;
  state = 9;
}

}  // extern "C"

namespace {

template <int Wide>
inline int64_t assembleRoot(TvlProcState* s, int32_t again) {
  TvlMatrixCache* c = s->matrixCache;
  const int64_t q = s->subjectRandomColumns;
  if (!c->factorReady) {
    const int64_t count = s->diagonalW ? q : q * q;
    void* p = nullptr;
    if (s->workPool) p = s->workPool->ops->allocate(s->workPool, 8 * (count > 0 ? count : 1), 0x80000002u);
    else p = vmalcp_handler(qorGcb()->sessionPool, 8 * (count > 0 ? count : 1), 0x3006);
    if (!p) qorOutOfMemory();
    c->gFactor = static_cast<double*>(p);
    c->factorReady = 1;
  } else if (again) {
    return -1;
  }
  const int32_t saved = c->gStateA;
  if (saved != 10) tvlgc(s, 2);
  int64_t nonzero = 0, B = 0;
  double* F = c->gFactor;
  for (int32_t j = 0; j < c->gBlockCount; j++) {
    const double* G = c->gSet2Blocks[j];
    const int64_t o = c->gBlockDims[j];
    if (s->diagonalW) {
      const int64_t count = storedCount(c, j);
      for (int64_t e = 0; e < count; e++) nonzero += (F[B + e] = G[e]) != 0.0;
    } else if (c->gDiagStored[j]) {
      for (int64_t e = 0; e < o; e++) nonzero += (F[(B + e) * q + B + e] = G[e]) != 0.0;
    } else {
      for (int64_t i = 0; i < o; i++)
        for (int64_t k = 0; k <= i; k++) nonzero += (F[(B + i) * q + B + k] = G[rowAt(i) + k]) != 0.0;
    }
    B += o;
  }
  if (saved == 8) {
    tvlgmat(s, 2);
  } else if (saved == 9) {
    tvlgi(s, 2);
  } else if (saved == 11) {
    tvlgic(s, 2);
  }
  return nonzero;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) int64_t assembleRootWide(TvlProcState* s, int32_t again) {
  return assembleRoot<1>(s, again);
}
#endif

}  // namespace

int64_t tvllmatGeneric(TvlProcState* s, int32_t again) { return assembleRoot<0>(s, again); }
#if defined(__x86_64__) && defined(__GNUC__)
int64_t (*const tvllmatWide)(TvlProcState*, int32_t) = assembleRootWide;
#else
int64_t (*const tvllmatWide)(TvlProcState*, int32_t) = nullptr;
#endif

extern "C" int64_t tvllmat(TvlProcState* s, int32_t again) {
#if defined(__x86_64__) && defined(__GNUC__)
  static int64_t (*const body)(TvlProcState*, int32_t) =
      __builtin_cpu_supports("avx2") ? assembleRootWide : tvllmatGeneric;
#else
  static int64_t (*const body)(TvlProcState*, int32_t) = tvllmatGeneric;
#endif
  return body(s, again);
}
