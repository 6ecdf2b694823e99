// Generic quantile solver: geometric bracketing, then secant steps on the
// logit of the probability, optionally racing each secant point against the
// bracket midpoint.
#include "qor/distributions/quantile_solver.h"

#include <cmath>

#include "qor/distributions/elementary_functions.h"

namespace {

// With the factors 1.5 and 0.7 that the noncentral F sets, 70 steps reach about 2.1e12 or 1.4e-11
// times the start.
const int kBracketSteps = 70;
const int kInterpolationSteps = 71;

enum Outcome { kGoOn = 0, kConverged = 1, kCallbackFailed = 2 };

// Logit of the lower-tail probability on each scale, so it rises with x even where the value is
// the log of the upper tail. A lower tail of 0.9 gives log 9 = 2.197 both as P = 0.9 and as LOGQ =
// log 0.1.
double TargetLogit(int32_t scale, double t) {
  if (scale == ZQUANT_SCALE_P) return std::log(t / (1.0 - t));
  if (scale == ZQUANT_SCALE_LOGP) return t - std::log(-zexpm1(t));
  return std::log(-zexpm1(t)) - t;
}

// Clamps the value just evaluated, stores it as current and forms its logit.
void SetCurrent(QuantileSolverRecord* s, double v) {
  // The negated comparisons also catch NaN, which becomes the clamp value. On this scale the
  // clamps keep v off 0 and 1, where the logit would be infinite.
  if (s->scale == ZQUANT_SCALE_P) {
    if (!(v >= 1.110223024625157e-16)) v = 1.110223024625157e-16;
    if (v > 0.999999999) v = 0.999999999;
    s->current = v;
    s->logit = std::log(v / (1.0 - v));
  } else {
    if (!(v <= -2.220446049250314e-16)) v = -2.220446049250314e-16;
    s->current = v;
    s->logit = s->scale == ZQUANT_SCALE_LOGP ? v - std::log(-zexpm1(v)) : std::log(-zexpm1(v)) - v;
  }
}

bool Converged(const QuantileSolverRecord* s) {
  // The P scale compares probabilities relative to the target; the log scales compare logits, with
  // a floor of 1 so that a target logit near 0 can still be met.
  if (s->scale == ZQUANT_SCALE_P)
    return std::fabs(s->target) * s->tolerance > std::fabs(s->current - s->target);
  double m = std::fabs(s->targetLogit) > 1.0 ? std::fabs(s->targetLogit) : 1.0;
  return m * s->tolerance > std::fabs(s->logit - s->targetLogit);
}

// The callback must leave its result in *probability, the slot that first held the target.
// Convergence here sets converged but not diagnostic.
Outcome Evaluate(QuantileSolverRecord* s, double x) {
  s->x = x;
  if (s->value(s) != 0) return kCallbackFailed;
  SetCurrent(s, *s->probability);
  if (Converged(s)) {
    s->converged = 1;
    return kConverged;
  }
  return kGoOn;
}

// Below and above refer to the value, not to x: on the LOGQ scale the value falls as x grows, so
// xBelow is the larger x.
void SetBelow(QuantileSolverRecord* s) {
  s->xBelow = s->x;
  s->valueBelow = s->current;
  s->logitBelow = s->logit;
}

void SetAbove(QuantileSolverRecord* s) {
  s->xAbove = s->x;
  s->valueAbove = s->current;
  s->logitAbove = s->logit;
}

int32_t Fail(QuantileSolverRecord* s) {
  s->diagnostic = ZQUANT_DIAG_FAILED;
  return 1;
}

// x may be a point that was not evaluated, so current and *probability can belong to an earlier
// one.
int32_t Accept(QuantileSolverRecord* s, double x) {
  s->x = x;
  s->diagnostic = ZQUANT_DIAG_OK;
  return 0;
}

// Geometric steps away from the start until the target is bracketed.
// Returns -1 to go on with the interpolation, otherwise the solver's result.
int32_t Bracket(QuantileSolverRecord* s) {
  if (s->target != s->target || s->lowerLimit > s->start) {
    s->diagnostic = ZQUANT_DIAG_BAD_TARGET;
    return 1;
  }
  s->xAbove = s->start;
  Outcome o = Evaluate(s, s->start);
  if (o == kCallbackFailed) return 1;
  if (o == kConverged) return 0;
  bool reversed = s->scale == ZQUANT_SCALE_LOGQ;
  if (s->current == s->target) {
    SetBelow(s);
    SetAbove(s);
    return -1;
  }
  bool below = s->current < s->target;
  // A value below the target calls for a larger x, except on LOGQ, where it calls for a smaller
  // one. Steps multiply, so a start of 0 would not move.
  double factor = (below != reversed) ? s->upFactor : s->downFactor;
  for (int i = 0; i < kBracketSteps; ++i) {
    if (below) SetBelow(s); else SetAbove(s);
    o = Evaluate(s, s->x * factor);
    if (o == kCallbackFailed) return 1;
    if (o == kConverged) return 0;
    if (below ? !(s->current < s->target) : !(s->current > s->target)) {
      if (below) SetAbove(s); else SetBelow(s);
      return -1;
    }
  }
  return Fail(s);
}

int32_t Interpolate(QuantileSolverRecord* s) {
  const double K = s->targetLogit, tol = s->tolerance;
  if (std::fabs(K) * tol > std::fabs(s->logitBelow - K)) return Accept(s, s->xBelow);
  if (std::fabs(K) * tol > std::fabs(s->logitAbove - K)) return Accept(s, s->xAbove);
  // f and h are the last two secant points, which may both lie on one side of the target; xBelow
  // and xAbove stay separate, for the midpoint.
  double f = s->xBelow, e = s->logitBelow, h = s->xAbove, g = s->logitAbove;
  for (int step = 0; step < kInterpolationSteps; ++step) {
    if (e == g) {
      if (std::fabs(K) * tol > std::fabs(g - K)) return Accept(s, h);
      return Fail(s);
    }
    double M, l;
    if (s->method == ZQUANT_METHOD_X) {
      M = (h - f) * (K - e) / (g - e);
      l = f + M;
    } else {
      if (!(h > 0.0) || !(f > 0.0)) return Fail(s);
      // Interpolates in ln x: f = 1, h = 2, logits 0 and 2 and K = 1 give sqrt(2), where method X
      // gives 1.5. The cap limits growth to e^5, about 148 times f.
      M = std::log(h / f) * (K - e) / (g - e);
      if (M > 5.0) M = 5.0;
      l = f * std::exp(M);
    }
    double mid = (s->xBelow + s->xAbove) / 2.0;
    double big = std::fabs(K) > std::fabs(g) ? std::fabs(K) : std::fabs(g);
    // Under method 2 the step is already relative (a step in ln x); weighing it
    // by |l| would call steps of whole percents negligible for large x.
    double stepScale = s->method == ZQUANT_METHOD_X ? std::fabs(l) : 1.0;
    if (stepScale * tol > std::fabs(M) || big * s->interpolationTolerance > std::fabs(K - g))
      return Accept(s, l);
    Outcome o = Evaluate(s, l);
    if (o == kCallbackFailed) return 1;
    if (o == kConverged) return 0;
    double keptX = l, keptValue = s->current, keptLogit = s->logit;
    if (s->midpointCheck) {
      o = Evaluate(s, mid);
      if (o == kCallbackFailed) return 1;
      if (o == kConverged) return 0;
      // Equal logits cannot rank the two points, so the midpoint moves toward one end, up to ten
      // times.
      for (int k = 0; k < 10 && s->logit == keptLogit; ++k) {
        mid = keptLogit == g ? (mid + s->xBelow) / 2.0 : (mid + s->xAbove) / 2.0;
        o = Evaluate(s, mid);
        if (o == kCallbackFailed) return 1;
        if (o == kConverged) return 0;
      }
      // The midpoint wins when nearer the target, or when the secant point repeated the last logit
      // while still out of tolerance.
      bool takeMid = std::fabs(s->logit - K) < std::fabs(keptLogit - K) ||
                     (keptLogit == g && std::fabs(keptLogit - K) >= std::fabs(K) * tol);
      if (takeMid) {
        keptX = mid;
        keptValue = s->current;
        keptLogit = s->logit;
      }
    }
    // The midpoint evaluation overwrote x, current and logit, which SetBelow and SetAbove read, so
    // the kept point goes back first.
    s->x = keptX;
    s->current = keptValue;
    s->logit = keptLogit;
    if (keptValue < s->target) {
      SetBelow(s);
    } else if (keptValue > s->target) {
      SetAbove(s);
    } else {
      SetBelow(s);
      SetAbove(s);
      s->diagnostic = ZQUANT_DIAG_OK;
      return 0;
    }
    f = h;
    e = g;
    h = keptX;
    g = keptLogit;
  }
  return Fail(s);
}

}  // namespace

