// Log gamma, log beta, log1p/expm1, digamma, trigamma and a guarded power.
#include "qor/distributions/elementary_functions.h"

#include <cmath>

namespace {

// Equals 2^-53, half the gap between 1 and the next larger double; zlgamma uses it to treat x as
// exactly 1, 2 or a half-integer.
const double kEps = 1.110223024625157e-16;
// Smallest positive normal double. Since zlgamma rejects x at or below it, the division g /= y
// cannot overflow there.
const double kTiny = 2.225073858507202e-308;
// Equals 2^53. From this magnitude on, doubles have no fractional part and adding 1.0 may change
// nothing, so loops and integer tests stop trusting their input here.
const double kTwo53 = 9007199254740992.0;
const double kPi = 3.141592653589793;

// Asymptotic tail of psi(y) - ln y + 0.5/y, in z = 1/y^2 (signs as subtracted).
double DigammaSeries(double z) {
  // Intended for large y: the callers bring y to about 19 or more first, where z is below 0.003
  // and the truncated series is accurate.
  return z * (0.08333333333333333 +
              z * (-0.008333333333333333 +
                   z * (0.003968253968253968 +
                        z * (-0.004166666666666666 +
                             z * (0.007575757575757576 +
                                  z * (-0.0210927960927961 +
                                       z * (0.08333333333333333 - z * 0.443259803921569)))))));
}

}  // namespace

// Stirling correction: what must be added to (x - 0.5) ln x - x + 0.5 ln(2 pi) to get log gamma.
// The series is asymptotic, so callers must keep x large; those shown use it from 10 or 15 upward.
// At x = 15 it is about 0.00555.
double zlgbern(double x) {
  double z = 1.0 / (x * x);
  return (1.0 / x) *
         (0.08333333333333333 +
          z * (-0.002777777777777778 +
               z * (0.0007936507936507937 +
                    z * (-0.0005952380952380953 +
                         z * (0.0008417508417508417 + z * (-0.0019175269175269176))))));
}

// Log gamma for x > 0. The result -99 marks a bad argument and cannot be mistaken for a value,
// because log gamma on the positive axis does not fall below about -0.1215.
double zlgamma(double x) {
  if (!(x > kTiny)) return -99.0;  // also catches NaN
  if (std::fabs(x - 1.0) < kEps || std::fabs(x - 2.0) < kEps) return 0.0;
  if (x >= 15.0) return (x - 0.5) * std::log(x) - x + 0.9189385332046728 + zlgbern(x);
  // Both loops keep gamma(x) = g * gamma(y) while moving y into [1, 2]. For x = 4.5, y passes 3.5,
  // 2.5 and 1.5 and g becomes 13.125; for x = 0.25, g is 4 and y is 1.25.
  double g = 1.0, y = x;
  while (y < 1.0) {
    g /= y;
    y += 1.0;
  }
  while (y > 2.0) {
    y -= 1.0;
    g *= y;
  }
  // Half-integers end at y = 1.5, whose log gamma is the constant, so no fit is needed: x = 4.5
  // gives log(13.125) - 0.12078 = 2.45374.
  if (std::fabs(x - 0.5 - std::trunc(x)) < kEps) return std::log(g) - 0.12078223763524522;
  // The fit carries a factor t = y - 1, so it vanishes exactly at y = 1. The second fit does the
  // same about y = 2 with t in [-0.5, 0]; x = 3 arrives there with g = 2, t = 0 and returns log 2.
  if (y < 1.5) {
    double t = y - 1.0;
    double n = -0.5772156649015329 +
               t * (-0.8017986934675778 +
                    t * (0.2079812846119617 +
                         t * (0.7494577256954738 +
                              t * (0.36252537533106266 +
                                   t * (0.05692342633165193 + t * 0.002126546376940967)))));
    double d = 1.0 + t * (2.8139668163177345 +
                          t * (2.9550965510668346 +
                               t * (1.4276752135116328 +
                                    t * (0.31469269123782706 +
                                         t * (0.026724016735058816 + t * 0.0005124543681927987)))));
    return std::log(g) + t * n / d;
  }
  double t = y - 2.0;
  double n = 0.42278433509846713 +
             t * (0.9712118746069075 +
                  t * (0.8058203645027399 +
                       t * (0.3098673634213962 +
                            t * (0.05678875296955259 +
                                 t * (0.004410493669232917 + t * 9.627912858833401e-05)))));
  double d = 1.0 + t * (1.5344580849517535 +
                        t * (0.8949255863507323 +
                             t * (0.24611091348667924 +
                                  t * (0.03194668377437606 +
                                       t * (0.0016767266689027731 + t * 2.1326962979603636e-05)))));
  return std::log(g) + t * n / d;
}

