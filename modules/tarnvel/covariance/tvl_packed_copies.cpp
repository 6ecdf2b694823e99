// Block copies of packed and dense matrices into larger ones, dense products
// with an add flag, the product of a packed triangle with rows, and a column
// read-out.
#include <cstring>

#include "covariance/tvl_packed.h"
#include "qor/gcb.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/pool_handlers.h"

namespace {
// Moves blocks between packed or dense matrices and forms dense products row by row in storage the
// caller provides. The routines work on raw offsets and check no bounds, so the caller must make
// sure that blocks fit. tvlrtra is the one that needs scratch memory: it transposes its first
// factor and hands the product to tvlrra.
inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
}  // namespace

extern "C" {

void tvlmss(const double* A, int32_t n, double* B, int64_t e, int16_t add) {
  for (int64_t i = 0; i < n; i++) {
    const double* a = A + rowAt(i);
    // Row e + i of B is entered at column e: for e = 2 and i = 1 the offset is 6 + 2 = 8, element
    // (3, 2).
    double* b = B + rowAt(e + i) + e;
    if (add)
      for (int64_t j = 0; j <= i; j++) b[j] += a[j];
    else
      std::memcpy(b, a, 8 * (size_t)(i + 1));
  }
}

void tvlmrs(const double* R, int32_t m, int32_t n, double* S, int64_t e, int64_t c0, int16_t add) {
  for (int64_t i = 0; i < m; i++) {
    const double* r = R + i * n;
    // The block must lie within the lower triangle from its first row on; a column past the
    // diagonal would land in the next packed row.
    double* out = S + rowAt(e + i) + c0;
    for (int64_t j = 0; j < n; j++) out[j] = add ? out[j] + r[j] : r[j];
  }
}

void tvlmrr(const double* R, int32_t m, int32_t n, double* D, int32_t, int64_t rowLength, int64_t e, int64_t c0,
            int16_t add) {
  for (int64_t i = 0; i < m; i++) {
    const double* r = R + i * n;
    double* out = D + (e + i) * rowLength + c0;
    for (int64_t j = 0; j < n; j++) out[j] = add ? out[j] + r[j] : r[j];
  }
}

int32_t tvlrra(const double* R, const double* B, double* P, int32_t m, int32_t k, int32_t n, int16_t add) {
  for (int64_t i = 0; i < m; i++) {
    double* out = P + i * n;
    // P is cleared before R and B are read, so it must not overlap either. The guard stops a
    // negative n from turning into a huge size.
    if (!add) std::memset(out, 0, 8 * (size_t)(n > 0 ? n : 0));
    const double* r = R + i * k;
    for (int64_t l = 0; l < k; l++) {
      const double a = r[l];
      // Skipping zeros saves work and also keeps a NaN or infinity in that row of B out of the
      // sum.
      if (a == 0.0) continue;
      const double* b = B + l * n;
      for (int64_t j = 0; j < n; j++) out[j] += a * b[j];
    }
  }
  return m;
}

void tvlrtra(const double* A, const double* B, double* P, int32_t m, int32_t k, int32_t n, int16_t add) {
  if (m < 1 || k < 1) {
    // An empty sum is zero, so without add the k x n result is still cleared: m = 0, k = 2, n = 3
    // clears 6 doubles.
    if (!add && k > 0 && n > 0) std::memset(P, 0, 8 * (size_t)k * n);
    return;
  }
  double* T = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (int64_t)m * k, 0x3004));
  if (!T) qorOutOfMemory();
  hzmxrt(A, T, m, k);
  tvlrra(T, B, P, k, m, n, add);
  vmfree_handler(qorGcb()->sessionPool, T, -1, 4);
}

void tvllr(const double* L, const double* R, double* P, int32_t n, int32_t m) {
  for (int64_t i = 0; i < n; i++) {
    double* out = P + i * m;
    std::memset(out, 0, 8 * (size_t)(m > 0 ? m : 0));
    const double* l = L + rowAt(i);
    // Row i of P needs rows 0 to i of R, so P must be separate from R. L = (2, 1, 3) and R = (1,
    // 4) with m = 1 give 2 and 1 + 12 = 13.
    for (int64_t k = 0; k <= i; k++) {
      const double a = l[k];
      if (a == 0.0) continue;
      const double* r = R + k * m;
      for (int64_t j = 0; j < m; j++) out[j] += a * r[j];
    }
  }
}

void tvlcoli(const double* A, int32_t m, int32_t r, int32_t j, double* out) {
  for (int64_t i = 0; i < m; i++) out[i] = A[i * r + j];
}

}  // extern "C"
