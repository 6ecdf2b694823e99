// Sequential dense routines of the LA library: the entries of the twice-built
// kernels (the form is picked once from the processor), the upper factorization,
// solve, in-place triangular products and the small copy kernels.
#include <atomic>
#include <cmath>

#include "la_kernels_internal.h"
#include "qor/numerics/la_dense.h"

// Holds the kernel table chosen on first use, through which the thin entries reach the twice-built
// kernels. The routines around them work in place on column-major triangles: small or leftover
// blocks go to unblocked loops, larger ones are split so that BLAS calls do most of the work. The
// inverse of a symmetric matrix comes from running three of them in order: factor, triangular
// inverse, transposed product.
static std::atomic<const LaKernels*> gActive{nullptr};

const LaKernels* laActiveKernels() {
  const LaKernels* k = gActive.load(std::memory_order_acquire);
  if (!k) {
    // Threads that race through here each arrive at the same table, so a repeated store changes
    // nothing.
    k = &laGenericKernels;
#if defined(__x86_64__) && defined(__GNUC__)
    // Needed before the feature query when this runs ahead of the program's constructors, for
    // instance from a static initializer.
    __builtin_cpu_init();
    if (laWideKernels && __builtin_cpu_supports("avx2")) k = laWideKernels;
#endif
    gActive.store(k, std::memory_order_release);
  }
  return k;
}

// Unblocked products of a triangular block with its transpose, in place.
static void LtLUnblocked(int n, double* A, int lda) {
  // Goes down the rows, since row j of the product needs only rows j and below, which are still
  // old. For L = [2 .; 1 3] step 0 gives 2 * 2 + 1 * 1 = 5 and step 1 scales the last row by 3 to
  // (3, 9).
  const int inc1 = 1;
  const double one = 1.0;
  for (int j = 0; j < n; j++) {
    double* d = A + j + (int64_t)j * lda;
    // The old diagonal is saved because the next statement overwrites it, yet it is still the
    // factor of row j in the dgemv call.
    const double a = *d;
    if (j < n - 1) {
      const int len = n - j, below = n - j - 1;
      *d = ddot_(&len, d, &inc1, d, &inc1);
      dgemv_("T", &below, &j, &one, A + j + 1, &lda, d + 1, &inc1, &a, A + j, &lda);
    } else {
      // The last row has nothing below it, so scaling by its own diagonal finishes it, the
      // diagonal itself becoming a * a.
      const int len = j + 1;
      dscal_(&len, &a, A + j, &lda);
    }
  }
}
static void UUtUnblocked(int n, double* A, int lda) {
  // Mirror of the lower form: column j of U * U' needs only columns j and to the right, so columns
  // are finished from left to right.
  const int inc1 = 1;
  const double one = 1.0;
  for (int j = 0; j < n; j++) {
    double* d = A + j + (int64_t)j * lda;
    const double a = *d;
    if (j < n - 1) {
      const int len = n - j, right = n - j - 1;
      *d = ddot_(&len, d, &lda, d, &lda);
      dgemv_("N", &j, &right, &one, A + (int64_t)(j + 1) * lda, &lda, d + lda, &lda, &a, A + (int64_t)j * lda,
             &inc1);
    } else {
      const int len = j + 1;
      dscal_(&len, &a, A + (int64_t)j * lda, &inc1);
    }
  }
}

