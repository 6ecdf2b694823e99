// The dense tail of the elimination of the random-effect block: once the
// pivot rows have filled in, the remaining pivots are eliminated together.
// With K the remaining pivot block plus its part of G^-1 and B the pivot rows
// over every column taking part, K = L L' is factored, W = L^-1 B formed and
// C -= W'W applied by row blocks, all at level-3 rate. The column blocks of
// the solve and the row blocks of the update are shared out over the
// threads; each is one serial BLAS call on a split fixed by the sizes alone,
// so the result does not depend on the number of threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "likelihood/nrv_mme_internal.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/numerics/la_status.h"
#include "state/nrv_context.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

constexpr int64_t kTile = 128;

struct TailUpdate {
  const double* W;  // m x N, column-major, leading dimension m
  double* C;        // packed lower triangle
  int64_t m, N, lo, p;
  bool addFixedRows;
};

struct TileItem {
  const TailUpdate* u;
  int64_t rowBlock;
};

// C(k, j) -= sum_a W(a, k) W(a, j) for the rows k of one row block and every
// column j <= k of the part taking part: one product T = W(:, 0..k1)' W(:, k
// block), column k of T then holding the row k of the update.
void updateRowBlock(const TailUpdate& u, int64_t rb) {
  const int64_t k0 = rb * kTile, k1 = std::min(u.N, k0 + kTile);
  const int kb = (int)(k1 - k0), kk = (int)u.m, width = (int)k1;
  const double one = 1.0, zero = 0.0;
  static thread_local std::vector<double> buffer;
  if (buffer.size() < (size_t)(k1 * kb)) buffer.resize((size_t)(k1 * kb));
  double* T = buffer.data();
  dgemm_("T", "N", &width, &kb, &kk, &one, u.W, &kk, u.W + k0 * u.m, &kk, &zero, T, &width);
  for (int64_t k = k0; k < k1; ++k) {
    const int64_t ck = u.lo + k;
    double* Ck = u.C + mmePackedRow(ck) + u.lo;
    const double* t = T + (k - k0) * k1;
    if (u.addFixedRows && ck < u.p) {
      for (int64_t j = 0; j <= k; ++j) Ck[j] += t[j];
    } else {
      for (int64_t j = 0; j <= k; ++j) Ck[j] -= t[j];
    }
  }
}

// Columns of W solved by one call: a fixed split, whatever the threads.
constexpr int64_t kSolveColumns = 512;

struct SolveItem {
  const double* L;
  double* W;
  int m, columns;
};

void solveRoutine(void*, void* item) {
  SolveItem* s = static_cast<SolveItem*>(item);
  const double one = 1.0;
  dtrsm_("L", "L", "N", "N", &s->m, &s->columns, &one, s->L, &s->m, s->W, &s->m);
}

void tileRoutine(void*, void* item) {
  TileItem* t = static_cast<TileItem*>(item);
  updateRowBlock(*t->u, t->rowBlock);
}

}  // namespace

bool mmeEliminateDenseTail(NrvContext* ctx, double* C, int64_t first, int64_t lo, bool addFixedRows,
                           double* logDet) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, nY = ctx->mmeOrderY;
  const int64_t m = q - first, N = nY - lo;
  if (m <= 0) return true;
  const double tol = ctx->singularTol;
  const double* Gi = ctx->gMatrix;
  if (ctx->gSingular)
    for (int64_t i = first; i < q; ++i)
      if (tol > Gi[i]) return false;
  if (m > 2147483647 / std::max<int64_t>(m, 1) || m * N > 2147483647) return false;

  std::vector<double> K((size_t)(m * m));
  for (int64_t b = 0; b < m; ++b) {
    double* col = K.data() + b * m;
    for (int64_t a = b; a < m; ++a) col[a] = mmePacked(C, p + first + a, p + first + b);
    col[b] += Gi[first + b];
  }
  zlinalgBlasSerialBegin();
  int n = (int)m, info = 0;
  dpotrf_("L", &n, K.data(), &n, &info);
  bool ok = info == 0;
  double L = 0.0;
  for (int64_t a = 0; ok && a < m; ++a) {
    const double d = K[a * m + a];
    // The pivot the elimination row by row would meet is d^2.
    if (!(d * d >= tol)) ok = false;
    L += 2.0 * std::log(d);
  }
  if (!ok) {
    zlinalgBlasSerialEnd();
    return false;
  }
  // W = L^-1 B, B the pivot rows over the columns lo..nY-1.
  std::vector<double> W((size_t)(m * N));
  for (int64_t j = 0; j < N; ++j) {
    double* w = W.data() + j * m;
    for (int64_t a = 0; a < m; ++a) w[a] = mmePacked(C, p + first + a, lo + j);
  }
  const int64_t solves = (N + kSolveColumns - 1) / kSolveColumns;
  std::vector<SolveItem> solveItems((size_t)solves);
  for (int64_t b = 0; b < solves; ++b) {
    const int64_t c0 = b * kSolveColumns;
    solveItems[(size_t)b] = SolveItem{K.data(), W.data() + c0 * m, n, (int)std::min(kSolveColumns, N - c0)};
  }
  TailUpdate u{W.data(), C, m, N, lo, p, addFixedRows};
  const int64_t blocks = (N + kTile - 1) / kTile;
  const int32_t threads = std::max<int32_t>(1, ctx->threadCount);
  ThreadPuddle puddle{};
  const bool threaded = threads > 1 && m * N >= 8192 && blocks > 1 &&
                        zpudi(&puddle, (int32_t)std::min<int64_t>(threads, blocks), 0, solveRoutine) == 0;
  if (threaded) {
    for (SolveItem& it : solveItems) zpudenq(&puddle, &it);
    zpudwt(&puddle);
    zpudt(&puddle);
  } else {
    for (SolveItem& it : solveItems) solveRoutine(nullptr, &it);
  }
  std::vector<TileItem> items((size_t)blocks);
  for (int64_t rb = 0; rb < blocks; ++rb) items[(size_t)rb] = TileItem{&u, rb};
  ThreadPuddle tiles{};
  if (threaded && zpudi(&tiles, (int32_t)std::min<int64_t>(threads, blocks), 0, tileRoutine) == 0) {
    // The longest row blocks (the last) go first.
    for (int64_t rb = blocks - 1; rb >= 0; --rb) zpudenq(&tiles, &items[(size_t)rb]);
    zpudwt(&tiles);
    zpudt(&tiles);
  } else {
    for (TileItem& it : items) tileRoutine(nullptr, &it);
  }
  zlinalgBlasSerialEnd();
  *logDet += L;
  return true;
}
