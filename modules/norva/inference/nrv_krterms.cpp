// The Kenward-Roger and Satterthwaite terms after the equations are solved:
// the adjustment of the fixed-effects covariance for the variability of the
// covariance-parameter estimates, and the derivatives C P_k C of C.
//
// Over the whole equations most P_k touch few columns (a variance component
// is a diagonal over the columns of its effect, a structure with SUBJECT= a
// block per subject), so every product is formed over the nonzero rows of
// its factors and the blocks of P_k only, with the dense parts in BLAS:
// C P_k C = C[:, S] P_SS C[S, :], P_i C P_j = P_i[S_i] C[S_i, S_j] P_j[S_j].
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "inference/nrv_inference.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/thread_puddle.h"
#include "state/nrv_df_record.h"

namespace {

inline size_t packedAt(int64_t i, int64_t j) { return (size_t)(i * (i + 1) / 2 + j); }

// A row-major work matrix (rows of ld doubles) whose elements are written
// before they are read. Fresh memory is costly to touch at these sizes (more
// than the products on some machines), so areas are neither zero-filled nor
// taken twice where one can serve again.
struct Buffer {
  std::unique_ptr<double[]> own;
  double* data = nullptr;
  size_t size = 0;
  int32_t ld = 0;
  Buffer() = default;
  Buffer(size_t n, int32_t rowLength) : own(new double[n > 0 ? n : 1]), data(own.get()), size(n), ld(rowLength) {}
  static Buffer view(double* d, size_t n, int32_t rowLength) {
    Buffer b;
    b.data = d;
    b.size = n;
    b.ld = rowLength;
    return b;
  }
};

// The nonzero rows S of a packed symmetric matrix, grouped into the blocks
// of its block-diagonal form (a variance component: blocks of one; a
// structure over several columns per subject: a block per subject), with
// each block's dense matrix. The positions of a block in S are consecutive.
struct Support {
  std::vector<int32_t> index;       // S, block after block
  std::vector<int32_t> blockStart;  // position in S of each block, then |S|
  std::vector<size_t> valueStart;   // each block's b x b matrix in values
  std::vector<double> values;
  int32_t size() const { return (int32_t)index.size(); }
  int32_t blocks() const { return (int32_t)blockStart.size() - 1; }
  int32_t blockSize(int32_t b) const { return blockStart[b + 1] - blockStart[b]; }
};

int32_t findRoot(std::vector<int32_t>& parent, int32_t i) {
  while (parent[(size_t)i] != i) {
    parent[(size_t)i] = parent[(size_t)parent[(size_t)i]];
    i = parent[(size_t)i];
  }
  return i;
}

// whole: every row, as one block.
Support supportOf(const double* A, int32_t n, bool whole) {
  Support s;
  std::vector<int32_t> parent((size_t)n);
  std::vector<char> used((size_t)n, whole ? 1 : 0);
  for (int32_t i = 0; i < n; ++i) parent[(size_t)i] = whole ? 0 : i;
  if (!whole)
    for (int64_t i = 0; i < n; ++i) {
      const double* row = A + packedAt(i, 0);
      for (int64_t j = 0; j <= i; ++j) {
        if (row[j] == 0.0) continue;
        used[(size_t)i] = used[(size_t)j] = 1;
        if (j == i) continue;
        int32_t a = findRoot(parent, (int32_t)i), b = findRoot(parent, (int32_t)j);
        if (a != b) parent[(size_t)(a > b ? a : b)] = a < b ? a : b;
      }
    }
  // Blocks in the order of their first row, rows ascending within a block.
  std::vector<int32_t> blockOf((size_t)n, -1), count;
  for (int32_t i = 0; i < n; ++i) {
    if (!used[(size_t)i]) continue;
    const int32_t r = findRoot(parent, i);
    if (blockOf[(size_t)r] < 0) {
      blockOf[(size_t)r] = (int32_t)count.size();
      count.push_back(0);
    }
    count[(size_t)blockOf[(size_t)r]]++;
  }
  const int32_t nb = (int32_t)count.size();
  s.blockStart.assign((size_t)nb + 1, 0);
  for (int32_t b = 0; b < nb; ++b) s.blockStart[(size_t)b + 1] = s.blockStart[(size_t)b] + count[(size_t)b];
  s.index.resize((size_t)s.blockStart[(size_t)nb]);
  std::vector<int32_t> fill(s.blockStart.begin(), s.blockStart.end() - 1);
  for (int32_t i = 0; i < n; ++i)
    if (used[(size_t)i]) s.index[(size_t)fill[(size_t)blockOf[(size_t)findRoot(parent, i)]]++] = i;
  s.valueStart.resize((size_t)nb + 1, 0);
  for (int32_t b = 0; b < nb; ++b)
    s.valueStart[(size_t)b + 1] = s.valueStart[(size_t)b] + (size_t)s.blockSize(b) * s.blockSize(b);
  s.values.resize(s.valueStart[(size_t)nb]);
  for (int32_t b = 0; b < nb; ++b) {
    const int32_t first = s.blockStart[(size_t)b], m = s.blockSize(b);
    double* B = &s.values[s.valueStart[(size_t)b]];
    for (int32_t t = 0; t < m; ++t)
      for (int32_t u = 0; u <= t; ++u) {
        const int64_t i = s.index[(size_t)(first + t)], j = s.index[(size_t)(first + u)];
        B[(size_t)t * m + u] = B[(size_t)u * m + t] = A[i >= j ? packedAt(i, j) : packedAt(j, i)];
      }
  }
  return s;
}

// out (r x m, rows of ldo) = A (r x k, rows of lda) B (k x m, rows of ldb).
void multiply(const double* A, int32_t lda, const double* B, int32_t ldb, int32_t r, int32_t k, int32_t m, double* out,
              int32_t ldo) {
  if (r == 0 || m == 0) return;
  if (k == 0) {
    for (int64_t a = 0; a < r; ++a) std::memset(out + a * ldo, 0, sizeof(double) * (size_t)m);
    return;
  }
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, r, m, k, 1.0, A, lda, B, ldb, 0.0, out, ldo);
}

