// Generic forms of the vector kernels: plain loops over pairs of doubles.
#include <cblas.h>
#include <cmath>

#include "qor/linalg/vector_kernels.h"
#include "vector_kernels_internal.h"

namespace zvk {

// Supplies the portable kernels for dot products, updates, sums and norms, gathered in
// zvGenericKernels, the table used when no wide one is chosen. Long dot products go through
// blasDot, which narrows only a piece's length to blasint and adds the pieces in order; long
// in-place updates go to cblas_daxpy, and the rest are plain loops. Packed kernels walk a row to
// its diagonal and then down the column below it. The norm first finds the largest absolute value
// and then sums scaled squares. Helpers that are not static also serve the wide kernels.
double blasDot(const double* x, const double* y, int64_t n) {
  const int64_t first = n < ZV_DOT_BLAS_PIECE ? n : ZV_DOT_BLAS_PIECE;
  double s = cblas_ddot((blasint)first, x, 1, y, 1);
  for (int64_t at = first; at < n; at += ZV_DOT_BLAS_PIECE) {
    const int64_t len = n - at < ZV_DOT_BLAS_PIECE ? n - at : ZV_DOT_BLAS_PIECE;
    s += cblas_ddot((blasint)len, x + at, 1, y + at, 1);
  }
  return s;
}

// Even and odd places are summed apart and joined at the end, and this order fixes the rounding.
// For n = 5, s0 takes places 0, 2 and 4 and s1 takes 1 and 3.
double innerGeneric(const double* x, const double* y, int64_t n) {
  if (n < 1) return 0.0;
  if (n >= ZV_DOT_BLAS_MIN) return blasDot(x, y, n);
  double s0 = 0.0, s1 = 0.0;
  int64_t i = 0;
  for (; i + 1 < n; i += 2) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
  }
  if (i < n) s0 += x[i] * y[i];
  return s0 + s1;
}

static double hzinnerG(const double* x, const double* y, int32_t n) { return innerGeneric(x, y, n); }
static double hzvdot11G(const double* x, const double* y, int64_t n) { return innerGeneric(x, y, n); }

double dotj1(const double* x, int64_t sx, const double* y, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; i++) s += x[i * sx] * y[i];
  return s;
}

double dotjj(const double* x, int64_t sx, const double* y, int64_t sy, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; i++) s += x[i * sx] * y[i * sy];
  return s;
}

// Column k of a packed matrix below the diagonal: (k+1, k) is k+1 past (k, k),
// each further row one more.
double columnTail(const double* diag, int64_t k, const double* y, int64_t from, int64_t n) {
  double s = 0.0;
  const double* q = diag;
  for (int64_t j = k + 1; j < n; j++) {
    // The step is taken even for rows before from, or later rows would be misplaced. For k = 1 the
    // diagonal is packed element 2, and the steps of 2 and 3 reach 4 and 7, which are (2, 1) and
    // (3, 1).
    q += j;
    if (j >= from) s += *q * y[j];
  }
  return s;
}

static double zvdots1G(const double* p, int64_t k, const double* y, int64_t n) {
  if (n < 1) return 0.0;
  // p points at the start of packed row k, which holds k + 1 elements; a shorter n ends the
  // product inside the row. For k = 2 and n = 5, three terms come from the row and two from the
  // column.
  int64_t head = n - 1 < k ? n : k + 1;
  double s = innerGeneric(p, y, head);
  if (n > k + 1) s += columnTail(p + k, k, y, k + 1, n);
  return s;
}

double dotss(const double* pa, int64_t i, const double* pb, int64_t j, int64_t n) {
  double s = 0.0;
  const double* a = pa;
  const double* b = pb;
  for (int64_t l = 0; l < n; l++) {
    // Along the row up to the diagonal, then down the column with growing steps.
    double av = l <= i ? a[l] : 0.0, bv = l <= j ? b[l] : 0.0;
    if (l > i) {
      // Up to the diagonal a stays at the row start, so the first step down counts from pa + i;
      // later steps add l to the last place.
      a = (l == i + 1) ? pa + i + (i + 1) : a + l;
      av = *a;
    }
    if (l > j) {
      b = (l == j + 1) ? pb + j + (j + 1) : b + l;
      bv = *b;
    }
    s += av * bv;
  }
  return s;
}

