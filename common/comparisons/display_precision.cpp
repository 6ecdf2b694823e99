// Display precision of the MEANS comparison displays and the ordering of
// their means.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "qor/comparisons/means_compare.h"

namespace {

// Works out the width and decimals of displayed values and puts the levels in descending order of
// mean. zpsig and zpsig2 take the decimals from the power of ten of a magnitude, then measure
// again with half a unit of the last decimal added, because rounding can carry into a new integer
// digit. When the digits do not fit, they return the full width with 99 decimals. zmcsort works in
// place on the context.
const double kExponentNudge = 1.110223024625157e-14;

// The argument must be positive. The nudge lifts a logarithm that lands just short of a whole
// number, so an exact power of ten does not get the exponent below its own.
int32_t exponentOf(double a) { return (int32_t)std::floor(std::log10(a) + kExponentNudge); }
int32_t integerDigits(double a) { return a > 0 ? std::max(0, exponentOf(a) + 1) : 0; }
int32_t decimalsFor(int32_t s, double a) { return a > 0 ? std::max(0, s - exponentOf(a) - 1) : 0; }

int32_t widthOf(double a, int32_t decimals, bool negative) {
  return integerDigits(a) + decimals + (decimals > 0 ? 1 : 0) + (negative ? 1 : 0);
}

// G(v) of the vector width: the integer digits of |v|, one more for a sign.
int32_t digitCount(double v) {
  // Adding 0.5 first counts the digits left after rounding to an integer: 99 gives 2, but 99.6
  // gives 3.
  return (int32_t)std::ceil(std::fabs(std::log10(std::fabs(v) + 0.5))) + (v < 0 ? 1 : 0);
}

void swapLevels(MeansCompareContext* c, int32_t a, int32_t b) {
  std::swap(c->level_mean[a], c->level_mean[b]);
  std::swap(c->level_nobs[a], c->level_nobs[b]);
  std::swap(c->level_size[a], c->level_size[b]);
  // Label text is exchanged inside its buffers, while pointers and level_label_len stay with their
  // positions; both buffers must hold the length of label a.
  if (c->level_label) {
    char* x = c->level_label[a];
    char* y = c->level_label[b];
    for (int32_t i = 0; i < c->level_label_len[a]; i++) std::swap(x[i], y[i]);
  }
}

}  // namespace

void zpsig(int32_t s, int32_t maxWidth, int32_t* width, int32_t* decimals, double x) {
  if (x != x || x == 0) {
    *width = 1;
    *decimals = 0;
    return;
  }
  double a = std::fabs(x);
  int32_t d = decimalsFor(s, a);
  int32_t w = widthOf(a, d, x < 0);
  if (w > maxWidth) {
    *width = maxWidth;
    *decimals = 99;
    return;
  }
  // With s = 3, 9.996 first gets 2 decimals; adding 0.005 makes it 10.001, which leaves 1 decimal
  // and width 4.
  a += 0.5 * std::pow(10.0, -d);
  d = decimalsFor(s, a);
  w = widthOf(a, d, x < 0);
  if (w > maxWidth) {
    *width = maxWidth;
    *decimals = 99;
    return;
  }
  *width = w;
  *decimals = d;
}

double zpsig2(int32_t s, int32_t maxWidth, int32_t* width, int32_t* decimals, double* unit, double g, double h) {
  g = g == g ? std::fabs(g) : 0;
  h = h == h ? std::fabs(h) : 0;
  int32_t w = 0, d = 0;
  double gg = g, hh = h;
  for (int pass = 0; pass < 2; pass++) {
    const int32_t Ig = integerDigits(gg), Ih = integerDigits(hh);
    const int32_t Dg = decimalsFor(s, gg), Dh = decimalsFor(s, hh);
    const int32_t I = std::max(Ig, Ih);
    d = std::max(Dg, Dh);
    w = I + d + 1 + (d > 0 ? 1 : 0);
    if (w > maxWidth) {
      w = maxWidth;
      // Decimals are given up to fit, but not below what the less demanding magnitude needs. With
      // s = 3, 123.4 and 0.0456 want width 9; a maximum of 8 leaves 8 - 3 - 2 = 3 decimals.
      d = maxWidth - I - 2;
      if (d < std::min(Dg, Dh)) {
        *width = w;
        *decimals = 99;
        *unit = 0;
        return 0;
      }
    }
    // The rounding check: magnitudes that round into the next power of ten.
    const double u = 0.5 * std::pow(10.0, -d);
    if (g != 0) gg = g + u;
    if (h != 0) hh = h + u;
  }
  *width = w;
  *decimals = d;
  *unit = std::pow(10.0, s - d - 1);
  return *unit;
}

void zvbest(int32_t, const double* values, int32_t, int32_t, int32_t count, int32_t* width, int32_t*, void*) {
  bool any = false;
  double hi = 0, lo = 0;
  for (int32_t i = 0; i < count; i++) {
    const double v = values[i];
    if (v != v) continue;
    if (!any || v > hi) hi = v;
    if (!any || v < lo) lo = v;
    any = true;
  }
  if (!any) return;
  *width = std::max(*width, std::max(digitCount(hi), digitCount(lo)));
}

int32_t zmcsort(MeansCompareContext* c) {
  const int32_t n = c->level_count;
  if (n < 2) return n;
  bool ordered = true;
  for (int32_t i = 0; i + 1 < n && ordered; i++)
    if (c->level_mean[i + 1] > c->level_mean[i]) ordered = false;
  if (ordered) return n;
  // Shell sort with halving gaps from a power of two: 5 levels use gaps 4, 2 and 1.
  int32_t P = 2;
  while (P < n) P *= 2;
  for (int32_t h = P / 2; h >= 1; h /= 2)
    for (int32_t i = 0; i < n - h; i++)
      for (int32_t j = i; j >= 0 && c->level_mean[j + h] > c->level_mean[j]; j -= h) swapLevels(c, j, j + h);
  return n;
}
