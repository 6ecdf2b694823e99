// In-place conversions between the dense symmetric storages (LAPACK, hybrid,
// blocked, packed), triangle mirroring, and the symmetry test of a sparse matrix.
#include <cstring>

#include "qor/numerics/la_dense.h"

extern "C" {

// Packs each block column row by row, w entries to a row, with zeros above the diagonal. For n = 5
// and nb = 2 the columns take 10, 6 and 1 entries, so size becomes 17. The work array must hold nb
// * n doubles, the first block column. The packed output never reaches columns still to be read.
void LA_ConvertSymLapackToHybrid(int n, int nb, double* A, int32_t* size, double* work) {
  if (nb < 1 || nb > n) nb = n;
  int64_t out = 0;
  for (int c = 0; c < n; c += nb) {
    const int w = n - c < nb ? n - c : nb;
    for (int p = 0; p < w; p++)
      for (int j = 0; j < w; j++) work[(int64_t)p * w + j] = j <= p ? A[(c + p) + (int64_t)(c + j) * n] : 0.0;
    for (int i = c + w; i < n; i++)
      for (int j = 0; j < w; j++) work[(int64_t)(i - c) * w + j] = A[i + (int64_t)(c + j) * n];
    const int64_t len = (int64_t)w * (n - c);
    std::memcpy(A + out, work, sizeof(double) * (size_t)len);
    out += len;
  }
  if (size) *size = (int32_t)out;
}

void LA_ConvertSymHybridToLapack(int n, int nb, double* A, double* work) {
  if (nb < 1 || nb >= n) return;
  const int q = (n - 1) / nb + 1;
  // From the last block column to the first: every destination lies behind the
  // block columns still to be moved. Each panel goes through work.
  for (int k = q - 1; k >= 0; k--) {
    const int c = k * nb, w = k == q - 1 ? n - c : nb, rows = n - c;
    const int64_t len = (int64_t)w * rows;
    const double* panel = A + laHybridColumnOffset(n, nb, k);
    // Source and destination both begin at A here, so the whole transposed panel is built in work
    // before it is copied back.
    if (k == 0) {
      for (int cc = 0; cc < w; cc++)
        for (int p = 0; p < n; p++) work[p + (int64_t)cc * n] = panel[(int64_t)p * w + cc];
      std::memcpy(A, work, sizeof(double) * (size_t)((int64_t)w * n));
      break;
    }
    std::memcpy(work, panel, sizeof(double) * (size_t)len);
    for (int cc = w - 1; cc >= 0; cc--)
      for (int p = rows - 1; p >= 0; p--) A[(c + p) + (int64_t)(c + cc) * n] = work[(int64_t)p * w + cc];
  }
}

// Stores each block by columns, the diagonal block first and in full, then the blocks below it.
// With n = 5 and nb = 2 the first block column takes 4 + 4 + 2 = 10 entries.
void LA_ConvertSymLapackToBlocked(int n, int nb, double* A, int32_t* size, double* work) {
  if (nb < 1 || nb > n) nb = n;
  int64_t out = 0;
  for (int c = 0; c < n; c += nb) {
    const int w = n - c < nb ? n - c : nb;
    for (int b = 0; b < w; b++)
      for (int a = 0; a < w; a++) work[a + (int64_t)b * w] = A[(c + a) + (int64_t)(c + b) * n];
    int64_t off = (int64_t)w * w;
    for (int g = c + w; g < n; g += nb) {
      const int bg = n - g < nb ? n - g : nb;
      for (int b = 0; b < w; b++)
        for (int a = 0; a < bg; a++) work[off + a + (int64_t)b * bg] = A[(g + a) + (int64_t)(c + b) * n];
      off += (int64_t)bg * w;
    }
    std::memcpy(A + out, work, sizeof(double) * (size_t)off);
    out += off;
  }
  if (size) *size = (int32_t)out;
}

void LA_ConvertSymLapackToPacked(int n, int lower, double* A) {
  // Column 0 is in place already. For n = 3 and lower set, column 1 moves from entry 4 to 3 and
  // column 2 from 8 to 5. Ranges can overlap, hence memmove.
  int64_t out = lower ? n : 1;
  for (int j = 1; j < n; j++) {
    const int64_t len = lower ? n - j : j + 1;
    const double* src = A + (lower ? j : 0) + (int64_t)j * n;
    std::memmove(A + out, src, sizeof(double) * (size_t)len);
    out += len;
  }
}

void LA_ConvertPackedToSymLapack(int n, int lower, double* A) {
  if (n < 2) return;
  // Columns move outward, so the last goes first or it would be overwritten. For n = 3 and lower
  // set, column 2 is read from entry 2 * 5 / 2 = 5. The opposite triangle keeps leftover values.
  for (int j = n - 1; j >= 1; j--) {
    const int64_t from = lower ? (int64_t)j * (2 * (int64_t)n - j + 1) / 2 : (int64_t)j * (j + 1) / 2;
    const int64_t len = lower ? n - j : j + 1;
    double* dst = A + (lower ? j : 0) + (int64_t)j * n;
    std::memmove(dst, A + from, sizeof(double) * (size_t)len);
  }
}

void LA_ConvertDenseSymUpperToFullLapack(int n, double* A, int lda) {
  for (int j = 0; j < n; j++)
    for (int i = j + 1; i < n; i++) A[i + (int64_t)j * lda] = A[j + (int64_t)i * lda];
}

void LA_ConvertDenseSymLowerToFullLapack(int n, double* A, int lda) {
  for (int j = 0; j < n; j++)
    for (int i = j + 1; i < n; i++) A[j + (int64_t)i * lda] = A[i + (int64_t)j * lda];
}

int LA_IsMatrixSymmetric(int rows, int columns, const int32_t* start, const int32_t* index, const double* values) {
  if (rows != columns) return 0;
  for (int i = 0; i < rows; i++)
    for (int32_t e = start[i]; e < start[i + 1]; e++) {
      const int32_t r = index[e];
      if (r < 0 || r >= rows) return 0;
      // Diagonal entries need no partner, and their values are not looked at.
      if (r == i) continue;
      int32_t f = start[r];
      while (f < start[r + 1] && index[f] != i) f++;
      // A stored entry without a stored partner fails the test, even when its value is zero.
      if (f == start[r + 1]) return 0;
      // Written as a negated equality so that a NaN also counts as asymmetric.
      if (!(values[f] == values[e])) return 0;
    }
  return 1;
}

}  // extern "C"
