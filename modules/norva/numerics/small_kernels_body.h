// Bodies of the kernels that are built twice: included once by the generic
// build and once by the wide build (compiled for AVX2), each inside its own
// namespace SMALL_KERNELS_NS. Element-wise updates are plain multiplies and adds
// (no fused form), so both builds give the same bits; the loops are written so
// that the compiler vectorises the inner ones.
//
// Include <cmath>, <cstdint> and "qor/numerics/small_kernels.h" before this file.

namespace SMALL_KERNELS_NS {

static void zvxay1j(double* y, const double* x, int64_t stride, int64_t n, double a) {
  if (n <= 0 || a == 0.0) return;
  if (stride == 1) {
    for (int64_t i = 0; i < n; i++) y[i] += a * x[i];
  } else {
    for (int64_t i = 0; i < n; i++) y[i] += a * x[i * stride];
  }
}

static void zvme111(double* x, const double* y, const double* z, int64_t n) {
  for (int64_t i = 0; i < n; i++) x[i] = y[i] * z[i];
}

static void zvz111(double* z, const double* x, const double* y, int64_t n, double a) {
  if (a == 0.0) {
    for (int64_t i = 0; i < n; i++) z[i] = x[i];
    return;
  }
  for (int64_t i = 0; i < n; i++) z[i] = x[i] + a * y[i];
}

// Direct product, row after row: for every element the sum runs over k in
// increasing order (the row of C is built up one k at a time).
static void directProduct(double* C, const double* A, const double* B, int m, int n, int p) {
  for (int i = 0; i < m; i++) {
    double* c = C + (int64_t)i * p;
    for (int j = 0; j < p; j++) c[j] = 0.0;
    const double* a = A + (int64_t)i * n;
    for (int k = 0; k < n; k++) {
      const double aik = a[k];
      const double* b = B + (int64_t)k * p;
      for (int j = 0; j < p; j++) c[j] += aik * b[j];
    }
  }
}

// Gaussian elimination with scaled partial pivoting; rows stay in place and
// perm records the pivot order. Returns 0, 2 (no usable pivot before the last
// column) or 3 (last pivot too small); *parity is +1 or -1.
static int scaledLuFactor(double* A, int n, double* scale, int32_t* perm, int* parity) {
  const double tol = LU_SCALED_PIVOT_TOL;
  *parity = 1;
  for (int i = 0; i < n; i++) {
    perm[i] = i;
    const double* row = A + (int64_t)i * n;
    double big = 0.0;
    for (int j = 0; j < n; j++) {
      double v = std::fabs(row[j]);
      big = v > big ? v : big;
    }
    scale[i] = big > 0.0 ? 1.0 / big : 0.0;
  }
  for (int k = 0; k + 1 < n; k++) {
    int best = k;
    double bestValue = -1.0;
    for (int i = k; i < n; i++) {
      int r = perm[i];
      double v = std::fabs(A[(int64_t)r * n + k]) * scale[r];
      if (v > bestValue) {
        bestValue = v;
        best = i;
      }
    }
    if (!(bestValue >= tol)) return 2;
    if (best != k) {
      int32_t t = perm[k];
      perm[k] = perm[best];
      perm[best] = t;
      *parity = -*parity;
    }
    const double* pivotRow = A + (int64_t)perm[k] * n;
    const double pivot = pivotRow[k];
    for (int i = k + 1; i < n; i++) {
      double* row = A + (int64_t)perm[i] * n;
      const double mult = row[k] / pivot;
      row[k] = mult;
      for (int j = k + 1; j < n; j++) row[j] -= mult * pivotRow[j];
    }
  }
  int last = perm[n - 1];
  if (!(std::fabs(A[(int64_t)last * n + n - 1]) * scale[last] >= tol)) return 3;
  return 0;
}

static int getLogDeterminant(double* A, double* out, int n, void* work) {
  double* scale = (double*)work + 2 * (int64_t)n;
  int32_t* perm = (int32_t*)((double*)work + 3 * (int64_t)n);
  int parity = 1;
  int rc = scaledLuFactor(A, n, scale, perm, &parity);
  if (rc != 0) {
    out[0] = 0.0;
    out[1] = qkMissVal('M');
    return rc;
  }
  double sign = parity, logSum = 0.0;
  for (int k = 0; k < n; k++) {
    double u = A[(int64_t)perm[k] * n + k];
    if (u < 0.0) sign = -sign;
    logSum += std::log(std::fabs(u));
  }
  out[0] = sign;
  out[1] = logSum;
  return 0;
}

}  // namespace SMALL_KERNELS_NS
