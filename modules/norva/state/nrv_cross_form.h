// Where the crossproduct C of [X Z y] keeps its entries. Row k holds the
// columns [0, p) and [g_k, k] (the columns [0, k] while k < p), one row after
// the other. With the block form's lead store the leading random rows need
// only their X part and diagonal (g_k = k), the rows behind them only what
// follows the leading columns (g_k = p + na; the store holds the rest) and
// the response row all of it (g = p). With na = 0, g_k = p everywhere: the
// packed lower triangle, row k at k(k+1)/2.
#pragma once
#include <cstdint>
#include <cstring>

struct NrvCrossForm {
  int64_t p;   // fixed-effect columns
  int64_t na;  // leading random rows kept by their X part and diagonal (0: the packed triangle)
  int64_t h;   // p + q: the response row
};

// The first column past the X part row k holds.
inline int64_t nrvCrossFirst(const NrvCrossForm& f, int64_t k) {
  if (f.na == 0 || k < f.p || k >= f.h) return f.p;
  return k < f.p + f.na ? k : f.p + f.na;
}

// Where row k starts; k = h + 1 gives the doubles of the whole record.
inline int64_t nrvCrossRowStart(const NrvCrossForm& f, int64_t k) {
  const int64_t p = f.p, na = f.na;
  if (na == 0 || k <= p) return k * (k + 1) / 2;
  if (k <= p + na) return p * (p + 1) / 2 + (k - p) * (p + 1);
  const int64_t t = k - p - na;  // rows past the leading ones, each p + t' + 1 long
  const int64_t past = p * (p + 1) / 2 + na * (p + 1);
  if (k <= f.h) return past + t * p + t * (t + 1) / 2;
  // The response row follows the last row behind the leading ones whole.
  const int64_t tt = f.h - p - na;
  return past + tt * p + tt * (tt + 1) / 2 + f.h + 1;
}

// The offset of row k's entries past the X part: C(k, j) for j >= g_k sits at
// nrvCrossRowZ(f, k) + j, and C(k, j) for j < p at nrvCrossRowStart(f, k) + j.
inline int64_t nrvCrossRowZ(const NrvCrossForm& f, int64_t k) {
  const int64_t g = nrvCrossFirst(f, k);
  return nrvCrossRowStart(f, k) + (k < f.p ? 0 : f.p - g);
}

// C(k, j), j <= k, held in the record.
inline bool nrvCrossHolds(const NrvCrossForm& f, int64_t k, int64_t j) {
  return j < f.p || j >= nrvCrossFirst(f, k);
}

// The place of C(k, j), j <= k, held in the record.
inline int64_t nrvCrossAt(const NrvCrossForm& f, int64_t k, int64_t j) {
  return j < f.p ? nrvCrossRowStart(f, k) + j : nrvCrossRowZ(f, k) + j;
}

// The doubles of the record.
inline int64_t nrvCrossSize(const NrvCrossForm& f) { return nrvCrossRowStart(f, f.h + 1); }

// The rows 0..rows-1 of C (in the form f) into B, a packed triangle of
// order rows, with zeros where C's rows are short.
inline void nrvCrossToPacked(const NrvCrossForm& f, const double* C, double* B, int64_t rows) {
  if (f.na == 0) {
    std::memcpy(B, C, sizeof(double) * (size_t)(rows * (rows + 1) / 2));
    return;
  }
  for (int64_t k = 0; k < rows; ++k) {
    double* to = B + k * (k + 1) / 2;
    const int64_t px = k < f.p ? k + 1 : f.p, g = nrvCrossFirst(f, k);
    std::memcpy(to, C + nrvCrossRowStart(f, k), sizeof(double) * (size_t)px);
    if (k < f.p) continue;
    std::memset(to + f.p, 0, sizeof(double) * (size_t)(g - f.p));
    std::memcpy(to + g, C + nrvCrossRowZ(f, k) + g, sizeof(double) * (size_t)(k - g + 1));
  }
}
