// The pivot-by-pivot range sweep with a relative tolerance, shared by the
// Norva and Tarnvel covariance code.
#include "qor/linalg/sweep_relative.h"

#include <cmath>

#include "qor/services.h"

namespace {

inline int64_t diagAt(int64_t i) { return i * (i + 3) / 2; }

}  // namespace

extern "C" void zswpclr(double* A, int64_t i, int64_t n) {
  double* row = A + i * (i + 1) / 2;
  for (int64_t j = 0; j <= i; ++j) row[j] = 0.0;
  for (int64_t k = i + 1; k < n; ++k) A[k * (k + 1) / 2 + i] = 0.0;
}

extern "C" int32_t zswprel(double* A, int32_t first, int32_t count, int32_t n, SweepStatus* status, double* work,
                           double tol, double* diag, double* logDet, int32_t positive) {
  if (logDet) *logDet = 0.0;
  for (int32_t i = first; i < first + count; ++i) status[i] = '0';
  for (int32_t i = first; i < n; ++i) diag[i] = A[diagAt(i)];
  int32_t swept = 0;
  for (int32_t i = first; i < first + count; ++i) {
    const double p = std::fabs(A[diagAt(i)]);
    const double d = std::fabs(diag[i]);
    const double t = d > tol ? d * tol : tol;
    zsweep(A, i, n, status, work, positive ? t : -t);
    if (status[i] == '1') {
      if (logDet) *logDet += std::log(p);
      ++swept;
    } else if (n > 0) {
      zswpclr(A, i, n);
    }
  }
  return swept;
}