// out (r x r) = A (r x k) B' for B (r x k).
void multiplyTransposed(const Buffer& A, const Buffer& B, int32_t r, int32_t k, double* out) {
  if (r == 0) return;
  if (k == 0) {
    std::memset(out, 0, sizeof(double) * (size_t)r * r);
    return;
  }
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r, r, k, 1.0, A.data, A.ld, B.data, B.ld, 0.0, out, r);
}

// The columns S of the packed symmetric C of order n, as an n x |S| matrix.
// A square copy of C would hold as much again as the largest of them.
Buffer columns(const double* C, int32_t n, const std::vector<int32_t>& S) {
  const size_t m = S.size();
  Buffer G((size_t)n * m, (int32_t)(m > 0 ? m : 1));
  for (int64_t a = 0; a < n; ++a) {
    const double* row = C + packedAt(a, 0);
    double* g = G.data + (size_t)a * m;
    for (size_t t = 0; t < m; ++t) {
      const int64_t b = S[t];
      g[t] = b <= a ? row[b] : C[packedAt(b, a)];
    }
  }
  return G;
}

// The rows S of the r x m matrix M: M itself when S is every row in order,
// else gathered into scratch (at least |S| m doubles).
const double* rows(const double* M, int32_t r, int32_t m, const std::vector<int32_t>& S, double* scratch) {
  bool same = (int32_t)S.size() == r;
  for (size_t t = 0; t < S.size() && same; ++t) same = S[t] == (int32_t)t;
  if (same) return M;
  for (size_t t = 0; t < S.size(); ++t)
    std::memcpy(scratch + t * m, M + (size_t)S[t] * m, sizeof(double) * (size_t)m);
  return scratch;
}

// Rows of one product of a large block handed to a thread: a fixed split.
constexpr int32_t kRowTile = 256;

struct RowTile {
  const double *A, *B;
  double* out;
  int32_t lda, ldb, ldo, rows, k, m;
};

void rowTile(void*, void* item) {
  const RowTile& t = *static_cast<RowTile*>(item);
  multiply(t.A, t.lda, t.B, t.ldb, t.rows, t.k, t.m, t.out, t.ldo);
}

