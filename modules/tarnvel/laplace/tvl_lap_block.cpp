// The block form of the Hessian in the random effects (see tvl_lap_block.h).
#include "laplace/tvl_lap_block.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "qor/linalg/blas_threads.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_state.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double* alpha,
                       const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
                       const int* ldc);
extern "C" void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
                        const int* ldb, int* info);

namespace {

// Past this many other effects the dense Schur complement (and its inverse)
// would outweigh the sparse factor.
constexpr int64_t kMaxRest = 6000;
// The Schur complement is taken as dense when the effects of E couple at
// least this share of the pairs of two others (nested effects couple none:
// each effect of E meets one other).
constexpr double kDenseShare = 0.05;

int64_t restColumn(const TvlLapBlockFactor* b, int64_t t) { return t < b->first ? t : t + b->count; }

template <class T>
T* poolArray(TvlProcState* s, int64_t n) {
  return static_cast<T*>(vmalcp_handler(s->byGroupPool, (int64_t)sizeof(T) * (n > 0 ? n : 1), 0x3006));
}

void poolFree(TvlProcState* s, void* p) {
  if (p) vmfree_handler(s->byGroupPool, p, -1, 4);
}

// The dense calls run on one thread: OpenBLAS's threads split the work by
// their count, and the fit must give the same bits at every THREAD count.
struct SerialBlas {
  SerialBlas() { zlinalgBlasSerialBegin(); }
  ~SerialBlas() { zlinalgBlasSerialEnd(); }
};

// H^-1 (first + e1, first + e2) for e1 != e2 (off C' S^-1 C's pattern).
double elimPair(const TvlLapBlockFactor* b, int64_t e1, int64_t e2) {
  const int64_t n = b->rest;
  double sum = 0;
  for (int64_t x = b->cStart[e1]; x < b->cStart[e1 + 1]; x++) {
    const double* row = b->restInverse + (int64_t)b->cRow[x] * n;
    double inner = 0;
    for (int64_t y = b->cStart[e2]; y < b->cStart[e2 + 1]; y++) inner += row[b->cRow[y]] * b->cValue[y];
    sum += b->cValue[x] * inner;
  }
  return sum / (b->diag[e1] * b->diag[e2]);
}

// H^-1 (rest t, first + e) off C's pattern.
double restElim(const TvlLapBlockFactor* b, int64_t t, int64_t e) {
  const double* row = b->restInverse + t * b->rest;
  double sum = 0;
  for (int64_t x = b->cStart[e]; x < b->cStart[e + 1]; x++) sum += row[b->cRow[x]] * b->cValue[x];
  return -sum / b->diag[e];
}

// S^-1, (S^-1 C) at C's pattern and the diagonal of H^-1_EE, once per factor.
bool select(TvlProcState* s, TvlLapBlockFactor* b) {
  if (b->haveSelected) return true;
  const int64_t n = b->rest;
  if (!b->restInverse) b->restInverse = poolArray<double>(s, n * n);
  if (!b->restInverse) return false;
  std::memcpy(b->restInverse, b->factor, sizeof(double) * (size_t)(n * n));
  {
    const int nn = (int)n;
    int info = 0;
    SerialBlas serial;
    dpotri_("U", &nn, b->restInverse, &nn, &info);
    if (info != 0) return false;
  }
  // The lower triangle by rows (the upper one by columns) to the other.
  double* Si = b->restInverse;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < i; j++) Si[j * n + i] = Si[i * n + j];
  for (int64_t e = 0; e < b->count; e++) {
    // (S^-1 c_e) at the column's rows from the lower triangle of S^-1 (rows
    // ascending): each element read once for both of its places.
    const int64_t from = b->cStart[e], to = b->cStart[e + 1];
    for (int64_t x = from; x < to; x++) b->cSelected[x] = 0;
    for (int64_t x = from; x < to; x++) {
      const double* row = Si + (int64_t)b->cRow[x] * n;
      const double vx = b->cValue[x];
      double sum = row[b->cRow[x]] * vx;
      for (int64_t y = from; y < x; y++) {
        const double h = row[b->cRow[y]];
        sum += h * b->cValue[y];
        b->cSelected[y] += h * vx;
      }
      b->cSelected[x] += sum;
    }
    double quad = 0;
    for (int64_t x = from; x < to; x++) quad += b->cValue[x] * b->cSelected[x];
    const double d = b->diag[e];
    b->elimInverse[e] = 1 / d + quad / (d * d);
  }
  b->haveSelected = 1;
  return true;
}

