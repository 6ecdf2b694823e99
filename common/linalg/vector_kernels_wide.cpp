// Processor-specific forms of the vector kernels: AVX2 registers, blocks of
// sixteen doubles in four partial sums. Element-wise updates give the same bits
// as the generic form; sums may round differently (another order of addition).
// Strided walks gain nothing from wide registers and share the generic loops.
#include "qor/linalg/vector_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cblas.h>
#include <immintrin.h>

#include <cmath>

#include "vector_kernels_internal.h"

// Builds the kernel table for processors with AVX2 and publishes it through zvWideKernels, which
// is null on other targets. The target attribute enables AVX2 for single functions, so the program
// can still start on a processor without it; PickKernels tests the processor before handing out
// the table. Each register loop is followed by a scalar loop for the remaining elements, and loads
// and stores are unaligned, so callers owe no alignment. BLAS thresholds and special cases mirror
// the generic forms, and a change to one needs the same change in the other.
#define ZV_WIDE __attribute__((target("avx2")))

namespace zvk {

// Adds the upper half to the lower and then the two sums left: {1, 2, 3, 4} becomes {4, 6} and
// then 10.
ZV_WIDE static double hsum(__m256d v) {
  __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  lo = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(lo, _mm_unpackhi_pd(lo, lo)));
}

// For n = 23 one block of sixteen fills the four sums, one group of four goes to a0, and the last
// three products are added singly after the registers are joined.
ZV_WIDE static double innerWideBody(const double* x, const double* y, int64_t n) {
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
    a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(y + i + 4)));
    a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(x + i + 8), _mm256_loadu_pd(y + i + 8)));
    a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(x + i + 12), _mm256_loadu_pd(y + i + 12)));
  }
  for (; i + 4 <= n; i += 4)
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
  double s = hsum(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
  for (; i < n; i++) s += x[i] * y[i];
  return s;
}

ZV_WIDE static double innerWide(const double* x, const double* y, int64_t n) {
  if (n < 1) return 0.0;
  // From this length on both tables make the same blasDot call, so only shorter products depend on
  // the processor.
  if (n >= ZV_DOT_BLAS_MIN) return blasDot(x, y, n);
  return innerWideBody(x, y, n);
}

ZV_WIDE static double hzinnerW(const double* x, const double* y, int32_t n) { return innerWide(x, y, n); }
ZV_WIDE static double hzvdot11W(const double* x, const double* y, int64_t n) { return innerWide(x, y, n); }

ZV_WIDE static double zvdots1W(const double* p, int64_t k, const double* y, int64_t n) {
  if (n < 1) return 0.0;
  // Only the part along the row is contiguous and gains from registers; the column below the
  // diagonal is left to columnTail.
  int64_t head = n - 1 < k ? n : k + 1;
  double s = innerWide(p, y, head);
  if (n > k + 1) s += columnTail(p + k, k, y, k + 1, n);
  return s;
}

// out = y + a x, element by element (multiply, then add: no fused form).
ZV_WIDE static void axpyWide(double* out, const double* y, const double* x, int64_t n, double a) {
  // The attribute names avx2 and not fma, so the compiler cannot fuse the scalar tail either, and
  // tail elements round like those done in registers.
  __m256d va = _mm256_set1_pd(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256d r0 = _mm256_add_pd(_mm256_loadu_pd(y + i), _mm256_mul_pd(va, _mm256_loadu_pd(x + i)));
    __m256d r1 = _mm256_add_pd(_mm256_loadu_pd(y + i + 4), _mm256_mul_pd(va, _mm256_loadu_pd(x + i + 4)));
    _mm256_storeu_pd(out + i, r0);
    _mm256_storeu_pd(out + i + 4, r1);
  }
  for (; i < n; i++) out[i] = y[i] + a * x[i];
}

ZV_WIDE static void hzvaxpyW(double* out, const double* y, const double* x, int32_t n, double a) {
  if (n < 1) return;
  // Same condition as the generic form: an in-place update of this length is left to BLAS in both
  // tables.
  if (n >= ZV_AXPY_BLAS_MIN && out == y) {
    cblas_daxpy(n, a, x, 1, out, 1);
    return;
  }
  axpyWide(out, y, x, n, a);
}

