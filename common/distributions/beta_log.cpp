// Beta distribution on the log scale: log tails from the continued fraction
// of the incomplete beta, log density, and quantiles by Newton or Halley
// steps with a log-scale secant search as the fall-back.
#include "qor/distributions/beta_log.h"

#include <cmath>

#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/elementary_functions.h"
#include "incomplete_fractions.h"

namespace {

// Computes both log tails and the log density of a beta distribution, or finds the x that belongs
// to a given lower or upper probability. The quantile search first checks that the answer lies
// between two fixed brackets, then iterates on the smaller tail with zibeta, and turns to a secant
// search on a transformed x if that does not settle. The secant search calls ComputeTheProbability
// at each point and reads the tails back from the record. It relies on the target, brackets and
// start that Quantile stored there.
const double kTwo53 = 9007199254740992.0;
const double kTopProbability = 0.9999999894632878;

// Gives log(1 - e^t). When e^t rounds to 1 the other tail is too small to show, and minus infinity
// is returned without calling zln1px at -1.
double OtherTail(double t) {
  double e = std::exp(t);
  return e == 1.0 ? -HUGE_VAL : zln1px(-e);
}

void Restore(BetaLogRecord* rec) {
  rec->x = rec->savedX;
  rec->a = rec->savedA;
  rec->b = rec->savedB;
  rec->swapped = 0;
  rec->shifted = 0;
}

// Log tails and log density at the record's x; 0 or 1.
int32_t ComputeTheProbability(BetaLogRecord* rec) {
  double x = rec->x, a = rec->a, b = rec->b;
  // Mean and sd are kept after the first call, so a record reused with another a or b needs
  // momentsSet cleared.
  if (!rec->momentsSet) {
    rec->mean = a / (a + b);
    rec->sd = std::sqrt(a * b / ((a + b) * (a + b) * (a + b + 1.0)));
    rec->momentsSet = 1;
  }
  rec->savedX = x;
  rec->savedA = a;
  rec->savedB = b;
  if (!(rec->tolerance >= 5.551115123125785e-16)) rec->tolerance = 5.551115123125785e-16;
  if (a > kTwo53 || b > kTwo53 || !(x >= 0.0) || !(x <= 1.0) || !(a > 0.0) || !(b > 0.0))
    return 1;
  if ((x == 0.0 && a != 1.0) || (x == 1.0 && b != 1.0)) return 1;

  double lbeta = zlbeta(a, b);
  if (x == 0.0)
    rec->logDensity = std::log(b);
  else if (x == 1.0)
    rec->logDensity = std::log(a);
  else
    rec->logDensity = (b - 1.0) * zln1px(-x) - lbeta + (a - 1.0) * std::log(x);

  rec->sum = a + b;
  // The fraction is used on the side of x where it settles quickly. With a = 2 and b = 3, x = 0.7
  // swaps, as 3.5 + 4.2 > 5, and works with y = 0.3; x = 0.2 does not, as 1 + 1.2 < 5.
  bool swap = x * (a + b) > a + 2.0 * std::sqrt(a * b / (a + b + 1.0)) || x * (a + b) + 6.0 * x > a + 3.0;
  rec->swapped = swap ? 1 : 0;
  double y = swap ? 1.0 - x : x;
  double p0 = swap ? b : a, q = swap ? a : b;
  rec->complement = 1.0 - y;
  rec->firstBeforeShift = p0 - 1.0;
  // A first shape below 1 is raised by 1 for the fraction. The longer form of C then steps back by
  // I_y(p, q) = y^p (1-y)^q / (p B(p, q)) + I_y(p+1, q).
  bool shift = p0 < 1.0;
  rec->shifted = shift ? 1 : 0;
  double pp = shift ? p0 + 1.0 : p0;

  double L = 1.0;
  // At either end of the range y is 0, as x = 1 is always swapped. The fraction is skipped, and
  // log(y) makes this tail minus infinity and the other one 0.
  if (y > 2.225073858507202e-308) {
    double u = (1.0 - y) / y;
    double est = 1.0;
    bool settled = IncompleteBetaFraction(u, pp, q, rec->tolerance, &est);
    // An unsettled fraction gives no usable tail: report it instead of its
    // last estimate.
    if (!settled) {
      Restore(rec);
      return 1;
    }
    L = est;
  }
  rec->fraction = L;
  double C = shift ? (1.0 - y + y * L * (a + b) / pp) / p0 : L / pp;
  double logTail = std::log(y) + std::log(C) + rec->logDensity;
  if (logTail != logTail) {
    Restore(rec);
    return 1;
  }
  if (swap) {
    rec->logUpper = logTail;
    rec->logLower = OtherTail(logTail);
  } else {
    rec->logLower = logTail;
    rec->logUpper = OtherTail(logTail);
  }
  Restore(rec);
  return 0;
}

// Maps any real t increasingly into (0, 1), so the search needs no bounds on t. A step of -1 in t
// multiplies log x by e: x = 0.5 has t = 0.367 and moves to about 0.152.
double LogScaleX(double t) { return std::exp(-std::exp(-t)); }

// Evaluates x(t) clamped into the brackets; -1 failure, else 0 and the logit.
int32_t EvaluateAt(BetaLogRecord* rec, double t, double* logit) {
  double x = LogScaleX(t);
  rec->clampState = 0;
  if (!(x >= rec->lowerBracket)) {
    x = rec->lowerBracket;
    rec->clampState = 1;
  } else if (x > rec->upperBracket) {
    x = rec->upperBracket;
    rec->clampState = 2;
  }
  rec->x = x;
  if (ComputeTheProbability(rec)) return -1;
  // A point held at a bracket is useful only if the target still lies on the inner side of it.
  if (rec->clampState == 1 && rec->logLower > rec->target) return -1;
  if (rec->clampState == 2 && rec->logLower < rec->target) return -1;
  *logit = rec->logLower - rec->logUpper;
  return 0;
}

int32_t UseLogScaleMethod(BetaLogRecord* rec) {
  if (!(rec->a >= 1e-12) || !(rec->b >= 0.001)) return 1;
  double target;
  // Two targets are in play: this local one is the logit of p for the secant, while the record's
  // target is log p and decides the direction of the walk below.
  if (rec->request & ZLOG_REQ_QUANTILE_Q) {
    if (!(rec->q > 0.0) || rec->q > kTopProbability) return 1;
    target = std::log((1.0 - rec->q) / rec->q);
  } else {
    if (!(rec->p > 0.0) || rec->p > kTopProbability) return 1;
    target = std::log(rec->p / (1.0 - rec->p));
  }
  rec->stepTolerance = 1e-7;
  double x0 = rec->start;
  if (!(x0 > 0.0 && x0 < 1.0)) x0 = rec->mean;
  double t = -std::log(-std::log(x0));
  double lt;
  if (EvaluateAt(rec, t, &lt)) return 1;
  if (rec->logLower == rec->target) return 0;
  double tb = t, lb = lt, ta = t, la = lt;
  bool above = rec->logLower > rec->target;
  // Walks in unit steps of t until the target is crossed, so the secant normally starts from two
  // points on either side of it.
  for (int i = 0; i < 30; ++i) {
    if (above ? !(rec->logLower > rec->target) : !(rec->logLower < rec->target)) break;
    tb = ta;
    lb = la;
    ta += above ? -1.0 : 1.0;
    if (EvaluateAt(rec, ta, &la)) return 1;
  }
  // Secant on (t, logit): s0 = tb, s1 = ta and each new root from the last two.
  double tol = rec->tolerance;
  for (int i = 0; i < 30; ++i) {
    if (std::fabs(la - lb) < std::fabs(target) * tol || la == lb) {
      // Flat logits are an answer only where they meet the target; two points
      // held at a bracket are flat too and must not pass as a quantile.
      double m = std::fabs(target) > 1.0 ? std::fabs(target) : 1.0;
      return std::fabs(la - target) <= m * rec->stepTolerance ? 0 : 1;  // x holds the last point
    }
    double tn = ta + (ta - tb) * (target - la) / (la - lb);
    double ln;
    if (EvaluateAt(rec, tn, &ln)) return 1;
    if (std::fabs(tn - ta) < std::fabs(tn) * rec->stepTolerance) return 0;
    tb = ta;
    lb = la;
    ta = tn;
    la = ln;
  }
  return 1;
}

int32_t Quantile(BetaLogRecord* rec) {
  bool upperAsked = (rec->request & ZLOG_REQ_QUANTILE_Q) != 0;
  double t, P;
  if (upperAsked) {
    if (!(rec->q >= 0.0) || !(rec->q <= 1.0)) return 1;
    if (rec->q == 0.0) { rec->x = 1.0; return 0; }
    if (rec->q == 1.0) { rec->x = 0.0; return 0; }
    rec->p = 1.0 - rec->q;
    // For q = 1e-20, 1 - q rounds to 1 and its log would be 0; zln1px keeps -1e-20.
    rec->target = zln1px(-rec->q);
    t = rec->p;
  } else {
    if (rec->p == 0.0) { rec->x = 0.0; return 0; }
    if (rec->p == 1.0) { rec->x = 1.0; return 0; }
    rec->target = std::log(rec->p);
    t = rec->p;
  }
  rec->lowerBracket = 2.225073858507202e-293;
  rec->upperBracket = 0.999999999999889;
  rec->x = rec->lowerBracket;
  // A quantile outside the brackets is refused here, before any search.
  if (ComputeTheProbability(rec) || rec->logLower > rec->target) return 1;
  rec->lowerAtBracket = std::exp(rec->logLower);
  rec->x = rec->upperBracket;
  if (ComputeTheProbability(rec) || rec->logLower < rec->target) return 1;
  rec->upperAtBracket = std::exp(rec->logLower);

  double A = rec->a, B = rec->b;
  // Solves for the smaller tail, with the shapes exchanged if needed. p = 0.9, a = 2, b = 3
  // becomes P = 0.1 with A = 3, B = 2, and the result is turned back as 1 - x.
  bool comp = t > 0.5;
  if (comp) {
    A = rec->b;
    B = rec->a;
    P = upperAsked ? rec->q : 1.0 - t;  // the upper tail itself keeps its digits
  } else {
    P = t;
  }
  rec->searchSwap = comp ? 1 : 0;
  rec->searchA = A;
  rec->searchB = B;
  rec->solvedProbability = P;

  // y approximates the normal deviate with upper tail P; P = 0.1 gives r = 2.146 and y = 1.280.
  double r = std::sqrt(-2.0 * std::log(P));
  double y = r - (2.30753 + 0.27061 * r) / (1.0 + (0.99229 + 0.04481 * r) * r);
  bool halley = A > 1.0 && B > 1.0;
  rec->halley = halley ? 1 : 0;
  double x;
  if (halley) {
    double s = 1.0 / (2.0 * B - 1.0), tt = 1.0 / (2.0 * A - 1.0);
    double h = 2.0 / (s + tt), v = (y * y - 3.0) / 6.0;
    double w = y * std::sqrt(v + h) / h - (s - tt) * (0.8333 + v - 0.6666 / h);
    x = A / (A + B * std::exp(2.0 * w));
  } else {
    x = A / (A + B) - y * std::sqrt(A * B / ((A + B) * (A + B + 1.0)));
    if (x < 1e-9) x = std::exp(std::log(P) / A);
  }
  // The log-scale search works in the caller's orientation.
  rec->start = comp ? 1.0 - x : x;
  rec->x = -1.0;
  for (int eval = 1; eval <= 30; ++eval) {
    double I, f;
    if (zibeta(&I, &f, x, A, B) != 0) break;
    double next;
    // With almost no density the division would give a useless step, so the point is sent toward
    // the end where the root lies.
    if (f < 5.562684646268004e-305) {
      next = I > P ? 0.0 : 1.0;
    } else {
      double d = I - P;
      next = halley ? x - d / (f - 0.5 * d * ((A - 1.0) / x - (B - 1.0) / (1.0 - x))) : x - d / f;
    }
    // A step that leaves (0, 1) goes halfway to that end instead: from x = 0.4, a next of 1.2
    // becomes 0.7.
    if (next >= 1.0) next = (x + 1.0) / 2.0;
    else if (next <= 0.0) next = x / 2.0;
    if (eval < 30 && std::fabs(I - P) < 1e-7 * P) {
      rec->x = comp ? 1.0 - next : next;
      return 0;
    }
    x = next;
  }
  return UseLogScaleMethod(rec);
}

}  // namespace

