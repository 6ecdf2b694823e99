// The selected inverse: the entries of the generalized inverse of a factored
// symmetric AVL matrix on the pattern of its factor, by the Takahashi
// recurrences on P A P' = U'DU. A dropped pivot (factorDiag 0, an all-zero
// factor row) gives a zero row and column, as the substitutions do.
#include "zsm_internal.h"

namespace zsm {

double* selectedInverse(ZsmMatrix* m, MemPool* pool, double* diag) {
  const int64_t n = m->nRows;
  const int64_t* rs = m->factorRowStart;
  const int64_t* cp = m->factorColPtr;
  const int64_t* ci = m->factorColIndex;
  const double* fv = m->factorValues;
  double* z = takeArray<double>(pool, rs[n] > 0 ? rs[n] : 1);
  double* zk = takeArray<double>(pool, n);
  for (int64_t k = n - 1; k >= 0; k--) {
    const int64_t cnt = rs[k + 1] - rs[k];
    const int64_t* cols = ci + cp[k];
    const double* v = fv + rs[k];
    if (m->factorDiag[k] == 0.0) {
      diag[k] = 0.0;
      for (int64_t t = 0; t < cnt; t++) z[rs[k] + t] = 0.0;
      continue;
    }
    for (int64_t t = 0; t < cnt; t++) zk[t] = 0.0;
    // Z_kj = sum over l in the row of v_kl Z_lj, for j in the row.
    for (int64_t t = 0; t < cnt; t++) {
      const int64_t l = cols[t];
      const double vt = v[t];
      double zkt = zk[t] + vt * diag[l];
      // The columns of row k right of l all lie in row l (the factor's clique).
      const int64_t* lc = ci + cp[l];
      const int64_t lEnd = rs[l + 1] - rs[l];
      const double* zl = z + rs[l];
      if (lEnd == cnt - t - 1) {
        // Row l holds exactly those columns (rows of one supernode): no merge.
        double* zku = zk + t + 1;
        const double* vu = v + t + 1;
        for (int64_t w = 0; w < lEnd; w++) {
          zku[w] += vt * zl[w];
          zkt += vu[w] * zl[w];
        }
      } else {
        int64_t q = 0;
        for (int64_t u = t + 1; u < cnt; u++) {
          const int64_t j = cols[u];
          while (q < lEnd && lc[q] < j) q++;
          if (q >= lEnd) break;
          const double zlj = zl[q];
          zk[u] += vt * zlj;
          zkt += v[u] * zlj;
        }
      }
      zk[t] = zkt;
    }
    double dkk = m->factorDiag[k];
    for (int64_t t = 0; t < cnt; t++) {
      dkk += v[t] * zk[t];
      z[rs[k] + t] = zk[t];
    }
    diag[k] = dkk;
  }
  give(pool, zk);
  return z;
}

void cachedSelectedInverse(ZsmMatrix* m) {
  if (m->inverseValues) return;
  m->inverseDiag = takeArray<double>(m->pool, m->nRows > 0 ? m->nRows : 1, false);
  m->inverseValues = selectedInverse(m, m->pool, m->inverseDiag);
}

void dropSelectedInverse(ZsmMatrix* m) {
  if (m->pool) {
    give(m->pool, m->inverseValues);
    give(m->pool, m->inverseDiag);
  }
  m->inverseValues = m->inverseDiag = nullptr;
}

}  // namespace zsm
