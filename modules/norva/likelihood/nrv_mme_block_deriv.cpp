// The derivative terms of variance components when the elimination kept the
// leading random effect's rows apart (mmeEliminateBlockTail). With A the
// leading columns, T the remaining random-effect columns, E the diagonal the
// leading pivots left on A, H the T rows over A as they left them, S = L L'
// the Schur complement of T (factor in mmeTailFactor) and g the diagonal of
// G^-1, W = Z'V^-1Z is
//   W_AA = E - H'S^-1H,  W_AT = H'S^-1 diag(g_T),  W_TT = G_T - G_T S^-1 G_T,
// so that every trace and product the terms need comes from m x m pieces
// (m = |T|) and the sparse H, never from the |A| x |A| block:
//   tr W_AA = sum E - tr(S^-1 N),  N = H H',
//   ||W_AA||^2 = sum E^2 - 2 tr(S^-1 H E H') + tr((S^-1 N)^2),
//   ||W_Aj||^2 = g_j^2 (S^-1 N S^-1)_jj.
// The Hessian's two products of m x m come from Y = S^-1 H, formed by
// blocks of its rows over H's nonzeros: S^-1 N S^-1 = Y Y' and S^-1 N = Y H',
// m nnz(H) multiply-adds each where the dense tiles take m^3 (H has at most
// one nonzero a data row and tail factor). The dense tiles remain for an H
// too full for it, and for a Q of m x m that cannot be had. The random-effect
// solution reads W's diagonal from the same pieces: E - (H'S^-1H)_aa on A,
// (W_TT)_tt on T.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "covariance/nrv_gderiv.h"
#include "covariance/nrv_ginverse.h"
#include "likelihood/nrv_mme_internal.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/numerics/la_status.h"
#include "state/nrv_context.h"

int32_t nrvBlockTracesTestDense = 0;
std::atomic<int64_t> nrvBlockTracesTestSparse{0};

namespace {

struct Range {
  int32_t k;     // the parameter
  int64_t o, e;  // its random-effect columns
};

// The pieces of one subject's block form; the pieces index the leading
// columns a and the tail t from 0, the random-effect columns are a0 + a and
// cols.tailColumn(t).
struct Pieces {
  int64_t p, q, na, m, a0;
  MmeBlockColumns cols;
  const double* C;
  const double* g;              // G^-1, q values
  std::vector<double> E;        // na
  std::vector<int64_t> hStart;  // H by leading column: hStart[a] .. hStart[a+1]-1
  std::vector<int32_t> hRow;    // tail row t of each nonzero
  std::vector<double> hVal;
  const double* Sinv;           // m x m, both triangles (in mmeTailFactor)

