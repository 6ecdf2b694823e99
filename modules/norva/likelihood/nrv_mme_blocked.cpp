// The dense tail of the elimination of the random-effect block: once the
// pivot rows have filled in, the remaining pivots are eliminated together.
// With K the remaining pivot block plus its part of G^-1 and B the pivot rows
// over every column taking part, K = L L' is factored, W = L^-1 B formed and
// C -= W'W applied in tiles, all at level-3 rate. The tiles are shared out
// over the threads; each tile is one serial product, so the result does not
// depend on the number of threads.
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
  std::vector<double>* buffer;
};

// C(k, j) -= sum_a W(a, k) W(a, j) for the rows k of one row block and every
// column j <= k of the part taking part.
void updateRowBlock(const TailUpdate& u, int64_t rb, double* T) {
  const int64_t k0 = rb * kTile, k1 = std::min(u.N, k0 + kTile);
  const int kb = (int)(k1 - k0), kk = (int)u.m;
  const double one = 1.0, zero = 0.0;
  for (int64_t j0 = 0; j0 < k1; j0 += kTile) {
    const int64_t j1 = std::min(k1, j0 + kTile);
    const int jb = (int)(j1 - j0);
    // T (kb x jb, column-major) = W(:, k-block)' W(:, j-block).
    dgemm_("T", "N", &kb, &jb, &kk, &one, u.W + k0 * u.m, &kk, u.W + j0 * u.m, &kk, &zero, T, &kb);
    for (int64_t k = k0; k < k1; ++k) {
      const int64_t ck = u.lo + k;
      double* Ck = u.C + mmePackedRow(ck) + u.lo;
      const int64_t jEnd = std::min(j1, k + 1);
      const double* t = T + (k - k0);
      if (u.addFixedRows && ck < u.p) {
        for (int64_t j = j0; j < jEnd; ++j) Ck[j] += t[(j - j0) * kb];
      } else {
        for (int64_t j = j0; j < jEnd; ++j) Ck[j] -= t[(j - j0) * kb];
      }
    }
  }
}

void tileRoutine(void*, void* item) {
  TileItem* t = static_cast<TileItem*>(item);
  updateRowBlock(*t->u, t->rowBlock, t->buffer->data());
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
  const double one = 1.0;
  int nc = (int)N;
  dtrsm_("L", "L", "N", "N", &n, &nc, &one, K.data(), &n, W.data(), &n);

  TailUpdate u{W.data(), C, m, N, lo, p, addFixedRows};
  const int64_t blocks = (N + kTile - 1) / kTile;
  int32_t threads = std::max<int32_t>(1, ctx->threadCount);
  threads = (int32_t)std::min<int64_t>(threads, blocks);
  ThreadPuddle puddle{};
  if (threads > 1 && m * N >= 8192 && zpudi(&puddle, threads, 0, tileRoutine) == 0) {
    std::vector<std::vector<double>> buffers((size_t)blocks, std::vector<double>((size_t)(kTile * kTile)));
    std::vector<TileItem> items((size_t)blocks);
    // The longest row blocks (the last) go first.
    for (int64_t rb = blocks - 1; rb >= 0; --rb) {
      TileItem& it = items[(size_t)rb];
      it.u = &u;
      it.rowBlock = rb;
      it.buffer = &buffers[(size_t)rb];
      zpudenq(&puddle, &it);
    }
    zpudwt(&puddle);
    zpudt(&puddle);
  } else {
    std::vector<double> T((size_t)(kTile * kTile));
    for (int64_t rb = 0; rb < blocks; ++rb) updateRowBlock(u, rb, T.data());
  }
  zlinalgBlasSerialEnd();
  *logDet += L;
  return true;
}