// The distinct pairs (e, j) of an effect e of the run [first, first +
// count) and another effect j that an observation loads together, sorted.
std::vector<std::pair<int64_t, int64_t>> coupledPairs(const TvlLapWork* w, int64_t first, int64_t count) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (int64_t o = 0; o < w->observations; o++) {
    int64_t e = -1;
    for (int64_t k = w->zLoadStart[o]; k < w->zLoadStart[o + 1]; k++) {
      const int64_t c = w->zLoadColumn[k];
      if (c >= first && c < first + count) e = c;
    }
    if (e < 0) continue;
    for (int64_t k = w->zLoadStart[o]; k < w->zLoadStart[o + 1]; k++)
      if (w->zLoadColumn[k] != e) pairs.emplace_back(e, w->zLoadColumn[k]);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// S = H_RR - C D^-1 C' factored (C and D in b, h(t1, t2) the element of
// H_RR at rest indices t1 >= t2): 0 with -log det H from logDet (log det D)
// and the factor, or 1 when S is not positive definite.
template <class RestElement>
int32_t factorSchur(TvlLapBlockFactor* b, const RestElement& h, double tol, double logDet, double* negLogDet);

// Element (t1, t2) of H_RR from the packed H.
struct PackedRest {
  const TvlLapBlockFactor* b;
  const double* H;
  double operator()(int64_t t1, int64_t t2) const { return H[lapAt(restColumn(b, t1), restColumn(b, t2))]; }
};

// C's arrays for nnz nonzeros; false when memory is short.
bool reserveC(TvlProcState* s, TvlLapBlockFactor* b, int64_t nnz) {
  if (nnz <= b->cCapacity) return true;
  poolFree(s, b->cRow);
  poolFree(s, b->cValue);
  poolFree(s, b->cSelected);
  poolFree(s, b->rCol);
  poolFree(s, b->rSlot);
  b->cCapacity = 0;
  b->cRow = poolArray<int32_t>(s, nnz);
  b->cValue = poolArray<double>(s, nnz);
  b->cSelected = poolArray<double>(s, nnz);
  b->rCol = poolArray<int32_t>(s, nnz);
  b->rSlot = poolArray<int64_t>(s, nnz);
  if (!b->cRow || !b->cValue || !b->cSelected || !b->rCol || !b->rSlot) return false;
  b->cCapacity = nnz;
  return true;
}

// C by its rows from C by its columns.
void rowsOfC(TvlLapBlockFactor* b) {
  const int64_t n = b->rest, nnz = b->cStart[b->count];
  int64_t* rs = b->rStart;
  std::fill(rs, rs + n + 1, 0);
  for (int64_t x = 0; x < nnz; x++) rs[b->cRow[x] + 1]++;
  for (int64_t t = 0; t < n; t++) rs[t + 1] += rs[t];
  std::vector<int64_t> at(rs, rs + n);
  for (int64_t e = 0; e < b->count; e++)
    for (int64_t x = b->cStart[e]; x < b->cStart[e + 1]; x++) {
      const int64_t p = at[(size_t)b->cRow[x]]++;
      b->rCol[p] = (int32_t)e;
      b->rSlot[p] = x;
    }
}

}  // namespace