  // W_TT = G_T - G_T S^-1 G_T (the elimination leaves the tail block unreduced).
  double wtt(int64_t t, int64_t u) const {
    const double gt = g[cols.tailColumn(t)], w = -gt * g[cols.tailColumn(u)] * Sinv[(size_t)(t * m + u)];
    return t == u ? gt + w : w;
  }
};

void buildPieces(NrvContext* ctx, const double* C, Pieces* P) {
  const int64_t p = P->p, na = P->na, m = P->m, a0 = P->a0;
  P->C = C;
  P->E.resize((size_t)na);
  const NrvCrossForm F = mmeFormOf(ctx, C);
  for (int64_t a = 0; a < na; ++a) P->E[(size_t)a] = C[nrvCrossAt(F, p + a0 + a, p + a0 + a)];
  // H as found, then regrouped by leading column (rows ascending).
  std::vector<int64_t> count((size_t)na + 1, 0);
  std::vector<std::pair<int64_t, int32_t>> at;
  std::vector<double> val;
  mmeVisitLeadCross(ctx, C, p, P->q, P->cols, [&](int64_t a, int64_t t, double h) {
    at.emplace_back(a, (int32_t)t);
    val.push_back(h);
    ++count[(size_t)a + 1];
  });
  P->hStart.assign((size_t)na + 1, 0);
  for (int64_t a = 0; a < na; ++a) P->hStart[(size_t)a + 1] = P->hStart[(size_t)a] + count[(size_t)a + 1];
  P->hRow.resize(at.size());
  P->hVal.resize(at.size());
  std::vector<int64_t> next(P->hStart.begin(), P->hStart.end() - 1);
  for (size_t z = 0; z < at.size(); ++z) {
    const int64_t slot = next[(size_t)at[z].first]++;
    P->hRow[(size_t)slot] = at[z].second;
    P->hVal[(size_t)slot] = val[z];
  }
  // S^-1 in place of the factor the elimination kept.
  if (!ctx->mmeTailInverted) mmeTailInverse(ctx->mmeTailFactor, m, std::max<int32_t>(1, ctx->threadCount));
  ctx->mmeTailInverted = 1;
  P->Sinv = ctx->mmeTailFactor;
}

// y = S^-1 x (m values).
void applySinv(const Pieces& P, const double* x, double* y) {
  const int n = (int)P.m, one = 1;
  const double a = 1.0, z = 0.0;
  zlinalgBlasSerialBegin();
  dgemv_("N", &n, &n, &a, P.Sinv, &n, x, &one, &z, y, &one);
  zlinalgBlasSerialEnd();
}

// y = W x|r, x restricted to the columns of r (y has q values).
void applyW(const Pieces& P, const Range& r, const double* x, double* y) {
  const int64_t na = P.na, m = P.m, a0 = P.a0;
  const double* xa = x + a0;
  double* ya = y + a0;
  std::vector<double> h((size_t)m, 0.0), s((size_t)m);
  if (r.o == a0) {
    for (int64_t a = 0; a < na; ++a)
      for (int64_t z = P.hStart[(size_t)a]; z < P.hStart[(size_t)a + 1]; ++z)
        h[(size_t)P.hRow[(size_t)z]] += P.hVal[(size_t)z] * xa[a];
    applySinv(P, h.data(), s.data());
    for (int64_t a = 0; a < na; ++a) {
      double v = P.E[(size_t)a] * xa[a];
      for (int64_t z = P.hStart[(size_t)a]; z < P.hStart[(size_t)a + 1]; ++z)
        v -= P.hVal[(size_t)z] * s[(size_t)P.hRow[(size_t)z]];
      ya[a] = v;
    }
    for (int64_t t = 0; t < m; ++t) {
      const int64_t j = P.cols.tailColumn(t);
      y[j] = P.g[j] * s[(size_t)t];
    }
    return;
  }
  const int64_t to = P.cols.tailIndex(r.o);
  for (int64_t j = r.o; j < r.e; ++j) h[(size_t)(j - r.o + to)] = P.g[j] * x[j];
  applySinv(P, h.data(), s.data());
  for (int64_t a = 0; a < na; ++a) {
    double v = 0.0;
    for (int64_t z = P.hStart[(size_t)a]; z < P.hStart[(size_t)a + 1]; ++z)
      v += P.hVal[(size_t)z] * s[(size_t)P.hRow[(size_t)z]];
    ya[a] = v;
  }
  for (int64_t t = 0; t < m; ++t) {
    double v = 0.0;
    for (int64_t j = r.o; j < r.e; ++j) v += P.wtt(t, j - r.o + to) * x[j];
    y[P.cols.tailColumn(t)] = v;
  }
}

double dotOver(const double* x, const double* y, const Range& r) {
  double s = 0.0;
  for (int64_t j = r.o; j < r.e; ++j) s += x[j] * y[j];
  return s;
}

// The tiles of Q = S^-1 N formed by one call: b x b.
constexpr int64_t kTile = 128;

// One pair of tiles (I, J), I <= J, of Q and what they add to tr(Q Q) and
// to the diagonal of Q S^-1: Q is never held whole.
// N = H H' by columns: the rows and values of its nonzeros.
struct SparseN {
  std::vector<int64_t> start;  // m + 1
  std::vector<int32_t> row;
  std::vector<double> val;

