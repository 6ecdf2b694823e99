// Packed symmetric storage to full matrices and back.
#include "qor/linalg/packed_storage.h"

void zmmovsr(const double* S, double* F, int64_t n) {
  // Lower triangle first, last row backwards (safe when F is S), then the mirror.
  for (int64_t i = n - 1; i >= 0; i--) {
    const double* row = S + i * (i + 1) / 2;
    for (int64_t j = i; j >= 0; j--) F[i * n + j] = row[j];
  }
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < i; j++) F[j * n + i] = F[i * n + j];
}

void zmmovrs(const double* F, double* S, int64_t k, int64_t n, int64_t ld) {
  int64_t first = k - 1, pos = 0;
  for (int64_t r = first; r < n; r++)
    for (int64_t c = first; c <= r; c++) S[pos++] = F[r * ld + c];
}