bool tvlLapBlockPlan(const TvlLapWork* w, int64_t* first, int64_t* count) {
  const int64_t q = w->q;
  if (!w->zLoadStart || q < 2) return false;
  // A run [l, r) holds no two effects of an observation when r is at most
  // the nearer column of every pair of neighbours (c1, c2) with c1 >= l.
  std::vector<int64_t> bound((size_t)q + 1, q);
  for (int64_t o = 0; o < w->observations; o++)
    for (int64_t k = w->zLoadStart[o]; k + 1 < w->zLoadStart[o + 1]; k++) {
      const int64_t c1 = w->zLoadColumn[k], c2 = w->zLoadColumn[k + 1];
      if (c2 < bound[(size_t)c1]) bound[(size_t)c1] = c2;
    }
  for (int64_t l = q - 1; l >= 0; l--) bound[(size_t)l] = std::min(bound[(size_t)l], bound[(size_t)l + 1]);
  int64_t bestFirst = 0, bestCount = 0;
  for (int64_t l = 0; l < q; l++)
    if (bound[(size_t)l] - l > bestCount) {
      bestCount = bound[(size_t)l] - l;
      bestFirst = l;
    }
  const int64_t rest = q - bestCount;
  if (bestCount < 1 || rest < 1 || rest > kMaxRest) return false;
  // The pairs of two others each effect of E couples: those of the distinct
  // other effects observed with it.
  const std::vector<std::pair<int64_t, int64_t>> pairs = coupledPairs(w, bestFirst, bestCount);
  double coupled = 0;
  for (size_t a = 0; a < pairs.size();) {
    size_t z = a;
    while (z < pairs.size() && pairs[z].first == pairs[a].first) z++;
    const double c = (double)(z - a);
    coupled += c * (c - 1) / 2;
    a = z;
  }
  if (rest < 2 || coupled < kDenseShare * (double)rest * (double)(rest - 1) / 2) return false;
  *first = bestFirst;
  *count = bestCount;
  return true;
}

TvlLapBlockFactor* tvlLapBlockNew(TvlProcState* s, int64_t first, int64_t count) {
  const int64_t q = s->lapWork->q, rest = q - count;
  auto* b = poolArray<TvlLapBlockFactor>(s, 1);
  if (!b) return nullptr;
  std::memset(b, 0, sizeof *b);
  b->q = q;
  b->first = first;
  b->count = count;
  b->rest = rest;
  b->diag = poolArray<double>(s, count);
  b->elimInverse = poolArray<double>(s, count);
  b->cStart = poolArray<int64_t>(s, count + 1);
  b->rStart = poolArray<int64_t>(s, rest + 1);
  b->factor = poolArray<double>(s, rest * rest);
  b->scratch = poolArray<double>(s, q);
  if (!b->diag || !b->elimInverse || !b->cStart || !b->rStart || !b->factor || !b->scratch) return nullptr;
  // C's pattern from the effects the observations load together (the
  // factor reads the values there while G is diagonal).
  const TvlLapWork* w = s->lapWork;
  if (w->zLoadStart) {
    const std::vector<std::pair<int64_t, int64_t>> pairs = coupledPairs(w, first, count);
    if (!reserveC(s, b, (int64_t)pairs.size())) return nullptr;
    std::fill(b->cStart, b->cStart + count + 1, 0);
    for (size_t x = 0; x < pairs.size(); x++) {
      const int64_t e = pairs[x].first - first, j = pairs[x].second;
      b->cStart[e + 1]++;
      b->cRow[x] = (int32_t)(j < first ? j : j - count);
    }
    for (int64_t e = 0; e < count; e++) b->cStart[e + 1] += b->cStart[e];
    rowsOfC(b);
    b->patternFromZ = 1;
  }
  return b;
}