extern "C" {

// Returns 0 on success, 5 for a negative pivot beyond the tolerance or a stop at a singular one,
// and 8 for a pivot of magnitude 1e38 or more.
int LA_DenseCholeskyFactorize(int n, double* A, int lda, const double* pivotTol, int stopOnSingular, double tol) {
  return laActiveKernels()->factorL(n, A, lda, pivotTol, stopOnSingular, tol);
}
int LA_DenseCholeskyFactorizeSingle(int n, float* A, int lda, const float* pivotTol, int stopOnSingular,
                                    float tol) {
  return laActiveKernels()->factorSingle(n, A, lda, pivotTol, stopOnSingular, tol);
}
int LA_FindInverseTriang(char uplo, int n, double* A, int lda) {
  return laActiveKernels()->inverseTriang(uplo, n, A, lda);
}
void my_subtractMatrix(int m, int n, const double* A, int lda, double* B, int ldb) {
  laActiveKernels()->subtractMatrix(m, n, A, lda, B, ldb);
}
void my_dsyr_dscal(int n, double* x, double* A, int lda, double alpha) {
  laActiveKernels()->dsyrDscal(n, x, A, lda, alpha);
}
void my_outer_prod(int m, int n, const double* x, const double* y, double* C) {
  laActiveKernels()->outerProd(m, n, x, y, C);
}
void my_dgemdmv(int m, int n, const double* A, int lda, const double* d, const double* x, double* y) {
  laActiveKernels()->dgemdmv(m, n, A, lda, d, x, y);
}

int LA_DenseCholeskyUFactorize(int n, double* A, int lda, const double* pivotTol, int stopOnSingular, double tol) {
  // Computes U with U' * U = A in the upper triangle, reading nothing below the diagonal.
  if (n <= 0) return 0;
  if (n > 96) {
    // Halving continues until a part has at most 96 columns: 200 splits into 100 and 100, then
    // each into 50 and 50.
    const int k = n / 2, m = n - k;
    const double one = 1.0, minus = -1.0;
    int st = LA_DenseCholeskyUFactorize(k, A, lda, pivotTol, stopOnSingular, tol);
    if (st != 0) return st;
    double* A12 = A + (int64_t)k * lda;
    double* A22 = A + k + (int64_t)k * lda;
    dtrsm_("L", "U", "T", "N", &k, &m, &one, A, &lda, A12, &lda);
    dsyrk_("U", "T", &m, &k, &minus, A12, &lda, &one, A22, &lda);
    // The per-pivot tolerances move along with the trailing block, so index 0 there belongs to
    // pivot k of this call.
    return LA_DenseCholeskyUFactorize(m, A22, lda, pivotTol ? pivotTol + k : nullptr, stopOnSingular, tol);
  }
  const double marker = laSingularMarker(), one = 1.0, minus = -1.0;
  const int inc1 = 1;
  for (int i = 0; i < n; i++) {
    double* d = A + i + (int64_t)i * lda;
    const int right = n - i;
    // Subtracts the contribution of the finished rows above from row i, diagonal included, so the
    // pivot tested next is already updated.
    if (i > 0) dgemv_("T", &i, &right, &minus, A + (int64_t)i * lda, &lda, A + (int64_t)i * lda, &inc1, &one, d, &lda);
    const double v = *d;
    if (std::fabs(v) >= 1e38) return 8;
    const double t = pivotTol ? pivotTol[i] : tol;
    // The magnitude is tested before the sign, so a tiny negative pivot counts as singular: with t
    // = 1e-10, -1e-12 takes the marker branch while -1 returns 5.
    if (std::fabs(v) > t) {
      if (v < 0) return 5;
      const double s = std::sqrt(v), r = 1.0 / s;
      *d = s;
      for (int j = 1; j < right; j++) d[(int64_t)j * lda] *= r;
    } else {
      if (stopOnSingular) return 5;
      *d = marker;
      // The zeroed row adds nothing when later rows of this block are updated.
      for (int j = 1; j < right; j++) d[(int64_t)j * lda] = 0.0;
    }
  }
  return 0;
}

void LA_DenseCholeskySolve(int n, const double* L, double* x) {
  if (n <= 0) return;
  const int inc1 = 1;
  // L is packed with leading dimension n. The forward solve must come first, since x then carries
  // L^-1 * b into the solve with L'.
  dtrsv_("L", "N", "N", &n, L, &n, x, &inc1);
  dtrsv_("L", "T", "N", &n, L, &n, x, &inc1);
}

int LA_FormLtLorUUt(char uplo, int n, double* A, int lda) {
  if (n <= 0) return 0;
  const double one = 1.0;
  if (n <= 96) {
    if (uplo == 'L') LtLUnblocked(n, A, lda);
    else UUtUnblocked(n, A, lda);
    return 0;
  }
  // Panels advance from the top, so n = 200 gives 96, 96 and 8, and all rows or columns past the
  // current panel still hold the old factor.
  for (int i = 0; i < n; i += 96) {
    const int b = n - i < 96 ? n - i : 96, rest = n - i - b;
    double* Aii = A + i + (int64_t)i * lda;
    if (uplo == 'L') {
      double* Ai0 = A + i;
      // Must precede the unblocked product, which destroys the triangle Aii used here. At i = 0
      // the panel is empty and the call does nothing.
      dtrmm_("L", "L", "T", "N", &b, &i, &one, Aii, &lda, Ai0, &lda);
      LtLUnblocked(b, Aii, lda);
      if (rest > 0) {
        dgemm_("T", "N", &b, &i, &rest, &one, A + i + b + (int64_t)i * lda, &lda, A + i + b, &lda, &one, Ai0, &lda);
        dsyrk_("L", "T", &b, &rest, &one, A + i + b + (int64_t)i * lda, &lda, &one, Aii, &lda);
      }
    } else {
      double* A0i = A + (int64_t)i * lda;
      dtrmm_("R", "U", "T", "N", &i, &b, &one, Aii, &lda, A0i, &lda);
      UUtUnblocked(b, Aii, lda);
      if (rest > 0) {
        dgemm_("N", "T", &i, &b, &rest, &one, A + (int64_t)(i + b) * lda, &lda, A + i + (int64_t)(i + b) * lda, &lda,
               &one, A0i, &lda);
        dsyrk_("U", "N", &b, &rest, &one, A + i + (int64_t)(i + b) * lda, &lda, &one, Aii, &lda);
      }
    }
  }
  return 0;
}

// Entries from the bottom row up and, within a row, from the diagonal leftwards:
// each reads only entries not yet overwritten.
void LA_FormLLt(int n, double* A, int lda) {
  for (int i = n - 1; i >= 0; i--)
    for (int j = i; j >= 0; j--) {
      // Terms beyond column j vanish because L(j,k) is zero there. For L = [2 .; 1 3] the entries
      // come out as 10, 2 and 4 in that order.
      const int len = j + 1;
      A[i + (int64_t)j * lda] = ddot_(&len, A + i, &lda, A + j, &lda);
    }
}

int LA_FindInverseChol(int n, double* A, int lda, int stopOnSingular, double tol) {
  // A failed factor is reported, never inverted: with the stop switch off a
  // status 5 is a negative pivot, not a marked singular one.
  int st = LA_DenseCholeskyFactorize(n, A, lda, nullptr, stopOnSingular, tol);
  // On failure A is left partly factored, so the caller can't reuse it as the input matrix.
  if (st != 0) return st;
  LA_FindInverseTriang('L', n, A, lda);
  // With L^-1 in the lower triangle, L^-T * L^-1 is the inverse of A; the strict upper triangle is
  // not written.
  LA_FormLtLorUUt('L', n, A, lda);
  return 0;
}

void my_drotg(double* a, double* b, double* c, double* s) {
  // Dividing by the scale keeps the squares from overflowing or underflowing. For a = 3 and b = 4
  // the scale is 7, r is 5, c is 0.6 and s is 0.8.
  const double scale = std::fabs(*a) + std::fabs(*b);
  if (scale == 0.0) {
    *c = 1.0;
    *s = 0.0;
    return;
  }
  const double x = *a / scale, y = *b / scale;
  // r is never negative, and b is simply zeroed; the BLAS drotg instead signs r and stores a
  // reconstruction value in b.
  const double r = scale * std::sqrt(x * x + y * y);
  *c = *a / r;
  *s = *b / r;
  *a = r;
  *b = 0.0;
}

void my_copyMatrix(int m, int n, const double* src, int lds, double* dst, int ldd) {
  for (int j = 0; j < n; j++)
    for (int i = 0; i < m; i++) dst[i + (int64_t)j * ldd] = src[i + (int64_t)j * lds];
}
void my_copyTransposedMatrix(int m, int n, const double* src, int lds, double* dst, int ldd) {
  // dst is n by m, so ldd must be at least n. The two areas must not overlap, as entries would be
  // overwritten before being read.
  for (int j = 0; j < n; j++)
    for (int i = 0; i < m; i++) dst[j + (int64_t)i * ldd] = src[i + (int64_t)j * lds];
}
void my_copyLowerMatrix(int n, const double* src, int lds, double* dst, int ldd) {
  // Only the lower triangle is written; whatever dst holds above the diagonal stays.
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++) dst[i + (int64_t)j * ldd] = src[i + (int64_t)j * lds];
}
void my_copyUpperMatrix(int n, const double* src, int lds, double* dst, int ldd) {
  for (int j = 0; j < n; j++)
    for (int i = 0; i <= j; i++) dst[i + (int64_t)j * ldd] = src[i + (int64_t)j * lds];
}
void my_setMatrixToID(int n, double* A, int lda) {
  // Clearing comes first, since it covers the diagonal as well.
  my_setMatrixToZero(n, n, A, lda);
  for (int i = 0; i < n; i++) A[i + (int64_t)i * lda] = 1.0;
}
void my_setMatrixToZero(int m, int n, double* A, int lda) {
  for (int j = 0; j < n; j++)
    for (int i = 0; i < m; i++) A[i + (int64_t)j * lda] = 0.0;
}

}  // extern "C"
