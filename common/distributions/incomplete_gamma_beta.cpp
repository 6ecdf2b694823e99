// Regularized incomplete gamma and beta functions and the inverse incomplete beta.
#include "qor/distributions/incomplete_gamma_beta.h"

#include <cmath>

#include "qor/distributions/normal.h"
#include "qor/distributions/elementary_functions.h"
#include "incomplete_fractions.h"

namespace {

// Computes both tails and the density of the incomplete gamma, the incomplete beta with its
// density, and the inverse of the beta. The forward functions form the logarithm of the density
// first, multiply the density by a series or continued fraction to get one tail, and take the
// other as one minus it. A shape parameter below 1 is raised by 1 and the result carried back by a
// recurrence. zprobin iterates on zibeta, which itself goes through zibetaWithComplement. No state
// is kept between calls.
const double kHalfEps = 5.551115123125785e-16;
const double kRescaleLow = 1.491668147e-154;
const double kRescaleHigh = 1.3407807929943e154;
const double kLogMax = 709.782712893384;
const double kExpUnderflow = -708.3964185;
const double kTwo53 = 9007199254740992.0;

// Lower tail as a continued fraction: S with P(a, x) = S * density.
bool LowerFraction(double x, double a, double* s) {
  // a1/b1 and a2/b2 are the two latest convergents; each step adds c times the older pair to the
  // newer one.
  double a2 = 0.0, b2 = 1.0, a1 = x / a, b1 = 1.0;
  double prev = a1 / b1;
  // c1 = -x/(a+1)
  double c = -x / (a + 1.0);
  double an = a1 + c * a2, bn = b1 + c * b2;
  a2 = a1; b2 = b1; a1 = an; b1 = bn;
  double est = a1 / b1;
  for (int n = 2; n <= 1000; ++n) {
    RescaleRecurrence(&a1, &a2, &b1, &b2);
    int k = n / 2;
    if (n % 2 == 0)
      c = k * x / ((a + 2.0 * k - 1.0) * (a + 2.0 * k));
    else
      c = -(a + k) * x / ((a + 2.0 * k) * (a + 2.0 * k + 1.0));
    an = a1 + c * a2;
    bn = b1 + c * b2;
    a2 = a1; b2 = b1; a1 = an; b1 = bn;
    prev = est;
    est = a1 / b1;
    if (std::fabs(est - prev) < kHalfEps * std::fabs(est)) {
      *s = est;
      return true;
    }
  }
  return false;
}

// Sums x / (a (a+1) ... (a+n)) type terms, whose ratio x / (a + n) is below 1 because zigamma
// comes here only with a >= x. For a = x = 1 the sum is 1 + 1/2 + 1/6 + ... = 1.71828, and times
// the density 0.36788 it gives P = 0.63212.
bool LowerSeries(double x, double a, double* s) {
  double term = 1.0 / a, sum = term;
  for (int n = 1; n <= 2000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (term <= kHalfEps * sum) {
      *s = sum * x;
      return true;
    }
  }
  return false;
}

int32_t GammaFailure(double* lower, double* upper, double* density) {
  *lower = *upper = -2.0;
  *density = 0.0;
  return 1;
}

// A NaN fails both comparisons and is returned unchanged.
double Clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

// Scaling all four values by one power of two leaves the ratios a1/b1 and a2/b2 as they were. With
// *a1 = 2^600, frexp gives 0.5 and e = 601, and the others are multiplied by 2^-601.
void RescaleRecurrence(double* a1, double* a2, double* b1, double* b2) {
  double m = std::fabs(*a1);
  if (m >= kRescaleLow && m <= kRescaleHigh) return;
  if (m == 0.0 || !std::isfinite(m)) return;
  int e;
  *a1 = std::frexp(*a1, &e);
  *a2 = std::ldexp(*a2, -e);
  *b1 = std::ldexp(*b1, -e);
  *b2 = std::ldexp(*b2, -e);
}

// For a whole a the coefficient (k - a) / x reaches 0 and the fraction ends. With a = 2, x = 4 the
// estimates are 4/3, 1.25, 1.25, and 1.25 times the density 4 e^-4 is Q = 5 e^-4. *estimate is not
// written on failure.
bool UpperGammaFraction(double x, double a, double tolerance, int maxTerms, double* estimate) {
  double a2 = 0.0, b2 = 1.0, a1 = 1.0, b1 = 1.0;
  double est = 1.0;
  for (int n = 1; n <= maxTerms; ++n) {
    RescaleRecurrence(&a1, &a2, &b1, &b2);
    int k = (n + 1) / 2;
    double d = (n % 2 == 1) ? (k - a) / x : k / x;
    double an = a1 + d * a2, bn = b1 + d * b2;
    a2 = a1; b2 = b1; a1 = an; b1 = bn;
    double prev = est;
    est = a1 / b1;
    if (std::fabs(est - prev) < tolerance * std::fabs(est)) {
      *estimate = est;
      return true;
    }
  }
  return false;
}

// Each pass applies an odd and an even coefficient, r and s, and compares only the even
// convergents. A whole q makes r zero at n = q, so the estimate stops changing there. Unlike the
// gamma fraction, *estimate is written even when the result is false.
bool IncompleteBetaFraction(double u, double pp, double q, double tolerance, double* estimate) {
  double ae = 1.0, be = 1.0, ao = 0.0, bo = 1.0;
  double est = 1.0, prev = 0.0;
  bool settled = false;
  for (int n = 1;; ++n) {
    if (std::fabs(est - prev) < tolerance * std::fabs(est)) {
      settled = true;
      break;
    }
    if (n > 399) break;
    double r = -(q - n) * (pp + n - 1.0) / (u * (pp + 2.0 * n - 2.0) * (pp + 2.0 * n - 1.0));
    double s = n * (pp + q + n - 1.0) / (u * (pp + 2.0 * n - 1.0) * (pp + 2.0 * n));
    ao = ae + r * ao;
    bo = be + r * bo;
    ae = ao + s * ae;
    be = bo + s * be;
    prev = est;
    est = be != 0.0 ? ae / be : 1.7976931348623157e308;
    if (be != 0.0) {
      int e;
      double m = std::frexp(be, &e);
      if (e > 354 || e < -354) {
        be = m;
        ae = std::ldexp(ae, -e);
        ao = std::ldexp(ao, -e);
        bo = std::ldexp(bo, -e);
      }
    }
  }
  *estimate = est;
  return settled;
}

int32_t zigamma(double* lower, double* upper, double* density, double x, double a) {
  if (!(a >= 0.0) || !(x >= 0.0)) return GammaFailure(lower, upper, density);
  if (a == 0.0) {
    *lower = 1.0; *upper = 0.0; *density = 0.0;
    return 0;
  }
  if (x == 0.0) {
    *lower = 0.0; *upper = 1.0; *density = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  // The recurrence below needs the density at a + 1, so from here on everything is computed for ap
  // >= 1.
  bool shift = a < 1.0;
  double ap = shift ? a + 1.0 : a;
  double lnD;
  // Near x = ap the direct form subtracts large, nearly equal terms. The other branch puts
  // Stirling's expansion of the log gamma in by hand, so that they cancel algebraically.
  if (ap < 10.0 || std::fabs(x / ap - 1.0) > 0.3)
    lnD = (ap - 1.0) * std::log(x) - x - zlgamma(ap);
  else
    lnD = (ap - 1.0) * zln1px((x - ap) / ap) + (ap - x) - 0.5 * std::log(ap) - 0.9189385332046728 -
          zlgbern(ap);
  bool lowerSide = ap >= x || x <= 1.0;

  if (ap >= 1e9 && std::fabs(x - ap) <= 0.7 * std::sqrt(ap) + 0.02 * ap) {
    double r = x / ap, P, Q;
    if (r > 1000.0) {
      P = 1.0; Q = 0.0;
    } else if (r < 0.001) {
      P = 0.0; Q = 1.0;
    } else {
      // Wilson-Hilferty: the cube root of x / ap is nearly normal with mean 1 - 1/n and variance
      // 1/n, n = 9 ap; c is a small correction. The sign of z picks the smaller tail to compute
      // directly.
      double n = 9.0 * ap, sn = std::sqrt(n);
      double z = (std::cbrt(r) - 1.0 + 1.0 / n) * sn;
      double phi = 0.3989422804014327 * std::exp(-z * z / 2.0);
      double c = phi * (z * (z * z / 3.0 - 1.0) / 4.0 - (7.0 - z * z * (4.0 + z * z)) / (15.0 * sn)) / n;
      if (z > 0.0) {
        Q = zprbnrm(-std::fabs(z)) - c; P = 1.0 - Q;
      } else {
        P = zprbnrm(-std::fabs(z)) + c; Q = 1.0 - P;
      }
    }
    if (P < Q) {
      *lower = Clamp01(P); *upper = 1.0 - *lower;
    } else {
      *upper = Clamp01(Q); *lower = 1.0 - *upper;
    }
    *density = std::exp(lnD);
    return 0;
  }

  double S;
  bool ok;
  if (lowerSide)
    ok = ap >= 1e9 ? LowerFraction(x, ap, &S) : LowerSeries(x, ap, &S);
  else
    ok = UpperGammaFraction(x, ap, kHalfEps, 1001, &S);
  if (!ok) return GammaFailure(lower, upper, density);

  // Adding logarithms keeps the product in range when the density alone would underflow or
  // overflow.
  double V = S > 0.0 ? std::exp(std::log(S) + lnD) : 0.0;
  double d = lnD < -kLogMax ? 0.0 : (lnD > kLogMax ? 1.7976931348623157e308 : std::exp(lnD));
  if (shift) {
    // P(a, x) = P(a + 1, x) + d, and Q loses the same d. For a = 0.5, x = 1: 0.42759 + 0.41511 =
    // 0.84270, and the density becomes 0.41511 * 0.5 / 1 = 0.20755.
    V = lowerSide ? V + d : V - d;
    d = d * a / x;
  }
  V = Clamp01(V);
  if (lowerSide) {
    *lower = V; *upper = 1.0 - V;
  } else {
    *upper = V; *lower = 1.0 - V;
  }
  *density = d;
  return 0;
}

int32_t zibeta(double* result, double* density, double x, double a, double b) {
  return zibetaWithComplement(result, density, x, 1.0 - x, a, b);
}

int32_t zibetaWithComplement(double* result, double* density, double x, double complement,
                             double a, double b) {
  // This return leaves *result and *density unwritten, unlike the -1 returns.
  if (a > kTwo53 || b > kTwo53) return 1;
  if (!(x >= 0.0) || !(x <= 1.0) || !(complement >= 0.0) || !(complement <= 1.0) || !(a > 0.0) ||
      !(b > 0.0)) {
    *result = -1.0;
    *density = 0.0;
    return -1;
  }
  if (x == 0.0 || complement == 0.0) {
    *result = x == 0.0 ? 0.0 : 1.0;
    *density = 0.0;
    return 0;
  }
  // ln x and ln(1 - x) from whichever of x and 1 - x carries the digits.
  double logx = x < 0.5 ? std::log(x) : zln1px(-complement);
  double log1mx = x < 0.5 ? zln1px(-x) : std::log(complement);
  double lnf = (a - 1.0) * logx + (b - 1.0) * log1mx - zlbeta(a, b);
  // With the density negligible, the result is settled by the side of the mean a / (a + b) on
  // which x lies.
  if (lnf < kExpUnderflow) {
    *density = 0.0;
    *result = x > a / (a + b) ? 1.0 : 0.0;
    return 0;
  }
  double f = std::exp(lnf);
  // The first test is x more than two standard deviations above the mean. With a = b = 2, x = 0.8
  // it fails (3.2 against 3.79), but the second holds (8 > 5), so the fraction runs at y = 0.2.
  bool swap = x * (a + b) > a + 2.0 * std::sqrt(a * b / (a + b + 1.0)) || x * (a + b + 6.0) > a + 3.0;
  double y = swap ? complement : x;
  double ym = swap ? x : complement;  // 1 - y
  double p = swap ? b : a, q = swap ? a : b;
  bool shift = p < 1.0;
  double pp = shift ? p + 1.0 : p;

  double u = ym / y;
  double est = 1.0;
  bool accepted = IncompleteBetaFraction(u, pp, q, 8.881784197001256e-16, &est);
  double I;
  if (accepted) {
    // The shifted form adds y^p (1 - y)^q / (p B(p, q)), the difference between the values at p
    // and p + 1.
    if (!shift)
      I = y * f * est / pp;
    else
      I = y * f * (ym + (pp + q - 1.0) * y * est / pp) / p;
    if (swap) I = 1.0 - I;
  } else if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
    // Paulson's normal approximation (Abramowitz and Stegun 26.5.21).
    double c = std::cbrt(b * x / (a * complement));
    const double ninth = 0.1111111111111111;
    I = zprbnrm(((1.0 - ninth / b) * c - (1.0 - ninth / a)) /
                std::sqrt(ninth / a + c * c * ninth / b));
  } else {
    *result = -1.0;
    *density = 0.0;
    return -1;
  }
  *result = Clamp01(I);
  *density = f;
  return 0;
}

int32_t zprobin(double* out, double p, double a, double b) {
  if (p == 0.0 || p == 1.0) {
    *out = p;
    return 0;
  }
  // Solves for the smaller tail through I_x(a, b) = 1 - I_(1-x)(b, a); the root is turned back on
  // return.
  bool flip = p > 0.5;
  if (flip) {
    p = 1.0 - p;
    double t = a; a = b; b = t;
  }
  // y approximates the normal deviate with upper tail p; p = 0.05 gives r = 2.448 and y = 1.645.
  double r = std::sqrt(-2.0 * std::log(p));
  double y = r - (2.30753 + 0.27061 * r) / (1.0 + (0.99229 + 0.04481 * r) * r);
  bool halley = a > 1.0 && b > 1.0;
  double x;
  if (halley) {
    double s = 1.0 / (2.0 * b - 1.0), t = 1.0 / (2.0 * a - 1.0);
    double h = 2.0 / (s + t), v = (y * y - 3.0) / 6.0;
    double w = y * std::sqrt(v + h) / h - (s - t) * (0.8333 + v - 0.6666 / h);
    x = a / (a + b * std::exp(2.0 * w));
  } else {
    x = a / (a + b) - y * std::sqrt(a * b / ((a + b) * (a + b + 1.0)));
    // The linear guess can be negative; the leading power x^a gives a positive start instead.
    if (x < 1e-9) x = std::exp(std::log(p) / a);
  }
  *out = -1.0;
  for (int it = 0; it < 30; ++it) {
    double I, f;
    if (zibeta(&I, &f, x, a, b) != 0) return 1;
    double next;
    if (f < 5.562684646268004e-305) {
      next = I > p ? 0.0 : 1.0;
    } else {
      double diff = I - p;
      // Halley's step uses the density's logarithmic derivative; otherwise a plain Newton step is
      // taken.
      double step = halley ? diff / (f - 0.5 * diff * ((a - 1.0) / x - (b - 1.0) / (1.0 - x)))
                           : diff / f;
      next = x - step;
    }
    // A step onto or past an end goes halfway to it instead, so x stays inside (0, 1): from x =
    // 0.1, next = -0.05 becomes 0.05.
    if (next >= 1.0) next = (x + 1.0) / 2.0;
    else if (next <= 0.0) next = x / 2.0;
    // The error is measured at x, but the already improved next is returned.
    if (std::fabs(I - p) < 1e-7 * p) {
      *out = flip ? 1.0 - next : next;
      return 0;
    }
    x = next;
  }
  return 1;
}
