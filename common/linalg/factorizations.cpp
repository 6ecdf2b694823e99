// Cholesky row step, triangular inverse, LU and modified Gram-Schmidt.
#include "qor/linalg/factorizations.h"

#include <cmath>

#include "qor/linalg/vector_kernels.h"

// These routines factor matrices in place or into caller arrays and keep no state between calls.
// Cholesky, the triangular inverse and the R of Gram-Schmidt use a lower triangle packed by rows;
// LU works on a square array with row stride lda. Cholesky, LU and Gram-Schmidt carry on past a
// pivot or column that is too small, while the inverse stops there.
static inline int64_t RowStart(int64_t i) { return i * (i + 1) / 2; }

extern "C" {

// Factors row k alone from the finished rows above, so it is called for k = 0, 1, 2 and so on. The
// return value is the last pivot before its root, which shows the caller a dependent row. For rows
// (4) and (2, 5) the second call stores (1, 2) and returns 4.
double zchol(int32_t k, double* A, double tol) {
  if (k < 0) return 0.0;
  double* rk = A + RowStart(k);
  double s = 0.0;
  for (int32_t i = 0; i <= k; i++) {
    const double* ri = A + RowStart(i);
    s = rk[i] - hzinner(ri, rk, i);
    // A zero diagonal marks an earlier dependent row; its column is set to 0 rather than divided
    // by.
    if (i < k) rk[i] = ri[i] == 0.0 ? 0.0 : s / ri[i];
    else rk[k] = s > tol ? std::sqrt(s) : 0.0;
  }
  return s;
}

// w needs n entries. A return of 1 means a diagonal not above tol, with the rows by then partly
// overwritten. Rows (2) and (1, 4) become (0.5) and (-0.125, 0.25).
int32_t zinvlo(double* L, int32_t n, double* w, double tol) {
  for (int32_t i = 0; i < n; i++) {
    double* ri = L + RowStart(i);
    for (int32_t j = 0; j <= i; j++) w[j] = ri[j];
    const double b = ri[i];
    if (!(std::fabs(b) > tol)) return 1;
    {
      const double* q = ri + i;
      for (int32_t r = i + 1; r < n; r++) {
        // In packed storage one step down a column from row r - 1 to r moves r places: (1,1),
        // (2,1), (3,1) are at 2, 4, 7.
        q += r;
        w[r] = *q;
      }
    }
    // Earlier columns of the rows below: L(r, j) -= w[r] w[j] / b.
    for (int32_t r = i + 1; r < n; r++) {
      if (w[r] == 0.0) continue;
      double* rr = L + RowStart(r);
      double f = -w[r] / b;
      hzvaxpy(rr, rr, w, i, f);
    }
    zvscl11(ri, ri, i, -1.0 / b);
    ri[i] = 1.0 / b;
    {
      double* q = ri + i;
      for (int32_t r = i + 1; r < n; r++) {
        q += r;
        *q = *q / b;
      }
    }
  }
  return 0;
}

int64_t zludec(int64_t n, int64_t lda, double* det, double* A, int64_t* ipvt, double tol) {
  if (n < 1 || !A || !ipvt || lda < n) return -1;
  if (det) {
    det[0] = 1.0;
    det[1] = 0.0;
  }
  int64_t singular = 0;
  for (int64_t k = 0; k + 1 < n; k++) {
    int64_t l = k;
    double big = std::fabs(A[k * lda + k]);
    for (int64_t i = k + 1; i < n; i++) {
      double v = std::fabs(A[i * lda + k]);
      if (v > big) {
        big = v;
        l = i;
      }
    }
    ipvt[k] = l;
    // A column without a usable pivot is counted and skipped; written this way the test also
    // catches NaN.
    if (!(big > tol)) {
      singular++;
      continue;
    }
    if (l != k) {
      double t = A[l * lda + k];
      A[l * lda + k] = A[k * lda + k];
      A[k * lda + k] = t;
    }
    // Multipliers are stored negated, so the update below adds.
    double f = -1.0 / A[k * lda + k];
    for (int64_t i = k + 1; i < n; i++) A[i * lda + k] *= f;
    for (int64_t j = k + 1; j < n; j++) {
      double t = A[l * lda + j];
      if (l != k) {
        A[l * lda + j] = A[k * lda + j];
        A[k * lda + j] = t;
      }
      if (t == 0.0) continue;
      for (int64_t i = k + 1; i < n; i++) A[i * lda + j] += t * A[i * lda + k];
    }
  }
  ipvt[n - 1] = n - 1;
  if (!(std::fabs(A[(n - 1) * lda + n - 1]) > tol)) singular++;
  if (singular) {
    if (det) det[0] = det[1] = 0.0;
    return singular;
  }
  if (det) {
    // The determinant is kept as mant times a power of ten so that a long product cannot overflow.
    // Pivots 20 and 30 give 2 with power 1, then 6 with power 2. Each row exchange turns the sign.
    double mant = 1.0, power = 0.0;
    for (int64_t i = 0; i < n; i++) {
      if (ipvt[i] != i) mant = -mant;
      mant *= A[i * lda + i];
      // Leaving here matters: the scaling loop below would never end on a zero.
      if (std::fabs(mant) <= 2.225073858507202e-308) {
        mant = 0.0;
        power = 1.0;
        break;
      }
      while (std::fabs(mant) < 1.0) {
        mant *= 10.0;
        power -= 1.0;
      }
      while (std::fabs(mant) >= 10.0) {
        mant /= 10.0;
        power += 1.0;
      }
    }
    det[0] = mant;
    det[1] = power;
  }
  return 0;
}

int32_t zgsorth(int32_t m, int32_t n, const double* X, double* Q, double* R) {
  for (int64_t i = 0; i < RowStart(n); i++) R[i] = 0.0;
  for (int32_t i = 0; i < n; i++) {
    // Columns are first scaled to unit length, which makes the dependence test further down
    // relative to each column's own size.
    double d = zvenorm(m, n, X + i);
    if (d > 1.491668147e-154) {
      R[RowStart(i) + i] = d;
      for (int32_t r = 0; r < m; r++) Q[(int64_t)r * n + i] = X[(int64_t)r * n + i] / d;
    } else {
      for (int32_t r = 0; r < m; r++) Q[(int64_t)r * n + i] = 0.0;
    }
  }
  int32_t dependent = 0;
  for (int32_t i = 0; i < n; i++) {
    double d = zvenorm(m, n, Q + i);
    if (d > 1.110223024625157e-13) {
      R[RowStart(i) + i] *= d;
      for (int32_t r = 0; r < m; r++) Q[(int64_t)r * n + i] /= d;
      for (int32_t j = i + 1; j < n; j++) {
        double c = zvdotjj(Q + i, n, Q + j, n, m);
        // R(j, j) still holds column j's original length, as it is rescaled only at its own turn.
        // For columns (3, 4) and (1, 0), c is 0.6, R(1, 0) is 0.6 and R(1, 1) ends as 0.8.
        R[RowStart(j) + i] = c * R[RowStart(j) + j];
        zvxayjj(Q + j, n, Q + i, n, m, -c);
      }
    } else {
      // A dependent column gets zeros in Q and in its part of R, so later columns are not
      // projected on it.
      R[RowStart(i) + i] = 0.0;
      for (int32_t r = i + 1; r < n; r++) R[RowStart(r) + i] = 0.0;
      for (int32_t r = 0; r < m; r++) Q[(int64_t)r * n + i] = 0.0;
      dependent++;
    }
  }
  return dependent;
}

}  // extern "C"