int32_t tvlLapBlockFactorize(TvlProcState* s, TvlLapBlockFactor* b, const double* H, bool diagonalG, double tol,
                             double* negLogDet) {
  const int64_t first = b->first, count = b->count, end = first + count;
  b->haveFactor = 0;
  b->haveSelected = 0;
  double logDet = 0;
  // A diagonal G couples nothing: C is on the pattern of the observations.
  if (diagonalG && b->patternFromZ) {
    for (int64_t e = 0; e < count; e++) {
      const double d = H[lapAt(first + e, first + e)];
      if (!(d > 0)) return 1;
      b->diag[e] = d;
      logDet += std::log(d);
    }
    for (int64_t e = 0; e < count; e++)
      for (int64_t x = b->cStart[e]; x < b->cStart[e + 1]; x++)
        b->cValue[x] = H[lapAt(restColumn(b, b->cRow[x]), first + e)];
    return factorSchur(b, PackedRest{b, H}, tol, logDet, negLogDet);
  }
  // D, and E's rows free of other effects of E.
  b->patternFromZ = 0;
  for (int64_t e = 0; e < count; e++) {
    const double* row = H + lapAt(first + e, 0);
    for (int64_t j = first; j < first + e; j++)
      if (row[j] != 0) return 2;
    const double d = row[first + e];
    if (!(d > 0)) return 1;
    b->diag[e] = d;
    logDet += std::log(d);
  }
  // The nonzeros of C by E's columns: from E's rows the others before E,
  // then the rows after E (each column's rest indices ascending).
  int64_t* cs = b->cStart;
  std::fill(cs, cs + count + 1, 0);
  for (int64_t e = 0; e < count; e++) {
    const double* row = H + lapAt(first + e, 0);
    for (int64_t j = 0; j < first; j++) cs[e + 1] += row[j] != 0;
  }
  for (int64_t j = end; j < b->q; j++) {
    const double* row = H + lapAt(j, 0) + first;
    for (int64_t e = 0; e < count; e++) cs[e + 1] += row[e] != 0;
  }
  for (int64_t e = 0; e < count; e++) cs[e + 1] += cs[e];
  const int64_t nnz = cs[count];
  if (!reserveC(s, b, nnz)) return 3;
  {
    std::vector<int64_t> at(cs, cs + count);
    for (int64_t e = 0; e < count; e++) {
      const double* row = H + lapAt(first + e, 0);
      for (int64_t j = 0; j < first; j++)
        if (row[j] != 0) {
          b->cRow[at[(size_t)e]] = (int32_t)j;
          b->cValue[at[(size_t)e]++] = row[j];
        }
    }
    for (int64_t j = end; j < b->q; j++) {
      const double* row = H + lapAt(j, 0) + first;
      for (int64_t e = 0; e < count; e++)
        if (row[e] != 0) {
          b->cRow[at[(size_t)e]] = (int32_t)(j - count);
          b->cValue[at[(size_t)e]++] = row[e];
        }
    }
  }
  // C by its rows: each row's columns of E ascending.
  rowsOfC(b);
  return factorSchur(b, PackedRest{b, H}, tol, logDet, negLogDet);
}

bool tvlLapBlockHold(TvlProcState* s, TvlLapBlockFactor* b, const int64_t* order) {
  if (!b->patternFromZ) return false;
  const int64_t nnz = b->cStart[b->count], values = b->count + nnz + b->rest * (b->rest + 1) / 2;
  if (!b->heldDiag) {
    b->heldDiag = poolArray<double>(s, values);
    if (!b->heldDiag) return false;
    b->heldC = b->heldDiag + b->count;
    b->heldRest = b->heldC + nnz;
  }
  const TvlLapWork* w = s->lapWork;
  if (!order || b->heldOrderSlot || values > INT32_MAX) return true;
  int64_t pairs = 0;
  for (int64_t o = 0; o < w->observations; o++) {
    const int64_t k = w->zLoadStart[o + 1] - w->zLoadStart[o];
    pairs += k * (k - 1) / 2;
  }
  int32_t* slot = poolArray<int32_t>(s, pairs);
  for (int64_t k = 0, at = 0; slot && k < w->observations; k++) {
    const int64_t o = order[k], from = w->zLoadStart[o], to = w->zLoadStart[o + 1];
    for (int64_t x1 = from; x1 < to; x1++)
      for (int64_t x2 = from; x2 < x1; x2++) {
        const double* e = tvlLapBlockHeldAt(b, w->zLoadColumn[x1], w->zLoadColumn[x2]);
        if (!e) {
          poolFree(s, slot);
          return true;  // (searched at every sum)
        }
        slot[at++] = (int32_t)(e - b->heldDiag);
      }
  }
  b->heldOrderSlot = slot;
  return true;
}

