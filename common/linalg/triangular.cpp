// Forward and back substitution with a packed lower triangle.
#include "qor/linalg/triangular.h"

#include "qor/linalg/vector_kernels.h"

void zbaksub(int n, const double* L, double* b) {
  for (int64_t i = n - 1; i >= 0; i--) {
    const double* diag = L + i * (i + 1) / 2 + i;
    double s = b[i];
    const double* q = diag;
    for (int64_t j = i + 1; j < n; j++) {
      q += j;  // (j, i) follows (j-1, i) by the length of row j
      s -= *q * b[j];
    }
    b[i] = *diag == 0.0 ? 0.0 : s / *diag;
  }
}

int zchol2(int n, const double* L, double* b) {
  const double* row = L;
  for (int i = 0; i < n; row += i + 1, i++) {
    double d = row[i];
    b[i] = d == 0.0 ? 0.0 : (b[i] - hzinner(row, b, i)) / d;
  }
  return 0;
}
