// Noncentral chi-square distribution on the log scale: a Poisson mixture of
// incomplete gammas summed outward from a term near its largest, or the
// integral of the Bessel-function density; log density; quantiles.
#include "qor/distributions/noncentral_chisq.h"

#include <cmath>
#include <cstring>

#include "qor/distributions/bessel_i.h"
#include "qor/distributions/gamma_log.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/normal.h"
#include "qor/distributions/quantile_solver.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/trapezoid.h"
#include "log_combine.h"

namespace {

const double kLn2 = 0.6931471805599453;
const double kLogZero = -1.3407807929943e154;
// The log of the smallest normal double; products at or below it would lose digits or vanish.
const double kExpUnderflow = -708.3964185;
const double kStepTest = 1.053671212772351e-8;
const double kTiny = 2.225073858507202e-308;

// The mean is df + lambda and the variance 2 (df + 2 lambda): df = 4 and lambda = 6 give mean 10
// and sd 5.66. The flag makes this run once, so a caller who reuses the record with other
// parameters must clear momentsSet.
void SetMoments(NoncentralChiSquareRecord* rec) {
  if (rec->momentsSet) return;
  rec->mean = rec->df + rec->lambda;
  rec->sd = std::sqrt(rec->df + 2.0 * rec->lambda) * 1.4142135623730951;
  rec->momentsSet = 1;
}

// Index of the Poisson term the sums start from; -1 when it is out of range.
double StartIndex(double y, double a, double l) {
  // Without this exit, lambda = 0 would divide by sqrt(l) = 0 below.
  if (l == 0.0) return 0.0;
  double m = a + l, rho = l / m;
  double w = (1.0 + rho) * 0.11111111111 / m;
  double g = std::pow(y / m, 0.333333);
  // The score s grows as y falls below the mean m, which moves the start further under the Poisson
  // mean l. Held at 1 or more, it keeps j0 below l: l = 100 and s = 1 give trunc(100 / 1.05) = 95.
  double s = -1.2 * rho * (g - 1.0 + w) / std::sqrt(w);
  if (!(s > 1.0)) s = 1.0;
  double j0 = std::trunc(l / (1.0 + 0.5 * s / std::sqrt(l)));
  // The callers convert the index to int, so a larger one is refused here.
  return j0 > 2147483647.0 ? -1.0 : j0;
}

// log(I_nu(z) e^-z) for order mu >= 0. The large-argument form is taken from
// the scaled value, so that e^z is never added and taken off again.
int32_t LogScaledBesselI(double mu, double z, double* out) {
  BesselIRecord b;
  std::memset(&b, 0, sizeof b);
  b.scaling = ZIBESS_LOG;
  b.x = z;
  b.nu = mu;
  int32_t st = zibess(&b);
  if (st) return st;
  if (!b.asymptotic) {
    *out = b.result - z;
    return 0;
  }
  // The first call has filled the record, so it is cleared before being used again with the other
  // scaling.
  std::memset(&b, 0, sizeof b);
  b.scaling = ZIBESS_SCALED;
  b.x = z;
  b.nu = mu;
  st = zibess(&b);
  *out = std::log(b.result);
  return st;
}

// log I_nu(z) - z for nu > -1, through I_nu = I_(nu+2) + (2(nu+1)/z) I_(nu+1) below 0.
int32_t LogBesselIMinusZ(double nu, double z, double* out) {
  // Negative orders arise when df < 2; df = 1 gives nu = -0.5, which is built from orders 1.5 and
  // 0.5.
  if (nu >= 0.0) return LogScaledBesselI(nu, z, out);
  double l2, l1;
  int32_t st = LogScaledBesselI(nu + 2.0, z, &l2);
  if (st) return st;
  st = LogScaledBesselI(nu + 1.0, z, &l1);
  if (st) return st;
  // Since nu > -1, the factor 2(nu + 1)/z is positive, so its log exists and the two terms add
  // without cancellation. The larger term is then factored out, which keeps the exponential at 1
  // or below.
  l1 += std::log(2.0 * (nu + 1.0) / z);
  *out = l2 > l1 ? l2 + zln1px(std::exp(l1 - l2)) : l1 + zln1px(std::exp(l2 - l1));
  return 0;
}

int32_t IntegrateDensity(NoncentralChiSquareRecord* rec) {
  TrapezoidRecord tr;
  std::memset(&tr, 0, sizeof tr);
  double x = rec->x;
  // Only one tail is integrated, the one chosen by lowerSide; the other follows from it as log(1 -
  // e^L).
  if (rec->lowerSide) {
    tr.transformation = TRAPEZOID_INTERVAL;
    tr.lower = 0.0;
    tr.upper = x;
    tr.centre = 0.999 * x;
  } else {
    tr.transformation = TRAPEZOID_HALF_LINE;
    tr.lower = x;
    tr.centre = x + 1.0 > rec->lambda ? x + 1.0 : rec->lambda;
  }
  tr.initialStep = 1.0;
  tr.tolerance = rec->tolerance;
  tr.maxPasses = 10;
  tr.convergenceTest = 1;
  tr.strictEnds = 1;
  tr.scaledMode = 1;
  tr.base = 2.718281828459045;
  // The exponents start at the bottom of the range so that the integrand's first ordinary value
  // sets the scale.
  tr.currentExponent = -2147483647;
  tr.requestedExponent = -2147483647;
  tr.userData = rec;
  tr.integrand = fntrcnc;
  // fntrcnc reads these fields at each node, so they must be in place before zhrdys runs. Lambda
  // must be positive here because the integrand divides by it.
  rec->besselOrder = rec->df / 2.0 - 1.0;
  rec->halfOrder = rec->besselOrder / 2.0;
  rec->rootLambda = std::sqrt(rec->lambda);
  rec->integration = &tr;
  double I;
  int32_t rc = zhrdys(&tr, &I);
  // The record pointed at a local variable, so the pointer is dropped before that variable goes
  // out of scope.
  rec->integration = nullptr;
  if (rc != 0 || !(I > 0.0)) return 1;
  double L = tr.currentExponent + std::log(I);
  if (L > 0.0) L = 0.0;
  double other = std::exp(L) == 1.0 ? kLogZero : zln1px(-std::exp(L));
  if (rec->lowerSide) {
    rec->logLower = L;
    rec->logUpper = other;
  } else {
    rec->logUpper = L;
    rec->logLower = other;
  }
  return 0;
}

// Log tails at the record's x; 0 or 1.
int32_t ComputeTheProbability(NoncentralChiSquareRecord* rec) {
  double x = rec->x, df = rec->df, lambda = rec->lambda;
  // Written as negations so that NaN fails too. x = 0 is also refused, because the logs of x taken
  // later need a positive argument.
  if (!(x > 0.0) || !(df >= 1e-8) || !(lambda >= 0.0)) return 1;
  if (rec->tolerance < 5.551115123125785e-16) rec->tolerance = 5.551115123125785e-16;
  SetMoments(rec);
  if (lambda == 0.0) {
    GammaLogRecord g;
    std::memset(&g, 0, sizeof g);
    g.request = ZLOG_REQ_TAILS;
    // A chi-square variable is twice a gamma variable of shape df/2, so the argument is halved and
    // the log density drops by log 2.
    g.x = x / 2.0;
    g.a = df / 2.0;
    g.tolerance = rec->tolerance;
    if (zloggam(&g) != 0) return 1;
    rec->logLower = g.logLower;
    rec->logUpper = g.logUpper;
    rec->logDensity = g.logDensity - kLn2;
    return 0;
  }
  double m = df + lambda;
  double w = (1.0 + lambda / m) * 0.2222222222222222 / m;
  // The lower tail is integrated only when x scores at least 2 below the centre. For df = lambda =
  // 5, x = 1 scores about -3.6 and picks the lower tail, while x = 10 scores about 0.2 and picks
  // the upper.
  rec->lowerSide = (std::sqrt(x / m) - 1.0 + w) / std::sqrt(w) <= -2.0 ? 1 : 0;
  // Any nonzero code from the series, whether from its term limit or a range check, leads to the
  // integral instead of failing the call.
  if (lambda <= 500.0 && zsercnc(rec) == 0) return 0;
  return IntegrateDensity(rec);
}

// The secant root in (log x, logit) through (x1, l1) and (x2, l2).
double SecantStep(double x1, double l1, double x2, double l2, double target) {
  // Interpolating in log x keeps the result positive for positive points. From (2, -1) and (8, 1)
  // with target 0 the step lands at 2 exp(log 4 / 2) = 4.
  return x1 * std::exp((std::log(x2) - std::log(x1)) * (target - l1) / (l2 - l1));
}

// A small step from a distant pair is no proof of convergence: the step the
// two newest points predict must be small as well.
bool SecantSettled(double xb, double lb, double xn, double ln, double target, double stepFloor) {
  // The floor replaces |x| in the relative test when x is tiny, where the step could otherwise
  // never become small enough.
  double floor = std::fabs(xn) > stepFloor ? std::fabs(xn) : stepFloor;
  if (!(std::fabs(xb - xn) < floor * kStepTest)) return false;
  return ln == lb || std::fabs(SecantStep(xb, lb, xn, ln, target) - xn) < floor * kStepTest;
}

// Bracket and secant on (log x, logit) for the central quantile on the gamma
// scale: shape a, chi-square argument x = 2 times the gamma argument.
bool CentralQuantileP(double p, double a, double tolerance, double stepFloor, double* out) {
  // A rational approximation to the normal quantile, taken for the smaller tail and given its sign
  // afterwards.
  double r = std::sqrt(-2.0 * std::log(p < 1.0 - p ? p : 1.0 - p));
  double z = r - (2.30753 + 0.27061 * r) / (1.0 + (0.99229 + 0.04481 * r) * r);
  if (p < 0.5) z = -z;
  // The Wilson-Hilferty cube gives the start while g is positive. Otherwise the leading term P =
  // (x/2)^a / Gamma(a + 1) is inverted: a = 0.5 and p = 0.01 make g negative and give x of about
  // 0.000157.
  double g = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double x = g > 0.0 ? 2.0 * a * g * g * g : 2.0 * std::exp((std::log(p * a) + zlgamma(a)) / a);
  if (!(x > 0.0)) x = 2.0 * a;
  double lp = std::log(p), target = std::log(p / (1.0 - p));
  GammaLogRecord gr;
  std::memset(&gr, 0, sizeof gr);
  gr.request = ZLOG_REQ_TAILS;
  gr.a = a;
  auto eval = [&](double xx, double* lower, double* logit) {
    gr.x = xx / 2.0;
    gr.tolerance = tolerance;
    if (zloggam(&gr) != 0) return false;
    *lower = gr.logLower;
    *logit = gr.logLower - gr.logUpper;
    return true;
  };
  double lower, lb;
  if (!eval(x, &lower, &lb)) return false;
  double xb = x, xa = x, la = lb;
  bool above = lower > lp;
  // Walks in fixed ratios until the lower tail crosses p, keeping the previous point, so the last
  // two points straddle the root: 10, 7, 4.9 when starting above it.
  for (int i = 0; i < 50; ++i) {
    if (above ? !(lower > lp) : !(lower < lp)) break;
    xb = xa;
    lb = la;
    xa *= above ? 0.7 : 1.5;
    if (!eval(xa, &lower, &la)) return false;
  }
  for (int i = 0; i < 70; ++i) {
    // Equal logits leave no slope for the secant; the caller then uses its cruder start.
    if (la == lb) return false;
    double xn = SecantStep(xb, lb, xa, la, target);
    if (!(xn >= kTiny) || !std::isfinite(xn)) return false;
    double ln;
    if (!eval(xn, &lower, &ln)) return false;
    if (SecantSettled(xb, lb, xn, ln, target, stepFloor)) {
      *out = xn;
      return true;
    }
    xa = xb;
    la = lb;
    xb = xn;
    lb = ln;
  }
  return false;
}

int32_t QuantileForP(NoncentralChiSquareRecord* rec) {
  double p = rec->p, df = rec->df, lambda = rec->lambda;
  if (!(df > 1e-8) || !(df <= 9007199254740992.0) || !(lambda >= 0.0) || !(p > 0.0) ||
      !(p <= 0.9999999894632878))
    return 1;
  double lp = std::log(p), target = std::log(p / (1.0 - p));
  // Matches the noncentral law to c times a central chi-square with nu degrees of freedom, equal
  // in mean and variance. For df = 4 and lambda = 6, c = 1.6 and nu = 6.25, giving mean 10 and
  // variance 2 c^2 nu = 32.
  double c = 1.0 + lambda / (df + lambda), nu = (df + lambda) / c;
  double x0;
  if (CentralQuantileP(p, nu / 2.0, rec->tolerance, rec->stepFloor, &x0))
    x0 *= c;
  else
    x0 = std::fabs(1.0 - 0.222222222222222 * c + std::sqrt(2.0 * c) * zprobit(p));
  rec->stepUp = 1.5;
  rec->stepDown = 0.7;
  // At p = 0.5 the target logit is 0 and so is this limit. The strict test then cannot pass, and
  // the search ends through the other exits.
  double limit = std::fabs(target) * kStepTest;
  auto logit = [&]() { return rec->logLower - rec->logUpper; };

  rec->x = x0;
  if (ComputeTheProbability(rec)) return 1;
  if (rec->logLower == lp || std::fabs(target - logit()) < limit) return 0;
  double xb = x0, lb = logit(), xa = x0, la = lb;
  bool above = rec->logLower > lp;
  for (int i = 0; i < 50; ++i) {
    if (above ? !(rec->logLower > lp) : !(rec->logLower < lp)) break;
    xb = xa;
    lb = la;
    // ComputeTheProbability takes its argument from the record, so each trial x has to be stored
    // there before the call.
    rec->x = xa = xa * (above ? rec->stepDown : rec->stepUp);
    if (ComputeTheProbability(rec)) return 1;
    la = logit();
    if (std::fabs(target - la) < limit) return 0;
  }
  for (int i = 0; i < 70; ++i) {
    // Two equal logits mean the tail no longer responds to x, so the current point is accepted
    // rather than dividing by zero.
    if (la == lb) {
      rec->x = xb;
      return 0;
    }
    double xn = SecantStep(xb, lb, xa, la, target);
    if (!(xn > 0.0) || !std::isfinite(xn)) return 1;
    rec->x = xn;
    if (ComputeTheProbability(rec)) return 1;
    double ln = logit();
    if (std::fabs(target - ln) < limit) return 0;
    if (SecantSettled(xb, lb, xn, ln, target, rec->stepFloor)) return 0;
    xa = xb;
    la = lb;
    xb = xn;
    lb = ln;
  }
  return 1;
}

int32_t ComputeTheQUANTFunction(QuantileSolverRecord* s) {
  NoncentralChiSquareRecord* rec = (NoncentralChiSquareRecord*)s->userData;
  rec->x = s->x;
  if (ComputeTheProbability(rec)) return 1;
  s->current = rec->logUpper;
  return 0;
}

// The same routine serves the central problems.
int32_t ComputeTheQUANTCentralFunction(QuantileSolverRecord* s) { return ComputeTheQUANTFunction(s); }

// q is an upper tail, so z enters with a minus sign. For df = 10 and q = 0.05, z = -1.645 gives g
// = 1.223 and a start of 18.29. When g is not clearly positive, q^(2/df) is used instead.
int32_t ComputeTheQUANTCentralInitialGuess(QuantileSolverRecord* s) {
  NoncentralChiSquareRecord* rec = (NoncentralChiSquareRecord*)s->userData;
  double df = rec->df;
  double z = zprobit(rec->q), w = 0.2222222222222222 / df;
  double g = 1.0 - w - z * std::sqrt(w);
  double x0 = g > 1e-8 ? df * g * g * g : std::exp(std::log(rec->q) / (0.5 * df));
  if (!(x0 > 0.0)) x0 = df;
  rec->stepUp = 1.5;
  rec->stepDown = 0.7;
  // Below df = 0.5 the quantile changes by large ratios for small changes in q, so the search
  // takes wider steps.
  s->upFactor = df >= 0.5 ? 1.5 : 5.0;
  s->downFactor = df >= 0.5 ? 0.7 : 0.2;
  s->start = x0;
  return 0;
}

// Without central the initial guess is left null, and the caller must assign one before running
// the solver.
void SetUpSolver(QuantileSolverRecord* s, NoncentralChiSquareRecord* rec, bool central) {
  std::memset(s, 0, sizeof *s);
  s->scale = ZQUANT_SCALE_LOGQ;
  s->method = ZQUANT_METHOD_LOGX;
  s->tolerance = kStepTest;
  s->interpolationTolerance = 1e-13;
  s->lowerLimit = 0.0;
  s->probability = &rec->logUpper;
  s->userData = rec;
  s->initialGuess = central ? ComputeTheQUANTCentralInitialGuess : nullptr;
  s->value = central ? ComputeTheQUANTCentralFunction : ComputeTheQUANTFunction;
}

// Zeroing leaves lambda at 0, which sends every evaluation down the incomplete gamma branch.
// logUpper is loaded with log q because SetUpSolver hands its address to the solver as the
// probability.
NoncentralChiSquareRecord CentralRecord(double df, double q, double tolerance, double stepFloor) {
  NoncentralChiSquareRecord c;
  std::memset(&c, 0, sizeof c);
  c.df = df;
  c.q = q;
  c.tolerance = tolerance;
  c.stepFloor = stepFloor;
  c.logUpper = std::log(q);
  return c;
}

// Runs a complete central solve inside the guess, using the same c and nu match as QuantileForP.
// The inner solve has its own record, so rec's logUpper, still holding log q for the outer solver,
// is not overwritten.
int32_t ComputeTheQUANTInitialGuess(QuantileSolverRecord* s) {
  NoncentralChiSquareRecord* rec = (NoncentralChiSquareRecord*)s->userData;
  double df = rec->df, lambda = rec->lambda, q = rec->q;
  double c = 1.0 + lambda / (df + lambda), nu = (df + lambda) / c;
  NoncentralChiSquareRecord central = CentralRecord(nu, q, rec->tolerance, rec->stepFloor);
  QuantileSolverRecord inner;
  SetUpSolver(&inner, &central, true);
  double x0;
  if (zquant(&inner) == 0) {
    x0 = c * inner.x;
    rec->x = inner.x;
  } else {
    x0 = std::fabs(1.0 - 0.222222222222222 * c + std::sqrt(2.0 * c) * zprobit(q));
    rec->x = qorMissing();
  }
  rec->stepUp = s->upFactor = 1.5;
  rec->stepDown = s->downFactor = 0.7;
  s->start = x0;
  return 0;
}

int32_t QuantileForQ(NoncentralChiSquareRecord* rec) {
  QuantileSolverRecord s;
  int32_t rc;
  if (rec->lambda != 0.0) {
    rec->logUpper = std::log(rec->q);
    SetUpSolver(&s, rec, false);
    s.initialGuess = ComputeTheQUANTInitialGuess;
    rc = zquant(&s);
  } else {
    NoncentralChiSquareRecord central = CentralRecord(rec->df, rec->q, rec->tolerance, rec->stepFloor);
    SetUpSolver(&s, &central, true);
    rc = zquant(&s);
    // The central solve worked on a separate record, so its tails have to be copied back to the
    // caller's.
    rec->logLower = central.logLower;
    rec->logUpper = central.logUpper;
  }
  rec->x = rc == 0 ? s.x : qorMissing();
  return rc;
}

}  // namespace