void tvlLapBlockHeldClear(TvlLapBlockFactor* b) {
  const int64_t values = b->count + b->cStart[b->count] + b->rest * (b->rest + 1) / 2;
  std::memset(b->heldDiag, 0, sizeof(double) * (size_t)values);
}

double* tvlLapBlockHeldAt(TvlLapBlockFactor* b, int64_t i, int64_t j) {
  const int64_t first = b->first, end = first + b->count;
  const bool iE = i >= first && i < end, jE = j >= first && j < end;
  if (iE && jE) return i == j ? b->heldDiag + (i - first) : nullptr;
  if (!iE && !jE) {
    const int64_t t1 = i < first ? i : i - b->count, t2 = j < first ? j : j - b->count;
    return b->heldRest + lapAt(t1, t2);
  }
  // C's column e at rest index t (its rows ascending).
  const int64_t e = (iE ? i : j) - first, other = iE ? j : i;
  const int32_t t = (int32_t)(other < first ? other : other - b->count);
  const int32_t* from = b->cRow + b->cStart[e];
  const int32_t* to = b->cRow + b->cStart[e + 1];
  const int32_t* at = std::lower_bound(from, to, t);
  return at != to && *at == t ? b->heldC + (at - b->cRow) : nullptr;
}

void tvlLapBlockHeldSpread(const TvlLapBlockFactor* b, double* H) {
  const int64_t first = b->first, n = b->rest;
  std::memset(H, 0, sizeof(double) * (size_t)(b->q * (b->q + 1) / 2));
  for (int64_t e = 0; e < b->count; e++) {
    H[lapAt(first + e, first + e)] = b->heldDiag[e];
    for (int64_t x = b->cStart[e]; x < b->cStart[e + 1]; x++) H[lapAt(restColumn(b, b->cRow[x]), first + e)] = b->heldC[x];
  }
  for (int64_t t1 = 0; t1 < n; t1++)
    for (int64_t t2 = 0; t2 <= t1; t2++) H[lapAt(restColumn(b, t1), restColumn(b, t2))] = b->heldRest[lapAt(t1, t2)];
}

int32_t tvlLapBlockFactorizeHeld(TvlLapBlockFactor* b, double tol, double* negLogDet) {
  b->haveFactor = 0;
  b->haveSelected = 0;
  double logDet = 0;
  for (int64_t e = 0; e < b->count; e++) {
    const double d = b->heldDiag[e];
    if (!(d > 0)) return 1;
    b->diag[e] = d;
    logDet += std::log(d);
  }
  std::memcpy(b->cValue, b->heldC, sizeof(double) * (size_t)b->cStart[b->count]);
  const double* R = b->heldRest;
  return factorSchur(b, [R](int64_t t1, int64_t t2) { return R[lapAt(t1, t2)]; }, tol, logDet, negLogDet);
}