static void hzvaxpyG(double* out, const double* y, const double* x, int32_t n, double a) {
  if (n < 1) return;
  // daxpy updates in place, so a separate output has to take the loop.
  if (n >= ZV_AXPY_BLAS_MIN && out == y) {
    cblas_daxpy(n, a, x, 1, out, 1);
    return;
  }
  int32_t i = 0;
  for (; i + 1 < n; i += 2) {
    out[i] = y[i] + a * x[i];
    out[i + 1] = y[i + 1] + a * x[i + 1];
  }
  if (i < n) out[i] = y[i] + a * x[i];
}

static void hzvxay11G(double* y, const double* x, int64_t n, double a) {
  // A zero multiplier leaves y untouched even where x holds NaN or infinity; hzvaxpyG has no such
  // exit.
  if (n < 1 || a == 0.0) return;
  if (n >= ZV_XAY_BLAS_MIN) {
    cblas_daxpy((blasint)n, a, x, 1, y, 1);
    return;
  }
  // Scaling by 1 + a can round differently from y + a * y, so the wide form has the same branch to
  // keep the same bits.
  if (x == y) {
    double f = 1.0 + a;
    for (int64_t i = 0; i < n; i++) y[i] *= f;
    return;
  }
  for (int64_t i = 0; i < n; i++) y[i] += a * x[i];
}

static void zvscl11G(double* y, const double* x, int64_t n, double a) {
  for (int64_t i = 0; i < n; i++) y[i] = a * x[i];
}
static void zvsca11G(double* y, const double* x, int64_t n, double a) {
  for (int64_t i = 0; i < n; i++) y[i] = x[i] + a;
}
static void zvxy111G(double* out, const double* x, const double* y, int64_t n) {
  for (int64_t i = 0; i < n; i++) out[i] = x[i] + y[i];
}

static double zvsumG(const double* x, int64_t n) {
  double s0 = 0.0, s1 = 0.0;
  int64_t i = 0;
  for (; i + 1 < n; i += 2) {
    s0 += x[i];
    s1 += x[i + 1];
  }
  if (i < n) s0 += x[i];
  return s0 + s1;
}

double asumj(const double* x, int64_t sx, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; i++) s += std::fabs(x[i * sx]);
  return s;
}

static double zvamxG(const double* x, int64_t n) {
  double m = 0.0;
  for (int64_t i = 0; i < n; i++) {
    double a = std::fabs(x[i]);
    // A NaN fails this comparison and is passed over; with nothing larger than zero the result is
    // 0.0.
    if (a > m) m = a;
  }
  return m;
}

double amxj(const double* x, int64_t sx, int64_t n) {
  double m = 0.0;
  for (int64_t i = 0; i < n; i++) {
    double a = std::fabs(x[i * sx]);
    if (a > m) m = a;
  }
  return m;
}

// Sum of squares of x/c, skipping what is negligible against d (scaled norm).
double scaledSquares(int64_t n, int64_t sx, const double* x, double c, double d) {
  double sum = 0.0;
  for (int64_t i = 0; i < n; i++) {
    double v = x[i * sx];
    if (std::fabs(v) + d == d) continue;
    double t = v / c;
    if (1.0 + t != 1.0) sum += t * t;
  }
  return sum;
}

static double zvenormG(int64_t n, int64_t sx, const double* x) {
  if (n < 1) return 0.0;
  double c = sx == 1 ? zvamxG(x, n) : amxj(x, sx, n);
  if (c == 0.0) return 0.0;
  double d = c > 1.0 ? std::sqrt(c) : c;
  // Squaring ratios to the largest element avoids overflow: for {3e200, 4e200} they are 0.75 and
  // 1, their squares sum to 1.5625, and 4e200 * 1.25 gives 5e200.
  return c * std::sqrt(scaledSquares(n, sx, x, c, d));
}

}  // namespace zvk

// The entries are matched to the members by position, so their order must follow the struct and
// agree with the wide table.
const VectorKernels zvGenericKernels = {
    zvk::hzinnerG, zvk::hzvdot11G, zvk::dotj1,    zvk::dotjj,    zvk::zvdots1G, zvk::dotss,
    zvk::hzvaxpyG, zvk::hzvxay11G, zvk::zvscl11G, zvk::zvsca11G, zvk::zvxy111G, zvk::zvsumG,
    zvk::asumj,    zvk::zvamxG,    zvk::amxj,     zvk::zvenormG,
};
