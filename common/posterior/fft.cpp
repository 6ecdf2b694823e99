// Mixed-radix fast Fourier transform in place: decimation in frequency over
// the factor list (square factors paired around the square-free core), then
// the permutation from digit-reversed to natural order by cycles. Storage is
// local and fixed.
#include <cmath>
#include <cstring>

#include "qor/posterior/fft.h"

namespace {

const double kTwoPi = 6.283185307179586476925286766559;
const int kMaxFactors = 64;
const int kMaxRadix = 23;

// e^(sign 2 pi i num / den) with the argument reduced exactly first.
inline void Rotation(int64_t num, int64_t den, int sign, double* c, double* s) {
  num %= den;
  if (num < 0) num += den;
  const double angle = kTwoPi * (double)num / (double)den;
  *c = std::cos(angle);
  *s = sign * std::sin(angle);
}

struct Line {
  double* a;
  double* b;
  int64_t stride;  // in array elements
  double& re(int64_t k) { return a[k * stride]; }
  double& im(int64_t k) { return b[k * stride]; }
};

// Position, in the digit-reversed output, of transform index k.
inline int64_t ReversedPosition(int64_t k, const int64_t* factors, int count, int64_t n) {
  int64_t pos = 0, span = n;
  for (int f = 0; f < count; f++) {
    const int64_t p = factors[f];
    span /= p;
    pos += (k % p) * span;
    k /= p;
  }
  return pos;
}

void TransformLine(Line x, int64_t n, const int64_t* factors, int count, int sign) {
  double yr[kMaxRadix], yi[kMaxRadix], cr[kMaxRadix], ci[kMaxRadix];
  int64_t span = n;
  for (int f = 0; f < count; f++) {
    const int64_t p = factors[f];
    const int64_t m = span / p;
    for (int64_t r = 0; r < p; r++) Rotation(r, p, sign, &cr[r], &ci[r]);
    for (int64_t block = 0; block < n; block += span)
      for (int64_t j = 0; j < m; j++) {
        for (int64_t q = 0; q < p; q++) {
          yr[q] = x.re(block + j + q * m);
          yi[q] = x.im(block + j + q * m);
        }
        for (int64_t r = 0; r < p; r++) {
          double sr = 0, si = 0;
          for (int64_t q = 0; q < p; q++) {
            const int64_t e = (q * r) % p;
            sr += yr[q] * cr[e] - yi[q] * ci[e];
            si += yr[q] * ci[e] + yi[q] * cr[e];
          }
          if (j != 0 && r != 0) {
            double tc, ts;
            Rotation(j * r, span, sign, &tc, &ts);
            const double t = sr * tc - si * ts;
            si = sr * ts + si * tc;
            sr = t;
          }
          x.re(block + j + r * m) = sr;
          x.im(block + j + r * m) = si;
        }
      }
    span = m;
  }
  // Natural order: X(k) sits at ReversedPosition(k). Cycles are followed from
  // their smallest member, marked in a bitmap where it fits.
  enum { kMarked = 8192 };
  unsigned char done[kMarked / 8];
  const bool marks = n <= kMarked;
  if (marks) std::memset(done, 0, sizeof done);
  for (int64_t start = 0; start < n; start++) {
    if (marks) {
      if (done[start >> 3] & (1u << (start & 7))) continue;
    } else {
      bool smallest = true;
      for (int64_t k = ReversedPosition(start, factors, count, n); k != start;
           k = ReversedPosition(k, factors, count, n))
        if (k < start) {
          smallest = false;
          break;
        }
      if (!smallest) continue;
    }
    const double tr = x.re(start), ti = x.im(start);
    int64_t k = start;
    for (;;) {
      if (marks) done[k >> 3] |= (unsigned char)(1u << (k & 7));
      const int64_t src = ReversedPosition(k, factors, count, n);
      if (src == start) {
        x.re(k) = tr;
        x.im(k) = ti;
        break;
      }
      x.re(k) = x.re(src);
      x.im(k) = x.im(src);
      k = src;
    }
  }
}

}  // namespace

