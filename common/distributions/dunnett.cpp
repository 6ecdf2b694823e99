// Dunnett's many-to-one distribution: P(max T_i <= q) (one-sided) or
// P(max |T_i| <= q) (two-sided) for comparisons in classes of correlation
// parameter lambda_i, as one integral over the shared normal variable, averaged
// over the chi scale for finite df; quantiles by the secant solver.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qor/distributions/normal.h"
#include "range_common.h"

using namespace range_detail;

namespace {

// Computes the probability that the largest of several comparisons with a shared control stays
// within q, or the q for a given probability. zprbmdt prepares the request once, then calls
// DunnettProbability directly or through the quantile solver. For infinite df that is one integral
// over the shared normal variable; for finite df this integral is evaluated again at each node of
// an outer average over the chi scale. The callbacks exchange values through the request, so one
// request must not be used by two calls at once.
const double kLogRoot2Pi = 0.9189385332046728;
// Floor for a factor before its logarithm, so that a probability of 0 does not give minus
// infinity.
const double kTinyFactor = 1.491668147e-154;

int32_t DunnettInfiniteDFIntegrand(void* data, double* value, double x) {
  DunnettRequest* r = (DunnettRequest*)data;
  if (r->sides != 1 && r->sides != 2) return 1;
  const double z = x * r->firstAInverse;
  // Starts the sum of logs with the normal density of z, less logFirstA for the change of variable
  // z = x / firstA.
  double L = -0.5 * z * z - kLogRoot2Pi - r->logFirstA;
  const double q = r->terms.effectiveQuantile;
  for (int32_t i = 0; i < r->count; i++) {
    const double n = r->multiplicities[i];
    if (!(n > 0.0)) continue;
    const double u = r->scaled_lambdas[i] * z;
    const double v = q * r->inverse_roots[i];
    // sides == 2 takes the single tail Phi(u + v), that is P(max T_i <= q); sides == 1 takes Phi(u
    // + v) - Phi(u - v), the absolute-value case. The values read the opposite way from what one
    // might expect.
    const double t = r->sides == 2 ? zprbnrm(u + v) : DiffNormal(u + v, u - v, 2.0 * v);
    L += n * std::log(t > kTinyFactor ? t : kTinyFactor);
  }
  *value = std::exp(zlnSumOfExp(L, -40.0 - 0.5 * x * x));
  return 0;
}

void InnerSettings(TrapezoidRecord* tr, DunnettRequest* r) {
  RealLineSettings(tr, r->sides == 2 ? 1.0 : r->firstA, r, DunnettInfiniteDFIntegrand);
}

int32_t InfiniteProbability(DunnettRequest* r, double q, double* p) {
  // The trapezoid callback sees only the request, so q travels through this field, which changes
  // on every call.
  r->terms.effectiveQuantile = q;
  TrapezoidRecord tr;
  InnerSettings(&tr, r);
  double I;
  if (zhrdys(&tr, &I) != 0) return 1;
  *p = ClampProbability(I);
  return 0;
}

int32_t DunnettFiniteDFIntegrand(ChiIntegralRequest* c, double* value, double u) {
  // u is a gamma variable, so its scaled root turns the quantile into the one for infinite df.
  // Method 1 integrates over u and needs the density as a factor; in the Gauss-Laguerre rule the
  // weights already contain it.
  DunnettRequest* r = (DunnettRequest*)c->owner;
  double p;
  if (InfiniteProbability(r, std::sqrt(u) * r->quantile * r->terms.rootHalfDfInverse, &p) != 0) return 1;
  *value = c->method == 1 ? p * GammaDensity(&r->terms, u) : (p > 1e-12 ? p : 1e-12);
  return 0;
}

int32_t DunnettProbability(DunnettRequest* r) {
  if (r->infiniteDf) {
    double p;
    if (InfiniteProbability(r, r->quantile, &p) != 0) return 1;
    r->probability = p;
    return 0;
  }
  if (r->df < 1.0) r->probability = qorMissing();
  // For absolute values a negative quantile is an error and 0 has probability 0. Infinite df has
  // already returned above.
  if (r->sides == 1) {
    if (r->quantile < 0.0) {
      r->probability = qorMissing();
      return 1;
    }
    if (r->quantile == 0.0) {
      r->probability = 0.0;
      return 0;
    }
  }
  r->terms.scaledQuantile = r->quantile * r->terms.rootHalfDfInverse;
  const double centre = r->df > 1.0 ? r->df : 1.0;
  double p;
  if (AverageOverChi(r, DunnettFiniteDFIntegrand, r->df, r->terms.alpha, 1e-8, centre, 5, &p) != 0)
    return 1;
  r->probability = ClampProbability(p);
  return 0;
}

int32_t GetAnInitialGuess(QuantileSolverRecord* s) {
  DunnettRequest* r = (DunnettRequest*)s->userData;
  s->upFactor = 1.5;
  s->downFactor = 0.5;
  const double p = r->terms.target;
  // Treats the comparisons as independent. With sides == 2, p = 0.95 and 3 comparisons, 0.95^(1/3)
  // = 0.983 gives a start near 2.12. The other case uses the root of the count: 4 comparisons give
  // 0.9747, then 0.9873 and about 2.24.
  s->start = r->sides == 2 ? zprobit(std::pow(p, 1.0 / r->total))
                           : zprobit(0.5 * std::pow(p, 1.0 / std::sqrt(r->total)) + 0.5);
  return 0;
}

// The solver reads the outcome from r->probability, so each trial overwrites both the quantile and
// the probability in the request.
int32_t ComputeTheFunction(QuantileSolverRecord* s) {
  DunnettRequest* r = (DunnettRequest*)s->userData;
  r->quantile = s->x;
  return DunnettProbability(r);
}

// The probability to rounding for the quantile's last steps (no clamps; the
// integrand's floors add about 1e-17), on a copy of the prepared request.
int32_t PreciseInfinite(DunnettRequest* r, double q, double* p) {
  r->terms.effectiveQuantile = q;
  TrapezoidRecord tr;
  InnerSettings(&tr, r);
  tr.tolerance = kPreciseTolerance;
  tr.maxPasses = kPrecisePasses;
  return zhrdys(&tr, p);
}

int32_t PreciseFiniteIntegrand(ChiIntegralRequest* c, double* value, double u) {
  DunnettRequest* r = (DunnettRequest*)c->owner;
  double p;
  if (PreciseInfinite(r, std::sqrt(u) * r->quantile * r->terms.rootHalfDfInverse, &p) != 0) return 1;
  *value = c->method == 1 ? p * GammaDensity(&r->terms, u) : p;
  return 0;
}

// Changes quantile and effectiveQuantile in the request it is given, which is why the caller
// passes a copy.
int32_t PreciseProbability(void* data, double q, double* p) {
  DunnettRequest* r = (DunnettRequest*)data;
  if (r->infiniteDf) return PreciseInfinite(r, q, p);
  if (r->sides == 1 && !(q > 0.0)) return 1;
  r->quantile = q;
  return PreciseChiAverage(r, PreciseFiniteIntegrand, &r->terms, p);
}

}  // namespace