// out (r x |S|) = M (r x |S|, rows of M.ld) times the support's matrix; the
// rows of a large block go by tiles over the threads.
void timesSupport(const Buffer& M, int32_t r, const Support& s, double* out, int32_t threads) {
  const int32_t m = s.size();
  for (int32_t b = 0; b < s.blocks(); ++b) {
    const int32_t off = s.blockStart[(size_t)b], sb = s.blockSize(b);
    const double* B = &s.values[s.valueStart[(size_t)b]];
    if (sb == 1) {
      for (int64_t a = 0; a < r; ++a) out[(size_t)(a * m + off)] = M.data[(size_t)(a * M.ld + off)] * B[0];
    } else if (sb < kRowTile || r <= kRowTile) {
      multiply(M.data + off, M.ld, B, sb, r, sb, sb, out + off, m);
    } else {
      std::vector<RowTile> tiles;
      for (int32_t a0 = 0; a0 < r; a0 += kRowTile)
        tiles.push_back(RowTile{M.data + (size_t)a0 * M.ld + off, B, out + (size_t)a0 * m + off, M.ld, sb, m,
                                std::min(kRowTile, r - a0), sb, sb});
      ThreadPuddle puddle{};
      if (threads > 1 && zpudi(&puddle, std::min<int32_t>(threads, (int32_t)tiles.size()), 0, rowTile) == 0) {
        for (RowTile& t : tiles) zpudenq(&puddle, &t);
        zpudwt(&puddle);
        zpudt(&puddle);
      } else {
        for (RowTile& t : tiles) rowTile(nullptr, &t);
      }
    }
  }
}

// out (|S| x k) = the support's matrix times M (|S| x k).
void supportTimes(const Support& s, const double* M, int32_t k, double* out) {
  for (int32_t b = 0; b < s.blocks(); ++b) {
    const int32_t off = s.blockStart[(size_t)b], sb = s.blockSize(b);
    const double* B = &s.values[s.valueStart[(size_t)b]];
    if (sb == 1) {
      for (int64_t u = 0; u < k; ++u) out[(size_t)(off * (int64_t)k + u)] = B[0] * M[(size_t)(off * (int64_t)k + u)];
    } else {
      multiply(B, sb, M + (size_t)off * k, k, sb, sb, k, out + (size_t)off * k, k);
    }
  }
}

bool allFinite(const double* a, size_t n) {
  for (size_t e = 0; e < n; ++e)
    if (!std::isfinite(a[e])) return false;
  return true;
}

// One P_k: its support, C[:, S] and C P_k over the columns S (n x |S| each).
// Without Kenward-Roger neither need be held whole: with blocks of one (a
// variance component) C P_k is C[:, S] with scaled columns, and with one
// block over many rows (the residual's) timesSupport forms it by row tiles
// anyway; either is then formed a row tile at a time from the packed C, as
// the product reads it.
struct Factor {
  Support s;
  Buffer CS, CP;
  int32_t rowsByTile = 0;          // 1: scaled columns, 2: one large block
  const double* packed = nullptr;  // C, with rowsByTile
};

// Rows r0..r0+rr-1 of C[:, S] (rr x |S|) from the packed C of order n, S
// ascending: the part of a row at or before its diagonal is read along it,
// the rest down the columns, which are rows of the packed C past the block.
void gatherRows(const double* C, const std::vector<int32_t>& S, int32_t r0, int32_t rr, double* out) {
  const size_t m = S.size();
  const int64_t end = (int64_t)r0 + rr;
  size_t past = 0;  // the first position of S at or after the block's end
  while (past < m && S[past] < end) ++past;
  for (int64_t b = r0; b < end; ++b) {
    const double* row = C + packedAt(b, 0);
    double* g = out + (size_t)(b - r0) * m;
    for (size_t t = 0; t < past; ++t) {
      const int64_t j = S[t];
      g[t] = j <= b ? row[j] : C[packedAt(j, b)];
    }
  }
  for (size_t t = past; t < m; ++t) {
    const double* col = C + packedAt(S[t], r0);
    for (int32_t i = 0; i < rr; ++i) out[(size_t)i * m + t] = col[i];
  }
}

// Rows a0..a0+ra-1 of C P_k, with the products timesSupport forms; rows
// holds those rows of C[:, S].
void tileRowsCP(const Factor& f, const double* rows, int32_t ra, double* out) {
  const Support& s = f.s;
  const int32_t m = s.size();
  if (f.rowsByTile == 2) {
    multiply(rows, m, s.values.data(), m, ra, m, m, out, m);
    return;
  }
  for (int32_t b = 0; b < s.blocks(); ++b) {
    const int32_t off = s.blockStart[(size_t)b];
    const double v = s.values[s.valueStart[(size_t)b]];
    for (int64_t a = 0; a < ra; ++a) out[(size_t)(a * m + off)] = rows[(size_t)(a * m + off)] * v;
  }
}

int32_t rowsByTile(const Support& s, int32_t n) {
  if (s.blocks() == 1 && s.blockSize(0) >= kRowTile && n > kRowTile) return 2;
  for (int32_t b = 0; b < s.blocks(); ++b)
    if (s.blockSize(b) != 1) return 0;
  return 1;
}

