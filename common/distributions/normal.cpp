// Error function (Cody's rational Chebyshev approximations), normal
// distribution, Mills ratio, log-scale tails, probit and related functions.
#include "qor/distributions/normal.h"

#include <cmath>

#include "qor/distributions/elementary_functions.h"

namespace {

// About the log of the smallest normal double; lower exponents give zero, in ErfcPositive from y
// near 26.6.
const double kExpUnderflow = -708.3964185;
const double kOneOverSqrtPi = 0.5641895835477563;
const double kLnSqrt2Pi = 0.9189385332046728;
const double kSqrtHalf = 0.7071067811865476;

// erf(x) for |x| <= 0.46875.
double ErfSmall(double x, double y) {
  static const double a[5] = {3.16112374387056560e00, 1.13864154151050156e02,
                              3.77485237685302021e02, 3.20937758913846947e03,
                              1.85777706184603153e-1};
  static const double b[4] = {2.36012909523441209e01, 2.44024637934444173e02,
                              1.28261652607737228e03, 2.84423683343917062e03};
  // For tiny y the square is dropped, leaving x * a[3] / b[3], about 1.128379 x, which is the
  // leading term 2x/sqrt(pi).
  double s = y > 4.2e-16 ? x * x : 0.0;
  double num = a[4] * s, den = s;
  for (int i = 0; i < 3; ++i) {
    num = (num + a[i]) * s;
    den = (den + b[i]) * s;
  }
  return x * (num + a[3]) / (den + b[3]);
}

// erfc(y) for 0.46875 < y <= 4.
double ErfcMiddle(double y) {
  static const double c[9] = {5.64188496988670089e-1, 8.88314979438837594e00,
                              6.61191906371416295e01, 2.98635138197400131e02,
                              8.81952221241769090e02, 1.71204761263407058e03,
                              2.05107837782607147e03, 1.23033935479799725e03,
                              2.15311535474403846e-8};
  static const double d[8] = {1.57449261107098347e01, 1.17693950891312499e02,
                              5.37181101862009858e02, 1.62138957456669019e03,
                              3.29079923573345963e03, 4.36261909014324716e03,
                              3.43936767414372164e03, 1.23033935480374942e03};
  double num = c[8] * y, den = y;
  for (int i = 0; i < 7; ++i) {
    num = (num + c[i]) * y;
    den = (den + d[i]) * y;
  }
  return std::exp(-y * y) * (num + c[7]) / (den + d[7]);
}

// erfc(y) for y > 0.46875.
double ErfcPositive(double y) {
  if (y > 1003.7843389117924) return 0.0;
  if (y <= 4.0) return ErfcMiddle(y);
  if (-y * y < kExpUnderflow) return 0.0;
  return std::exp(-y * y) * zferfcTailFactor(y);
}

}  // namespace

// Returns exp(y*y) * erfc(y) for y > 4. Leaving the exponential out lets zprbigs merge it with
// another exponent, while ErfcPositive multiplies it back.
double zferfcTailFactor(double y) {
  static const double p[6] = {3.05326634961232344e-1, 3.60344899949804439e-1,
                              1.25781726111229246e-1, 1.60837851487422766e-2,
                              6.58749161529837803e-4, 1.63153871373020978e-2};
  static const double q[5] = {2.56852019228982242e00, 1.87295284992346725e00,
                              5.27905102951428412e-1, 6.05183413124413191e-2,
                              2.33520497626869185e-3};
  double z = 1.0 / (y * y);
  double num = p[5] * z, den = z;
  for (int i = 0; i < 4; ++i) {
    num = (num + p[i]) * z;
    den = (den + q[i]) * z;
  }
  double r = z * (num + p[4]) / (den + q[4]);
  return (kOneOverSqrtPi - r) / y;
}

double zferf(double x) {
  double y = std::fabs(x);
  if (y <= 0.46875) return ErfSmall(x, y);
  double e = 1.0 - ErfcPositive(y);
  return x < 0.0 ? -e : e;
}

double zferfc(double x) {
  double y = std::fabs(x);
  if (y <= 0.46875) return 1.0 - ErfSmall(x, y);
  double e = ErfcPositive(y);
  return x < 0.0 ? 2.0 - e : e;
}

double zprbnrm(double x) {
  double u = kSqrtHalf * x;
  // In the lower tail, erfc of the reflected argument keeps relative precision: x = -10 gives
  // about 7.6e-24, where 1 + erf would round to 0.
  if (x > 0.0) return (1.0 + zferf(u)) * 0.5;
  return std::ldexp(zferfc(-u), -1);
}

// Upper normal tail divided by the density. Returns 1 when the continued fraction has not settled,
// with the last estimate still in out.
int32_t zmillsr(double* out, double x) {
  if (x < 5.0) {
    double v = std::exp(0.5 * x * x + kLnSqrt2Pi);
    // Below -10 the upper tail rounds to 1, so the factor is skipped.
    if (x >= -10.0) v *= zprbnrm(-x);
    *out = v;
    return 0;
  }
  // Laplace's continued fraction by forward recurrence.
  double z = 1.0 / (x * x);
  // Numerators a and denominators b each add k/x^2 times the value two back; at x = 5 the
  // estimates begin 0.2, then 0.2/1.04 = 0.1923.
  double a2 = 0.0, a1 = 1.0 / x, b2 = 1.0, b1 = 1.0;
  double est = a1 / b1;
  for (int k = 1; k <= 100; ++k) {
    double a = a1 + k * z * a2;
    double b = b1 + k * z * b2;
    a2 = a1;
    a1 = a;
    b2 = b1;
    b1 = b;
    double next = a / b;
    bool settled = std::fabs(next - est) <= 5.551115123125785e-16 * std::fabs(next);
    est = next;
    // Accepted within the first 100 estimates (k = 0 is the first).
    if (settled && k < 100) {
      *out = est;
      return 0;
    }
  }
  *out = est;
  return 1;
}