// Multivariate log gamma: p(p - 1)/4 * ln(pi) plus the log gammas of x, x - 0.5, ..., x - (p -
// 1)/2. The output is set to missing first, so a return of 1 leaves no stale number.
int32_t zlgammaMV(int32_t p, double* out, double x) {
  *out = qorMissing();
  // The smallest of the p arguments; if it is positive, so are the others.
  double h = x - (p - 1) * 0.5;
  if (!(h > 0.0) || p <= 0) return 1;
  double g0 = zlgamma(h);
  if (g0 == -99.0) return 1;
  double sum = 0.28618247146235004 * p * (p - 1.0) + g0;
  if (p == 1) {
    *out = sum;
    return 0;
  }
  double g1 = zlgamma(h + 0.5);
  if (g1 == -99.0) return 1;
  sum += g1;
  // Ladders h, h+1, ... and h+0.5, h+1.5, ..., used alternately.
  double ladder[2] = {g0, g1};
  // Uses lngamma(z + 1) = lngamma(z) + ln z, so zlgamma runs at most twice whatever p is. For p =
  // 4, k = 1 turns ladder[0] into the value at h + 1 and k = 2 turns ladder[1] into the value at h
  // + 1.5.
  for (int32_t k = 1; k <= p - 2; ++k) {
    int which = (k - 1) & 1;
    ladder[which] += std::log(h + (k - 1) * 0.5);
    sum += ladder[which];
  }
  *out = sum;
  return 0;
}

// Log beta, symmetric in its arguments. Bad input yields +99, a different sign from zlgamma's
// marker.
double zlbeta(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return 99.0;
  double s = a < b ? a : b;
  double l = a < b ? b : a;
  if (l < 15.0) return zlgamma(l) + zlgamma(s) - zlgamma(l + s);
  // For large l, lngamma(l) and lngamma(l + s) nearly cancel, so their Stirling forms are
  // subtracted algebraically. The constants drop out and ln(l / (l + s)) becomes log1p(-s / (l +
  // s)).
  return (l - 0.5 + s) * zln1px(-s / (l + s)) + s - s * std::log(l) + zlgamma(s) + zlgbern(l) -
         zlgbern(l + s);
}

// Unlike zlgammaMV, a return of 1 leaves the output untouched. Both a and b must exceed (p - 1)/2.
int32_t zlbetaMV(int32_t p, double* out, double a, double b) {
  double h = (p - 1) * 0.5;
  if (h >= a || b <= h || p < 1) return 1;
  if (p == 1) {
    *out = zlbeta(a, b);
    return 0;
  }
  double ga, gb, gab;
  if (zlgammaMV(p, &ga, a) || zlgammaMV(p, &gb, b) || zlgammaMV(p, &gab, a + b)) return 1;
  *out = ga + gb - gab;
  return 0;
}

// Log of 1 + x that keeps the digits of a small x: for x = 1e-20 the sum 1 + x rounds to 1, but
// the series still returns 1e-20. With u = 2x / (2 + x), the logarithm is u + u^3/12 + ..., which
// the rational term approximates. The negated test sends NaN to std::log.
double zln1px(double x) {
  if (!(std::fabs(x) <= 0.03125)) return std::log(1.0 + x);
  double u = x / (1.0 + 0.5 * x);
  double u2 = u * u;
  return u + u * u2 * (0.08333333333333427 - 0.0023812878804825234 * u2) /
                 (1.0 - 0.178575454351365 * u2);
}

// Taylor series through x^6/720 for small x, where exp(x) - 1 would cancel. At |x| = 0.01 the
// first omitted term is about 2e-16 of the result.
double zexpm1(double x) {
  if (!(std::fabs(x) <= 0.01)) return std::exp(x) - 1.0;
  return x * (1.0 + x / 2.0 * (1.0 + x / 3.0 * (1.0 + x / 4.0 * (1.0 + x / 5.0 * (1.0 + x / 6.0)))));
}

// Factors out the larger term so the exponent is at most 0 and cannot overflow: 1000 and 999 give
// 1000.3133. The equality branch also keeps equal infinities away from inf - inf.
double zlnSumOfExp(double a, double b) {
  if (b < a) return a + zln1px(std::exp(b - a));
  if (a == b) return a + 0.6931471805599453;
  return b + zln1px(std::exp(a - b));
}

