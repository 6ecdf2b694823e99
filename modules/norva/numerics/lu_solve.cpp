// Scaled-pivoting LU solve and determinant.
#include <cfloat>
#include <cmath>

#include "qor/linalg/vector_kernels.h"
#include "qor/numerics/lu_dense.h"
#include "qor/numerics/small_kernels.h"

// Solves for one right-hand side at a time; B is row-major, n by m, and is overwritten by the
// solution. Rows of A were never moved by the factorization, so row i of the factors is found at
// perm[i]. The multipliers left of the pivot form a unit lower triangle, hence no division in the
// forward pass.
static void SolveColumns(const double* A, double* B, int n, int m, double* work) {
  double* x = work;
  double* copy = work + n;
  const int32_t* perm = (const int32_t*)(work + 3 * (int64_t)n);
  for (int j = 0; j < m; j++) {
    for (int i = 0; i < n; i++) copy[i] = B[(int64_t)i * m + j];
    for (int i = 0; i < n; i++) x[i] = copy[perm[i]] - hzinner(A + (int64_t)perm[i] * n, x, i);
    for (int i = n - 1; i >= 0; i--) {
      const double* row = A + (int64_t)perm[i] * n;
      x[i] = (x[i] - hzinner(row + i + 1, x + i + 1, n - i - 1)) / row[i];
    }
    for (int i = 0; i < n; i++) B[(int64_t)i * m + j] = x[i];
  }
}

// Determinant from the pivots, tested one by one in order: an early huge pivot
// overflows, an early tiny one gives 0.
static int Determinant(const double* A, int n, const int32_t* perm, int parity, double* det) {
  double logSum = 0.0;
  int negatives = 0;
  for (int k = 0; k < n; k++) {
    double u = A[(int64_t)perm[k] * n + k], au = std::fabs(u);
    if (au > 1.3407807929943e154) {
      *det = DBL_MAX;
      return 100;
    }
    if (au < 1.491668147e-154) {
      *det = 0.0;
      return 0;
    }
    // Summing logarithms keeps the running product from overflowing. Pivots 2 and -3 with parity
    // -1 give logSum = ln 6 and one negative, so the result is -(-1) * 6 = 6.
    logSum += std::log(au);
    if (u < 0.0) negatives++;
  }
  if (logSum > 709.782712893384) {
    *det = DBL_MAX;
    return 100;
  }
  *det = ((negatives & 1) ? -parity : parity) * std::exp(logSum);
  return 0;
}

// Mode 2 leaves only the determinant in B[0], and mode 0 factors and solves. Other modes solve
// with the factors in A and the perm kept in work by an earlier call, so both must be unchanged.
// work holds 3n doubles followed by n 32-bit row numbers.
extern "C" int zrecsol(double* A, double* B, int n, int m, double* work, int mode) {
  double* scale = work + 2 * (int64_t)n;
  int32_t* perm = (int32_t*)(work + 3 * (int64_t)n);
  if (mode == 0 || mode == 2) {
    int parity = 1;
    int rc = nkActiveKernels()->scaledLuFactor(A, n, scale, perm, &parity);
    if (rc != 0) {
      if (mode == 2) B[0] = 0.0;
      return rc;
    }
    if (mode == 2) return Determinant(A, n, perm, parity, B);
  }
  SolveColumns(A, B, n, m, work);
  return 0;
}