int32_t zldnbet(double* out, double x, double a, double b) {
  if (!(x >= 0.0) || !(x <= 1.0) || !(a > 0.0) || !(b > 0.0)) return 1;
  // At the ends a density that is zero or infinite comes back as missing with status 0, whereas
  // ComputeTheProbability returns 1 there.
  if (x == 0.0) {
    *out = a == 1.0 ? std::log(b) : qorMissing();
    return 0;
  }
  if (x == 1.0) {
    *out = b == 1.0 ? std::log(a) : qorMissing();
    return 0;
  }
  *out = (a - 1.0) * std::log(x) + (b - 1.0) * zln1px(-x) - zlbeta(a, b);
  return 0;
}

int32_t zlogbet(BetaLogRecord* rec) {
  if (rec->request == 0) rec->request = ZLOG_REQ_TAILS;
  uint32_t req = rec->request;
  if (!(rec->a > 0.0) || !(rec->b > 0.0)) return 1;
  if ((req & ZLOG_REQ_TAILS) && !(rec->x >= 0.0 && rec->x <= 1.0)) return 1;
  if ((req & ZLOG_REQ_QUANTILE_P) && !(rec->p >= 0.0 && rec->p <= 1.0)) return 1;
  // Tails take precedence over quantiles, and quantiles over density; the tail calculation stores
  // the log density as well.
  if (req & ZLOG_REQ_TAILS) return ComputeTheProbability(rec);
  if (!(req & (ZLOG_REQ_QUANTILE_P | ZLOG_REQ_QUANTILE_Q))) {
    if (req & ZLOG_REQ_DENSITY) return zldnbet(&rec->logDensity, rec->x, rec->a, rec->b);
    return 0;
  }
  return Quantile(rec);
}