int32_t zdigama(double* out, double x) {
  if (x != x) {
    *out = qorMissing();
    return 1;
  }
  double r = 0.0, y = x;
  // Reflection psi(x) = psi(1 - x) - pi cot(pi x) leaves y above 0.5 for the steps below.
  if (x < 0.5) {
    if (-x > kTwo53) {
      *out = qorMissing();
      return 1;
    }
    // Distance from x to the nearest integer: for -2.3, floor(2.8) = 2 and |2 - 2.3| = 0.3. Closer
    // than 1e-12 * max(1, |x|) counts as a pole.
    double d = std::fabs(std::floor(0.5 - x) + x);
    double m = -x > 1.0 ? -x : 1.0;
    if (m * 1e-12 > d) {
      *out = qorMissing();
      return 1;
    }
    r = -kPi * std::cos(kPi * x) / std::sin(kPi * x);
    y = 1.0 - x;
  }
  if (y < 20.0) {
    // Recurrence psi(y) = psi(y - 1) + 1/(y - 1) brings y into [1, 2]; y = 3.5 adds 1/2.5 and
    // 1/1.5.
    while (y > 2.0) {
      y -= 1.0;
      r += 1.0 / y;
    }
    while (y < 1.0) {
      r -= 1.0 / y;
      y += 1.0;
    }
    // The offset is the positive zero of psi. Keeping t as a factor preserves relative accuracy
    // close to that root.
    double t = y - 1.4616321449683622;
    double p = 0.9676722454476212 +
               t * (1.204498326430075 +
                    t * (0.5378360457327382 +
                         t * (0.10584618401804752 +
                              t * (0.008905175232167111 +
                                   t * (0.0002457423193842438 + t * 4.6358835743887255e-07)))));
    double q = 1.0 + t * (1.7022927992025696 +
                          t * (1.067560678680108 +
                               t * (0.31252643484142645 +
                                    t * (0.04399281485507783 +
                                         t * (0.002693446899164847 + t * 5.07487259536148e-05)))));
    *out = r + t * p / q;
    return 0;
  }
  *out = r + std::log(y) - 0.5 / y - DigammaSeries(1.0 / (y * y));
  return 0;
}

// psi(a) - psi(b), computed as smaller minus larger argument and then given its sign. Arguments
// equal to a relative 1e-12 yield 0.
int32_t zdigamadiff(double* out, double a, double b) {
  double ma = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  if (ma * 1e-12 >= std::fabs(a - b)) {
    *out = 0.0;
    return 0;
  }
  double s = a < b ? a : b;
  double l = a < b ? b : a;
  double diff;  // psi(s) - psi(l)
  // The gap limit keeps the stepping loop under 1000 passes, and the 2^53 limit ensures that s +=
  // 1.0 makes progress.
  if (l > 20.0 && l - s < 1000.0 && l < kTwo53) {
    double sum = 0.0;
    while (l - s > 1.0) {
      sum -= 1.0 / s;
      s += 1.0;
    }
    double t = s - l;
    // After stepping, s is within 1 of l. The log and 0.5/y terms are combined before evaluation,
    // so two nearly equal logarithms are not subtracted.
    diff = sum + zln1px(t / l) - 0.5 * (l - s) / (s * l) - DigammaSeries(1.0 / (s * s)) +
           DigammaSeries(1.0 / (l * l));
  } else {
    *out = 0.0;
    double ps, pl;
    if (zdigama(&ps, s) || zdigama(&pl, l)) return 1;
    diff = ps - pl;
  }
  *out = a < b ? diff : -diff;
  return 0;
}