ZV_WIDE static void hzvxay11W(double* y, const double* x, int64_t n, double a) {
  if (n < 1 || a == 0.0) return;
  if (n >= ZV_XAY_BLAS_MIN) {
    cblas_daxpy((blasint)n, a, x, 1, y, 1);
    return;
  }
  // This test follows the BLAS branch, as in the generic form; swapping them would change how long
  // vectors with x == y are rounded.
  if (x == y) {
    double f = 1.0 + a;
    __m256d vf = _mm256_set1_pd(f);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, _mm256_mul_pd(_mm256_loadu_pd(y + i), vf));
    for (; i < n; i++) y[i] *= f;
    return;
  }
  axpyWide(y, y, x, n, a);
}

ZV_WIDE static void zvscl11W(double* y, const double* x, int64_t n, double a) {
  __m256d va = _mm256_set1_pd(a);
  int64_t i = 0;
  // Each group is loaded before it is stored, so y may be x itself.
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, _mm256_mul_pd(va, _mm256_loadu_pd(x + i)));
  for (; i < n; i++) y[i] = a * x[i];
}

ZV_WIDE static void zvsca11W(double* y, const double* x, int64_t n, double a) {
  __m256d va = _mm256_set1_pd(a);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, _mm256_add_pd(_mm256_loadu_pd(x + i), va));
  for (; i < n; i++) y[i] = x[i] + a;
}

ZV_WIDE static void zvxy111W(double* out, const double* x, const double* y, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
  for (; i < n; i++) out[i] = x[i] + y[i];
}

ZV_WIDE static double zvsumW(const double* x, int64_t n) {
  __m256d a0 = _mm256_setzero_pd(), a1 = a0;
  int64_t i = 0;
  // Two sums of four lanes take eight elements a turn. For n = 13 the last five are added one by
  // one.
  for (; i + 8 <= n; i += 8) {
    a0 = _mm256_add_pd(a0, _mm256_loadu_pd(x + i));
    a1 = _mm256_add_pd(a1, _mm256_loadu_pd(x + i + 4));
  }
  double s = hsum(_mm256_add_pd(a0, a1));
  for (; i < n; i++) s += x[i];
  return s;
}

ZV_WIDE static double zvamxW(const double* x, int64_t n) {
  if (n < 1) return 0.0;
  // -0.0 has only the sign bit set, so andnot with it clears the sign and yields the absolute
  // value.
  const __m256d signMask = _mm256_set1_pd(-0.0);
  __m256d m = _mm256_setzero_pd();
  int64_t i = 0;
  // max_pd returns its second operand when either is NaN: keep m second so a
  // NaN element is passed over, as in the generic form.
  for (; i + 4 <= n; i += 4) m = _mm256_max_pd(_mm256_andnot_pd(signMask, _mm256_loadu_pd(x + i)), m);
  double lanes[4];
  _mm256_storeu_pd(lanes, m);
  // Lanes hold no NaN, as m starts at zero and keeps its old value when it meets one; the scalar
  // tail passes NaN over through its comparison.
  double r = 0.0;
  for (double v : lanes)
    if (v > r) r = v;
  for (; i < n; i++) {
    double a = std::fabs(x[i]);
    if (a > r) r = a;
  }
  return r;
}

ZV_WIDE static double zvenormW(int64_t n, int64_t sx, const double* x) {
  if (n < 1) return 0.0;
  // A maximum does not depend on the order of comparison, and the squares come from the shared
  // scalar loop, so the norm has the same bits as in the generic form.
  double c = sx == 1 ? zvamxW(x, n) : amxj(x, sx, n);
  if (c == 0.0) return 0.0;
  double d = c > 1.0 ? std::sqrt(c) : c;
  return c * std::sqrt(scaledSquares(n, sx, x, c, d));
}

}  // namespace zvk

// Filled by position in the same order as zvGenericKernels; the strided and packed walks are the
// very same functions in both tables.
static const VectorKernels kWide = {
    zvk::hzinnerW, zvk::hzvdot11W, zvk::dotj1,    zvk::dotjj,    zvk::zvdots1W, zvk::dotss,
    zvk::hzvaxpyW, zvk::hzvxay11W, zvk::zvscl11W, zvk::zvsca11W, zvk::zvxy111W, zvk::zvsumW,
    zvk::asumj,    zvk::zvamxW,    zvk::amxj,     zvk::zvenormW,
};
const VectorKernels* const zvWideKernels = &kWide;
#else
// The null pointer makes PickKernels fall back to the generic table.
const VectorKernels* const zvWideKernels = nullptr;
#endif