// C P_k C into the packed out, one row block of its lower triangle per job:
// rows from C P_k, columns from C[:, S], each tile one serial product of a
// shape fixed by the sizes, so the threads change no bit.
constexpr int32_t kProductTile = kRowTile;

struct ProductJob {
  const Factor* f;
  double* out;
  int32_t n;
  int32_t rows;  // rows of the product formed: the leading ones
};

struct ProductRows {
  const ProductJob* job;
  int32_t a0;
};

void productRows(void*, void* item) {
  const ProductRows& t = *static_cast<ProductRows*>(item);
  const Factor& f = *t.job->f;
  const int32_t n = t.job->n, m = f.s.size();
  const int32_t ra = std::min(n - t.a0, kProductTile);
  // A tile keeps its shape when fewer of its rows are formed: the same bits.
  const int64_t rowEnd = std::min<int64_t>(t.a0 + ra, t.job->rows);
  static thread_local std::vector<double> T, rowsCP, rowsCS;
  const double* A = nullptr;
  int32_t lda = f.CP.ld;
  if (m > 0 && f.rowsByTile) {
    if (rowsCP.size() < (size_t)ra * m) rowsCP.resize((size_t)ra * m);
    if (rowsCS.size() < (size_t)kProductTile * m) rowsCS.resize((size_t)kProductTile * m);
    gatherRows(f.packed, f.s.index, t.a0, ra, rowsCS.data());
    tileRowsCP(f, rowsCS.data(), ra, rowsCP.data());
    A = rowsCP.data();
    lda = m;
  } else if (m > 0) {
    A = f.CP.data + (size_t)t.a0 * f.CP.ld;
  }
  // The diagonal tile first, while row block a0's rows of C[:, S] are in
  // hand; the tiles are independent, so their order changes no bit.
  for (int32_t k = 0; k <= t.a0 / kProductTile; ++k) {
    const int32_t b0 = k == 0 ? t.a0 : (k - 1) * kProductTile;
    const int32_t rb = std::min(n - b0, kProductTile);
    if (T.size() < (size_t)ra * rb) T.resize((size_t)ra * rb);
    if (m == 0) {
      std::fill(T.begin(), T.begin() + (ptrdiff_t)ra * rb, 0.0);  // T may be empty
    } else {
      const double* B = f.CS.data + (size_t)b0 * f.CS.ld;
      int32_t ldb = f.CS.ld;
      if (f.rowsByTile) {
        if (b0 != t.a0) gatherRows(f.packed, f.s.index, b0, rb, rowsCS.data());
        B = rowsCS.data();
        ldb = m;
      }
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ra, rb, m, 1.0, A, lda, B, ldb, 0.0, T.data(), rb);
    }
    for (int64_t a = t.a0; a < rowEnd; ++a) {
      double* row = t.job->out + packedAt(a, 0);
      const double* x = T.data() + (size_t)(a - t.a0) * rb;
      const int64_t last = std::min<int64_t>(a, b0 + rb - 1);
      for (int64_t b = b0; b <= last; ++b) row[b] = x[b - b0];
    }
  }
}

void productOverTiles(const Factor& f, int32_t n, int32_t rows, double* out, int32_t threads) {
  const ProductJob job{&f, out, n, rows};
  std::vector<ProductRows> blocks;
  // The longest row blocks (the last) go first.
  for (int32_t a0 = (n - 1) / kProductTile * kProductTile; a0 >= 0; a0 -= kProductTile)
    if (a0 < rows) blocks.push_back(ProductRows{&job, a0});
  ThreadPuddle puddle{};
  if (threads > 1 && blocks.size() > 1 &&
      zpudi(&puddle, std::min<int32_t>(threads, (int32_t)blocks.size()), 0, productRows) == 0) {
    for (ProductRows& t : blocks) zpudenq(&puddle, &t);
    zpudwt(&puddle);
    zpudt(&puddle);
  } else {
    for (ProductRows& t : blocks) productRows(nullptr, &t);
  }
}