  // Columns c0 .. c0+count-1 into the dense m x count block out, which holds
  // zeros (fill) or these columns (clear: back to zeros); only the nonzeros
  // are written.
  void scatter(int64_t m, int64_t c0, int64_t count, double* out, bool fill) const {
    for (int64_t c = 0; c < count; ++c) {
      double* col = out + c * m;
      for (int64_t z = start[(size_t)(c0 + c)]; z < start[(size_t)(c0 + c + 1)]; ++z)
        col[row[(size_t)z]] = fill ? val[(size_t)z] : 0.0;
    }
  }
};

// N's columns in the order of the leading columns, as the dense sum
// sum over a of h_a h_a' would add them.
void formSparseN(const Pieces& P, SparseN* N) {
  const int64_t na = P.na, m = P.m;
  // H by tail rows: the leading columns of each, ascending.
  std::vector<int64_t> tStart((size_t)m + 1, 0);
  for (int32_t t : P.hRow) ++tStart[(size_t)t + 1];
  for (int64_t t = 0; t < m; ++t) tStart[(size_t)t + 1] += tStart[(size_t)t];
  std::vector<int64_t> tLead(P.hRow.size()), next(tStart.begin(), tStart.end() - 1);
  std::vector<double> tVal(P.hRow.size());
  for (int64_t a = 0; a < na; ++a)
    for (int64_t z = P.hStart[(size_t)a]; z < P.hStart[(size_t)a + 1]; ++z) {
      const int64_t slot = next[(size_t)P.hRow[(size_t)z]]++;
      tLead[(size_t)slot] = a;
      tVal[(size_t)slot] = P.hVal[(size_t)z];
    }
  std::vector<double> acc((size_t)m, 0.0);
  std::vector<char> seen((size_t)m, 0);
  std::vector<int32_t> rows;
  N->start.assign((size_t)m + 1, 0);
  for (int64_t u = 0; u < m; ++u) {
    rows.clear();
    for (int64_t y = tStart[(size_t)u]; y < tStart[(size_t)u + 1]; ++y) {
      const int64_t a = tLead[(size_t)y];
      const double hu = tVal[(size_t)y];
      for (int64_t z = P.hStart[(size_t)a]; z < P.hStart[(size_t)a + 1]; ++z) {
        const int32_t t = P.hRow[(size_t)z];
        if (!seen[(size_t)t]) seen[(size_t)t] = 1, rows.push_back(t);
        acc[(size_t)t] += hu * P.hVal[(size_t)z];
      }
    }
    std::sort(rows.begin(), rows.end());
    for (int32_t t : rows) {
      N->row.push_back(t);
      N->val.push_back(acc[(size_t)t]);
      acc[(size_t)t] = 0.0;
      seen[(size_t)t] = 0;
    }
    N->start[(size_t)u + 1] = (int64_t)N->row.size();
  }
}

struct TilePair {
  const double* S;  // m x m
  const SparseN* N;
  int64_t m, i0, j0;
  double qq;                // sum over i in I, j in J of Q(i, j) Q(j, i), both ways when I != J
  std::vector<double> dI;   // over I: sum over j in J of Q(i, j) S^-1(j, i)
  std::vector<double> dJ;   // over J: sum over i in I of Q(j, i) S^-1(i, j) (I != J)
};

void tilePairRoutine(void*, void* item) {
  TilePair& t = *static_cast<TilePair*>(item);
  const int64_t m = t.m, bi = std::min(kTile, m - t.i0), bj = std::min(kTile, m - t.j0);
  const int ib = (int)bi, jb = (int)bj, mm = (int)m;
  const double one = 1.0, zero = 0.0;
  static thread_local std::vector<double> QIJ, QJI, NI, NJ;
  QIJ.resize((size_t)(bi * bj));
  QJI.resize((size_t)(bi * bj));
  // The dense columns of N stay zeros between tiles.
  if (NI.size() != (size_t)(m * kTile)) NI.assign((size_t)(m * kTile), 0.0), NJ.assign((size_t)(m * kTile), 0.0);
  // Q(I, J) = S^-1(I, :) N(:, J), column-major bi x bj.
  t.N->scatter(m, t.j0, bj, NJ.data(), true);
  dgemm_("N", "N", &ib, &jb, &mm, &one, t.S + t.i0, &mm, NJ.data(), &mm, &zero, QIJ.data(), &ib);
  t.N->scatter(m, t.j0, bj, NJ.data(), false);
  const bool diagonal = t.i0 == t.j0;
  if (!diagonal) {
    t.N->scatter(m, t.i0, bi, NI.data(), true);
    dgemm_("N", "N", &jb, &ib, &mm, &one, t.S + t.j0, &mm, NI.data(), &mm, &zero, QJI.data(), &jb);
    t.N->scatter(m, t.i0, bi, NI.data(), false);
  }
  const double* qji = diagonal ? QIJ.data() : QJI.data();  // Q(J, I), column-major bj x bi
  t.dI.assign((size_t)bi, 0.0);
  t.dJ.assign(diagonal ? 0 : (size_t)bj, 0.0);
  double qq = 0.0;
  for (int64_t j = 0; j < bj; ++j)
    for (int64_t i = 0; i < bi; ++i) {
      const double qij = QIJ[(size_t)(j * bi + i)];
      qq += qij * qji[(size_t)(i * bj + j)];
      // S^-1(j, i) at column i0 + i, row j0 + j.
      t.dI[(size_t)i] += qij * t.S[(size_t)((t.i0 + i) * m + t.j0 + j)];
    }
  if (!diagonal) {
    for (int64_t i = 0; i < bi; ++i)
      for (int64_t j = 0; j < bj; ++j) t.dJ[(size_t)j] += qji[(size_t)(i * bj + j)] * t.S[(size_t)((t.j0 + j) * m + t.i0 + i)];
    qq *= 2.0;
  }
  t.qq = qq;
}

// Rows of Y = S^-1 H and Q = S^-1 N formed by one call: their pieces of S^-1
// and of Q (kRows x m each, 2.5 MB at a tail of 10^4) stay near the core,
// and each nonzero of H still moves kRows values (64 rows took 1.8 times as
// long, 16 rows 1.1 times); a last block of fewer rows is padded with zeros
// so that every loop runs kRows long.
constexpr int64_t kRows = 32;

// Q is never held whole: tr(Q Q) pairs Q(I, J) with Q(J, I), so the row
// block I keeps its tiles left of and on its diagonal (lower) and puts those
// right of it into the columns of their block (above[J], the rows of the
// blocks before J), which the row block J pairs with its own and gives back.
// At most a quarter of m x m is held at once.
struct QStore {
  int64_t m;
  std::vector<std::unique_ptr<double[]>> above;  // by column block: (its first row) x (its width)
};

// Rows i0 .. i0+kRows-1 (those below m) of Q, and of the diagonal of Y Y'
// into diag.
struct RowBlock {
  const Pieces* P;
  QStore* store;
  double* diag;
  int64_t i0;
  std::vector<double> lower;  // Q(rows, 0 .. i0+b-1), column-major, kRows rows
  double qq;                  // what the rows add to tr(Q Q)
};

void rowBlockRoutine(void*, void* item) {
  RowBlock& w = *static_cast<RowBlock*>(item);
  const Pieces& P = *w.P;
  const int64_t m = P.m, na = P.na, i0 = w.i0, b = std::min(kRows, m - i0);
  static thread_local std::vector<double> SI, QI;
  SI.assign((size_t)(kRows * m), 0.0);
  QI.assign((size_t)(kRows * m), 0.0);
  // S^-1(rows, r) is a piece of column r (both triangles are held).
  for (int64_t r = 0; r < m; ++r) std::memcpy(&SI[(size_t)(r * kRows)], P.Sinv + r * m + i0, sizeof(double) * (size_t)b);
  const double* __restrict si = SI.data();
  double* __restrict qi = QI.data();
  const int32_t* hRow = P.hRow.data();
  const double* hVal = P.hVal.data();
  double y[kRows], d[kRows];
  std::fill(d, d + kRows, 0.0);
  for (int64_t a = 0; a < na; ++a) {
    const int64_t z0 = P.hStart[(size_t)a], z1 = P.hStart[(size_t)a + 1];
    if (z0 == z1) continue;
    // y = Y(rows, a) = S^-1(rows, :) h_a.
    std::fill(y, y + kRows, 0.0);
    for (int64_t z = z0; z < z1; ++z) {
      const double v = hVal[z];
      const double* s = si + (int64_t)hRow[z] * kRows;
      for (int64_t i = 0; i < kRows; ++i) y[i] += v * s[i];
    }
    for (int64_t i = 0; i < kRows; ++i) d[i] += y[i] * y[i];
    // Q(rows, :) += y h_a'.
    for (int64_t z = z0; z < z1; ++z) {
      const double v = hVal[z];
      double* q = qi + (int64_t)hRow[z] * kRows;
      for (int64_t i = 0; i < kRows; ++i) q[i] += v * y[i];
    }
  }
  std::memcpy(w.diag + i0, d, sizeof(double) * (size_t)b);
  const int64_t e = i0 + b;
  w.lower.assign(qi, qi + e * kRows);
  for (int64_t j0 = e; j0 < m; j0 += kRows) {
    double* to = w.store->above[(size_t)(j0 / kRows)].get();
    for (int64_t j = j0; j < std::min(m, j0 + kRows); ++j)
      std::memcpy(to + (j - j0) * j0 + i0, qi + j * kRows, sizeof(double) * (size_t)b);
  }
}

// tr(Q(I, J) Q(J, I)) over the row block's own tile and, twice, over the
// blocks J before it; then their tiles over its columns are given back.
void pairRoutine(void*, void* item) {
  RowBlock& w = *static_cast<RowBlock*>(item);
  const int64_t m = w.store->m, i0 = w.i0, b = std::min(kRows, m - i0);
  const double* L = w.lower.data();  // Q(i0 + i, j) at j * kRows + i
  const double* A = w.store->above[(size_t)(i0 / kRows)].get();  // Q(j, i0 + i) at i * i0 + j
  double own = 0.0, before = 0.0;
  for (int64_t i = 0; i < b; ++i)
    for (int64_t j = 0; j < b; ++j) own += L[(i0 + j) * kRows + i] * L[(i0 + i) * kRows + j];
  for (int64_t j0 = 0; j0 < i0; j0 += kRows) {
    double s = 0.0;
    for (int64_t i = 0; i < b; ++i)
      for (int64_t j = j0; j < j0 + kRows; ++j) s += L[j * kRows + i] * A[i * i0 + j];
    before += s;
  }
  w.qq = own + 2.0 * before;
  w.store->above[(size_t)(i0 / kRows)].reset();
  std::vector<double>().swap(w.lower);
}

// The traces of the leading block: tr(S^-1 N), and with the Hessian
// tr(S^-1 H E H'), tr((S^-1 N)^2) and the diagonal of S^-1 N S^-1.
struct LeadTraces {
  double sn = 0.0, sne = 0.0, snsn = 0.0;
  std::vector<double> diagQ;
};

// Row blocks formed together, then paired: a number fixed by m alone (the
// sums do not depend on the threads), 24 of them, which share out evenly over
// up to four or six threads, or half the blocks of a short tail so that it
// takes the course of a long one.
int64_t waveBlocks(int64_t blocks) { return std::max<int64_t>(1, std::min<int64_t>(24, blocks / 2)); }

// The Hessian's traces from the rows of Y; false when the tiles of Q right
// of the diagonal cannot be had.
bool sparseHessianTraces(const Pieces& P, int32_t threads, LeadTraces* lt) {
  const int64_t m = P.m, blocks = (m + kRows - 1) / kRows;
  QStore store{m, {}};
  store.above.resize((size_t)blocks);
  // Their pages are taken as the rows are written.
  for (int64_t J = 1; J < blocks; ++J) {
    const int64_t j0 = J * kRows;
    store.above[(size_t)J].reset(new (std::nothrow) double[(size_t)(j0 * std::min(kRows, m - j0))]);
    if (!store.above[(size_t)J]) return false;
  }
  lt->diagQ.assign((size_t)m, 0.0);
  const int64_t waveSize = waveBlocks(blocks);
  for (int64_t w0 = 0; w0 < blocks; w0 += waveSize) {
    std::vector<RowBlock> wave;
    for (int64_t I = w0; I < std::min(blocks, w0 + waveSize); ++I)
      wave.push_back(RowBlock{&P, &store, lt->diagQ.data(), I * kRows, {}, 0.0});
    zpudRunItems(wave, threads, rowBlockRoutine);
    zpudRunItems(wave, threads, pairRoutine);
    for (const RowBlock& w : wave) lt->snsn += w.qq;
  }
  nrvBlockTracesTestSparse.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The same by the dense tile pairs.
void denseHessianTraces(const Pieces& P, int32_t threads, LeadTraces* lt) {
  const int64_t m = P.m;
  // N = H H' held by its nonzeros; the tiles densify the columns they read.
  SparseN N;
  formSparseN(P, &N);
  // The pairs of tiles of a split fixed by m alone, one serial product each,
  // shared out over the threads and summed in their order: the same bits
  // whatever their number.
  const int64_t tiles = (m + kTile - 1) / kTile;
  std::vector<TilePair> pairs;
  pairs.reserve((size_t)(tiles * (tiles + 1) / 2));
  for (int64_t I = 0; I < tiles; ++I)
    for (int64_t J = I; J < tiles; ++J) pairs.push_back(TilePair{P.Sinv, &N, m, I * kTile, J * kTile, 0.0, {}, {}});
  zlinalgBlasSerialBegin();
  zpudRunItems(pairs, threads, tilePairRoutine);
  zlinalgBlasSerialEnd();
  lt->diagQ.assign((size_t)m, 0.0);
  for (const TilePair& t : pairs) {
    lt->snsn += t.qq;
    for (size_t i = 0; i < t.dI.size(); ++i) lt->diagQ[(size_t)t.i0 + i] += t.dI[i];
    for (size_t j = 0; j < t.dJ.size(); ++j) lt->diagQ[(size_t)t.j0 + j] += t.dJ[j];
  }
}

// h_a' S^-1 h_a, h_a the column a of H: (H'S^-1H)_aa.
double leadQuadratic(const Pieces& P, int64_t a) {
  const int64_t m = P.m, z0 = P.hStart[(size_t)a], z1 = P.hStart[(size_t)a + 1];
  double s = 0.0;
  for (int64_t u = z0; u < z1; ++u)
    for (int64_t v = z0; v < z1; ++v)
      s += P.hVal[(size_t)u] * P.Sinv[(size_t)(P.hRow[(size_t)u] * m + P.hRow[(size_t)v])] * P.hVal[(size_t)v];
  return s;
}

LeadTraces leadTraces(const Pieces& P, bool hessian, int32_t threads) {
  const int64_t na = P.na, m = P.m;
  LeadTraces lt;
  for (int64_t a = 0; a < na; ++a) {
    const double s = leadQuadratic(P, a);
    lt.sn += s;
    lt.sne += P.E[(size_t)a] * s;
  }
  if (!hessian) return lt;
  // The rows of Y cost 2 m nnz(H) at a few times the dense products' cost a
  // multiply-add: the dense tiles only for an H much fuller than a design's.
  const bool sparse = !nrvBlockTracesTestDense && (m < 256 || (int64_t)P.hRow.size() * 8 <= m * m);
  if (!(sparse && sparseHessianTraces(P, threads, &lt))) denseHessianTraces(P, threads, &lt);
  return lt;
}

// The pieces of the block form at C, G's inverse formed first.
void blockPieces(NrvContext* ctx, const double* C, Pieces* P) {
  const int64_t na = ctx->mmeLeadBlock, a0 = ctx->mmeLeadFirst;
  if (ctx->gMatrixForm != 2) nrvgi(ctx);
  P->p = ctx->nFixedColumns;
  P->q = ctx->nColsZ;
  P->na = na;
  P->m = P->q - na;
  P->a0 = a0;
  P->cols = MmeBlockColumns{a0, na};
  P->g = ctx->gMatrix;
  buildPieces(ctx, C, P);
}

}  // namespace

void mmeBlockWDiagonal(NrvContext* ctx, const double* C, double* w) {
  Pieces P;
  blockPieces(ctx, C, &P);
  for (int64_t a = 0; a < P.na; ++a) w[P.a0 + a] = P.E[(size_t)a] - leadQuadratic(P, a);
  for (int64_t t = 0; t < P.m; ++t) w[P.cols.tailColumn(t)] = P.wtt(t, t);
}

void mmeBlockDerivTerms(NrvContext* ctx, const double* C, const double* wzr, const double* wxz, bool quad,
                        bool quad2, bool residX, bool reml) {
  Pieces P;
  blockPieces(ctx, C, &P);
  const int64_t p = P.p, q = P.q, a0 = P.a0;
  std::vector<Range> free;
  for (int32_t k = 0; k < ctx->nCovParms; ++k) {
    if (ctx->parmSide[k] != 0 || (ctx->holdPresent && ctx->parmHeld[k])) continue;
    Range r{k, 0, 0};
    nrvgdIdentityRows(ctx, k, &r.o, &r.e);
    free.push_back(r);
  }
  const bool hessian = ctx->needHessian != 0;
  const LeadTraces lt = leadTraces(P, hessian, std::max<int32_t>(1, ctx->threadCount));
  double sumE = 0.0, sumE2 = 0.0;
  for (double e : P.E) sumE += e, sumE2 += e * e;
  const bool remlX = reml && p > 0;
  std::vector<double> out((size_t)p + 1), O((size_t)ctx->xpxYRow + 1), y((size_t)q), yx;
  if (remlX && hessian) yx.resize((size_t)(p * q));
  for (size_t fk = 0; fk < free.size(); ++fk) {
    const Range& rk = free[fk];
    const int32_t k = rk.k;
    double tr = 0.0;
    if (rk.o == a0) {
      tr = sumE - lt.sn;
    } else {
      for (int64_t j = rk.o; j < rk.e; ++j) tr += P.wtt(P.cols.tailIndex(j), P.cols.tailIndex(j));
    }
    ctx->gradTrace[k] += tr;
    double v = 0.0;
    if (quad) {
      nrvgdab(ctx, k, (int32_t)q, wzr, 1, wzr, &v);
      ctx->gradQuad[k] -= v;
    }
    if (residX && p > 0) {
      nrvgdab(ctx, k, (int32_t)q, wxz, (int32_t)p, wzr, out.data());
      for (int64_t j = 0; j < p; ++j) ctx->derivResidX[k * p + j] += out[(size_t)j];
    }
    if (remlX) {
      // X_k X_k' over the parameter's columns of W(X,Z).
      std::fill(O.begin(), O.end(), 0.0);
      for (int64_t r = rk.o; r < rk.e; ++r)
        for (int64_t a = 0; a < p; ++a) {
          const double xa = wxz[a * q + r];
          double* Oa = O.data() + mmePackedRow(a);
          for (int64_t b = 0; b <= a; ++b) Oa[b] += xa * wxz[b * q + r];
        }
      double* dx = ctx->derivXpx + k * ctx->xpxYRow;
      for (int64_t e = 0; e < ctx->xpxYRow; ++e) dx[e] += O[(size_t)e];
    }
    if (!hessian) continue;
    if (quad2) applyW(P, rk, wzr, y.data());
    if (remlX)
      for (int64_t j = 0; j < p; ++j) applyW(P, rk, wxz + j * q, yx.data() + j * q);
    for (size_t fl = 0; fl <= fk; ++fl) {
      const Range& rl = free[fl];
      const int32_t l = rl.k;
      const int64_t kl = mmePackedRow(std::max(k, l)) + std::min(k, l);
      // ||W_lk||^2.
      double f2 = 0.0;
      if (rk.o == a0 && rl.o == a0) {
        f2 = sumE2 - 2.0 * lt.sne + lt.snsn;
      } else if (rk.o == a0 || rl.o == a0) {
        const Range& rt = rk.o == a0 ? rl : rk;
        for (int64_t j = rt.o; j < rt.e; ++j) f2 += P.g[j] * P.g[j] * lt.diagQ[(size_t)P.cols.tailIndex(j)];
      } else {
        for (int64_t i = rl.o; i < rl.e; ++i)
          for (int64_t j = rk.o; j < rk.e; ++j) {
            const double w = P.wtt(P.cols.tailIndex(i), P.cols.tailIndex(j));
            f2 += w * w;
          }
      }
      ctx->hessTrace[kl] -= f2;
      if (quad2) ctx->hessQuad[kl] += 2.0 * dotOver(wzr, y.data(), rl);
      if (remlX) {
        double s = 0.0;
        for (int64_t j = 0; j < p; ++j) s += dotOver(wxz + j * q, yx.data() + j * q, rl);
        ctx->hessReml[kl] += 2.0 * s;
      }
    }
  }
}
