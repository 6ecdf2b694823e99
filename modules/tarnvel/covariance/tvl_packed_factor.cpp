// The sweep, Cholesky, inverse-factor and S A^-1 S helpers of the packed
// matrices: relative tolerances, singular rows neutralised, log determinants.
#include <cmath>
#include <cstring>

#include "covariance/tvl_packed.h"
#include "qor/gcb.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep_relative.h"
#include "qor/runtime/pool_handlers.h"

namespace {

inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }
inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }

// Scratch doubles from the step's pool.
double* scratch(int64_t count) {
  if (count <= 0) return nullptr;
  void* p = vmalcp_handler(qorGcb()->sessionPool, 8 * count, 0x3004);
  if (!p) qorOutOfMemory();
  return static_cast<double*>(p);
}
void release(double* p) {
  if (p) vmfree_handler(qorGcb()->sessionPool, p, -1, 4);
}

// The tolerance of row i against its saved diagonal: relative unless the
// diagonal is exactly 0 (a NaN counts as not 0).
inline double rowTolerance(double d, double x) { return d != 0.0 ? x * std::fabs(d) : x; }

// Factors rows 0 .. n-1 of A in place; the diagonal of A is saved in diag.
// Returns 1 when some row's tolerance exceeds its new diagonal.
int32_t factorRows(double* A, int32_t n, double* diag, double x) {
  for (int32_t i = 0; i < n; i++) diag[i] = A[diagAt(i)];
  int32_t singular = 0;
  for (int32_t i = 0; i < n; i++) {
    const double t = rowTolerance(diag[i], x);
    zchol(i, A, t);
    if (t > A[diagAt(i)]) singular = 1;
  }
  return singular;
}

}  // namespace

extern "C" {

int32_t tvlswp(double* A, int32_t s, int32_t c, int32_t n, char* mask, double* work, double tol, double* diag,
               double* logDet, int16_t positive) {
  return zswprel(A, s, c, n, mask, work, tol, diag, logDet, positive);
}

int32_t tvlchol(double* A, int32_t n, double* diag, double* logDet, int16_t inPlace, double tol) {
  double* copy = nullptr;
  double* L = A;
  if (!inPlace && n > 0) {
    copy = scratch(rowAt(n));
    std::memcpy(copy, A, 8 * rowAt(n));
    L = copy;
  }
  factorRows(L, n, diag, tol);
  int32_t rank = 0;
  for (int32_t i = 0; i < n; i++)
    if (L[diagAt(i)] > tol) rank++;
  if (logDet) {
    *logDet = 0.0;
    for (int32_t i = 0; i < n; i++) {
      const double l = L[diagAt(i)];
      if (std::fabs(l) > tol) *logDet += 2.0 * std::log(l);
    }
  }
  release(copy);
  return rank;
}

void tvlicho(double* A, int32_t n, double* diag, double tol) {
  if (n < 1) return;
  double* own = diag ? nullptr : scratch(n);
  double* d = diag ? diag : own;
  const int32_t singular = factorRows(A, n, d, tol);
  // Marked rows: d[j] becomes 1 for a row whose factor diagonal is below tol.
  if (singular)
    for (int32_t j = 0; j < n; j++) {
      d[j] = 0.0;
      if (A[diagAt(j)] < tol) {
        for (int32_t k = 0; k < j; k++) A[rowAt(j) + k] = 0.0;
        A[diagAt(j)] = 1.0;
        for (int32_t k = j + 1; k < n; k++) A[rowAt(k) + j] = 0.0;
        d[j] = 1.0;
      }
    }
  double* work = scratch(n);
  zinvlo(A, n, work, tol);
  release(work);
  if (singular)
    for (int32_t j = 0; j < n; j++)
      if (d[j] == 1.0) A[diagAt(j)] = 0.0;
  release(own);
}

void tvlsias(const double* S, double* A, int32_t n, double* work, double* inverse, double tol) {
  if (n < 1) return;
  double* own = work ? nullptr : scratch((int64_t)n * n + n);
  // The caller's buffer holds W then the row; an allocation the row first.
  double* W = work ? work : own + n;
  double* row = work ? work + (int64_t)n * n : own;
  tvlicho(A, n, W, tol);
  if (inverse) {
    std::memcpy(inverse, A, 8 * rowAt(n));
    zmxltl(inverse, n);
  }
  std::memset(W, 0, 8 * (int64_t)n * n);
  for (int32_t i = 0; i < n; i++) {
    for (int32_t k = 0; k < n; k++) row[k] = k <= i ? S[rowAt(i) + k] : S[rowAt(k) + i];
    // W(i, j) = row i of S times row j of the inverse factor.
    for (int32_t j = 0; j < n; j++) {
      double sum = 0.0;
      const double* Lj = A + rowAt(j);
      for (int32_t k = 0; k <= j; k++) sum += row[k] * Lj[k];
      W[(int64_t)i * n + j] = sum;
    }
  }
  for (int32_t j = 0; j < n; j++)
    for (int32_t k = 0; k <= j; k++) {
      double sum = 0.0;
      const double* wj = W + (int64_t)j * n;
      const double* wk = W + (int64_t)k * n;
      for (int32_t l = 0; l < n; l++) sum += wj[l] * wk[l];
      A[rowAt(j) + k] = sum;
    }
  release(own);
}

}  // extern "C"