int32_t zquant(QuantileSolverRecord* s) {
  if (s->probability == nullptr) return 1;
  if (s->scale < ZQUANT_SCALE_P || s->scale > ZQUANT_SCALE_LOGQ) return 1;
  s->converged = 0;
  if (s->tolerance < 1.053671212772351e-8 || s->tolerance != s->tolerance)
    s->tolerance = 1.053671212772351e-8;

  // On resume the target comes from current and both stored ends are evaluated again, so the
  // caller must set current, xBelow and xAbove.
  if (s->resume) {
    s->target = s->current;
    s->targetLogit = TargetLogit(s->scale, s->target);
    double xb = s->xBelow, xa = s->xAbove;
    Outcome o = Evaluate(s, xb);
    if (o == kCallbackFailed) return 1;
    if (o == kConverged) return 0;
    SetBelow(s);
    o = Evaluate(s, xa);
    if (o == kCallbackFailed) return 1;
    if (o == kConverged) return 0;
    SetAbove(s);
    return Interpolate(s);
  }

  // Must be copied before the first evaluation, which overwrites *probability.
  s->target = *s->probability;
  s->targetLogit = TargetLogit(s->scale, s->target);
  if (s->initialGuess != nullptr && s->initialGuess(s) != 0) return 1;
  // The value at 0 shows the sign of the quantile. For a negative start the factors swap, as
  // moving right from -2 takes 0.7 (to -1.4), not 1.5.
  if (s->method == ZQUANT_METHOD_X) {
    Outcome o = Evaluate(s, 0.0);
    if (o == kCallbackFailed) return 1;
    if (o == kConverged) return 0;
    bool above = s->current > s->target;
    if (s->scale == ZQUANT_SCALE_LOGQ) above = !above;
    if (above) {
      s->start = -std::fabs(s->start);
      double t = s->upFactor;
      s->upFactor = s->downFactor;
      s->downFactor = t;
    } else {
      s->start = std::fabs(s->start);
    }
  }
  int32_t r = Bracket(s);
  if (r >= 0) return r;
  return Interpolate(s);
}
