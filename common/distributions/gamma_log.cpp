// Gamma distribution (scale 1) on the log scale: log tails by series,
// continued fractions, an asymptotic expansion or a numerical integral; the
// log density; and quantiles for lower- and upper-tail probabilities.
#include "qor/distributions/gamma_log.h"

#include <cmath>
#include <cstring>

#include "qor/distributions/normal.h"
#include "qor/distributions/quantile_solver.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/trapezoid.h"
#include "incomplete_fractions.h"

namespace {

// Stands for infinity in the results at x = 0, so the record holds finite numbers.
const double kMaxDouble = 1.7976931348623157e308;
const double kLogZero = -1.3407807929943e154;  // stands for log 0 in the tails
const double kTiny = 2.225073858507202e-308;
// Square root of 2^-53, the relative step at which a quantile search is taken as converged.
const double kStepTest = 1.053671212772351e-8;

// The complement of a log tail: log(1 - exp(t)).
double OtherTail(double t) {
  // When t is so close to 0 that exp(t) rounds to 1, the complement is zero; kLogZero keeps later
  // tail differences finite instead of -inf.
  double e = std::exp(t);
  return e == 1.0 ? kLogZero : zln1px(-e);
}

// R = gamma(a, x) / (x^(a-1) e^-x) from
// x / (a - a x/(a+1 + x/(a+2 - (a+1) x/(a+3 + 2x/(a+4 - ...))))).
bool LowerFraction(double x, double a, double tol, double* r) {
  // Forward recurrence for the denominator of the fraction: the convergent is A1/B1, and R is x
  // divided by it. For a = x = 1 the convergents 1, 1/2, 4/7 give R = 1, 2, 1.75, closing in on e
  // - 1.
  double A2 = 1.0, B2 = 0.0, A1 = a, B1 = 1.0;
  double prev = A1 / B1;
  for (int n = 1;; ++n) {
    // Gives up without writing the result, so callers must test the return value.
    if (n + 1 >= 1000) return false;  // the step counter starts at 2
    RescaleRecurrence(&A1, &A2, &B1, &B2);
    int k = (n + 1) / 2;
    double an = (n % 2 == 1) ? -(a + k - 1) * x : k * x;
    double bn = a + n;
    double A = bn * A1 + an * A2, B = bn * B1 + an * B2;
    A2 = A1; B2 = B1; A1 = A; B1 = B;
    double cur = A1 / B1;
    if (std::fabs(cur - prev) < tol * std::fabs(cur)) {
      *r = x / cur;
      return true;
    }
    prev = cur;
  }
}

// R = Q(a, x) / density, Legendre's fraction.
bool UpperFraction(double x, double a, double tol, double* r) { return UpperGammaFraction(x, a, tol, 1000, r); }

// Log density. Near x = a with large a, the direct form subtracts huge, nearly equal terms;
// inserting Stirling's formula leaves log1p((x - a) / a) and small corrections.
double LogDensityStirling(double x, double a) {
  if (a >= 10.0 && std::fabs(x / a - 1.0) <= 0.3)
    return (a - 1.0) * zln1px((x - a) / a) + (a - x) - 0.9189385332046728 - 0.5 * std::log(a) - zlgbern(a);
  return (a - 1.0) * std::log(x) - zlgamma(a) - x;
}

// Log tails (and density) at the record's x; 0 or 1.
int32_t TailsAt(GammaLogRecord* rec) {
  double x = rec->x, a = rec->a;
  // Written as negated comparisons so NaN is rejected too.
  if (!(x >= 0.0) || !(a > 1e-9)) return 1;
  if (x == 0.0) {
    rec->logLower = -kMaxDouble;
    rec->logUpper = 0.0;
    // At x = 0 the density is zero for a > 1, infinite for a < 1 and exactly 1 for a = 1.
    rec->logDensity = a > 1.0 ? -kMaxDouble : (a < 1.0 ? kMaxDouble : 0.0);
    return 0;
  }
  // Five times 2^-53, the level of rounding. The raised value is stored back in the record and so
  // stays for later calls.
  if (rec->tolerance < 5.551115123125785e-16) rec->tolerance = 5.551115123125785e-16;
  int32_t rc;
  if (x / a >= 100.0 && a >= 0.5) {
    // Q(a, x) ~ x^(a-1) e^-x / Gamma(a) (1 + (a-1)/x + (a-1)(a-2)/x^2 + ...).
    double term = 1.0, S = 0.0;
    // S leaves out the leading 1 so that zln1px can add it without loss. An integer a ends the
    // series exactly: a = 3 gives 2/x, 2/x^2, then 0.
    int i = 1;
    for (; i <= 100; ++i) {
      term *= (a - i) / x;
      S += term;
      if (std::fabs(term) <= 1e-12 * std::fabs(S)) break;
    }
    double base = (a - 1.0) * std::log(x) - zlgamma(a) - x;
    rec->logDensity = base;
    rec->logUpper = base + (S == -1.0 ? kLogZero : zln1px(S));
    rec->logLower = OtherTail(rec->logUpper);
    // Needing 99 or more terms means the expansion did not settle, so the integral replaces its
    // results.
    rc = i >= 99 ? zintgam(rec) : 0;
  } else {
    // The series and fractions are tried first; the numerical integral is the fallback.
    rc = zbsgam(rec);
    if (rc != 0) rc = zintgam(rec);
  }
  // A log probability above 0 is impossible, so it is reported as failure.
  if (rc != 0 || rec->logLower > 0.0 || rec->logUpper > 0.0) return 1;
  return 0;
}

// The secant root in (log x, logit) through (x1, l1) and (x2, l2).
double SecantStep(double x1, double l1, double x2, double l2, double target) {
  // Interpolates log x linearly in the logit, which keeps the result positive. Points (1, -1) and
  // (4, 1) with target 0 give x = 2. Callers must exclude l1 == l2.
  return x1 * std::exp((std::log(x2) - std::log(x1)) * (target - l1) / (l2 - l1));
}

// Lower-tail quantile: a normal starting guess, a geometric walk across the target, then secant
// steps on the logit logLower - logUpper.
int32_t QuantileForP(GammaLogRecord* rec) {
  double p = rec->p, a = rec->a;
  // The upper limit is 1 - kStepTest; closer to 1, the difference 1 - p carries few significant
  // digits.
  if (!(a > 1e-9) || p == 0.0 || !(p <= 0.9999999894632878) || !(p > 0.0)) return 1;
  double lp = std::log(p), target = std::log(p / (1.0 - p));
  double x = a + zprobit(p) * std::sqrt(a);
  if (x <= 1.0) x = 1.0;
  // Step factors for the walk: up lies in [1.5, 3] and down is its reciprocal. For a = 0.25 and x
  // = 1, the raw 5 is cut to 3.
  double up = 1.0 + 1.0 / (a * x);
  if (up < 1.5) up = 1.5;
  if (up > 3.0) up = 3.0;
  double down = 1.0 / up < 0.9 ? 1.0 / up : 0.9;
  rec->stepUp = up;
  rec->stepDown = down;

  rec->x = x;
  if (TailsAt(rec)) return 1;
  if (rec->logLower == lp) return 0;
  double xb = x, lb = rec->logLower - rec->logUpper;  // earlier point
  double xa = x, la = lb;                             // later point
  bool above = rec->logLower > lp;
  // Walks away from the start until the tail crosses lp. Running out of 50 steps is no error; the
  // secant phase continues from the last two points.
  for (int i = 0; i < 50; ++i) {
    if (above ? !(rec->logLower > lp) : !(rec->logLower < lp)) break;
    xb = xa;
    lb = la;
    xa = xa * (above ? down : up);
    rec->x = xa;
    if (TailsAt(rec)) return 1;
    la = rec->logLower - rec->logUpper;
  }
  for (int i = 0; i < 70; ++i) {
    double gap = std::fabs(target - lb) > 2.0 ? std::fabs(target - lb) : 2.0;
    // An essentially flat logit would make the secant divisor zero, so the current point is
    // accepted.
    if (std::fabs(la - lb) <= gap * kTiny) {
      rec->x = xb;
      return 0;
    }
    double xn = SecantStep(xb, lb, xa, la, target);
    if (!(xn >= kTiny)) return 1;
    rec->x = xn;
    if (TailsAt(rec)) return 1;
    double ln = rec->logLower - rec->logUpper;
    double floor = std::fabs(xn) > rec->stepFloor ? std::fabs(xn) : rec->stepFloor;
    // A small step from a distant pair is no proof of convergence: the step
    // the two newest points predict must be small as well.
    if (std::fabs(xb - xn) < floor * kStepTest &&
        (ln == lb || std::fabs(SecantStep(xb, lb, xn, ln, target) - xn) < floor * kStepTest))
      return 0;
    // Keeps the two newest points, which need not bracket the target.
    xa = xb;
    la = lb;
    xb = xn;
    lb = ln;
  }
  return 1;
}

// Callback giving zquant its start. The probit is subtracted because q is an upper tail: a = 100,
// q = 0.025 starts near 119.6. Here the upward factor has no cap of 3.
int32_t ComputeTheQUANTInitialGuess(QuantileSolverRecord* s) {
  GammaLogRecord* rec = (GammaLogRecord*)s->userData;
  double a = rec->a;
  double x0 = a - zprobit(rec->q) * std::sqrt(a);
  if (x0 < 1.0) x0 = 1.0;
  double up = 1.0 + 1.0 / (a * x0);
  if (up < 1.5) up = 1.5;
  double down = 1.0 / up < 0.9 ? 1.0 / up : 0.9;
  rec->stepUp = s->upFactor = up;
  rec->stepDown = s->downFactor = down;
  s->start = x0;
  return 0;
}

// Moves the trial x into the record, so TailsAt leaves tails and density there as well as handing
// logUpper to the solver.
int32_t ComputeTheQUANTFunction(QuantileSolverRecord* s) {
  GammaLogRecord* rec = (GammaLogRecord*)s->userData;
  rec->x = s->x;
  if (rec->x == 0.0) s->current = 0.0;
  if (TailsAt(rec)) return 1;
  s->current = rec->logUpper;
  return 0;
}

int32_t QuantileForQ(GammaLogRecord* rec) {
  rec->logUpper = std::log(rec->q);
  QuantileSolverRecord s;
  // Clears the fields not assigned below.
  std::memset(&s, 0, sizeof s);
  s.scale = ZQUANT_SCALE_LOGQ;
  s.method = ZQUANT_METHOD_LOGX;
  s.tolerance = kStepTest;
  s.interpolationTolerance = 1e-13;
  s.probability = &rec->logUpper;
  s.lowerLimit = 0.0;
  s.userData = rec;
  s.initialGuess = ComputeTheQUANTInitialGuess;
  s.value = ComputeTheQUANTFunction;
  int32_t rc = zquant(&s);
  rec->x = rc == 0 ? s.x : qorMissing();
  return rc;
}

}  // namespace

