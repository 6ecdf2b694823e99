// The Kenward-Roger and Satterthwaite terms after the equations are solved:
// the adjustment of the fixed-effects covariance for the variability of the
// covariance-parameter estimates, and the derivatives C P_k C of C.
//
// Over the whole equations most P_k touch few columns (a variance component
// is a diagonal over the columns of its effect), so every product is formed
// over the nonzero rows of its factors only, with the dense parts in BLAS:
// C P_k C = C[:, S] P_SS C[S, :], P_i C P_j = P_i[S_i] C[S_i, S_j] P_j[S_j].
#include <cblas.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "inference/nrv_inference.h"
#include "qor/linalg/blas_threads.h"
#include "state/nrv_df_record.h"

namespace {

inline size_t packedAt(int64_t i, int64_t j) { return (size_t)(i * (i + 1) / 2 + j); }

// A row-major work matrix whose elements are written before they are read.
// Fresh memory is costly to touch at these sizes (more than the products on
// some machines), so areas are neither zero-filled nor taken twice where one
// can serve again.
struct Buffer {
  std::unique_ptr<double[]> own;
  double* data = nullptr;
  size_t size = 0;
  Buffer() = default;
  explicit Buffer(size_t n) : own(new double[n > 0 ? n : 1]), data(own.get()), size(n) {}
  static Buffer view(double* d, size_t n) {
    Buffer b;
    b.data = d;
    b.size = n;
    return b;
  }
};

// The nonzero rows S of a packed symmetric matrix and the matrix over them:
// its diagonal alone when nothing off the diagonal is nonzero, else the dense
// |S| x |S| block. all: S is every row, in order.
struct Support {
  std::vector<int32_t> index;
  bool diagonal = true, all = false;
  std::vector<double> values;
  int32_t size() const { return (int32_t)index.size(); }
};

Support supportOf(const double* A, int32_t n, bool whole) {
  Support s;
  std::vector<char> used((size_t)n, whole ? 1 : 0);
  s.diagonal = !whole;
  if (!whole)
    for (int64_t i = 0; i < n; ++i) {
      const double* row = A + packedAt(i, 0);
      for (int64_t j = 0; j <= i; ++j)
        if (row[j] != 0.0) {
          used[(size_t)i] = used[(size_t)j] = 1;
          if (j != i) s.diagonal = false;
        }
    }
  for (int32_t i = 0; i < n; ++i)
    if (used[(size_t)i]) s.index.push_back(i);
  const int64_t m = s.size();
  s.all = m == n;
  if (s.diagonal) {
    s.values.resize((size_t)m);
    for (int64_t t = 0; t < m; ++t) s.values[(size_t)t] = A[packedAt(s.index[t], s.index[t])];
  } else {
    s.values.resize((size_t)(m * m));
    for (int64_t t = 0; t < m; ++t)
      for (int64_t u = 0; u <= t; ++u) {
        const double v = A[packedAt(s.index[t], s.index[u])];
        s.values[(size_t)(t * m + u)] = s.values[(size_t)(u * m + t)] = v;
      }
  }
  return s;
}

// out (r x m) = A (r x k) B (k x m), row-major.
void multiply(const double* A, const double* B, int32_t r, int32_t k, int32_t m, double* out) {
  if (r == 0 || m == 0) return;
  if (k == 0) {
    std::memset(out, 0, sizeof(double) * (size_t)r * m);
    return;
  }
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, r, m, k, 1.0, A, k, B, m, 0.0, out, m);
}

// out (r x r) = A (r x k) B' for B (r x k), row-major.
void multiplyTransposed(const double* A, const double* B, int32_t r, int32_t k, double* out) {
  if (r == 0) return;
  if (k == 0) {
    std::memset(out, 0, sizeof(double) * (size_t)r * r);
    return;
  }
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r, r, k, 1.0, A, k, B, k, 0.0, out, r);
}

