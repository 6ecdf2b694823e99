// The MIVQUE0 information of the sparse equations: at G = 0 and R = W^-1,
// P = W - W X (X'WX)^- X'W, and with K = Z'WZ, A = X'WZ
//   Z'PZ = K - A'(X'WX)^- A.
// The G the sparse factor holds is never 0 (it holds G^-1), so the blocks of
// [X Z y]'W[X Z y] are read as the data gave them. With L L' = X'WX over the
// columns that are not aliased and B = L^-1 A (column b_i per random column),
// a_i'(X'WX)^- a_j = b_i'b_j, and for diagonal derivatives D_k of G
//   tr(P dV_k)        = sum_i D_k(i) (K_ii - b_i'b_i)
//   tr(P dV_k P dV_l) = sum_ij D_k(i) D_l(j) (Z'PZ)_ij^2
//                     = sum over K's entries of D_k D_l (K_ij^2 - 2 K_ij b_i'b_j)
//                       + tr(S_k S_l),   S_k = sum_i D_k(i) b_i b_i'
// so nothing of order q x q is formed.
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_gderiv.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_sparse_inverse.h"
#include "state/nrv_context.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

}  // namespace

int32_t nrvSparseMivqueInformation(NrvContext* ctx, double* M) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  const int32_t c = ctx->nCovParms;
  if (!ctx->sparseMme || !ctx->spIndex || !ctx->spOrigValues || ctx->residualMethod < 2 || q <= 0) return 1;
  const int64_t* index = ctx->spIndex;
  const double* values = ctx->spOrigValues;
  auto isZ = [&](int64_t i) { return i >= p && i < p + q; };

  // X'WX, factored over the columns the fit keeps.
  std::vector<char> aliased((size_t)(p > 0 ? p : 1), 0);
  nrvSparseAliasedFixed(ctx, aliased.data());
  std::vector<double> L((size_t)(p * (p + 1) / 2 + 1), 0.0), A((size_t)(p * q + 1), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    L[(size_t)packedAt(i, i)] += values[i];
    for (int64_t k = index[i]; k < index[i + 1]; ++k) {
      const int64_t j = index[k];
      if (j < p) L[(size_t)packedAt(i, j)] += values[k];
      else if (isZ(j)) A[(size_t)(i * q + j - p)] += values[k];
    }
  }
  int64_t rank = 0;
  for (int64_t k = 0; k < p; ++k) {
    if (aliased[(size_t)k]) continue;
    double d = L[(size_t)packedAt(k, k)];
    for (int64_t m = 0; m < k; ++m)
      if (!aliased[(size_t)m]) d -= L[(size_t)packedAt(k, m)] * L[(size_t)packedAt(k, m)];
    if (!(d > 0.0)) {
      aliased[(size_t)k] = 1;
      continue;
    }
    ++rank;
    const double r = std::sqrt(d);
    L[(size_t)packedAt(k, k)] = r;
    for (int64_t i = k + 1; i < p; ++i) {
      if (aliased[(size_t)i]) continue;
      double s = L[(size_t)packedAt(i, k)];
      for (int64_t m = 0; m < k; ++m)
        if (!aliased[(size_t)m]) s -= L[(size_t)packedAt(i, m)] * L[(size_t)packedAt(k, m)];
      L[(size_t)packedAt(i, k)] = s / r;
    }
  }
  // B = L^-1 A, column by column; an aliased row stays 0.
  for (int64_t z = 0; z < q; ++z)
    for (int64_t i = 0; i < p; ++i) {
      double& b = A[(size_t)(i * q + z)];
      if (aliased[(size_t)i]) {
        b = 0.0;
        continue;
      }
      for (int64_t m = 0; m < i; ++m) b -= L[(size_t)packedAt(i, m)] * A[(size_t)(m * q + z)];
      b /= L[(size_t)packedAt(i, i)];
    }
  auto cross = [&](int64_t i, int64_t j) {
    double s = 0.0;
    for (int64_t m = 0; m < p; ++m) s += A[(size_t)(m * q + i)] * A[(size_t)(m * q + j)];
    return s;
  };

  // The diagonal derivatives of G, one row of q per free parameter.
  std::vector<int32_t> free;
  for (int32_t k = 0; k < c; ++k)
    if (ctx->parmSide[k] == 0 && !(ctx->holdPresent && ctx->parmHeld[k])) free.push_back(k);
  const size_t f = free.size();
  std::vector<double> D(f * (size_t)q + 1, 0.0);
  for (size_t u = 0; u < f; ++u) nrvgd(ctx, free[u], D.data() + u * (size_t)q);

  const int64_t order = (int64_t)c + 1;
  std::memset(M, 0, sizeof(double) * (size_t)(order * (order + 1) / 2));
  std::vector<double> H(f * f, 0.0);
  // Entry (i, j) of Z'WZ with i <= j (and j, i when they differ).
  auto entry = [&](int64_t i, int64_t j, double kij) {
    const double t = kij * kij - 2.0 * kij * cross(i, j);
    for (size_t u = 0; u < f; ++u) {
      const double* Du = D.data() + u * (size_t)q;
      for (size_t v = 0; v < f; ++v) {
        const double* Dv = D.data() + v * (size_t)q;
        double w = Du[i] * Dv[j];
        if (i != j) w += Du[j] * Dv[i];
        if (w != 0.0) H[u * f + v] += w * t;
      }
    }
  };
  for (int64_t i = p; i < p + q; ++i) {
    const int64_t zi = i - p;
    const double kii = values[i];
    const double pii = kii - cross(zi, zi);
    for (size_t u = 0; u < f; ++u) M[packedAt(c, free[u])] += D[u * (size_t)q + (size_t)zi] * pii;
    entry(zi, zi, kii);
    for (int64_t k = index[i]; k < index[i + 1]; ++k)
      if (isZ(index[k])) entry(zi, index[k] - p, values[k]);
  }
  // tr(S_u S_v), S_u = B diag(D_u) B' (p x p).
  std::vector<double> S(f * (size_t)(p * p) + 1, 0.0);
  for (size_t u = 0; u < f; ++u) {
    double* Su = S.data() + u * (size_t)(p * p);
    const double* Du = D.data() + u * (size_t)q;
    for (int64_t z = 0; z < q; ++z) {
      if (Du[z] == 0.0) continue;
      for (int64_t a = 0; a < p; ++a)
        for (int64_t b = 0; b < p; ++b) Su[a * p + b] += Du[z] * A[(size_t)(a * q + z)] * A[(size_t)(b * q + z)];
    }
  }
  for (size_t u = 0; u < f; ++u)
    for (size_t v = 0; v <= u; ++v) {
      const double* Su = S.data() + u * (size_t)(p * p);
      const double* Sv = S.data() + v * (size_t)(p * p);
      double t = 0.0;
      for (int64_t e = 0; e < p * p; ++e) t += Su[e] * Sv[e];
      M[packedAt(free[u], free[v])] = H[u * f + v] + t;
    }
  M[packedAt(c, c)] = (double)(ctx->nObsUsed - rank);
  return 0;
}
