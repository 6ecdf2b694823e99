// Pivoted Householder QR (LINPACK DQRDC pivoting) on the rows of a vector set.
#include "qor/linalg/qr.h"

#include <cmath>

#include "qor/linalg/vector_kernels.h"

extern "C" int32_t modqrd(int32_t k, int32_t n, const int32_t* idx, int32_t* piv, double* A, double* qraux,
                          double tol, double* work, double* t) {
  if (k < 1) return 0;
  if (k > n) return -1;
  auto X = [&](int32_t r) { return A + (int64_t)idx[r] * n; };

  for (int32_t c = 0; c < n; c++) {
    double s = 0.0;
    for (int32_t r = 0; r < k; r++) s += X(r)[c] * X(r)[c];
    work[c] = qraux[c] = std::sqrt(s);
  }
  int32_t count = 0;
  for (int32_t j = 0; j < k; j++) {
    int32_t u = j;
    for (int32_t c = j + 1; c < n; c++)
      if (qraux[c] > qraux[u]) u = c;
    piv[j] = u;
    qraux[u] = qraux[j];
    work[u] = work[j];
    double nrm = 0.0;
    for (int32_t r = j; r < k; r++) {
      double* x = X(r);
      if (u != j) {
        double tmp = x[j];
        x[j] = x[u];
        x[u] = tmp;
      }
      nrm += x[j] * x[j];
    }
    nrm = std::sqrt(nrm);
    if (nrm <= tol) {
      qraux[j] = 0.0;
      count++;
    } else {
      double* xj = X(j);
      if (xj[j] < 0.0) nrm = -nrm;
      for (int32_t r = j; r < k; r++) X(r)[j] /= nrm;
      xj[j] += 1.0;
      qraux[j] = -nrm;
      work[j] = -xj[j];
      int32_t rest = n - j - 1;
      if (rest > 0) {
        for (int32_t c = j + 1; c < n; c++) t[c] = 0.0;
        for (int32_t r = j; r < k; r++) hzvxay11(t + j + 1, X(r) + j + 1, rest, X(r)[j]);
        double f = -1.0 / xj[j];
        for (int32_t c = j + 1; c < n; c++) t[c] *= f;
        for (int32_t r = j; r < k; r++) hzvxay11(X(r) + j + 1, t + j + 1, rest, X(r)[j]);
      }
      for (int32_t c = j + 1; c < n; c++) {
        if (qraux[c] == 0.0) continue;
        double q = xj[c] / qraux[c];
        double tt = 1.0 - q * q;
        if (tt < 0.0) tt = 0.0;
        double ratio = qraux[c] / work[c];
        if (0.5 * tt * ratio * ratio + 1.0 != 1.0) {
          qraux[c] *= std::sqrt(tt);
        } else {
          double s = 0.0;
          for (int32_t r = j + 1; r < k; r++) s += X(r)[c] * X(r)[c];
          qraux[c] = work[c] = std::sqrt(s);
        }
      }
    }
    X(j)[j] = qraux[j];
    for (int32_t r = j + 1; r < k; r++) X(r)[j] = 0.0;
  }
  // Back to the input column order, row by row.
  for (int32_t r = 0; r < k; r++) {
    double* x = X(r);
    for (int32_t l = r; l >= 0; l--) {
      double tmp = x[l];
      x[l] = x[piv[l]];
      x[piv[l]] = tmp;
    }
  }
  return count;
}