// The columns S of the r x n matrix M (M itself when S is every column).
Buffer columns(double* M, int32_t r, int32_t n, const std::vector<int32_t>& S) {
  if ((int32_t)S.size() == n) return Buffer::view(M, (size_t)r * n);
  const size_t m = S.size();
  Buffer G((size_t)r * m);
  for (int64_t a = 0; a < r; ++a)
    for (size_t t = 0; t < m; ++t) G.data[(size_t)a * m + t] = M[(size_t)a * n + S[t]];
  return G;
}

// The rows S of the r x m matrix M: M itself when S is every row, else
// gathered into scratch (at least |S| m doubles).
const double* rows(const double* M, int32_t r, int32_t m, const std::vector<int32_t>& S, double* scratch) {
  if ((int32_t)S.size() == r) return M;
  for (size_t t = 0; t < S.size(); ++t)
    std::memcpy(scratch + t * m, M + (size_t)S[t] * m, sizeof(double) * (size_t)m);
  return scratch;
}

// out (r x |S|) = M (r x |S|) times the support's matrix.
void timesSupport(const double* M, int32_t r, const Support& s, double* out) {
  const int32_t m = s.size();
  if (!s.diagonal) {
    multiply(M, s.values.data(), r, m, m, out);
    return;
  }
  for (int64_t a = 0; a < r; ++a)
    for (int64_t t = 0; t < m; ++t) out[(size_t)(a * m + t)] = M[(size_t)(a * m + t)] * s.values[(size_t)t];
}

// out (|S| x k) = the support's matrix times M (|S| x k).
void supportTimes(const Support& s, const double* M, int32_t k, double* out) {
  const int32_t m = s.size();
  if (!s.diagonal) {
    multiply(s.values.data(), M, m, m, k, out);
    return;
  }
  for (int64_t t = 0; t < m; ++t)
    for (int64_t u = 0; u < k; ++u) out[(size_t)(t * k + u)] = s.values[(size_t)t] * M[(size_t)(t * k + u)];
}

bool allFinite(const double* a, size_t n) {
  for (size_t e = 0; e < n; ++e)
    if (!std::isfinite(a[e])) return false;
  return true;
}

// One P_k: its support, C[:, S] and C P_k over the columns S (n x |S| each).
struct Factor {
  Support s;
  Buffer CS, CP;
};

}  // namespace

extern "C" int32_t nrvKrCombine(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted) {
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
  Buffer D(nn);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) D.data[(size_t)(i * n + j)] = D.data[(size_t)(j * n + i)] = C[packedAt(i, j)];
  std::vector<Factor> f((size_t)q);
  for (int32_t k = 0; k < q; ++k) {
    f[k].s = supportOf(kr->krDerivs[k], n, whole);
    f[k].CS = columns(D.data, n, n, f[k].s.index);
    f[k].CP = Buffer((size_t)n * f[k].s.size());
    timesSupport(f[k].CS.data, n, f[k].s, f[k].CP.data);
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
    Buffer X(pairMost), gathered(pairMost);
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
    Buffer LT = columns(L.data(), n, n, T);
    if (t < n) {
      Buffer square((size_t)t * t);
      rows(LT.data, n, t, T, square.data);
      LT = std::move(square);
    }
    Buffer CT = columns(D.data, n, n, T);
    Z = Buffer((size_t)n * t);
    multiply(CT.data, LT.data, n, t, t, Z.data);
    multiplyTransposed(Z.data, CT.data, n, t, L.data());
  }
  Buffer H;
  if (method == 5 && kr->kr2Work) {
    H = Buffer(nn);
    std::memset(H.data, 0, sizeof(double) * nn);
  }
  Buffer cpc = Z.size >= nn ? Buffer::view(Z.data, nn) : Buffer(nn);
  for (int32_t i = 0; i < q; ++i) {
    multiplyTransposed(f[i].CP.data, f[i].CS.data, n, f[i].s.size(), cpc.data);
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
