// Named and bordered matrix listings through the host print services.
#include "tables/tvl_listings.h"

#include <cmath>

#include "qor/services.h"
#include "qor/sparse/listing.h"

namespace {

// Carries the arguments of a listing through the untyped context pointer of zsmBorderedListing.
// With triangle set, c is not used.
struct Rows {
  const char* format;
  const double* a;
  int64_t r, c;
  bool triangle;  // row i holds i + 1 elements of a packed lower triangle
};

// A packed triangle is read straight through with the running index at, while a full matrix is
// addressed by row and column.
void printRows(void* context) {
  const Rows& s = *static_cast<const Rows*>(context);
  int64_t at = 0;
  for (int64_t i = 0; i < s.r; i++) {
    xps(" ");
    const int64_t count = s.triangle ? i + 1 : s.c;
    for (int64_t j = 0; j < count; j++) xps(s.format, s.a[s.triangle ? at++ : i * s.c + j]);
    xpoflsh(0);
  }
}

// A symmetric matrix is read from its packed lower triangle with the indices swapped as needed:
// elements (1,3) and (3,1) both come from 3 * 4 / 2 + 1 = 7.
void named(const char* name, const double* a, int32_t r, int32_t c, bool symmetric) {
  xps("%s =%n     ", name);
  if (c <= 0) r = 0;
  for (int32_t i = 0; i < r; i++) {
    for (int32_t j = 0; j < c; j++) {
      const int64_t hi = i > j ? i : j, lo = i > j ? j : i;
      xps(" %10.6f ", symmetric ? a[hi * (hi + 1) / 2 + lo] : a[(int64_t)i * c + j]);
    }
    xps(i + 1 < r ? "%n     " : "%n");
  }
  xpoflsh(0);
}

}  // namespace

extern "C" {

void tvlpsym(const char* name, const double* packed, int32_t n) { named(name, packed, n, n, true); }

void tvlprec(const char* name, const double* a, int32_t r, int32_t c) { named(name, a, r, c, false); }

void tvlpvd(const char* name, const double* v, int32_t n) {
  xps("%s =", name);
  for (int32_t i = 0; i < n; i++) xps(" %10.6f ", v[i]);
  xps("%n");
  xpoflsh(0);
}

int32_t tvlshnp(const char* format, const double* a, int64_t r, int64_t c) {
  // Without columns the row count becomes 0, so no empty lines are listed.
  Rows rows{format, a, c > 0 ? r : 0, c, false};
  zsmBorderedListing(printRows, &rows);
  return 0;
}

int32_t tvlshsq(const char* format, const double* a, int64_t n) { return tvlshnp(format, a, n, n); }

int32_t tvlshsym(const char* format, const double* packed, int64_t m) {
  // Solves n(n + 1) / 2 = m for the order: m = 10 gives (9 - 1) / 2 = 4. An m between two triangle
  // sizes is rounded down to whole rows.
  const int64_t n = m > 0 ? (int64_t)((std::sqrt(8.0 * (double)m + 1.0) - 1.0) / 2.0) : 0;
  Rows rows{format, packed, n, 0, true};
  zsmBorderedListing(printRows, &rows);
  return 0;
}
}