namespace {

template <class RestElement>
int32_t factorSchur(TvlLapBlockFactor* b, const RestElement& h, double tol, double logDet, double* negLogDet) {
  const int64_t n = b->rest;
  const int64_t* cs = b->cStart;
  const int64_t* rs = b->rStart;
  // S = H_RR - C D^-1 C', its lower triangle by rows; row t1 takes the
  // terms of its columns of E in ascending order.
  double* S = b->factor;
  for (int64_t t1 = 0; t1 < n; t1++) {
    double* out = S + t1 * n;
    for (int64_t t2 = 0; t2 <= t1; t2++) out[t2] = h(t1, t2);
    for (int64_t p = rs[t1]; p < rs[t1 + 1]; p++) {
      const int64_t e = b->rCol[p], slot = b->rSlot[p];
      const double f = b->cValue[slot] / b->diag[e];
      for (int64_t x = cs[e]; x <= slot; x++) out[b->cRow[x]] -= f * b->cValue[x];
    }
  }
  // The dense factor, and the pivot test of the sparse factor: a pivot at
  // or below tol times its diagonal leaves H short of full rank.
  {
    const int nn = (int)n;
    int info = 0;
    SerialBlas serial;
    dpotrf_("U", &nn, S, &nn, &info);
    if (info != 0) return 1;
  }
  for (int64_t t = 0; t < n; t++) {
    const double l = S[t * n + t];
    if (!(l * l > std::fabs(h(t, t)) * tol)) return 1;
    logDet += 2 * std::log(l);
  }
  b->haveFactor = 1;
  *negLogDet = -logDet;
  return 0;
}

}  // namespace

void tvlLapBlockSolve(TvlLapBlockFactor* b, const double* r, double* x, int64_t m) {
  const int64_t q = b->q, first = b->first, count = b->count, n = b->rest;
  std::vector<double> z((size_t)(n * m));
  // y_E = D^-1 r_E into x, and z = r_R - C y_E (one column of z per rhs).
  for (int64_t k = 0; k < m; k++) {
    const double* rk = r + k * q;
    double* xk = x + k * q;
    if (xk != rk) std::memcpy(xk, rk, sizeof(double) * (size_t)q);
    for (int64_t e = 0; e < count; e++) xk[first + e] /= b->diag[e];
    double* zk = z.data() + k * n;
    for (int64_t t = 0; t < n; t++) {
      double sum = xk[restColumn(b, t)];
      for (int64_t p = b->rStart[t]; p < b->rStart[t + 1]; p++)
        sum -= b->cValue[b->rSlot[p]] * xk[first + b->rCol[p]];
      zk[t] = sum;
    }
  }
  {
    const int nn = (int)n, nr = (int)m;
    int info = 0;
    SerialBlas serial;
    dpotrs_("U", &nn, &nr, b->factor, &nn, z.data(), &nn, &info);
  }
  // x_R = S^-1 z, x_E = y_E - D^-1 C' x_R.
  for (int64_t k = 0; k < m; k++) {
    double* xk = x + k * q;
    const double* zk = z.data() + k * n;
    for (int64_t t = 0; t < n; t++) xk[restColumn(b, t)] = zk[t];
    for (int64_t e = 0; e < count; e++) {
      double sum = 0;
      for (int64_t p = b->cStart[e]; p < b->cStart[e + 1]; p++) sum += b->cValue[p] * zk[b->cRow[p]];
      xk[first + e] -= sum / b->diag[e];
    }
  }
}

