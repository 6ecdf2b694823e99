// Studentized maximum modulus: P(max |X_i| / s <= q) for classes of n_i
// independent normal variables of standard deviation sigma_i (n_i a real
// exponent), closed form for infinite df and averaged over the chi scale
// otherwise; quantiles by the secant solver.
#include <cmath>
#include <cstring>

#include "qor/distributions/normal.h"
#include "range_common.h"

using namespace range_detail;

namespace {

// Each class contributes zferf(x / (sigma sqrt 2)), the chance that one normal of that standard
// deviation stays within x, raised to its multiplicity. With one class, scale 1, multiplicity 1
// and x = 1.96 the product is about 0.95.
double UnclampedProduct(const MaxModRequest* r, double x) {
  double prod = 1.0;
  for (int32_t i = 0; i < r->count; i++) {
    const double e = zferf(0.7071067811865476 * x / r->scales[i]);
    const double n = r->multiplicities[i];
    prod *= std::fabs(n - 1.0) < 1e-12 ? e : std::pow(e, n);
  }
  return prod;
}

double ModulusProduct(const MaxModRequest* r, double x) { return ClampProbability(UnclampedProduct(r, x)); }

int32_t MaxModFiniteDFIntegrand(ChiIntegralRequest* c, double* value, double u) {
  MaxModRequest* r = (MaxModRequest*)c->owner;
  // sqrt(u) times rootHalfDfInverse plays the part of s, so the condition max |X_i| <= q s is
  // evaluated at x = q s.
  const double x = std::sqrt(u) * r->quantile * r->terms.rootHalfDfInverse;
  if (x < 0.0) {
    r->probability = qorMissing();
    return 1;
  }
  const double p = x == 0.0 ? ClampProbability(0.0) : ModulusProduct(r, x);
  // During the integration the record's probability is only scratch; MaxModProbability replaces it
  // with the clamped average afterwards.
  r->probability = p;
  *value = c->method == 1 ? p * GammaDensity(&r->terms, u) : (p > 1e-12 ? p : 1e-12);
  return 0;
}

int32_t MaxModProbability(MaxModRequest* r) {
  if (r->quantile < 0.0 || (!r->infiniteDf && r->df < 1.0) || r->count < 1) {
    r->probability = qorMissing();
    return 1;
  }
  if (r->quantile == 0.0) {
    r->probability = 0.0;
    return 0;
  }
  if (r->infiniteDf) {
    r->probability = ModulusProduct(r, r->quantile);
    return 0;
  }
  r->terms.scaledQuantile = r->quantile * r->terms.rootHalfDfInverse;
  const double centre = r->df > 1.0 ? r->df : 1.0;
  double p;
  if (AverageOverChi(r, MaxModFiniteDFIntegrand, r->df, r->terms.alpha, 1e-8, centre, 5, &p) != 0)
    return 1;
  r->probability = ClampProbability(p);
  return 0;
}

// Treats all N variables as sharing the geometric mean of the class scales and inverts erf(x /
// sqrt 2)^N = target. For target 0.95, N = 2 and unit scales, sqrt(0.95) = 0.9747 gives
// zprobit(0.9873), about 2.24.
int32_t GetAnInitialGuess(QuantileSolverRecord* s) {
  MaxModRequest* r = (MaxModRequest*)s->userData;
  double N = 0.0, S = 0.0;
  for (int32_t i = 0; i < r->count; i++) {
    N += r->multiplicities[i];
    S += std::log(r->scales[i]);
  }
  if (!(N > 0.0)) return 1;
  if (r->infiniteDf) {
    s->upFactor = 1.5;
    s->downFactor = 0.5;
  } else {
    // The step factors open symmetrically around 1: a rootHalfDfInverse of 0.4 gives 1.2 and 0.8.
    s->upFactor = 1.0 + 0.5 * r->terms.rootHalfDfInverse;
    s->downFactor = 1.0 - 0.5 * r->terms.rootHalfDfInverse;
  }
  s->start = zprobit(0.5 * std::pow(r->terms.target, 1.0 / N) + 0.5) * std::exp(S / r->count);
  return 0;
}

int32_t ComputeTheFunction(QuantileSolverRecord* s) {
  MaxModRequest* r = (MaxModRequest*)s->userData;
  r->quantile = s->x;
  return MaxModProbability(r);
}

// The probability to rounding for the quantile's last steps: the product
// without its clamps, averaged by the precise chi average.
struct PreciseMaxMod {
  const MaxModRequest* r;
  double q;
};

int32_t PreciseFiniteIntegrand(ChiIntegralRequest* c, double* value, double u) {
  const PreciseMaxMod* m = (const PreciseMaxMod*)c->owner;
  const double p = UnclampedProduct(m->r, std::sqrt(u) * m->q * m->r->terms.rootHalfDfInverse);
  *value = c->method == 1 ? p * GammaDensity(&m->r->terms, u) : p;
  return 0;
}

int32_t PreciseProbability(void* data, double q, double* p) {
  PreciseMaxMod* m = (PreciseMaxMod*)data;
  // The negated comparison turns away NaN as well as zero and negative q, so the integrand needs
  // no sign test of its own.
  if (!(q > 0.0)) return 1;
  if (m->r->infiniteDf) {
    *p = UnclampedProduct(m->r, q);
    return 0;
  }
  m->q = q;
  return PreciseChiAverage(m, PreciseFiniteIntegrand, &m->r->terms, p);
}

}  // namespace

// Bit 0 of prepared records that the inputs were checked and the df terms set. A caller who
// changes df, scales or multiplicities on a reused record must clear it, or the old infiniteDf and
// terms stay in force.
int32_t zprbmxm(MaxModRequest* r) {
  if (!(r->prepared & 1)) {
    if (r->count < 1 || r->scales == nullptr || r->multiplicities == nullptr) return 1;
    if (IsInfiniteDf(r->df)) {
      r->infiniteDf = 1;
    } else {
      r->infiniteDf = 0;
      if (!SetDfTerms(&r->terms, r->df)) return 1;
    }
    for (int32_t i = 0; i < r->count; i++)
      if (!(r->multiplicities[i] > 0.0) || !(r->scales[i] > 1.053671212772351e-08)) return 1;
    // The probability is an input only when the quantile alone is wanted; with both mode bits set,
    // the probability branch below wins.
    if ((r->mode & RANGE_MODE_QUANTILE) && !(r->mode & RANGE_MODE_PROBABILITY) &&
        !TargetInRange(r->probability))
      return 1;
    r->prepared |= 1;
  }
  if (r->mode & RANGE_MODE_PROBABILITY) return MaxModProbability(r);
  if (r->mode & RANGE_MODE_QUANTILE) {
    // The target is copied first because every trial evaluation writes its own result into
    // r->probability, and the polish still needs the requested value.
    const double target = r->probability;
    r->terms.target = target;
    const int32_t rc = SolveQuantile(r, &r->probability, &r->quantile, GetAnInitialGuess, ComputeTheFunction,
                                     ZQUANT_METHOD_LOGX, 0.0);
    if (rc == 0) {
      PreciseMaxMod m{r, 0.0};
      PolishQuantile(&m, PreciseProbability, target, true, &r->quantile, &r->probability);
    }
    return rc;
  }
  return 0;
}
