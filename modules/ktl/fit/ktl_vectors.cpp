// Small kernels of the Ktl fit over vectors and packed triangles.
#include "fit/ktl_vectors.h"

#include <cmath>

void zvxayp1(double* y, const int64_t* index, const double* x, int64_t n, double a) {
  if (a == 0) return;
  for (int64_t i = 0; i < n; i++) y[index[i]] += a * x[i];
}

void zcmprss(const double* source, double* destination, int32_t n) {
  // For n = 3 the source order (0,0), (1,0), (2,0), (1,1), (2,1), (2,2) lands in slots 0, 1, 3, 2,
  // 4, 5, so the two arrays must not overlap.
  for (int64_t j = 0; j < n; j++)
    for (int64_t i = j; i < n; i++) destination[i * (i + 1) / 2 + j] = *source++;
}

void zcovcor(int32_t n, double* c, double* sd) {
  const double kZero = 1.110223024625157e-13;
  // The deviations are all taken first, because the second loop overwrites the variances on the
  // diagonal with 1 or 0.
  for (int64_t i = 0; i < n; i++) {
    const double v = c[i * (i + 1) / 2 + i];
    sd[i] = v > 0 ? std::sqrt(v) : 0;
  }
  for (int64_t i = 0; i < n; i++) {
    double* row = c + i * (i + 1) / 2;
    for (int64_t j = 0; j < i; j++) {
      double r = 0;
      if (sd[i] != 0 && sd[j] != 0) r = row[j] / (sd[i] * sd[j]);
      row[j] = std::fabs(r) <= kZero ? 0 : r;
    }
    row[i] = sd[i] != 0 ? 1 : 0;
  }
}

int32_t ktlsubv(const double* row, int32_t n, int32_t* first, int32_t* last, double tol) {
  // These starting values make l >= f fail when nothing qualifies; with a tol of 0 zeros qualify
  // too.
  int32_t f = n, l = -1;
  for (int32_t i = 0; i < n; i++)
    if (std::fabs(row[i]) >= tol) {
      if (f == n) f = i;
      l = i;
    }
  *first = f;
  *last = l;
  return l >= f ? 1 : 0;
}
