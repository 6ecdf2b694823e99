// Studentized range distribution: P(Q <= q) of the range of k standard normal
// means over an independent chi scale, plain or (infinite df) with groups of
// means of different standard deviations, and the product form over groups of
// means that the stepwise range methods use; quantiles by the secant solver.
#include <cmath>
#include <cstring>

#include "qor/distributions/normal.h"
#include "qor/distributions/quantile_solver.h"
#include "range_common.h"

using namespace range_detail;

namespace {

// Computes range probabilities by nested quadrature and inverts them with the secant solver. The
// inner integral runs over the real line through zhrdys; for a finite df an outer average over the
// chi scale calls it at each node with a rescaled quantile. The request record is the shared
// state: the entry points check it and set its terms on the first call, the solver callbacks write
// trial quantiles into it, and the integrands read them there. The grouped product gets its larger
// factors by calling zprbmrg on a small inner request.
const double kInvRoot2Pi = 0.3989422804014327;
const double kLogZero = -708.3964185;

double IntegerPower(double x, int64_t n) {
  // Square and multiply: for n = 5 the set bits give x * x^4. A zero or negative n skips the loop
  // and returns 1.
  double r = 1.0;
  while (n > 0) {
    if (n & 1) r *= x;
    x *= x;
    n >>= 1;
  }
  return r;
}

int32_t RangeInfiniteDFIntegrand(void* data, double* value, double x) {
  RangeDistRequest* r = (RangeDistRequest*)data;
  const double q = r->terms.effectiveQuantile;
  if (!r->groupForm) {
    const double D = DiffNormal(x + q, x, q);
    double f = r->count * IntegerPower(D, r->count - 1);
    // The floor keeps the centre value from vanishing, which the first pass of zhrdys would take
    // as a failure. With D = 0.001 and 5 means, 5e-12 is raised to 1e-10; the floor adds at most
    // about 1e-10 to the integral.
    if (f < 1e-10) f = 1e-10;
    *value = kInvRoot2Pi * std::exp(-0.5 * x * x) * f;
    return 0;
  }
  const int32_t m = r->count;
  const double s1 = r->firstScale;
  const double sm = r->scales[m - 1];
  // Drops points far out in the tail before the loop. The test reads the last scale for the
  // spread, so it relies on scales[m - 1] belonging to the widest group.
  if (m * std::exp(-x * x * s1 * s1 / (2.0 * sm * sm)) / sm < 1e-12) {
    *value = 0.0;
    return 0;
  }
  double T = 0.0;
  int32_t zeroGroup = -1;
  for (int32_t i = 0; i < m; i++) {
    const double si = r->scales[i];
    // x is in units of the first scale, so s1 * x is the actual deviate and si standardises it for
    // group i. The factor s1 in the values below is the matching change of variable.
    const double z = s1 * x / si;
    const double t = DiffNormal(z + q / si, z, q / si);
    double L = kLogZero;
    if (t > 0.0)
      L = std::log(t);
    else
      zeroGroup = i;
    r->work[i] = L;
    T += r->sizes[i] * L;
  }
  const double xs = x * s1;
  // A zero factor cannot be divided back out of T, so only the last such group's term is formed,
  // with T left whole. With a size of 3, T is at most 3 * kLogZero, about -2125, and the value
  // underflows to 0.
  if (zeroGroup >= 0) {
    const double sj = r->scales[zeroGroup];
    *value = kInvRoot2Pi * s1 * std::exp(T - xs * xs / (2.0 * sj * sj)) * r->sizes[zeroGroup] / sj;
    return 0;
  }
  double sum = 0.0;
  // T is the log of the full product; subtracting work[i] removes the one mean of group i placed
  // at x. With sizes 2 and 3 the first term carries t0 * t1^3 * 2 / s0.
  for (int32_t i = 0; i < m; i++) {
    const double si = r->scales[i];
    sum += std::exp(T - r->work[i] - xs * xs / (2.0 * si * si)) * r->sizes[i] / si;
  }
  *value = kInvRoot2Pi * s1 * sum;
  return 0;
}

int32_t InfiniteProbability(RangeDistRequest* r, double q, double* p) {
  // Stored apart from r->quantile, because the finite-df integrand still needs the unscaled
  // r->quantile at its next node.
  r->terms.effectiveQuantile = q;
  TrapezoidRecord tr;
  RealLineSettings(&tr, 1.0, r, RangeInfiniteDFIntegrand);
  double I;
  if (zhrdys(&tr, &I) != 0) return 1;
  *p = ClampProbability(I);
  return 0;
}

int32_t RangeFiniteDFIntegrand(ChiIntegralRequest* c, double* value, double u) {
  RangeDistRequest* r = (RangeDistRequest*)c->owner;
  double p;
  // sqrt(u / (df/2)) is the chi scale. At df = 10, u = 5 leaves the quantile as it is and u = 20
  // doubles it.
  if (InfiniteProbability(r, std::sqrt(u) * r->quantile * r->terms.rootHalfDfInverse, &p) != 0) return 1;
  double v = p > 1e-12 ? p : 1e-12;
  if (c->method == 1) v *= GammaDensity(&r->terms, u);
  *value = v;
  return 0;
}

int32_t RangeProbability(RangeDistRequest* r) {
  double p;
  if (r->infiniteDf) {
    if (InfiniteProbability(r, r->quantile, &p) != 0) return 1;
  } else {
    r->terms.scaledQuantile = r->quantile * r->terms.rootHalfDfInverse;
    const double centre = r->terms.halfDf > 1.0 ? r->terms.halfDf : 1.0;
    if (AverageOverChi(r, RangeFiniteDFIntegrand, r->df, r->terms.alpha, 1e-10, centre, 10, &p) != 0)
      return 1;
    p = ClampProbability(p);
  }
  r->probability = p;
  return 0;
}

int32_t GetAnInitialGuess(QuantileSolverRecord* s) {
  RangeDistRequest* r = (RangeDistRequest*)s->userData;
  // If all the means lie within q/2 of zero, their range is at most q, so this start is not below
  // the infinite-df quantile. For target 0.95 and 2 means it is about 4.47, against an actual
  // 2.77.
  s->start = 2.0 * zprobit(0.5 * std::pow(r->terms.target, 1.0 / r->count) + 0.5);
  s->upFactor = 1.2;
  s->downFactor = 0.9;
  return 0;
}

int32_t ComputeTheFunction(QuantileSolverRecord* s) {
  RangeDistRequest* r = (RangeDistRequest*)s->userData;
  r->quantile = s->x;
  return RangeProbability(r);
}

// Group form: the infinite-df range probability of h means.
int32_t GroupFactor(double h, double q, double* f) {
  if (h <= 1.0) {
    *f = 1.0;
    return 0;
  }
  // The difference of two standard normal means has variance 2, so P(|d| <= q) = erf(q / 2); q =
  // 2.772 gives 0.95.
  if (h == 2.0) {
    *f = zferf(q / 2.0);
    return 0;
  }
  RangeDistRequest inner;
  std::memset(&inner, 0, sizeof inner);
  inner.mode = RANGE_MODE_PROBABILITY;
  inner.quantile = q;
  inner.df = qorMissing();
  double one = 1.0;
  // One group of h means with scale 1. The size multiplies a log in the integrand, so h need not
  // be a whole number, which the integer count of the plain form could not express.
  inner.count = 1;
  inner.scales = &one;
  inner.sizes = &h;
  double work;
  inner.work = &work;
  if (zprbmrg(&inner) != 0) return 1;
  *f = ClampProbability(inner.probability);
  return 0;
}

int32_t GroupProduct(RangeGroupRequest* r, double q, double* p) {
  double prod = 1.0;
  for (int32_t i = 0; i < r->count; i++) {
    double f;
    if (GroupFactor(r->sizes[i], q, &f) != 0) return 1;
    // Sizes 3 and 2 with repeats 2 and 1 give F3^2 * F2; a repeat of 0 or less contributes 1.
    prod *= IntegerPower(f, (int64_t)r->repeats[i]);
  }
  *p = ClampProbability(prod);
  return 0;
}

int32_t RangeFiniteDFIntegrandGroups(ChiIntegralRequest* c, double* value, double u) {
  RangeGroupRequest* r = (RangeGroupRequest*)c->owner;
  double p;
  // The product is taken inside the average because the groups share one chi scale; averaging the
  // factors separately and multiplying afterwards would give a different probability.
  if (GroupProduct(r, std::sqrt(u) * r->quantile * r->terms.rootHalfDfInverse, &p) != 0) return 1;
  double v = p > 1e-12 ? p : 1e-12;
  if (c->method == 1) v *= GammaDensity(&r->terms, u);
  *value = v;
  return 0;
}

int32_t GroupProbability(RangeGroupRequest* r) {
  double p;
  if (r->infiniteDf) {
    if (GroupProduct(r, r->quantile, &p) != 0) return 1;
  } else {
    const double centre = r->terms.halfDf > 1.0 ? r->terms.halfDf : 1.0;
    if (AverageOverChi(r, RangeFiniteDFIntegrandGroups, r->df, r->terms.alpha, 1e-10, centre, 10, &p) != 0)
      return 1;
    p = ClampProbability(p);
  }
  r->probability = p;
  return 0;
}

int32_t GetAnInitialGuessGroups(QuantileSolverRecord* s) {
  RangeGroupRequest* r = (RangeGroupRequest*)s->userData;
  s->start = 2.0 * zprobit(0.5 * std::pow(r->terms.target, r->exponent) + 0.5);
  s->upFactor = 1.2;
  s->downFactor = 0.9;
  return 0;
}

int32_t ComputeTheFunctionGroups(QuantileSolverRecord* s) {
  RangeGroupRequest* r = (RangeGroupRequest*)s->userData;
  r->quantile = s->x;
  return GroupProbability(r);
}

// ---- The plain form's quantile to full precision: a probability without
// floors, from trapezoid sums run to rounding (the inner integral over the
// real line) and the precise chi average.
struct ExactRange {
  int32_t count;
  double q;      // effective quantile of the inner integral
  double outer;  // quantile of the chi average
  RangeDfTerms terms;
  bool infinite;
};

int32_t ExactInnerIntegrand(void* data, double* value, double x) {
  const ExactRange* e = (const ExactRange*)data;
  const double D = DiffNormal(x + e->q, x, e->q);
  *value = kInvRoot2Pi * std::exp(-0.5 * x * x) * e->count * IntegerPower(D, e->count - 1);
  return 0;
}

int32_t ExactInfinite(ExactRange* e, double q, double* p) {
  e->q = q;
  TrapezoidRecord tr;
  RealLineSettings(&tr, 1.0, e, ExactInnerIntegrand);
  // With the tight threshold, 1e-16 asks for a relative change below about 1e-12 between passes,
  // and ends a side once three terms together fall below about 3.3e-17 of the sum.
  tr.tolerance = kPreciseTolerance;
  tr.maxPasses = kPrecisePasses;
  return zhrdys(&tr, p);
}

int32_t ExactChiIntegrand(ChiIntegralRequest* c, double* value, double u) {
  ExactRange* e = (ExactRange*)c->owner;
  double p;
  if (ExactInfinite(e, std::sqrt(u) * e->outer * e->terms.rootHalfDfInverse, &p) != 0) return 1;
  *value = c->method == 1 ? p * GammaDensity(&e->terms, u) : p;
  return 0;
}

int32_t ExactProbability(void* data, double q, double* p) {
  ExactRange* e = (ExactRange*)data;
  if (e->infinite) return ExactInfinite(e, q, p);
  e->outer = q;
  return PreciseChiAverage(e, ExactChiIntegrand, &e->terms, p);
}

void RefineQuantile(RangeDistRequest* r, double target) {
  if (r->groupForm) return;
  ExactRange e{r->count, 0.0, 0.0, r->terms, r->infiniteDf != 0};
  PolishQuantile(&e, ExactProbability, target, true, &r->quantile, &r->probability);
}

}  // namespace