namespace {

// tr(H^-1 B) for a symmetric B read row by row through rows: rows.each(i,
// lo, hi, f) calls f(j, B(i, j)) for the nonzero elements of row i with j in
// [lo, hi) ascending, rows.diag(i) is B(i, i). The terms are summed in one
// order whatever B's storage.
template <class Rows>
double traceByRows(const TvlLapBlockFactor* b, const Rows& rows) {
  const int64_t q = b->q, first = b->first, count = b->count, end = first + count, n = b->rest;
  const double* Si = b->restInverse;
  double sum = 0;
  // The rest index of column j, or -1 in E.
  auto restIndex = [&](int64_t j) { return j < first ? j : j >= end ? j - count : -1; };
  for (int64_t i = 0; i < q; i++) {
    const int64_t ti = restIndex(i);
    if (ti < 0) {
      const int64_t e = i - first;
      sum += b->elimInverse[e] * rows.diag(i);
      rows.each(i, first, i, [&](int64_t j, double v) { sum += 2 * elimPair(b, e, j - first) * v; });
      // The others before E: on C's column e (ascending) or off it.
      int64_t x = b->cStart[e];
      rows.each(i, 0, first, [&](int64_t j, double v) {
        while (x < b->cStart[e + 1] && b->cRow[x] < j) x++;
        const double h = x < b->cStart[e + 1] && b->cRow[x] == j ? -b->cSelected[x] / b->diag[e] : restElim(b, j, e);
        sum += 2 * h * v;
      });
      continue;
    }
    const double* inv = Si + ti * n;
    rows.each(i, 0, std::min(i, first), [&](int64_t j, double v) { sum += 2 * inv[j] * v; });
    if (i >= end) {
      // E's columns: on C's row ti (ascending) or off it.
      int64_t p = b->rStart[ti];
      rows.each(i, first, end, [&](int64_t j, double v) {
        const int64_t e = j - first;
        while (p < b->rStart[ti + 1] && b->rCol[p] < e) p++;
        const double h = p < b->rStart[ti + 1] && b->rCol[p] == e ? -b->cSelected[b->rSlot[p]] / b->diag[e]
                                                                    : restElim(b, ti, e);
        sum += 2 * h * v;
      });
      rows.each(i, end, i, [&](int64_t j, double v) { sum += 2 * inv[j - count] * v; });
    }
    sum += inv[ti] * rows.diag(i);
  }
  return sum;
}

// A packed B.
struct PackedRows {
  const double* B;
  double diag(int64_t i) const { return B[lapAt(i, i)]; }
  template <class F>
  void each(int64_t i, int64_t lo, int64_t hi, F f) const {
    const double* row = B + lapAt(i, 0);
    for (int64_t j = lo; j < hi; j++)
      if (row[j] != 0) f(j, row[j]);
  }
};

// B by its elements at the packed positions at (ascending).
struct PatternRows {
  const int64_t* at;
  const double* value;
  int64_t count;
  const int64_t* find(int64_t position) const { return std::lower_bound(at, at + count, position); }
  double diag(int64_t i) const {
    const int64_t* x = find(lapAt(i, i));
    return x < at + count && *x == lapAt(i, i) ? value[x - at] : 0.0;
  }
  template <class F>
  void each(int64_t i, int64_t lo, int64_t hi, F f) const {
    const int64_t base = lapAt(i, 0);
    for (const int64_t* x = find(base + lo); x < at + count && *x < base + hi; x++)
      if (value[x - at] != 0) f(*x - base, value[x - at]);
  }
};

}  // namespace

double tvlLapBlockTrace(TvlProcState* s, TvlLapBlockFactor* b, const double* B) {
  if (!select(s, b)) return std::nan("");
  return traceByRows(b, PackedRows{B});
}

double tvlLapBlockTracePattern(TvlProcState* s, TvlLapBlockFactor* b, const int64_t* at, const double* value,
                               int64_t count) {
  if (!select(s, b)) return std::nan("");
  return traceByRows(b, PatternRows{at, value, count});
}

bool tvlLapBlockSelect(TvlProcState* s, TvlLapBlockFactor* b) { return b->haveFactor && select(s, b); }