int32_t zlognrm(double* logLower, double* logUpper, double* logDensity, double x) {
  *logDensity = -0.5 * x * x - kLnSqrt2Pi;
  double ax = std::fabs(x), t;
  // The tail beyond |x| comes first and the other follows as log(1 - exp(t)). From 5 on, log ratio
  // plus log density avoids underflow: at 40 the result is near -804.6.
  if (ax >= 5.0) {
    double m;
    if (zmillsr(&m, ax)) return 1;
    t = std::log(m) + *logDensity;
  } else {
    t = std::log(0.5 * zferfc(kSqrtHalf * ax));
  }
  if (x <= 0.0) {
    *logLower = t;
    *logUpper = zln1px(-std::exp(t));
  } else {
    *logUpper = t;
    *logLower = zln1px(-std::exp(t));
  }
  return 0;
}

// The ends give finite values in place of infinities. A p above 1 or NaN yields NaN; a negative p
// ends with the fail value below.
double zprobit(double p) {
  if (p == 0.0) return -37.64030867301702;
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) {
    const double fail = -37.51776241585513;
    double L = std::log(p);
    // Newton steps on the log lower tail, whose slope is exp(ld - lo). For p = 1e-20 they start at
    // -9.60 and end near -9.26.
    double z = -std::sqrt(-2.0 * L);
    double tol = std::fabs(L) * 1e-12;
    int iter = 1;
    for (;; ++iter) {
      double lo, up, ld;
      if (zlognrm(&lo, &up, &ld, z)) return fail;
      double d = lo - L;
      z -= d * std::exp(lo - ld);
      // z has already moved when d is tested, so the result is one step past the point measured.
      // Reaching pass 30 counts as failure.
      if (std::fabs(d) < tol || iter >= 30) break;
    }
    return iter >= 30 ? fail : z;
  }
  // Works on the smaller tail and restores the sign at the end. t is zero at q = 0.5 up to
  // rounding; p = 0.025 and 0.975 share t near 1.539 and give -1.96 and 1.96.
  double q = p > 0.5 ? 1.0 - p : p;
  double t = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
  double z;
  if (q > 0.01) {
    double n = 3.827787912267809 +
               t * (3.926527220876258 +
                    t * (2.0524292014826053 +
                         t * (0.5906175347671243 +
                              t * (0.09433047102597236 +
                                   t * (0.007748014532123519 + t * 0.00023850990628812184)))));
    double m = 2.757985744718407 +
               t * (3.0193046324086072 +
                    t * (1.6853868285749263 +
                         t * (0.5155497927835685 +
                              t * (0.08675117268832777 +
                                   t * (0.007472090148248392 + t * 0.00023846672191006805)))));
    z = t * (1.4756646266356057 + t * n) / (1.0 + t * m);
  } else {
    double u = 1.0 / t;
    double U = 1.3896718225467155e-05 +
               u * (0.0009933095513250212 +
                    u * (0.021322238814693088 +
                         u * (0.1971184884114817 +
                              u * (0.9208235553699621 +
                                   u * (2.302486886454419 +
                                        u * (2.9349133839409465 +
                                             u * (1.4756630668977935 + u * 2.2366406817573622e-07)))))));
    double V = 1.389640654034189e-05 +
               u * (0.000977052221781334 +
                    u * (0.020255719894916695 +
                         u * (0.1775558927085442 +
                              u * (0.7785719242838022 +
                                   u * (1.8195065884540687 + u * (2.152916059924272 + u))))));
    z = t * U / V;
  }
  return p > 0.5 ? z : -z;
}

// width must equal upper - lower; as a separate argument it can keep digits that subtracting close
// ends loses.
double DiffNormal(double upper, double lower, double width) {
  if (std::fabs(upper - lower) < 1e-4) {
    double a = lower, d = width, a2 = a * a;
    double phi = 0.3989422804014327 * std::exp(-a2 / 2.0);
    return phi * d *
           (1.0 - a * d / 2.0 + (a2 - 1.0) * d * d / 6.0 + (3.0 * a - a2 * a) * d * d * d / 24.0 +
            (a2 * a2 - 6.0 * a2 + 3.0) * d * d * d * d / 120.0);
  }
  // With both ends positive the reflected tails are subtracted: for 9 and 10 the direct values
  // both round to 1, while this gives about 1.1e-19.
  if (upper > 0.0 && lower > 0.0) return zprbnrm(-lower) - zprbnrm(-upper);
  return zprbnrm(upper) - zprbnrm(lower);
}

// Inverse Gaussian distribution function with mean 1, for positive shape. x = 0 returns early
// because 1 / sx would divide by zero.
double zprbigs(double x, double shape) {
  if (x == 0.0) return 0.0;
  double sx = std::sqrt(x), sl = std::sqrt(shape);
  double h = (sx + 1.0 / sx) * kSqrtHalf * sl;
  double second;
  if (h > 4.0) {
    // Merging the exponents prevents overflow: e equals -shape * (sx - 1/sx)^2 / 2, not above zero
    // but for rounding, while exp(2 * shape) alone overflows at shape 400.
    double e = 2.0 * shape - h * h;
    second = e < kExpUnderflow ? 0.0 : 0.5 * std::exp(e) * zferfcTailFactor(h);
  } else {
    // h * h is at least 2 * shape, so h <= 4 holds this exponent to 16.
    second = 0.5 * zferfc(h) * std::exp(2.0 * shape);
  }
  return second + zprbnrm((sx - 1.0 / sx) * sl);
}