int32_t zprbmrg(RangeDistRequest* r) {
  // Runs once, guarded by bit 0 of prepared. A caller that changes df, count or the arrays must
  // clear the bit; a new target on a prepared record is not range-checked again.
  if (!(r->prepared & 1)) {
    if (r->count <= 0) return 1;
    if (IsInfiniteDf(r->df)) {
      r->infiniteDf = 1;
      if (r->scales != nullptr) {
        if (r->sizes == nullptr || r->work == nullptr) return 1;
        r->groupForm = 1;
        r->firstScale = r->scales[0];
      }
    } else {
      r->infiniteDf = 0;
      if (r->scales != nullptr || r->sizes != nullptr) return 1;
      if (!SetDfTerms(&r->terms, r->df)) return 1;
    }
    if ((r->mode & RANGE_MODE_QUANTILE) && !(r->mode & RANGE_MODE_PROBABILITY) &&
        !TargetInRange(r->probability))
      return 1;
    r->prepared |= 1;
  }
  if (r->mode & RANGE_MODE_PROBABILITY) return RangeProbability(r);
  if (r->mode & RANGE_MODE_QUANTILE) {
    // Kept in a local because each solver trial overwrites r->probability, and polishing still
    // needs the target.
    const double target = r->probability;
    r->terms.target = target;
    const int32_t rc = SolveQuantile(r, &r->probability, &r->quantile, GetAnInitialGuess, ComputeTheFunction,
                                     ZQUANT_METHOD_LOGX, 0.0);
    if (rc == 0) RefineQuantile(r, target);
    return rc;
  }
  return 0;
}