// Trigamma. Below 0.5 it uses psi'(x) = (pi / sin(pi x))^2 - psi'(1 - x); a sine under 1e-12 is
// treated as a pole, with error 1 and result -1e35.
double ztigama(int32_t* error, double x) {
  double e = 0.0, y = x;
  bool reflected = false;
  if (x < 0.5) {
    double s = std::sin(kPi * x);
    if (std::fabs(s) < 1e-12) {
      *error = 1;
      return -1e35;
    }
    e = (kPi / s) * (kPi / s);
    y = 1.0 - x;
    reflected = true;
  }
  *error = 0;
  double v;
  if (y > 1e35) {
    v = 1.0 / y;
  } else if (y > 25.0) {
    double w = 1.0 / y, w2 = w * w;
    v = w * (1.0 + w * (0.5 + w * (0.16666666666666666 +
                                   w2 * (-0.03333333333333333 +
                                         w2 * (0.023809523809523808 +
                                               w2 * (-0.03333333333333333 +
                                                     w2 * (0.07575757575757576 -
                                                           0.2531135531135531 * w2)))))));
  } else {
    double sum = 0.0;
    // Uses psi'(y) = psi'(y + 1) + 1/y^2 in both directions, so the fit is evaluated with y in [5,
    // 6). From y = 3.2 the first loop climbs to 6.2 and the second returns to 5.2, removing the
    // term just added.
    while (y < 6.0) {
      sum += 1.0 / (y * y);
      y += 1.0;
    }
    while (y >= 6.0) {
      y -= 1.0;
      sum -= 1.0 / (y * y);
    }
    double t = y - 6.5;
    double p = 0.16628453574995825 +
               t * (0.0993741848240434 +
                    t * (0.0223858766303939 +
                         t * (0.002253271559834363 +
                              t * (8.552400851648394e-05 - t * 1.3926211662443963e-15))));
    double q = 1.0 + t * (0.7635231680342955 +
                          t * (0.23383445541222814 +
                               t * (0.035912632976248214 +
                                    t * (0.002766415611841837 + t * 8.552400846207363e-05))));
    v = sum + p / q;
  }
  return reflected ? e - v : v;
}

// Status 1 means overflow, 2 a negative base with an exponent not accepted as an integer, 3 a zero
// base without a positive exponent. The zero-base test comes first, so 0^0 gives 3 rather than 1.
double zpower(int32_t* status, double base, double exponent) {
  *status = 0;
  if (base == 0.0) {
    if (exponent > 0.0) return 0.0;
    *status = 3;
    return qorMissing();
  }
  if (exponent == 1.0) return base;
  if (exponent == 0.0) return 1.0;
  bool isInt = std::fabs(exponent) < kTwo53 && exponent == std::trunc(exponent);
  bool odd = isInt && std::fmod(exponent, 2.0) != 0.0;
  bool negative = base < 0.0;
  if (negative && !isInt) {
    *status = 2;
    return qorMissing();
  }
  double m = std::fabs(base);
  if (m == 1.0) return (negative && odd) ? -1.0 : 1.0;
  // With m different from 1, such an exponent must overflow or vanish, which the signs alone
  // decide.
  if (std::fabs(exponent) >= 1.3407807929943e154) {
    if ((m > 1.0) != (exponent > 0.0)) return 0.0;
    *status = 1;
    return qorMissing();
  }
  // Estimated log of the result, inflated by 7e-16 so borderline cases count as overflow. Results
  // near or below the smallest normal double become 0.
  double f = 1.0000000000000007 * exponent * std::log(m);
  if (f >= 709.782712893384) {
    *status = 1;
    return qorMissing();
  }
  if (f <= -708.3964185) return 0.0;
  double r;
  // The limit is 104 ln 2. For 3^5, r becomes 3, sq goes 9 then 81, and r ends at 243; small
  // integer powers come out exact.
  if (isInt && std::fabs(f) < 72.0873067782343) {
    // Binary powering, lowest bit first.
    double n = std::fabs(exponent), sq = m;
    r = 1.0;
    while (n > 0.0) {
      if (std::fmod(n, 2.0) != 0.0) r *= sq;
      n = std::floor(n / 2.0);
      if (n > 0.0) sq *= sq;
    }
    if (exponent < 0.0) r = 1.0 / r;
  } else {
    r = std::pow(m, exponent);
  }
  return (negative && odd) ? -r : r;
}

// Second derivative of digamma. Poles, NaN and x below -1e6 give error 1; the last limit also
// bounds the number of steps up to 20.
double ztetragama(int32_t* error, double x) {
  *error = 0;
  if (!(x == x) || x < -1e6 || (x <= 0 && x == std::floor(x))) {
    *error = 1;
    return zMissingValue();
  }
  // psi''(x) = psi''(x + 1) - 2/x^3 moves x up to the asymptotic range.
  double sum = 0.0, y = x;
  while (y < 20.0) {
    sum -= 2.0 / (y * y * y);
    y += 1.0;
  }
  const double w = 1.0 / y, w2 = w * w;
  const double tail =
      -w2 * (1.0 + w * (1.0 + w * (0.5 + w2 * (-0.16666666666666666 +
                                               w2 * (0.16666666666666666 +
                                                     w2 * (-0.3 + w2 * 0.8333333333333334))))));
  return sum + tail;
}
