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

// ---- Quantiles to full precision. The solver's result is 1e-5 in the
// probability, which moves a quantile by up to 1e-5 over the density (1e-4
// relative in the upper tail at few df). Each distribution finishes it by
// secant steps on a probability without floors or clamps, integrated to
// rounding.

const int32_t kMostLaguerreNodes = 40;
const double kPreciseTolerance = 1e-16;
const int32_t kPrecisePasses = 16;

// The n-point generalized Gauss-Laguerre rule for the weight y^alpha e^(-alpha y)
// (nodes scaled by alpha, or their offsets y - 1; weights summing to one);
// n <= kMostLaguerreNodes.
bool LaguerreRule(int32_t n, double alpha, double* nodes, double* weights, bool offsets);

// Nodes that take the chi average of a smooth probability to rounding: the
// average over a Gamma(alpha + 1) scale that narrows as 1/sqrt(alpha) (200
// means at 102 df need 40; at 1000 df 20 and at 10^4 df 14 agree with 40 to
// 1e-15).
inline int32_t PreciseRuleNodes(double alpha) {
  return alpha < 100.0 ? 40 : (alpha < 500.0 ? 28 : (alpha < 5000.0 ? 20 : 14));
}

// E[h(U)] for U ~ Gamma(df/2, 1) to rounding: the adaptive rule at tolerance
// 1e-16 while df/2 - 1 < 50 (the integrand sees method 1 and multiplies by the
// density), the Gauss-Laguerre rule above beyond (method 2). At many df the
// adaptive rule is slow (the density narrows to a sliver of its log scale) and
// the rounded exponent of the density spoils about 1e-13 of the mass; the rule
// needs neither.
inline int32_t PreciseChiAverage(void* owner, ChiIntegrand f, const RangeDfTerms* t, double* result) {
  double buffer[2 * kMostLaguerreNodes];
  ChiIntegralRequest c;
  std::memset(&c, 0, sizeof c);
  c.buffer = buffer;
  c.owner = owner;
  c.integrand = f;
  c.df = 2.0 * t->halfDf;
  if (t->alpha < 50.0) {
    c.method = -1;
    c.tolerance = kPreciseTolerance;
    c.centre = t->halfDf > 1.0 ? t->halfDf : 1.0;
    c.passes = kPrecisePasses;
    if (zfstchi(&c) != 0) return 1;
    *result = c.result;
    return 0;
  }
  const int32_t n = PreciseRuleNodes(t->alpha);
  double* nodes = buffer;
  double* weights = buffer + n;
  if (!LaguerreRule(n, t->alpha, nodes, weights, true)) return 1;
  c.method = 2;
  c.nodes = nodes;
  c.free_space = buffer + 2 * n;
  // The weights sum to one but for rounding, which at many df would stand
  // for a shift of the probability of 1e-11.
  double sum = 0.0, mass = 0.0;
  for (int32_t k = 0; k < n; k++) {
    double v = 0.0;
    if (f(&c, &v, t->alpha + t->alpha * nodes[k]) != 0 || c.abort_code != 0) return 1;
    sum += weights[k] * v;
    mass += weights[k];
  }
  *result = sum / mass;
  return 0;
}

typedef int32_t (*PreciseProbabilityFunction)(void* data, double q, double* p);

// Secant steps on the precise probability from the solver's quantile, to
// rounding; the quantile and probability are left as they were when the steps
// cannot improve them. The solver's quantile may be off by a few percent in
// the far tail at few df: a step may move it by a tenth of its scale (the
// quantile itself when it must stay positive, at least 1 otherwise).
inline void PolishQuantile(void* data, PreciseProbabilityFunction P, double target, bool positive, double* quantile,
                           double* probability) {
  const double start = *quantile;
  if (positive ? !(start > 0.0) : !std::isfinite(start)) return;
  const double scale = positive ? start : std::fmax(std::fabs(start), 1.0);
  double q0 = start, p0;
  if (P(data, q0, &p0) != 0) return;
  double q1 = positive ? q0 * (1 + 1e-7) : q0 + 1e-7 * scale, p1;
  if (P(data, q1, &p1) != 0) return;
  for (int i = 0; i < 12; i++) {
    if (p1 == p0) break;
    const double q2 = q1 - (p1 - target) * (q1 - q0) / (p1 - p0);
    if ((positive && !(q2 > 0.0)) || !(std::fabs(q2 - start) <= 0.1 * scale)) return;
    double p2;
    if (P(data, q2, &p2) != 0) return;
    q0 = q1, p0 = p1, q1 = q2, p1 = p2;
    if (std::fabs(q1 - q0) <= 1e-15 * (positive ? q1 : std::fmax(std::fabs(q1), 1.0))) break;
  }
  *quantile = q1;
  *probability = p1;
}

}  // namespace range_detail
