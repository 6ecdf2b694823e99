// Gamma variates by rejection (envelopes for the fractional part of shapes up
// to 1, Cheng's method above 1) and normal variates by Box-Muller.
#include "qor/numerics/random_variates.h"

#include <cmath>

#include "qor/random/rng_method.h"
#include "qor/status.h"

static void SetShape(GammaVariateCache* c, double a) {
  c->shape = a;
  double whole = std::floor(a);
  c->fraction = a - whole;
  if (a <= 2147483647.0) c->integerPart = (int64_t)whole;
  if (a > 1.0) {
    c->chengScale = 1.0 / std::sqrt(2.0 * a - 1.0);
    c->chengOffset = a - 1.3862943611198906;
    c->chengSlope = a + 1.0 / c->chengScale;
    return;
  }
  double f = c->fraction;
  if (f != 0.0) c->fractionInverse = 1.0 / f;
  c->fractionMinusOne = f - 1.0;
  c->lowerBranchProbability = 0.5 / (0.606530659712633 * f + 0.5);
}

// x^(f-1) e^(-x) split at 1/2: below from the envelope x^(f-1), above from
// (1/2)^(f-1) e^(-x); then the integer part as a sum of unit exponentials.
static double SmallShape(uint64_t* stream, const GammaVariateCache* c) {
  double x = 0.0;
  if (c->fraction != 0.0) {
    for (;;) {
      double u1 = zlcg31(stream);
      double u2 = zlcg31(stream);
      double u3 = zlcg31(stream);
      if (u1 > c->lowerBranchProbability) {
        x = 0.5 - std::log(u2);
        if (u3 <= std::pow(2.0 * x, c->fractionMinusOne)) break;
      } else {
        x = 0.5 * std::pow(u2, c->fractionInverse);
        if (u3 <= std::exp(-x)) break;
      }
    }
  }
  double product = 1.0;
  for (int64_t i = 0; i < c->integerPart; i++) product *= zlcg31(stream);
  return x - std::log(product);
}

static double LargeShape(uint64_t* stream, const GammaVariateCache* c, double a) {
  for (;;) {
    double u1 = zlcg31(stream);
    double u2 = zlcg31(stream);
    double v = c->chengScale * std::log(u1 / (1.0 - u1));
    double x = a * std::exp(v);
    if (c->chengOffset - x + c->chengSlope * v >= std::log(u2 * u1 * u1)) return x;
  }
}

extern "C" {

double zrangam(uint64_t* stream, GammaVariateCache* cache, double a) {
  // No draw could ever be accepted for a NaN or infinite shape (every test
  // compares with a NaN), so the loop would never end.
  if (!std::isfinite(a)) return qorMissing();
  if (a != cache->shape) SetShape(cache, a);
  return a > 1.0 ? LargeShape(stream, cache, a) : SmallShape(stream, cache);
}

double zrannor(uint64_t* stream) {
  double u1 = zlcg31(stream);
  double u2 = zlcg31(stream);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

}  // extern "C"
