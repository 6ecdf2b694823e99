// Small dense kernels of the subject solves on packed storage.
#include <cmath>
#include <vector>
#include <cstring>

#include "laplace/tvl_lap_internal.h"

// Factors, inverts and multiplies small symmetric matrices whose triangles are packed and
// addressed through lapAt. The inverse takes the Cholesky factor L, not A, so the factorization
// must have returned 0 first. Callers own all output storage.
int32_t tvlLapChol(const double* A, double* L, int64_t n, double tol, double* logDet) {
  double ld = 0;
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j <= i; j++) {
      double sum = A[lapAt(i, j)];
      for (int64_t k = 0; k < j; k++) sum -= L[lapAt(i, k)] * L[lapAt(j, k)];
      if (i == j) {
        const double d = A[lapAt(i, i)];
        // The negated test also rejects a NaN pivot. For A = [4 2; 2 1] the second pivot is 1 - 1
        // * 1 = 0, so this returns 1 with L partly written and logDet untouched.
        if (!(sum > tol * (d != 0 ? std::fabs(d) : 1.0))) return 1;
        L[lapAt(i, i)] = std::sqrt(sum);
        ld += std::log(sum);
      } else {
        L[lapAt(i, j)] = sum / L[lapAt(j, j)];
      }
    }
  }
  if (logDet) *logDet = ld;
  return 0;
}

void tvlLapInverse(const double* L, double* inv, int64_t n, double* work) {
  // Column j of A^-1 by two triangular solves with e_j.
  double* y = work;
  for (int64_t j = 0; j < n; j++) {
    for (int64_t i = 0; i < n; i++) {
      double sum = i == j ? 1.0 : 0.0;
      for (int64_t k = 0; k < i; k++) sum -= L[lapAt(i, k)] * y[k];
      y[i] = sum / L[lapAt(i, i)];
    }
    // Back substitution works in place, since y[k] for k > i is already final.
    for (int64_t i = n - 1; i >= 0; i--) {
      double sum = y[i];
      for (int64_t k = i + 1; k < n; k++) sum -= L[lapAt(k, i)] * y[k];
      y[i] = sum / L[lapAt(i, i)];
    }
    for (int64_t i = j; i < n; i++) inv[lapAt(i, j)] = y[i];
  }
}

void tvlLapSymTimes(const double* A, const double* x, double* out, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    double sum = 0;
    for (int64_t j = 0; j < n; j++) sum += A[lapAt(i, j)] * x[j];
    out[i] = sum;
  }
}

void tvlLapCongruence(const double* A, const double* S, double* out, int64_t n) {
  // The whole product A S is held here before out is written, so out may be the same array as S.
  std::vector<double> X((size_t)(n * n));
  for (int64_t a = 0; a < n; a++)
    for (int64_t b = 0; b < n; b++) {
      double sum = 0;
      for (int64_t e = 0; e < n; e++) sum += A[a * n + e] * S[lapAt(e, b)];
      X[(size_t)(a * n + b)] = sum;
    }
  for (int64_t a = 0; a < n; a++)
    for (int64_t b = 0; b <= a; b++) {
      double sum = 0;
      for (int64_t e = 0; e < n; e++) sum += X[(size_t)(a * n + e)] * A[b * n + e];
      out[lapAt(a, b)] = sum;
    }
}
