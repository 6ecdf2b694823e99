// Quadratic and bilinear forms of packed matrices: x'Ax over the nonzero
// entries of x, the prediction-variance form of a fixed and a random row,
// rows times a packed matrix times rows, and row crossproducts.
#include <cstring>

#include "covariance/tvl_packed.h"
#include "qor/gcb.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_state.h"

namespace {

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }

// One body, built twice: the compiler may not reorder the sums (no fast
// math), so both builds give the same bits.
template <int Wide>
inline double quadraticForm(const double* x, const double* A, int32_t n, double scale) {
  double sum = 0.0;
  for (int32_t i = 0; i < n; i++) {
    const double xi = x[i];
    if (xi == 0.0) continue;  // a NaN is not 0
    const double* row = A + rowAt(i);
    for (int32_t j = 0; j <= i; j++) sum += xi * row[j] * x[j];
    for (int32_t j = i + 1; j < n; j++)
      if (x[j] != 0.0) sum += xi * A[rowAt(j) + i] * x[j];
  }
  return scale * sum;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) double quadraticFormWide(const double* x, const double* A, int32_t n,
                                                          double scale) {
  return quadraticForm<1>(x, A, n, scale);
}
#endif

}  // namespace

double tvlq1Generic(const double* x, const double* A, int32_t n, double scale) {
  return quadraticForm<0>(x, A, n, scale);
}

#if defined(__x86_64__) && defined(__GNUC__)
double (*const tvlq1Wide)(const double*, const double*, int32_t, double) = quadraticFormWide;
#else
double (*const tvlq1Wide)(const double*, const double*, int32_t, double) = nullptr;
#endif

extern "C" {

double tvlq1(const double* x, const double* A, int32_t n, double scale) {
#if defined(__x86_64__) && defined(__GNUC__)
  static double (*const body)(const double*, const double*, int32_t, double) =
      __builtin_cpu_supports("avx2") ? quadraticFormWide : tvlq1Generic;
#else
  static double (*const body)(const double*, const double*, int32_t, double) = tvlq1Generic;
#endif
  return body(x, A, n, scale);
}

double tvlzxq(TvlProcState* s, const double* x, const double* z, const double* C, int64_t k, double* work,
              double scale) {
  const int32_t p = (int32_t)s->xColumns;
  const int32_t q = (int32_t)s->subjectRandomColumns;
  if (s->combinedMme) {
    const int32_t order = (int32_t)s->combinedOrder;
    if (s->subjectCount > 1) std::memset(work, 0, 8 * (size_t)order);
    std::memcpy(work, x, 8 * (size_t)p);
    std::memcpy(work + p + k * q, z, 8 * (size_t)q);
    return tvlq1(work, C, order, scale);
  }
  const double* G = s->randomBlocks + k * s->mmeBlockSize;
  const double* B = s->crossBlocks + k * q * p;
  zmxrr(z, B, work, 1, q, p);
  double sum = tvlq1(x, C, p, 1.0) + tvlq1(z, G, q, 1.0) + 2.0 * hzinner(work, x, p);
  return scale == 1.0 ? sum : scale * sum;
}

void tvlrsr(const double* A, const double* S, double* P, int32_t m, int32_t e, int32_t r, int32_t multiplier) {
  if (m < 1) return;
  // SA_i for every row once, then the inner products with the rows.
  double* B = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (int64_t)m * (e > 0 ? e : 1), 0x3004));
  if (!B) qorOutOfMemory();
  for (int32_t i = 0; i < m; i++) {
    const double* a = A + (int64_t)i * r;
    double* b = B + (int64_t)i * e;
    for (int32_t k = 0; k < e; k++) {
      double sum = 0.0;
      for (int32_t l = 0; l < e; l++) sum += (l <= k ? S[rowAt(k) + l] : S[rowAt(l) + k]) * a[l];
      b[k] = sum;
    }
  }
  for (int32_t i = 0; i < m; i++) {
    const double* b = B + (int64_t)i * e;
    double* out = P + rowAt(i);
    for (int32_t j = 0; j <= i; j++) {
      const double v = hzinner(b, A + (int64_t)j * r, e);
      if (multiplier) out[j] += multiplier * v;
      else out[j] = v;
    }
  }
  vmfree_handler(qorGcb()->sessionPool, B, -1, 4);
}

void tvlrtrs(const double* R, int32_t m, int32_t n, double* S) {
  if (n > 0) std::memset(S, 0, 8 * (size_t)rowAt(n));
  for (int32_t i = 0; i < m; i++) zscp(R + (int64_t)i * n, n, S, 1.0);
}

}  // extern "C"
