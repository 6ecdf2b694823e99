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

#include "covariance/nrv_gderiv.h"
#include "likelihood/nrv_mme_internal.h"
#include "memory/nrv_area.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/numerics/la_status.h"
#include "state/nrv_context.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

constexpr int64_t kTile = 128;

struct TailUpdate {
  const double* W;     // m x N, column-major, leading dimension m
  double* C;           // lower triangle in the form F
  const int64_t* cols; // the columns of C taking part, ascending (null: lo .. lo+N-1)
  int64_t m, N, lo, p;
  bool addFixedRows;
  NrvCrossForm F;
  int64_t nx;          // the first nx columns taking part are X's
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
    const double* t = T + (k - k0) * k1;
    if (u.cols) {
      const int64_t ck = u.cols[k];
      double* Cx = u.C + nrvCrossRowStart(u.F, ck);
      double* Ck = u.C + nrvCrossRowZ(u.F, ck);
      const double sign = u.addFixedRows && ck < u.p ? -1.0 : 1.0;
      const int64_t jx = std::min(k + 1, u.nx);
      for (int64_t j = 0; j < jx; ++j) Cx[u.cols[j]] -= sign * t[j];
      for (int64_t j = jx; j <= k; ++j) Ck[u.cols[j]] -= sign * t[j];
      continue;
    }
    const int64_t ck = u.lo + k;
    double* Cx = u.C + nrvCrossRowStart(u.F, ck) + u.lo;
    double* Ck = u.C + nrvCrossRowZ(u.F, ck) + u.lo;
    const int64_t jx = std::min(k + 1, u.nx);
    if (u.addFixedRows && ck < u.p) {
      for (int64_t j = 0; j <= k; ++j) Cx[j] += t[j];
    } else {
      for (int64_t j = 0; j < jx; ++j) Cx[j] -= t[j];
      for (int64_t j = jx; j <= k; ++j) Ck[j] -= t[j];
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

// Eliminates the pivots of the tail of lead (the random-effect columns
// outside it, in index order) together over the columns cols (N of them,
// ascending; null: lo .. lo+N-1). With keep, the factor of the pivot block
// goes to mmeTailFactor and *W receives L^-1 times the pivot rows over cols.
bool eliminateTail(NrvContext* ctx, double* C, const MmeBlockColumns& lead, const int64_t* cols, int64_t N,
                   int64_t lo, bool addFixedRows, double* logDet, bool keep, std::vector<double>* keptW) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  const NrvCrossForm F = mmeFormOf(ctx, C);
  const int64_t m = q - lead.count;
  if (m <= 0) return true;
  const double tol = ctx->singularTol;
  const double* Gi = ctx->gMatrix;
  if (ctx->gSingular)
    for (int64_t a = 0; a < m; ++a)
      if (tol > Gi[lead.tailColumn(a)]) return false;
  if (m > 2147483647 / std::max<int64_t>(m, 1) || m * N > 2147483647) return false;
  if (keep && ctx->mmeTailFactorCap < m * m) {
    if (!ctx->workPool) return false;
    ctx->mmeTailFactor = nrvTakeDoubles(ctx, ctx->workPool, (double)(m * m), 0);
    ctx->mmeTailFactorCap = m * m;
  }

  // The block form's factor is formed where it is kept, by blocks over the
  // threads (its inverse is formed the same way for the derivatives).
  std::vector<double> store;
  if (!keep) store.resize((size_t)(m * m));
  double* K = keep ? ctx->mmeTailFactor : store.data();
  if (keep) ctx->mmeTailInverted = 0;
  for (int64_t b = 0; b < m; ++b) {
    double* col = K + b * m;
    const int64_t cb = p + lead.tailColumn(b);
    for (int64_t a = 0; a < b; ++a) col[a] = 0.0;
    for (int64_t a = b; a < m; ++a) col[a] = mmeCrossEntry(F, C, p + lead.tailColumn(a), cb);
    col[b] += Gi[cb - p];
  }
  const int32_t threads = std::max<int32_t>(1, ctx->threadCount);
  int n = (int)m, info = 0;
  if (keep) info = mmeTailCholesky(K, m, threads) ? 0 : 1;
  zlinalgBlasSerialBegin();
  if (!keep) dpotrf_("L", &n, K, &n, &info);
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
  // W = L^-1 B, B the pivot rows over the columns taking part.
  std::vector<double> W((size_t)(m * N));
  for (int64_t j = 0; j < N; ++j) {
    double* w = W.data() + j * m;
    const int64_t cj = cols ? cols[j] : lo + j;
    for (int64_t a = 0; a < m; ++a) w[a] = mmeCrossEntry(F, C, p + lead.tailColumn(a), cj);
  }
  const int64_t solves = (N + kSolveColumns - 1) / kSolveColumns;
  std::vector<SolveItem> solveItems((size_t)solves);
  for (int64_t b = 0; b < solves; ++b) {
    const int64_t c0 = b * kSolveColumns;
    solveItems[(size_t)b] = SolveItem{K, W.data() + c0 * m, n, (int)std::min(kSolveColumns, N - c0)};
  }
  int64_t nx = 0;
  while (nx < N && (cols ? cols[nx] : lo + nx) < p) ++nx;
  TailUpdate u{W.data(), C, cols, m, N, lo, p, addFixedRows, F, nx};
  const int64_t blocks = (N + kTile - 1) / kTile;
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
  if (keep) keptW->swap(W);
  return true;
}

}  // namespace