int32_t fntrcnc(void* data, double* value, double x) {
  NoncentralChiSquareRecord* rec = (NoncentralChiSquareRecord*)data;
  TrapezoidRecord* tr = rec->integration;
  tr->strictEnds = 0;
  double z = std::sqrt(rec->lambda * x);
  double li;
  int32_t st = LogBesselIMinusZ(rec->besselOrder, z, &li);
  if (st) return st;
  // The exponent -(x + lambda)/2 + sqrt(lambda x) is folded into -(sqrt(lambda) - sqrt(x))^2 / 2.
  // The +z part is what LogBesselIMinusZ has already taken off, so no large terms are left to
  // cancel.
  double d = rec->rootLambda - std::sqrt(x);
  double g = rec->halfOrder * std::log(x / rec->lambda) - d * d / 2.0 + li;
  if (g > tr->requestedExponent) {
    if (std::fabs(g) > 2147483646.0) return 1;
    // One above the truncated log keeps the scaled exponential under 1, for negative logs too: g =
    // -3.7 requests -2 and returns e^-1.7 / 2, about 0.091. The range test before it protects the
    // conversion to int32_t.
    tr->requestedExponent = (int32_t)std::trunc(g) + 1;
  }
  *value = std::exp(g - tr->requestedExponent) / 2.0;
  return 0;
}