int32_t zprbmrgGroup(RangeGroupRequest* r) {
  if (!(r->prepared & 1)) {
    if (r->count <= 0 || r->sizes == nullptr || r->repeats == nullptr) return 1;
    if (IsInfiniteDf(r->df)) {
      r->infiniteDf = 1;
    } else {
      r->infiniteDf = 0;
      if (!SetDfTerms(&r->terms, r->df)) return 1;
    }
    bool any = false;
    double g = 0.0;
    for (int32_t i = 0; i < r->count; i++) {
      // Truncates in the caller's own array, 2.9 becoming 2, so the later cast to int64_t drops
      // nothing.
      r->repeats[i] = std::trunc(r->repeats[i]);
      const double h = r->sizes[i];
      if (h >= 1.0) {
        // Keeps the largest 1/h, that of the smallest usable size: sizes 0.5, 3 and 5 give 1/3,
        // since 0.5 is passed over.
        if (!any || 1.0 / h > g) g = 1.0 / h;
        any = true;
      }
    }
    if (!any) return 1;
    r->exponent = g;
    if ((r->mode & RANGE_MODE_QUANTILE) && !(r->mode & RANGE_MODE_PROBABILITY) &&
        !TargetInRange(r->probability))
      return 1;
    r->prepared |= 1;
  }
  if (r->mode & RANGE_MODE_PROBABILITY) return GroupProbability(r);
  if (r->mode & RANGE_MODE_QUANTILE) {
    r->terms.target = r->probability;
    return SolveQuantile(r, &r->probability, &r->quantile, GetAnInitialGuessGroups,
                         ComputeTheFunctionGroups, ZQUANT_METHOD_LOGX, 0.0);
  }
  return 0;
}
