// Norm and residual diagnostics of compressed sparse symmetric matrices.
#include <cmath>

#include "qor/numerics/sparse_compressed.h"

extern "C" {

double Get1NormOfLowerTriangMatrix(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                                   double* work) {
  if (n < 1) return 0.0;
  work[n - 1] = std::fabs(values[start[n - 1]]);
  // Right to left: work[c] is set before the columns to its left add their
  // mirrored entries to it.
  for (int32_t c = n - 2; c >= 0; c--) {
    double s = 0.0;
    for (int32_t k = start[c]; k < start[c + 1]; k++) {
      const double a = std::fabs(values[k]);
      s += a;
      if (rows[k] != c) work[rows[k]] += a;
    }
    work[c] = s;
  }
  double norm = 0.0;
  for (int32_t c = 0; c < n; c++)
    if (work[c] > norm) norm = work[c];
  return norm;
}

double LA_CalculateSymInfNormResidual(int32_t n, const int32_t* start, const int32_t* columns, const double* values,
                                      const double* x, int32_t stride, const double* b) {
  if (n < 1) return 0.0;
  double r = 0.0, a = 0.0, bn = 0.0, xn = 0.0;
  for (int32_t i = 0; i < n; i++) {
    double rho = -b[i], sigma = 0.0;
    for (int32_t k = start[i]; k < start[i + 1]; k++) {
      rho += values[k] * x[(int64_t)stride * columns[k]];
      sigma += std::fabs(values[k]);
    }
    r = std::fmax(r, std::fabs(rho));
    a = std::fmax(a, sigma);
    bn = std::fmax(bn, std::fabs(b[i]));
    xn = std::fmax(xn, std::fabs(x[(int64_t)stride * i]));
  }
  return bn != 0.0 ? r / (bn + a * xn) : 0.0;
}

}  // extern "C"