int32_t zldncnc(double* out, double x, double df, double lambda) {
  if (lambda == 0.0) {
    if (zldngam(out, x / 2.0, df / 2.0) != 0) return 1;
    *out -= kLn2;
    return 0;
  }
  double nu = df / 2.0 - 1.0;
  double z = std::sqrt(lambda * x);
  double li;
  int32_t st = LogBesselIMinusZ(nu, z, &li);
  double d = std::sqrt(lambda) - std::sqrt(x);
  *out = (nu / 2.0) * std::log(x / lambda) - d * d / 2.0 - kLn2 + li;
  return st;
}

namespace {

// The series on both sides of the start index j0: the gamma densities D(j)
// and Poisson weights Pois(j) walking down and up, with their running sums.
struct PoissonWeightedTerms {
  // dSum is the amount by which P(a + j) exceeds P(a + j0) on the way down, and uSum the amount by
  // which it falls short on the way up. Multiplied by the Poisson weight, each gives that term's
  // correction to the starting tail.
  double dD, dPois, dSum;
  double uD, uPois, uSum;
  int jd, ju, terms;
};

// One term each way (none below j = 0); -1 past 999 terms.
int32_t NextTerms(PoissonWeightedTerms* w, double a, double y, double l, double* down, double* up) {
  *down = 0.0;
  if (w->jd > 0) {
    // D(j-1) = D(j) (a + j) / y; Pois(j-1) = Pois(j) j / l.
    w->dD *= (a + w->jd) / y;
    w->dPois *= w->jd / l;
    // Both ratios above use the old index, so the decrement has to follow them.
    --w->jd;
    w->dSum += w->dD;
    *down = w->dPois * w->dSum;
    if (++w->terms > 999) return -1;
  }
  // Going up, the current density is added before it is stepped, since P(a + j0 + 1) already lacks
  // D(j0); going down, the step comes first. With a = 1, y = l = 2 and j0 = 1, down = 0.1353 *
  // 0.2707 = 0.037 and up = 0.2707 * 0.2707 = 0.073.
  w->uSum += w->uD;
  ++w->ju;
  w->uPois *= l / w->ju;
  w->uD *= y / (a + w->ju);
  *up = w->uPois * w->uSum;
  if (++w->terms > 999) return -1;
  return 0;
}

}  // namespace