// formed: the leading rows of every C P_k C formed (the order n for all);
// fewer only without Kenward-Roger.
int32_t combine(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted, int32_t threads,
                int32_t formed) {
  // Threaded BLAS sums in another order: the terms must not depend on the
  // number of threads.
  zlinalgBlasSerialBegin();
  struct SerialEnd {
    ~SerialEnd() { zlinalgBlasSerialEnd(); }
  } serialEnd;
  const int32_t q = (int32_t)kr->krCount, n = (int32_t)kr->krOrder;
  const size_t len = (size_t)n * (n + 1) / 2, nn = (size_t)n * n;
  const bool kenwardRoger = method == 4 || method == 5;
  // A value that is not a number reaches every element of the dense
  // products; over the whole supports it still does.
  const bool whole = !allFinite(C, len) || (W && !allFinite(W, (size_t)q * (q + 1) / 2));
  std::vector<Factor> f((size_t)q);
  // Kenward-Roger reads every C P_k at once; otherwise each is formed when
  // its product is and released after it.
  auto formProducts = [&](Factor& fk) {
    fk.rowsByTile = kenwardRoger ? 0 : rowsByTile(fk.s, n);
    if (fk.rowsByTile) {
      fk.packed = C;
      return;
    }
    fk.CS = columns(C, n, fk.s.index);
    fk.CP = Buffer((size_t)n * fk.s.size(), fk.s.size());
    timesSupport(fk.CS, n, fk.s, fk.CP.data, threads);
  };
  for (int32_t k = 0; k < q; ++k) {
    f[k].s = supportOf(kr->krDerivs[k], n, whole);
    if (kenwardRoger) formProducts(f[k]);
  }
  // One scratch pair for every P_i C P_j: the largest |S_i| |S_j|.
  size_t pairMost = 0;
  if (kenwardRoger)
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        const size_t e = (size_t)f[i].s.size() * f[j].s.size();
        if (e > pairMost) pairMost = e;
      }
  // Lambda, then C Lambda C in the same area.
  std::vector<double> L;
  Buffer Z;
  if (kenwardRoger) {
    // Lambda = sum_i w_ii (Q_ii - P_i C P_i) + sum_{j<i} w_ij (Q_ij - P_i C P_j - P_j C P_i).
    L.assign(nn, 0.0);
    Buffer X(pairMost, 1), gathered(pairMost, 1);
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        const double w = W[packedAt(i, j)];
        const double* Q = kr->krPairs[packedAt(i, j)];
        for (int64_t a = 0; a < n; ++a) {
          const double* row = Q + packedAt(a, 0);
          for (int64_t b = 0; b <= a; ++b) {
            if (row[b] == 0.0 && !whole) continue;
            const double v = w * row[b];
            L[(size_t)(a * n + b)] += v;
            if (b != a) L[(size_t)(b * n + a)] += v;
          }
        }
        const Support &si = f[i].s, &sj = f[j].s;
        const int32_t mi = si.size(), mj = sj.size();
        if (mi == 0 || mj == 0) continue;
        // X = P_i C P_j over S_i x S_j; the pair adds X and X', the diagonal X once.
        supportTimes(si, rows(f[j].CP.data, n, mj, si.index, gathered.data), mj, X.data);
        for (int64_t t = 0; t < mi; ++t) {
          const int64_t a = si.index[t];
          const double* x = X.data + (size_t)(t * mj);
          for (int64_t u = 0; u < mj; ++u) {
            const double v = w * x[u];
            const int64_t b = sj.index[u];
            L[(size_t)(a * n + b)] -= v;
            if (j != i) L[(size_t)(b * n + a)] -= v;
          }
        }
      }
    // C Lambda C over the nonzero rows T of Lambda.
    std::vector<int32_t> T;
    for (int32_t a = 0; a < n; ++a) {
      bool any = whole;
      for (int32_t b = 0; b < n && !any; ++b) any = L[(size_t)a * n + b] != 0.0;
      if (any) T.push_back(a);
    }
    const int32_t t = (int32_t)T.size();
    // Lambda over T x T, C[:, T], Z = C[:, T] Lambda_TT, C Lambda C = Z C[:, T]'.
    Buffer LT = t == n ? Buffer::view(L.data(), nn, n) : Buffer((size_t)t * t, t);
    if (t < n)
      for (int32_t a = 0; a < t; ++a)
        for (int32_t b = 0; b < t; ++b) LT.data[(size_t)a * t + b] = L[(size_t)T[a] * n + T[b]];
    Buffer CT = columns(C, n, T);
    Z = Buffer((size_t)n * t, t);
    multiply(CT.data, CT.ld, LT.data, t, n, t, t, Z.data, t);
    multiplyTransposed(Z, CT, n, t, L.data());
  }
  Buffer H;
  if (method == 5 && kr->kr2Work) {
    H = Buffer(nn, n);
    if (nn > 0) std::memset(H.data, 0, sizeof(double) * nn);
  }
  // Without the second-order term only the lower triangles are wanted. The
  // widest support goes first: the areas of the others still hold their
  // sparse P_k then, not C P_k C.
  std::vector<int32_t> order((size_t)q);
  for (int32_t i = 0; i < q; ++i) order[(size_t)i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return f[a].s.size() > f[b].s.size(); });
  if (!H.data)
    for (int32_t i : order) {
      if (!kenwardRoger) formProducts(f[i]);
      productOverTiles(f[i], n, formed, kr->krDerivs[i], threads);
      if (!kenwardRoger) f[i].CS = Buffer(), f[i].CP = Buffer(), std::vector<double>().swap(f[i].s.values);
    }
  Buffer cpc = !H.data ? Buffer() : Z.size >= nn ? Buffer::view(Z.data, nn, n) : Buffer(nn, n);
  for (int32_t i = 0; i < q && H.data; ++i) {
    multiplyTransposed(f[i].CP, f[i].CS, n, f[i].s.size(), cpc.data);
    if (H.data) {
      // H = sum_ij R_j w(i, j) C P_i C / 4, with the P_i as the fit left them.
      double s = 0.0;
      for (int32_t j = 0; j < q; ++j) s += kr->kr2Work[j] * W[i >= j ? packedAt(i, j) : packedAt(j, i)];
      for (size_t e = 0; e < nn; ++e) H.data[e] += 0.25 * s * cpc.data[e];
    }
    double* out = kr->krDerivs[i];
    for (int64_t a = 0; a < n; ++a)
      for (int64_t b = 0; b <= a; ++b) out[packedAt(a, b)] = cpc.data[(size_t)(a * n + b)];
  }
  if (kenwardRoger) {
    if (unadjusted) std::memcpy(unadjusted, C, len * sizeof(double));
    for (int64_t a = 0; a < n; ++a)
      for (int64_t b = 0; b <= a; ++b) {
        const size_t e = (size_t)(a * n + b);
        C[packedAt(a, b)] += 2.0 * L[e] + (H.data ? H.data[e] : 0.0);
      }
  }
  return 0;
}