double tvlLapBlockInverseAt(const TvlLapBlockFactor* b, int64_t i, int64_t j) {
  const int64_t first = b->first, end = first + b->count, n = b->rest;
  const bool iE = i >= first && i < end, jE = j >= first && j < end;
  const double* Si = b->restInverse;
  auto rest = [&](int64_t c) { return c < first ? c : c - b->count; };
  if (!iE && !jE) return Si[rest(i) * n + rest(j)];
  if (iE && jE) {
    // D^-1 + K' S^-1 K, K = C D^-1: the diagonal is held.
    const int64_t e1 = i - first, e2 = j - first;
    if (e1 == e2) return b->elimInverse[e1];
    double sum = 0;
    for (int64_t x = b->cStart[e1]; x < b->cStart[e1 + 1]; x++)
      for (int64_t y = b->cStart[e2]; y < b->cStart[e2 + 1]; y++)
        sum += b->cValue[x] * Si[(int64_t)b->cRow[x] * n + b->cRow[y]] * b->cValue[y];
    return sum / (b->diag[e1] * b->diag[e2]);
  }
  // -(S^-1 C)(t, e) / d_e: held at C's pattern, else summed over column e.
  const int64_t e = (iE ? i : j) - first, t = rest(iE ? j : i);
  const int32_t* from = b->cRow + b->cStart[e];
  const int32_t* to = b->cRow + b->cStart[e + 1];
  const int32_t* at = std::lower_bound(from, to, (int32_t)t);
  if (at != to && *at == t) return -b->cSelected[at - b->cRow] / b->diag[e];
  double sum = 0;
  for (int64_t x = b->cStart[e]; x < b->cStart[e + 1]; x++) sum += Si[t * n + b->cRow[x]] * b->cValue[x];
  return -sum / b->diag[e];
}

bool tvlLapBlockInverse(TvlProcState* s, TvlLapBlockFactor* b, double* out) {
  if (!select(s, b)) return false;
  const int64_t first = b->first, count = b->count, n = b->rest;
  const double* Si = b->restInverse;
  for (int64_t t1 = 0; t1 < n; t1++)
    for (int64_t t2 = 0; t2 <= t1; t2++) out[lapAt(restColumn(b, t1), restColumn(b, t2))] = Si[t1 * n + t2];
  // With K = C D^-1 dense (by columns of E), a panel of E's columns at a
  // time: Y = S^-1 K_p gives H^-1_RE = -Y there, and
  // H^-1_EE (e1, e) = delta / d_e + K(:, e1)' Y(:, e) for e1 from the panel on.
  constexpr int64_t kPanel = 256;
  double* K = poolArray<double>(s, n * count);
  if (!K) return false;
  std::fill(K, K + n * count, 0.0);
  std::vector<double> Y((size_t)(n * std::min(kPanel, count))), Z((size_t)(count * std::min(kPanel, count)));
  for (int64_t e = 0; e < count; e++)
    for (int64_t x = b->cStart[e]; x < b->cStart[e + 1]; x++) K[e * n + b->cRow[x]] = b->cValue[x] / b->diag[e];
  SerialBlas serial;
  for (int64_t p0 = 0; p0 < count; p0 += kPanel) {
    const int64_t w = std::min(kPanel, count - p0), below = count - p0;
    const int nn = (int)n, ww = (int)w, bb = (int)below;
    const double one = 1, zero = 0;
    dgemm_("N", "N", &nn, &ww, &nn, &one, Si, &nn, K + p0 * n, &nn, &zero, Y.data(), &nn);
    dgemm_("T", "N", &bb, &ww, &nn, &one, K + p0 * n, &nn, Y.data(), &nn, &zero, Z.data(), &bb);
    for (int64_t c = 0; c < w; c++) {
      const int64_t e = p0 + c;
      for (int64_t t = 0; t < n; t++) out[lapAt(restColumn(b, t), first + e)] = -Y[(size_t)(c * n + t)];
      out[lapAt(first + e, first + e)] = b->elimInverse[e];
      for (int64_t e1 = e + 1; e1 < count; e1++) out[lapAt(first + e1, first + e)] = Z[(size_t)(c * below + e1 - p0)];
    }
  }
  poolFree(s, K);
  return true;
}
