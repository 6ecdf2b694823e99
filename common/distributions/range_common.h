// Helpers shared by the range, Dunnett and maximum-modulus distributions.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/quantile_solver.h"
#include "qor/distributions/range_distributions.h"
#include "qor/distributions/trapezoid.h"
#include "qor/status.h"

namespace range_detail {

const double kProbFloor = 1.110223024625157e-16;
const double kProbCeiling = 0.999999999999;
const double kTargetLow = 1.053671212772351e-08;
const double kTargetHigh = 0.9999999894632878;
const double kLargestDf = 2147483647.0;

inline double ClampProbability(double p) {
  if (!(p >= kProbFloor)) return kProbFloor;
  return p > kProbCeiling ? kProbCeiling : p;
}

inline bool IsInfiniteDf(double df) { return std::isnan(df) || df > kLargestDf; }

inline bool TargetInRange(double p) { return p >= kTargetLow && p <= kTargetHigh; }

// Stores the df terms of a finite df; false when df <= 0.
inline bool SetDfTerms(RangeDfTerms* t, double df) {
  if (!(df > 0.0)) return false;
  t->halfDf = df / 2.0;
  t->rootHalfDfInverse = 1.0 / std::sqrt(t->halfDf);
  t->alpha = t->halfDf - 1.0;
  t->logGammaHalfDf = zlgamma(t->halfDf);
  return true;
}

// The Gamma(df/2, 1) density at u.
inline double GammaDensity(const RangeDfTerms* t, double u) {
  return std::exp(t->alpha * std::log(u) - u - t->logGammaHalfDf);
}

// Settings of the inner integral over the whole real line.
inline void RealLineSettings(TrapezoidRecord* tr, double firstStep, void* data, TrapezoidIntegrand f) {
  std::memset(tr, 0, sizeof *tr);
  tr->transformation = TRAPEZOID_REAL_LINE;
  tr->centre = 1.0;
  tr->initialStep = firstStep;
  tr->tolerance = 1e-10;
  tr->maxPasses = 12;
  tr->convergenceTest = 0;
  tr->specialMode = TRAPEZOID_TIGHT_THRESHOLD;
  tr->userData = data;
  tr->integrand = f;
}

// Runs zfstchi the way the three finite-df probabilities do: adaptive while
// df/2 - 1 < 50, otherwise the Gauss-Laguerre rule.
inline int32_t AverageOverChi(void* owner, ChiIntegrand f, double df, double alpha, double tolerance,
                              double centre, int32_t passes, double* result) {
  double buffer[200];
  ChiIntegralRequest c;
  std::memset(&c, 0, sizeof c);
  c.method = alpha < 50.0 ? -1 : 0;
  c.buffer = buffer;
  c.owner = owner;
  c.integrand = f;
  c.tolerance = tolerance;
  c.df = df;
  c.centre = centre;
  c.passes = passes;
  int32_t rc = zfstchi(&c);
  if (rc != 0) return rc;
  *result = c.result;
  return 0;
}

// Runs the secant solver with a probability callback over the record.
inline int32_t SolveQuantile(void* rec, double* probability, double* quantile, QuantileSolverCallback guess,
                      QuantileSolverCallback value, int32_t method, double lowerLimit) {
  QuantileSolverRecord s;
  std::memset(&s, 0, sizeof s);
  s.scale = ZQUANT_SCALE_P;
  s.method = method;
  s.tolerance = 1e-5;
  s.interpolationTolerance = 1e-10;
  s.probability = probability;
  s.lowerLimit = lowerLimit;
  s.userData = rec;
  s.initialGuess = guess;
  s.value = value;
  int32_t rc = zquant(&s);
  *quantile = rc == 0 ? s.x : qorMissing();
  return rc;
}

}  // namespace range_detail