// Prepares on the first call and skips that while bit 0 of prepared is set, so a caller who
// changes df, lambdas or multiplicities must clear the bit. Returns nonzero on bad input or
// failure, and 0 without computing when no mode bit is set.
int32_t zprbmdt(DunnettRequest* r) {
  if (!(r->prepared & 1)) {
    if (r->count <= 0) return 1;
    if (IsInfiniteDf(r->df)) {
      r->infiniteDf = 1;
    } else {
      r->infiniteDf = 0;
      if (!SetDfTerms(&r->terms, r->df)) return 1;
    }
    if (r->lambdas == nullptr || r->multiplicities == nullptr) return 1;
    const int32_t m = r->count;
    // lambdas must have room for 3 * count values: the input, then two derived arrays written
    // behind it.
    r->scaled_lambdas = r->lambdas + m;
    r->inverse_roots = r->lambdas + 2 * m;
    r->total = 0.0;
    for (int32_t i = 0; i < m; i++) {
      r->multiplicities[i] = std::trunc(r->multiplicities[i]);
      if (r->multiplicities[i] < 0.0) return 1;
      const double lam = r->lambdas[i];
      if (!(lam > 1.053671212772351e-08)) return 1;
      // lambda = 0.6 gives c = 1 / 0.8 = 1.25 and a scaled value of 0.75. The lower limit on
      // lambda keeps firstA positive for the division and logarithm below.
      const double c = 1.0 / std::sqrt(1.0 - lam * lam);
      r->inverse_roots[i] = c;
      r->scaled_lambdas[i] = lam * c;
      r->total += r->multiplicities[i];
    }
    r->firstA = r->scaled_lambdas[0];
    r->firstAInverse = 1.0 / r->firstA;
    r->logFirstA = std::log(r->firstA);
    if ((r->mode & RANGE_MODE_QUANTILE) && !(r->mode & RANGE_MODE_PROBABILITY) &&
        !TargetInRange(r->probability))
      return 1;
    // Set last, so that a failed preparation is repeated on the next call.
    r->prepared |= 1;
  }
  if (r->mode & RANGE_MODE_PROBABILITY) return DunnettProbability(r);
  if (r->mode & RANGE_MODE_QUANTILE) {
    // Saved because the solver's trials overwrite r->probability. If both mode bits are set, the
    // probability branch above has already returned.
    const double target = r->probability;
    r->terms.target = target;
    // sides == 2 can have a negative quantile and is solved in x; the absolute-value case is
    // positive and is solved in log x.
    const int32_t rc = SolveQuantile(r, &r->probability, &r->quantile, GetAnInitialGuess, ComputeTheFunction,
                                     r->sides == 2 ? ZQUANT_METHOD_X : ZQUANT_METHOD_LOGX, -DBL_MAX);
    if (rc == 0) {
      // The copy takes the scratch changes of the polishing steps, while the results go to r. It
      // is shallow, so the lambda arrays are shared and must only be read.
      DunnettRequest copy = *r;
      PolishQuantile(&copy, PreciseProbability, target, r->sides == 1, &r->quantile, &r->probability);
    }
    return rc;
  }
  return 0;
}