int32_t zsercnc(NoncentralChiSquareRecord* rec) {
  double x = rec->x, df = rec->df, lambda = rec->lambda;
  if (!(x >= 0.0) || !(df > 0.0) || !(lambda >= 0.0)) return 1;
  double l = lambda / 2.0, y = x / 2.0, a = df / 2.0;
  double j0 = StartIndex(y, a, l);
  if (j0 < 0.0) return 1;
  GammaLogRecord g;
  std::memset(&g, 0, sizeof g);
  g.request = ZLOG_REQ_TAILS;
  g.x = y;
  g.a = a + j0;
  g.tolerance = rec->tolerance;
  if (zloggam(&g) != 0) return 1;
  double logP0 = g.logLower, logQ0 = g.logUpper;
  if (l == 0.0) {
    rec->logLower = logP0;
    rec->logUpper = logQ0;
    rec->logDensity = g.logDensity - kLn2;
    return 0;
  }
  // Turns the gamma density at shape a + j0 into D(j0) = P(a + j0) - P(a + j0 + 1), the unit of
  // the recurrences.
  double d = g.logDensity + std::log(y / (a + j0));
  if (!(std::fabs(d) < 2147483647.0)) return 1;
  // The whole part of the exponent is kept aside in E, so D0 starts between 1/e and e however
  // small the density is.
  double E = std::trunc(d);
  double logPois = j0 * std::log(l) - l - zlgamma(j0 + 1.0);
  if ((d - E) + logPois <= kExpUnderflow) return 1;
  double tol = rec->tolerance;

  // Downward: j = j0-1, ..., 0 with S_down(j) = D(j) + ... + D(j0-1).
  // Upward: j = j0+1, ... with S_up(j) = D(j0) + ... + D(j-1).
  const double pois0 = std::exp(logPois);
  const double D0 = std::exp(d - E);  // D(j0) in units of e^E
  PoissonWeightedTerms w = {D0, pois0, 0.0, D0, pois0, 0.0, (int)j0, (int)j0, 1};
  double C = 0.0;
  for (;;) {
    double down, up;
    if (NextTerms(&w, a, y, l, &down, &up) != 0) return -1;
    C += down - up;
    // Densities, sums and C are scaled down together and the factor moves into E. The Poisson
    // weights stay as they are, because C is linear in the densities alone.
    if (w.dD > 1.3407807929943e154 || w.uD > 1.3407807929943e154) {
      double r = std::log(w.dSum > w.uSum ? w.dSum : w.uSum);
      double f = std::exp(-r);
      E += r;
      w.dD *= f; w.dSum *= f; w.uD *= f; w.uSum *= f; C *= f;
    }
    // The comparison is strict, so a C of exactly 0 does not stop the loop.
    if (down + up < tol * std::fabs(C)) break;
    if (!std::isfinite(C)) return 1;
  }
  double LC = C == 0.0 ? kLogZero : E + std::log(std::fabs(C));
  double s = C > 0.0 ? 1.0 : -1.0;
  double lower, upper;
  // The same correction is added to one tail and taken from the other, so neither is found by
  // subtracting from 1. The record is written only after both have passed.
  if (!CombineLog(logP0, LC, s, &lower) || !CombineLog(logQ0, LC, -s, &upper)) return 1;
  if (lower > 0.0 || upper > 0.0) return 1;
  rec->logLower = lower;
  rec->logUpper = upper;
  return 0;
}

