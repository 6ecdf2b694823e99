// Plain-text listings of vectors and matrices on the procedure's print
// stream: captioned detail listings and ruled listings with a caller's format.
#include <cmath>
#include <cstdint>

#include "tables/nrv_listings.h"
#include "qor/services.h"

namespace {

const char kRuler[] = " -------------------------------------------------------------------- ";

// Swapping the indexes keeps every read inside the n(n + 1)/2 stored cells: (0, 2) and (2, 0) both
// give a[2 * 3 / 2 + 0] = a[3].
double Symmetric(const double* a, int64_t i, int64_t j) { return j < i ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i]; }

}  // namespace

extern "C" {

void nrvpsym(const char* caption, const double* a, int32_t n) {
  xps("%s =%n     ", caption);
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < n; j++) xps(" %10.6f ", Symmetric(a, i, j));
    // Each break but the last carries the indent of the next row, so the rows line up under the
    // first one.
    xps(i + 1 < n ? "%n     " : "%n");
  }
  xpoflsh(0);
}

void nrvprec(const char* caption, const double* a, int32_t rows, int32_t columns) {
  xps("%s =%n     ", caption);
  for (int64_t i = 0; i < rows; i++) {
    for (int64_t j = 0; j < columns; j++) xps(" %10.6f ", a[i * columns + j]);
    xps(i + 1 < rows ? "%n     " : "%n");
  }
  xpoflsh(0);
}

void nrvpvd(const char* caption, const double* v, int32_t n) {
  xps("%s =", caption);
  for (int32_t i = 0; i < n; i++) xps(" %10.6f ", v[i]);
  xps("%n");
  xpoflsh(0);
}

void nrvshnp(const char* format, const double* a, int32_t rows, int32_t columns) {
  // Paired with xpselec(nullptr, 0) after the closing ruler; a return added between the two would
  // skip that second call.
  xpselec(nullptr, -1);
  xps("%s%n", kRuler);
  for (int64_t i = 0; i < rows; i++) {
    xps(" ");
    for (int64_t j = 0; j < columns; j++) xps(format, a[i * columns + j]);
    xps("%n");
  }
  xps("%s%n", kRuler);
  xpselec(nullptr, 0);
}

void nrvshsq(const char* format, const double* a, int32_t n) { nrvshnp(format, a, n, n); }

// Takes the number of packed cells, not the order, and solves n(n + 1)/2 = length for n: 6 cells
// give (sqrt(49) - 1)/2 = 3. A length between two triangular numbers rounds down, and length 0
// prints just the two rulers.
void nrvshsym(const char* format, const double* a, int64_t length) {
  const int64_t n = length > 0 ? (int64_t)((std::sqrt(8.0 * (double)length + 1) - 1) / 2) : 0;
  xpselec(nullptr, -1);
  xps("%s%n", kRuler);
  for (int64_t i = 0; i < n; i++) {
    xps(" ");
    for (int64_t j = 0; j <= i; j++) xps(format, a[i * (i + 1) / 2 + j]);
    xps("%n");
  }
  xps("%s%n", kRuler);
  xpselec(nullptr, 0);
}

}  // extern "C"