// Log density alone. At x = 0 with a other than 1 it returns success with a missing value, unlike
// TailsAt, which stores plus or minus kMaxDouble. Invalid input leaves the output unwritten.
int32_t zldngam(double* out, double x, double a) {
  if (!(x >= 0.0) || !(a > 0.0)) return 1;
  if (x == 0.0) {
    *out = a == 1.0 ? 0.0 : qorMissing();
    return 0;
  }
  if (a >= 10.0 && std::fabs(x / a - 1.0) <= 0.3)
    *out = (a - 1.0) * zln1px((x - a) / a) + (a - x) - 0.9189385332046728 - 0.5 * std::log(a) - zlgbern(a);
  else
    *out = (a - 1.0) * std::log(x) - x - zlgamma(a);
  return 0;
}

// Computes one tail as R times the density and gets the other by complement. A shape below 1 is
// raised by 1 first and corrected at the end.
int32_t zbsgam(GammaLogRecord* rec) {
  double x = rec->x, a = rec->a, tol = rec->tolerance;
  bool shift = a < 1.0;
  double ap = shift ? a + 1.0 : a;
  rec->shapeMinusOne = ap - 1.0;
  double logD = LogDensityStirling(x, ap);
  // Picks the side on which the chosen expansion converges well.
  bool lowerSide = x <= ap || x <= 1.0;
  double R;
  bool ok;
  if (ap >= 1e9) {
    if (std::fabs(x - ap) <= 0.7 * std::sqrt(ap) + 0.02 * ap) {
      // Wilson-Hilferty: the cube root of x / ap is nearly normal with mean 1 - 1/n and variance
      // 1/n, where n = 9 ap. No shape shift can apply at this size, so logD is already the wanted
      // density.
      double n = 9.0 * ap;
      double z = (std::cbrt(x / ap) - 1.0 + 1.0 / n) * std::sqrt(n);
      double ld;
      rec->method = 2;
      rec->logDensity = logD;
      return zlognrm(&rec->logLower, &rec->logUpper, &ld, z);
    }
    rec->method = lowerSide ? 4 : 3;
    ok = lowerSide ? LowerFraction(x, ap, tol, &R) : UpperFraction(x, ap, tol, &R);
  } else if (lowerSide) {
    // Positive terms with ratios x / (ap + i) below 1, so nothing cancels. For ap = 2, x = 1 the
    // sum is 0.71828, and times the density e^-1 gives P = 0.2642.
    double term = 1.0 / ap, sum = term;
    ok = false;
    for (int i = 1; i <= 2000; ++i) {
      term *= x / (ap + i);
      sum += term;
      if (term <= tol * sum) {
        ok = true;
        break;
      }
    }
    rec->method = 0;
    R = sum * x;
    if (!ok) {
      rec->method = 4;
      ok = LowerFraction(x, ap, tol, &R);
    }
  } else {
    rec->method = 3;
    ok = UpperFraction(x, ap, tol, &R);
  }
  if (!ok) return 1;
  double logTail;
  if (!shift) {
    if (lowerSide && !(R > 0.0)) return 1;
    logTail = std::log(R) + logD;
    rec->logDensity = logD;
  } else {
    // With D the density at shape a + 1, P(a) = P(a + 1) + D and Q(a) = Q(a + 1) - D. R is already
    // divided by D, hence R + 1 below and R - 1 above, where R must exceed 1.
    if (lowerSide) {
      logTail = (R == -1.0 ? kLogZero : zln1px(R)) + logD;
    } else {
      if (!(R > 1.0)) return 1;
      logTail = std::log(R - 1.0) + logD;
    }
    // The density at shape a is a/x times that at a + 1.
    rec->logDensity = std::log(a) - std::log(x) + logD;
  }
  rec->work = logTail;
  if (lowerSide) {
    rec->logLower = logTail;
    rec->logUpper = OtherTail(logTail);
  } else {
    rec->logUpper = logTail;
    rec->logLower = OtherTail(logTail);
  }
  return 0;
}