int32_t zplbcnc(double* lower, double* upper, double x, double df, double lambda) {
  *upper = qorMissing();
  if (!(x >= 0.0) || !(df > 0.0) || !(lambda >= 0.0)) {
    *lower = qorMissing();
    return 1;
  }
  if (x == 0.0) {
    *lower = 0.0;
    *upper = 1.0;
    return 0;
  }
  double l = lambda / 2.0, y = x / 2.0, a = df / 2.0;
  double j0 = StartIndex(y, a, l);
  if (j0 < 0.0) return 1;
  double P0, Q0, dens;
  if (zigamma(&P0, &Q0, &dens, y, a + j0) != 0) return 1;
  if (lambda == 0.0) {
    *lower = P0;
    *upper = Q0;
    return 0;
  }
  double logD;
  // For larger shapes Stirling's form works with log(y / r) directly, instead of subtracting two
  // big, nearly equal numbers, y's power and the log gamma. The constant 0.9189385332046728 is
  // half the log of 2 pi.
  if (a + j0 > 15.0) {
    double r = a + j0 + 1.0;
    logD = (r - 0.5) * zln1px((y - r) / r) + (r - y) - 0.9189385332046728 - 0.5 * std::log(y) - zlgbern(r);
  } else {
    logD = (a + j0) * std::log(y) - y - zlgamma(a + j0 + 1.0);
  }
  double logPois = j0 * std::log(l) - l - zlgamma(j0 + 1.0);
  if (logD + logPois <= kExpUnderflow) return 1;
  const double D0 = std::exp(logD), pois0 = std::exp(logPois);
  PoissonWeightedTerms w = {D0, pois0, 0.0, D0, pois0, 0.0, (int)j0, (int)j0, 1};
  double C = 0.0;
  for (;;) {
    double down, up;
    if (NextTerms(&w, a, y, l, &down, &up) != 0) return -1;
    C += down - up;
    if (down + up < 1.110223024625157e-16 * std::fabs(C)) break;
    if (!std::isfinite(C)) return 1;
  }
  // C is the weighted sum of differences from P0, so adding it once gives the whole mixture.
  // Rounding can push the sum past 0 or 1, hence the clamp, and upper is the complement of the
  // clamped value.
  double v = P0 + C;
  *lower = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
  *upper = 1.0 - *lower;
  return 0;
}

int32_t zlogcnc(NoncentralChiSquareRecord* rec) {
  uint32_t req = rec->request;
  if (!AcceptLogScaleRequest(req, &rec->tolerance, &rec->stepFloor, 2.225073858507202e-308)) return 1;
  // A quantile request ends the call, upper tail first if both are set; tail and density bits are
  // then not looked at.
  if (req & ZLOG_REQ_QUANTILE_Q) return QuantileForQ(rec);
  if (req & ZLOG_REQ_QUANTILE_P) return QuantileForP(rec);
  if ((req & ZLOG_REQ_TAILS) && ComputeTheProbability(rec) != 0) return 1;
  if (req & ZLOG_REQ_DENSITY) return zldncnc(&rec->logDensity, rec->x, rec->df, rec->lambda);
  return 0;
}
