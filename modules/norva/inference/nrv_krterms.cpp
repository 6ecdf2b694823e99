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
#include <vector>

#include "inference/nrv_inference.h"
#include "state/nrv_df_record.h"

namespace {

using Mat = std::vector<double>;

inline size_t packedAt(int64_t i, int64_t j) { return (size_t)(i * (i + 1) / 2 + j); }

// The nonzero rows S of a packed symmetric matrix and the matrix over them:
// its diagonal alone when nothing off the diagonal is nonzero, else the dense
// |S| x |S| block.
struct Support {
  std::vector<int32_t> index;
  bool diagonal = true;
  Mat values;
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

// The columns S of the dense n x n D: n x |S|.
Mat columns(const Mat& D, int32_t n, const std::vector<int32_t>& S) {
  const size_t m = S.size();
  Mat G((size_t)n * m);
  for (int64_t a = 0; a < n; ++a)
    for (size_t t = 0; t < m; ++t) G[(size_t)a * m + t] = D[(size_t)a * n + S[t]];
  return G;
}

// The rows S of the r x m matrix M.
Mat rows(const Mat& M, int32_t m, const std::vector<int32_t>& S) {
  Mat out(S.size() * (size_t)m);
  for (size_t t = 0; t < S.size(); ++t)
    std::memcpy(&out[t * m], &M[(size_t)S[t] * m], sizeof(double) * (size_t)m);
  return out;
}

// M (r x |S|) times the support's matrix.
Mat timesSupport(const Mat& M, int32_t r, const Support& s) {
  const int32_t m = s.size();
  Mat out((size_t)r * m);
  if (s.diagonal) {
    for (int64_t a = 0; a < r; ++a)
      for (int64_t t = 0; t < m; ++t) out[(size_t)(a * m + t)] = M[(size_t)(a * m + t)] * s.values[(size_t)t];
  } else {
    multiply(M.data(), s.values.data(), r, m, m, out.data());
  }
  return out;
}

// The support's matrix times M (|S| x k).
Mat supportTimes(const Support& s, const Mat& M, int32_t k) {
  const int32_t m = s.size();
  Mat out((size_t)m * k);
  if (s.diagonal) {
    for (int64_t t = 0; t < m; ++t)
      for (int64_t u = 0; u < k; ++u) out[(size_t)(t * k + u)] = s.values[(size_t)t] * M[(size_t)(t * k + u)];
  } else {
    multiply(s.values.data(), M.data(), m, m, k, out.data());
  }
  return out;
}

bool allFinite(const double* a, size_t n) {
  for (size_t e = 0; e < n; ++e)
    if (!std::isfinite(a[e])) return false;
  return true;
}

// One P_k: its support, C[:, S] and C P_k over the columns S.
struct Factor {
  Support s;
  Mat CS, CP;
};

}  // namespace

extern "C" int32_t nrvKrCombine(NrvDfRecord* kr, double* C, const double* W, int32_t method, double* unadjusted) {
  const int32_t q = (int32_t)kr->krCount, n = (int32_t)kr->krOrder;
  const size_t len = (size_t)n * (n + 1) / 2, nn = (size_t)n * n;
  const bool kenwardRoger = method == 4 || method == 5;
  // A value that is not a number reaches every element of the dense
  // products; over the whole supports it still does.
  const bool whole = !allFinite(C, len) || (W && !allFinite(W, (size_t)q * (q + 1) / 2));
  Mat D(nn);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) D[(size_t)(i * n + j)] = D[(size_t)(j * n + i)] = C[packedAt(i, j)];
  std::vector<Factor> f((size_t)q);
  for (int32_t k = 0; k < q; ++k) {
    f[k].s = supportOf(kr->krDerivs[k], n, whole);
    f[k].CS = columns(D, n, f[k].s.index);
    f[k].CP = timesSupport(f[k].CS, n, f[k].s);
  }
  Mat lambda, H;
  if (kenwardRoger) {
    // Lambda = sum_i w_ii (Q_ii - P_i C P_i) + sum_{j<i} w_ij (Q_ij - P_i C P_j - P_j C P_i).
    Mat L(nn, 0.0);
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
        if (si.size() == 0 || sj.size() == 0) continue;
        // X = P_i C P_j over S_i x S_j; the pair adds X and X', the diagonal X once.
        Mat X = supportTimes(si, rows(f[j].CP, sj.size(), si.index), sj.size());
        const int32_t mi = si.size(), mj = sj.size();
        for (int64_t t = 0; t < mi; ++t)
          for (int64_t u = 0; u < mj; ++u) {
            const double v = w * X[(size_t)(t * mj + u)];
            const int64_t a = si.index[t], b = sj.index[u];
            L[(size_t)(a * n + b)] -= v;
            if (j != i) L[(size_t)(b * n + a)] -= v;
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
    Mat LT = rows(columns(L, n, T), t, T), CT = columns(D, n, T), Z((size_t)n * t);
    multiply(CT.data(), LT.data(), n, t, t, Z.data());
    lambda.assign(nn, 0.0);
    multiplyTransposed(Z.data(), CT.data(), n, t, lambda.data());
  }
  if (method == 5 && kr->kr2Work) H.assign(nn, 0.0);
  Mat cpc(nn);
  for (int32_t i = 0; i < q; ++i) {
    multiplyTransposed(f[i].CP.data(), f[i].CS.data(), n, f[i].s.size(), cpc.data());
    if (!H.empty()) {
      // H = sum_ij R_j w(i, j) C P_i C / 4, with the P_i as the fit left them.
      double s = 0.0;
      for (int32_t j = 0; j < q; ++j) s += kr->kr2Work[j] * W[i >= j ? packedAt(i, j) : packedAt(j, i)];
      for (size_t e = 0; e < nn; ++e) H[e] += 0.25 * s * cpc[e];
    }
    double* out = kr->krDerivs[i];
    for (int64_t a = 0; a < n; ++a)
      for (int64_t b = 0; b <= a; ++b) out[packedAt(a, b)] = cpc[(size_t)(a * n + b)];
  }
  if (kenwardRoger) {
    if (unadjusted) std::memcpy(unadjusted, C, len * sizeof(double));
    for (int64_t a = 0; a < n; ++a)
      for (int64_t b = 0; b <= a; ++b) {
        const size_t e = (size_t)(a * n + b);
        C[packedAt(a, b)] += 2.0 * lambda[e] + (H.empty() ? 0.0 : H[e]);
      }
  }
  return 0;
}