// Integrand t^(ap-1) e^-t divided by e^requestedExponent. Raising the exponent whenever g exceeds
// it keeps the value below e: g = -3.7 first sets -3 and returns e^-0.7.
int32_t fntrgam(void* data, double* value, double t) {
  GammaLogRecord* rec = (GammaLogRecord*)data;
  TrapezoidRecord* tr = rec->integration;
  double g = rec->shapeMinusOne * std::log(t) - t;
  if (g > tr->requestedExponent) {
    // Ensures the conversion to int32_t below is in range.
    if (std::fabs(g) > 2147483647.0) return 1;
    tr->requestedExponent = (int32_t)std::trunc(g);
  }
  *value = std::exp(g - tr->requestedExponent);
  return 0;
}

// Integrates from x to infinity to get the upper tail, then takes the lower as its complement.
int32_t zintgam(GammaLogRecord* rec) {
  double x = rec->x, a = rec->a;
  bool shift = a < 1.0;
  double ap = shift ? a + 1.0 : a;
  rec->shapeMinusOne = ap - 1.0;
  TrapezoidRecord tr;
  std::memset(&tr, 0, sizeof tr);
  tr.transformation = TRAPEZOID_HALF_LINE;
  tr.lower = x;
  // Centres on the integrand's peak ap - 1, or slightly right of x when the peak lies before the
  // range.
  double centre = ap - 1.0 > 0.0 ? ap - 1.0 : 0.0;
  if (centre < x) centre = x * (1.0 + 1.0 / ap);
  tr.centre = centre;
  double la = std::log(ap);
  tr.initialStep = 1.0 / (la > 1.0 ? la : 1.0);
  tr.tolerance = rec->tolerance;
  tr.maxPasses = 30;
  tr.convergenceTest = 1;
  tr.nearZeroStop = 1;
  tr.strictEnds = 1;
  tr.scaledMode = 1;
  tr.base = 2.718281828459045;
  // Lowest starting scale, so the first ordinary integrand value sets the real one.
  tr.currentExponent = -2147483647;
  tr.requestedExponent = -2147483647;
  tr.userData = rec;
  tr.integrand = fntrgam;
  rec->integration = &tr;
  double I;
  int32_t rc = zhrdys(&tr, &I);
  // tr is local, so the record must not keep its address after the return.
  rec->integration = nullptr;
  if (rc != 0 || !(I > 0.0)) return 1;
  // The scale has base e, so its exponent adds directly to the log of the integral.
  double L = tr.currentExponent + std::log(I) - zlgamma(ap);
  if (!shift) {
    rec->logUpper = L < 0.0 ? L : 0.0;
    rec->logLower = OtherTail(rec->logUpper);
    rec->logDensity = (a - 1.0) * std::log(x) - zlgamma(a) - x;
    return 0;
  }
  // Log of the term by which Q(a + 1) exceeds Q(a). If L is not larger, the difference has no
  // logarithm and the call fails.
  double D = a * std::log(x) - zlgamma(a + 1.0) - x;
  if (L <= D) {
    rec->logUpper = L;
    return 1;
  }
  double u = L + zln1px(-std::exp(D - L));
  rec->logUpper = u < 0.0 ? u : 0.0;
  rec->logLower = OtherTail(rec->logUpper);
  rec->logDensity = std::log(a) - std::log(x) + D;
  return 0;
}

// One job per call, with quantiles taking precedence. If tails and density are both requested,
// zldngam runs last and its density replaces the one from TailsAt.
int32_t zloggam(GammaLogRecord* rec) {
  uint32_t req = rec->request;
  if (!AcceptLogScaleRequest(req, &rec->tolerance, &rec->stepFloor, 2.225073858507202e-305)) return 1;
  if (req & ZLOG_REQ_QUANTILE_P) return QuantileForP(rec);
  if (req & ZLOG_REQ_QUANTILE_Q) return QuantileForQ(rec);
  if ((req & ZLOG_REQ_TAILS) && TailsAt(rec) != 0) return 1;
  if (req & ZLOG_REQ_DENSITY) return zldngam(&rec->logDensity, rec->x, rec->a);
  return 0;
}