size_t leadLength(const NrvDfRecord* kr) { return (size_t)kr->krLeadRows * (kr->krLeadRows + 1) / 2; }

}  // namespace

extern "C" int32_t nrvKrCombine(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted) {
  return nrvKrCombineThreads(kr, C, W, method, unadjusted, 1);
}

extern "C" int32_t nrvKrCombineThreads(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted,
                                       int32_t threads) {
  kr->krLeadRows = 0;
  return combine(kr, C, W, method, unadjusted, threads, (int32_t)kr->krOrder);
}

extern "C" int32_t nrvKrCombineLeading(NrvDfRecord* kr, double* C, const double* W, int32_t method, int32_t threads,
                                       int64_t rows, double* kept) {
  // No leading rows (a model without fixed effects) would read as all formed.
  if (method == 4 || method == 5 || rows < 1 || rows >= kr->krOrder || !kept)
    return nrvKrCombineThreads(kr, C, W, method, nullptr, threads);
  kr->krLeadRows = rows;
  kr->krLeadKept = kept;
  kr->krLeadC = C;
  kr->krLeadW = W;
  kr->krLeadMethod = method;
  kr->krLeadThreads = threads;
  // The leading rows of the packed P_k are the leading block that the
  // formed rows overwrite.
  const size_t m = leadLength(kr);
  for (int64_t k = 0; k < kr->krCount; ++k) std::memcpy(kept + (size_t)k * m, kr->krDerivs[k], m * sizeof(double));
  return combine(kr, C, W, method, nullptr, threads, (int32_t)kr->krLeadRows);
}

extern "C" int32_t nrvKrDerivsOver(NrvDfRecord* kr, int64_t rows) {
  if (!kr || kr->krLeadRows == 0 || rows <= kr->krLeadRows) return 0;
  const size_t m = leadLength(kr);
  for (int64_t k = 0; k < kr->krCount; ++k)
    std::memcpy(kr->krDerivs[k], kr->krLeadKept + (size_t)k * m, m * sizeof(double));
  kr->krLeadRows = 0;
  return combine(kr, kr->krLeadC, kr->krLeadW, kr->krLeadMethod, nullptr, kr->krLeadThreads, (int32_t)kr->krOrder);
}
