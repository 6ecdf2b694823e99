// Inverse of a general matrix from its partial-pivoting LU factors.
#include "qor/numerics/lu_dense.h"

extern "C" void zluinv(int64_t n, int64_t lda, double* A, const int64_t* ipvt, double* work) {
#define a(i, j) A[(i) * lda + (j)]
  // Inverse of U in place.
  for (int64_t k = 0; k < n; k++) {
    a(k, k) = 1.0 / a(k, k);
    double t = -a(k, k);
    for (int64_t i = 0; i < k; i++) a(i, k) *= t;
    for (int64_t j = k + 1; j < n; j++) {
      t = a(k, j);
      a(k, j) = 0.0;
      for (int64_t i = 0; i <= k; i++) a(i, j) += t * a(i, k);
    }
  }
  // Times the inverse of L, undoing the interchanges column by column.
  for (int64_t k = n - 2; k >= 0; k--) {
    for (int64_t i = k + 1; i < n; i++) {
      work[i] = a(i, k);
      a(i, k) = 0.0;
    }
    for (int64_t j = k + 1; j < n; j++) {
      double t = work[j];
      if (t == 0.0) continue;
      for (int64_t i = 0; i < n; i++) a(i, k) += t * a(i, j);
    }
    int64_t l = ipvt[k];
    if (l != k)
      for (int64_t i = 0; i < n; i++) {
        double t = a(i, k);
        a(i, k) = a(i, l);
        a(i, l) = t;
      }
  }
#undef a
}