extern "C" {

void zfftfac(int64_t* factors, int64_t n, int64_t* count, int64_t* paired, int64_t* largest,
             int64_t* squareFree) {
  const int64_t maxFactor = *largest, maxProduct = *squareFree;
  int64_t m = 0, k = n, used = 0, product = 1;
  *count = 0;
  *paired = 0;
  if (n < 1) return;
  while (k % 16 == 0) {
    factors[m++] = 4;
    k /= 16;
    used = used > 4 ? used : 4;
  }
  for (int64_t j = 3; j * j <= k; j += 2)
    while (k % (j * j) == 0) {
      if (j > maxFactor || m >= kMaxFactors / 2) return;
      factors[m++] = j;
      used = used > j ? used : j;
      k /= j * j;
    }
  int64_t kt;
  if (k > 3) {
    if (k % 4 == 0) {
      factors[m++] = 2;
      used = used > 2 ? used : 2;
      k /= 4;
    }
    kt = m;
    for (int64_t j = 2; j <= k; j = j == 2 ? 3 : j + 2) {
      if (k % j != 0) continue;
      if (j > maxFactor) return;
      product *= j;
      if (product > maxProduct) return;
      factors[m++] = j;
      used = used > j ? used : j;
      k /= j;
    }
  } else {
    kt = m;
    if (k != 1) {
      factors[m++] = k;
      product = k;
      used = used > k ? used : k;
    }
  }
  for (int64_t j = kt - 1; j >= 0; j--) factors[m++] = factors[j];
  *count = m;
  *paired = kt;
  *largest = used;
  *squareFree = product;
}

int32_t zfft(double* a, double* b, int64_t ntot, int64_t n, int64_t nspan, int32_t isn) {
  if (n < 2 || isn == 0 || nspan < n || nspan % n != 0 || ntot % nspan != 0) return 1;
  int64_t factors[kMaxFactors], count, paired, largest = 23, product = 209;
  zfftfac(factors, n, &count, &paired, &largest, &product);
  if (count == 0) return 1;
  const int sign = isn > 0 ? 1 : -1;
  const int64_t inc = isn > 0 ? isn : -(int64_t)isn;
  const int64_t step = nspan / n;
  for (int64_t outer = 0; outer < ntot; outer += nspan)
    for (int64_t inner = 0; inner < step; inner++) {
      const int64_t base = (outer + inner) * inc;
      TransformLine(Line{a + base, b + base, step * inc}, n, factors, (int)count, sign);
    }
  return 0;
}

void zfftrel(double* a, double* b, int64_t n, int32_t isn) {
  const int sign = isn > 0 ? 1 : -1;
  if (isn > 0) {
    // Z(n) = Z(0) for the pair (0, n).
    a[n] = a[0];
    b[n] = b[0];
  }
  for (int64_t k = 0; k <= n / 2; k++) {
    const int64_t k2 = n - k;
    double wc, ws;
    Rotation(k, 2 * n, sign, &wc, &ws);
    double wc2, ws2;
    Rotation(k2, 2 * n, sign, &wc2, &ws2);
    const double zr = a[k], zi = b[k], yr = a[k2], yi = b[k2];
    if (isn > 0) {
      // 2X(k) = (Z(k) + conj Z(n-k)) - i w^k (Z(k) - conj Z(n-k)).
      auto twice = [](double zr, double zi, double yr, double yi, double wc, double ws, double* xr, double* xi) {
        const double er = zr + yr, ei = zi - yi;  // Z + conj Y
        const double dr = zr - yr, di = zi + yi;  // Z - conj Y
        const double tr = wc * dr - ws * di, ti = wc * di + ws * dr;  // w d
        *xr = er + ti;
        *xi = ei - tr;
      };
      double xr, xi, xr2, xi2;
      twice(zr, zi, yr, yi, wc, ws, &xr, &xi);
      twice(yr, yi, zr, zi, wc2, ws2, &xr2, &xi2);
      a[k] = xr;
      b[k] = xi;
      a[k2] = xr2;
      b[k2] = xi2;
    } else {
      // The inverse: from 2X(k) back to 2Z(k) = E + i O with
      // E = (X(k) + conj X(n-k)), O = (X(k) - conj X(n-k)) / w^k, w of the forward sign.
      auto back = [](double xr, double xi, double yr, double yi, double wc, double ws, double* zr, double* zi) {
        const double er = (xr + yr) / 2, ei = (xi - yi) / 2;
        const double dr = (xr - yr) / 2, di = (xi + yi) / 2;
        const double orr = wc * dr + ws * di, oi = wc * di - ws * dr;  // d / w, |w| = 1
        *zr = er - oi;
        *zi = ei + orr;
      };
      // The forward rotation had the opposite sign.
      double zr1, zi1, zr2, zi2;
      back(zr, zi, yr, yi, wc, -ws, &zr1, &zi1);
      back(yr, yi, zr, zi, wc2, -ws2, &zr2, &zi2);
      a[k] = zr1;
      b[k] = zi1;
      a[k2] = zr2;
      b[k2] = zi2;
    }
  }
}

int32_t zfftst(double* a, double* b, int64_t n, int32_t isn) {
  for (int64_t i = 0; i < n; i++) b[i] = 0;
  const int64_t g = n / 2;
  int64_t factors[kMaxFactors], count = 0, paired, largest = 23, product = 209;
  if (g >= 1) zfftfac(factors, g, &count, &paired, &largest, &product);
  if (n % 2 == 1 || count == 0 || count > 11) {
    const int32_t rc = zfft(a, b, n, n, n, isn);
    if (rc != 0) return rc;
  } else {
    // Even n: the complex transform of the g pairs, then the real step.
    for (int64_t j = 0; j < g; j++) {
      b[j] = a[2 * j + 1];
      a[j] = a[2 * j];
    }
    if (g >= 2 && zfft(a, b, g, g, g, 1) != 0) return 1;
    zfftrel(a, b, g, 1);
    const double sb = isn > 0 ? 0.5 : -0.5;
    for (int64_t j = 0; j <= g; j++) {
      a[j] *= 0.5;
      b[j] *= sb;
    }
  }
  for (int64_t j = 1; j <= n - g - 1; j++) a[g + j] = b[j];
  return 0;
}

}  // extern "C"