bool mmeEliminateDenseTail(NrvContext* ctx, double* C, int64_t first, int64_t lo, bool addFixedRows,
                           double* logDet) {
  return eliminateTail(ctx, C, MmeBlockColumns{0, first}, nullptr, ctx->mmeOrderY - lo, lo, addFixedRows, logDet,
                       false, nullptr);
}

const NrvLeadStore* mmeLeadCrossStore(const NrvContext* ctx) {
  return ctx->mmeLeadCrossInStore ? ctx->leadStore : nullptr;
}

bool mmeEliminateBlockTail(NrvContext* ctx, double* C, const MmeBlockColumns& lead, double* logDet) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, na = lead.count, m = q - na;
  const NrvCrossForm F = mmeFormOf(ctx, C);
  if (m <= 0) return false;
  // Only the fixed columns and the response take part: with K = C_TT + G_T,
  // what the elimination leaves on the tail's own rows follows from K^-1
  // (C_TT - C_TT K^-1 C_TT = G_T - G_T K^-1 G_T, C_Tj - C_TT K^-1 C_Tj =
  // G_T K^-1 C_Tj), so the m x m solve and update over the tail's columns
  // are never formed; the derivatives read the tail block from K^-1.
  std::vector<int64_t> cols;
  cols.reserve((size_t)(p + 1));
  for (int64_t j = 0; j < p; ++j) cols.push_back(j);
  cols.push_back(p + q);
  const int64_t N = (int64_t)cols.size(), nb = p + 1;
  std::vector<double> W;
  if (!eliminateTail(ctx, C, lead, cols.data(), N, 0, false, logDet, true, &W)) return false;
  // z_j = K^-1 C(tail, j) = L^-T W(:, j) for the fixed columns and the
  // response.
  std::vector<double>& Z = W;
  {
    const int mm = (int)m, nbi = (int)nb;
    const double one = 1.0;
    zlinalgBlasSerialBegin();
    dtrsm_("L", "L", "T", "N", &mm, &nbi, &one, ctx->mmeTailFactor, &mm, Z.data(), &mm);
    zlinalgBlasSerialEnd();
  }
  // The rows of the fixed effects and of the response over the leading
  // columns, reduced as the whole elimination would: C(j, a) -= z_j' H(:, a)
  // with H the tail rows over the leading columns as the leading pivots left
  // them.
  std::vector<double> delta((size_t)(na * nb), 0.0);
  mmeVisitLeadCross(ctx, C, p, q, lead, [&](int64_t a, int64_t t, double h) {
    double* d = delta.data() + a * nb;
    for (int64_t b = 0; b < nb; ++b) d[b] += h * Z[(size_t)(b * m + t)];
  });
  for (int64_t a = 0; a < na; ++a) {
    const double* d = delta.data() + a * nb;
    const int64_t ca = p + lead.first + a;
    double* Ca = C + nrvCrossRowStart(F, ca);
    for (int64_t b = 0; b < p; ++b) Ca[b] -= d[b];
    C[nrvCrossAt(F, p + q, ca)] -= d[p];
  }
  // The tail rows over the fixed columns and the response: g_t z_j(t).
  const double* Gi = ctx->gMatrix;
  for (int64_t t = 0; t < m; ++t) {
    const int64_t ct = lead.tailColumn(t);
    const double g = Gi[ct];
    double* Ct = C + nrvCrossRowStart(F, p + ct);
    for (int64_t b = 0; b < p; ++b) Ct[b] = g * Z[(size_t)(b * m + t)];
    C[nrvCrossAt(F, p + q, p + ct)] = g * Z[(size_t)(p * m + t)];
  }
  return true;
}

int64_t mmeLeadBlockColumns(NrvContext* ctx, const MmeCallFlags& f, int64_t first) {
  // The pieces serve the derivatives of variance components in the mode in
  // which nrvl sweeps the fixed effects; anything that reads the whole
  // reduced block (M^-1, the detail prints, a fixed sweep here) or another
  // derivative pattern keeps the full reduction.
  if (!ctx->gDiagonal || f.mNeeded || ctx->sparseMme || ctx->gSingular || ctx->qDetail || ctx->gNonlinear ||
      ctx->bdata || ctx->gdata || ctx->unstructObsIndex || ctx->skipXpxSweep || f.sweepHere || ctx->noFixedXpx ||
      !ctx->workPool)
    return 0;
  const int64_t q = ctx->nColsZ;
  int64_t na = 0, leads = 0;
  std::vector<std::pair<int64_t, int64_t>> others;
  for (int32_t k = 0; k < ctx->nCovParms; ++k) {
    if (ctx->parmSide[k] != 0) continue;
    int64_t o = 0, e = 0;
    if (!nrvgdIdentityRows(ctx, k, &o, &e) || e > q || o >= e) return 0;
    if (o == first) {
      na = e - first;
      ++leads;
    } else {
      others.emplace_back(o, e);
    }
  }
  if (leads != 1 || na < 2 || na >= q) return 0;
  // The tail's effects keep their columns together on either side of the run.
  for (const auto& r : others)
    if (r.first < first + na && r.second > first) return 0;
  return na;
}
