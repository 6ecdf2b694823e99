// Bracketing and refinement of likelihood-ratio limits and of the maximum.
#include "qor/distributions/lr_bound_search.h"

#include <cmath>

#include "qor/status.h"

namespace {

// Finds the maximum of a callback's function of one parameter and the points on either side where
// it has fallen to a target, the maximum plus a given drop. zlikrat sets up steps and a coordinate
// map for the range, brackets and refines the maximum if asked, then handles the upper and the
// lower side in turn. Each side walks outward until the value is below the target and then narrows
// that bracket, with separate refinements for whole-number parameters. All working state lives in
// the caller's LikRatSearch record, and every function value comes through Evaluate, so one
// evaluation cap covers the whole search.
const double kBigCoordinate = 1.3407807929943e154;
const double kInside = 1.110223024625157e-13;
const double kFlat = 1.110223024625157e-16;
const double kIntegerNudge = 1.053671212772351e-8;
const int32_t kMaxHalvings = 20;
const int32_t kWalkSteps = 50;

enum Direction { Down = -1, Up = 1 };

// One call of the callback, counted against the cap. A NaN value is an
// evaluation that failed.
int32_t Evaluate(LikRatSearch* s, double x, double* f) {
  // The point is recorded before the cap test, but fx and *f change only after a successful call,
  // so after a failure x may be newer than fx.
  s->x = x;
  if (s->evaluations >= s->evaluationCap) {
    s->evaluations++;
    return LIKRAT_CAP;
  }
  s->evaluations++;
  int32_t status = 0;
  double v = qorMissing();
  s->callback(&v, &status, s->userData, x);
  if (status == 0 && std::isnan(v)) status = 1;
  if (status != 0) return status;
  s->fx = v;
  *f = v;
  return 0;
}

bool Integer(const LikRatSearch* s) { return s->integerParameter != 0; }

// Maps a half line to the distance from its limit and an interval to (0, infinity) with the centre
// at 1. For limits 0 and 10, x = 7.5 has t = 0.5 and coordinate 3.
double Coordinate(const LikRatSearch* s, double x) {
  switch (s->rangeType) {
    case LIKRAT_LOWER_LIMIT: return x - s->lowerLimit;
    case LIKRAT_BOTH_LIMITS: {
      const double hw = x >= s->centre ? s->upperHalfWidth : s->lowerHalfWidth;
      const double t = (x - s->centre) / hw;
      return (1.0 + t) / (1.0 - t);
    }
    default: return x;
  }
}

// Inverse of Coordinate: for limits 0 and 10, u = 3 gives 5 + 5 * 2 / 4 = 7.5. The test u >= 1
// picks the same half width as x >= centre does there. Whole-number parameters are rounded in the
// direction of the walk.
double Point(const LikRatSearch* s, double u, Direction dir) {
  double x;
  switch (s->rangeType) {
    case LIKRAT_LOWER_LIMIT: x = s->lowerLimit + u; break;
    case LIKRAT_BOTH_LIMITS: {
      const double hw = u >= 1.0 ? s->upperHalfWidth : s->lowerHalfWidth;
      x = s->centre + hw * (u - 1.0) / (u + 1.0);
      break;
    }
    default: x = u; break;
  }
  if (Integer(s)) x = dir == Up ? std::ceil(x) : std::floor(x);
  return x;
}

// Multiplying keeps a positive coordinate positive, so a walk in a limited range approaches a
// limit without crossing it. A coordinate of 0 would never move, which is why callers treat a
// start on the lower limit separately.
double Move(const LikRatSearch* s, double u, Direction dir) {
  if (s->rangeType == LIKRAT_BOTH_LIMITS || s->rangeType == LIKRAT_LOWER_LIMIT)
    return u * (dir == Up ? s->upFactor : s->downFactor);
  return dir == Up ? u + s->step : u - s->step;
}

// Halves the step after a failed evaluation; false after too many halvings.
bool HalveStep(LikRatSearch* s) {
  // The counter sits in the record and is not cleared between walks, so they share the twenty
  // halvings.
  if (++s->retries > kMaxHalvings) return false;
  s->step *= 0.5;
  if (s->rangeType != LIKRAT_NO_LIMITS) {
    // The factors are exponentials of the step, so halving the step means taking their square
    // roots.
    s->upFactor = std::sqrt(s->upFactor);
    s->downFactor = Integer(s) ? 1.0 / s->upFactor : std::sqrt(s->downFactor);
  }
  return true;
}

bool InsideLimits(const LikRatSearch* s, double x) {
  if (s->rangeType == LIKRAT_LOWER_LIMIT) return x >= s->lowerLimit;
  if (s->rangeType == LIKRAT_BOTH_LIMITS) return x >= s->lowerLimit && x <= s->upperLimit;
  return true;
}

// Walks outward from the maximizer until the function falls below the target.
// Returns 0 with the bracket set, 0 with the side's outcome bit set (no root in the
// range), or a failure code.
// A new far end of the bracket; true when it lies below the target, else it
// also becomes the near end.
bool TakeBracketPoint(LikRatSearch* s, double x, double f) {
  s->bracket[1] = x;
  s->bracketValue[1] = f;
  // A value equal to the target still counts as inside, which gives the refinements a bracket with
  // inner >= target > outer.
  if (f < s->target) return true;
  s->bracket[0] = x;
  s->bracketValue[0] = f;
  return false;
}

int32_t BracketTheRoot(LikRatSearch* s, Direction dir, bool* bracketed) {
  *bracketed = false;
  const int32_t bit = dir == Up ? LIKRAT_NO_UPPER_ROOT : LIKRAT_NO_LOWER_ROOT;
  if (!InsideLimits(s, s->maximizer)) return LIKRAT_BAD_SETUP;
  double u = Coordinate(s, s->maximizer);
  s->bracket[0] = s->bracket[1] = s->maximizer;
  s->bracketValue[0] = s->bracketValue[1] = s->maximum;

  const bool atLower = s->rangeType != LIKRAT_NO_LIMITS && s->maximizer == s->lowerLimit;
  const bool atUpper = s->rangeType == LIKRAT_BOTH_LIMITS && s->maximizer == s->upperLimit;
  // A maximizer on a limit has no root beyond it.
  if ((dir == Down && atLower) || (dir == Up && atUpper)) {
    s->outcome |= bit;
    return 0;
  }
  if (dir == Up && atLower) {
    // The coordinate here is 0 and cannot be multiplied away from it, so the first point is placed
    // one step from the limit and tested before the walk begins.
    if (s->rangeType == LIKRAT_LOWER_LIMIT) {
      u = s->step;
      double f;
      const double x = Point(s, u, dir);
      const int32_t rc = Evaluate(s, x, &f);
      if (rc != 0) return rc;
      if (TakeBracketPoint(s, x, f)) {
        *bracketed = true;
        return 0;
      }
    } else {
      // The coordinate of the limit itself is 0; start just inside it.
      u = Coordinate(s, s->lowerLimit + std::fmax(kInside, kInside * std::fabs(s->lowerLimit)));
    }
  } else if (dir == Down && atUpper) {
    // At the upper limit the coordinate divides by zero, so the walk down starts a tiny distance
    // inside.
    u = Coordinate(s, s->upperLimit - std::fmax(kInside, kInside * std::fabs(s->upperLimit)));
  }

  for (int32_t k = 0; k < kWalkSteps; k++) {
    double f, x;
    // u advances only after a successful evaluation, so each retry starts from the same point with
    // a shorter step.
    for (;;) {
      const double next = Move(s, u, dir);
      if (dir == Up && next > kBigCoordinate) return LIKRAT_BAD_SETUP;
      x = Point(s, next, dir);
      const int32_t rc = Evaluate(s, x, &f);
      if (rc == 0) {
        u = next;
        break;
      }
      if (rc == LIKRAT_CAP || !s->retry) return rc;
      if (!HalveStep(s)) return LIKRAT_TOO_MANY_HALVINGS;
    }
    if (dir == Up) {
      s->upCoordinate = u;
    } else {
      s->downCoordinate = u;
    }
    if (TakeBracketPoint(s, x, f)) {
      *bracketed = true;
      return 0;
    }
  }
  // Fifty steps without falling below the target count as no root on this side, which is an
  // outcome bit and not an error.
  s->outcome |= bit;
  return 0;
}

void StoreRoot(LikRatSearch* s, Direction dir, double x, double f) {
  if (dir == Up) {
    s->upperRoot = x;
    s->upperRootValue = f;
  } else {
    s->lowerRoot = x;
    s->lowerRootValue = f;
  }
}

bool Flat(double a, double b) {
  return std::fabs(a - b) <= kFlat * std::fmax(std::fabs(a), std::fabs(b));
}

// Safeguarded secant on f(x) = target inside the bracket (inner >= target > outer).
int32_t RefineTheRoot(LikRatSearch* s, Direction dir) {
  double in = s->bracket[0], fin = s->bracketValue[0];
  double out = s->bracket[1], fout = s->bracketValue[1];
  double x0 = in, f0 = fin, x1 = out, f1 = fout;  // the two latest points
  const double T = s->target;
  for (;;) {
    // Nearly equal values would make the secant's divisor meaningless, so the latest point is
    // stored and reported as flat.
    if (Flat(f0, f1)) {
      StoreRoot(s, dir, x1, f1);
      return LIKRAT_FLAT;
    }
    double x = x1 + (T - f1) * (x1 - x0) / (f1 - f0);
    // A point outside the bracket, or one that is not finite, is replaced by the midpoint.
    if ((x - in) * (x - out) > 0.0 || !std::isfinite(x)) x = 0.5 * (in + out);
    double f;
    const int32_t rc = Evaluate(s, x, &f);
    if (rc != 0) return rc;
    if (std::fabs(f - T) < std::fabs(T) * s->tolerance) {
      StoreRoot(s, dir, x, f);
      return 0;
    }
    if (f < T) {
      out = x;
      fout = f;
    } else {
      in = x;
      fin = f;
    }
    x0 = x1;
    f0 = f1;
    x1 = x;
    f1 = f;
    s->bracket[0] = in;
    s->bracketValue[0] = fin;
    s->bracket[1] = out;
    s->bracketValue[1] = fout;
  }
}

// Integer parameters: the first integer beyond the maximizer whose value is below
// the target.
int32_t D_RefineTheRoot(LikRatSearch* s, Direction dir) {
  double in = s->bracket[0], fin = s->bracketValue[0];
  double out = s->bracket[1], fout = s->bracketValue[1];
  const double T = s->target;
  if (!(fin >= T) || !(fout < T)) return LIKRAT_BAD_SETUP;
  while (std::fabs(out - in) > 1.0) {
    if (Flat(fin, fout)) {
      StoreRoot(s, dir, out, fout);
      return LIKRAT_FLAT;
    }
    double x = in + (T - fin) * (out - in) / (fout - fin);
    x = dir == Up ? std::ceil(x) : std::floor(x);
    const double lo = std::fmin(in, out), hi = std::fmax(in, out);
    // A point on an end would bring no progress. The rounded midpoint lies strictly inside
    // whenever whole-number ends are more than one apart.
    if (!(x > lo && x < hi)) {
      const double mid = 0.5 * (in + out);
      x = dir == Up ? std::ceil(mid) : std::floor(mid);
    }
    double f;
    const int32_t rc = Evaluate(s, x, &f);
    if (rc != 0) return rc;
    if (f < T) {
      out = x;
      fout = f;
    } else {
      in = x;
      fin = f;
    }
  }
  if (!(fin >= T) || !(fout < T)) return LIKRAT_BAD_SETUP;
  StoreRoot(s, dir, out, fout);
  return 0;
}

int32_t LimitSide(LikRatSearch* s, Direction dir) {
  s->currentSide = dir == Up ? LIKRAT_UPPER : LIKRAT_LOWER;
  const double inside = dir == Up ? s->valueInsideUpper : s->valueInsideLower;
  // If the function is still above the target just inside the limit, no crossing is sought on this
  // side. NaN means that the value was not evaluated.
  if (s->rangeType != LIKRAT_NO_LIMITS && !std::isnan(inside) && inside > s->target) {
    s->outcome |= dir == Up ? LIKRAT_NO_UPPER_ROOT : LIKRAT_NO_LOWER_ROOT;
    return 0;
  }
  bool bracketed;
  const int32_t rc = BracketTheRoot(s, dir, &bracketed);
  if (rc != 0 || !bracketed) return rc;
  // The refinement of a continuous parameter narrows the bracket in place, so the walk's own
  // bracket is kept here. The side handled later overwrites it.
  for (int i = 0; i < 2; i++) {
    s->savedBracket[i] = s->bracket[i];
    s->savedBracketValue[i] = s->bracketValue[i];
  }
  return Integer(s) ? D_RefineTheRoot(s, dir) : RefineTheRoot(s, dir);
}

// Evaluation with the walk's halving rules; failures of the maximum bracketing are 1.
int32_t StepAndEvaluate(LikRatSearch* s, double* u, Direction dir, double* x, double* f) {
  for (;;) {
    const double next = Move(s, *u, dir);
    // The absolute value matters for a range without limits, where the coordinate itself can run
    // far below zero.
    if (std::fabs(next) > kBigCoordinate) return LIKRAT_BAD_SETUP;
    *x = Point(s, next, dir);
    const int32_t rc = Evaluate(s, *x, f);
    if (rc == 0) {
      *u = next;
      return 0;
    }
    if (rc == LIKRAT_CAP || !s->retry) return LIKRAT_BAD_SETUP;
    if (!HalveStep(s)) return LIKRAT_BAD_SETUP;
  }
}

// Three points with the largest value in the middle.
// Steps on from the best point (b, fb) while the value does not drop: the
// point passed over becomes behind, and the first lower point is ahead.
int32_t WalkUntilDrop(LikRatSearch* s, double u, Direction dir, double* behind, double* fBehind, double* b,
                      double* fb, double* ahead, double* fAhead) {
  for (;;) {
    double x, f;
    if (StepAndEvaluate(s, &u, dir, &x, &f) != 0) return 1;
    // A tie is not a drop: the walk goes on and the farther of two equal points becomes the
    // middle.
    if (f < *fb) {
      *ahead = x;
      *fAhead = f;
      return 0;
    }
    *behind = *b;
    *fBehind = *fb;
    *b = x;
    *fb = f;
  }
}

int32_t BracketTheMaxLikelihood(LikRatSearch* s) {
  double x0 = Integer(s) ? std::ceil(s->start) : s->start;
  double f0;
  if (Evaluate(s, x0, &f0) != 0) return LIKRAT_BAD_SETUP;
  double u0 = Coordinate(s, x0);
  double uUp = u0, xUp, fUp;
  if (StepAndEvaluate(s, &uUp, Up, &xUp, &fUp) != 0) return LIKRAT_BAD_SETUP;
  double a, fa, b = x0, fb = f0, c, fc;
  // Only a strictly higher upper neighbour sends the walk upward. Otherwise that neighbour is the
  // right end, and the walk goes down from the start until it finds a lower left end. Both paths
  // leave a < b < c.
  if (fUp > f0) {
    // Uphill upward: keep walking until the value drops.
    a = x0;
    fa = f0;
    b = xUp;
    fb = fUp;
    if (WalkUntilDrop(s, uUp, Up, &a, &fa, &b, &fb, &c, &fc) != 0) return LIKRAT_BAD_SETUP;
  } else {
    c = xUp;
    fc = fUp;
    if (WalkUntilDrop(s, u0, Down, &c, &fc, &b, &fb, &a, &fa) != 0) return LIKRAT_BAD_SETUP;
  }
  s->triple[0] = a;
  s->triple[1] = b;
  s->triple[2] = c;
  s->tripleValue[0] = fa;
  s->tripleValue[1] = fb;
  s->tripleValue[2] = fc;
  return 0;
}

// Keeps the best value in the middle after evaluating v.
void Replace(double* p, double* fp, double v, double fv) {
  if (v < p[1]) {
    if (fv > fp[1]) {
      p[2] = p[1];
      fp[2] = fp[1];
      p[1] = v;
      fp[1] = fv;
    } else {
      p[0] = v;
      fp[0] = fv;
    }
  } else {
    if (fv > fp[1]) {
      p[0] = p[1];
      fp[0] = fp[1];
      p[1] = v;
      fp[1] = fv;
    } else {
      p[2] = v;
      fp[2] = fv;
    }
  }
}

// Vertex of the parabola through the three points. For -(x - 2)^2 at 0, 1 and 4, num = -24 and den
// = 12, so v = 1 + 1 = 2. A vertex outside the ends, or a NaN from equal values, is replaced by
// the midpoint of the ends.
double ParabolaVertex(const double* p, const double* fp) {
  const double ab = p[1] - p[0], cb = p[1] - p[2];
  const double num = ab * ab * (fp[1] - fp[2]) - cb * cb * (fp[1] - fp[0]);
  const double den = ab * (fp[1] - fp[2]) - cb * (fp[1] - fp[0]);
  const double v = p[1] - 0.5 * num / den;
  if (!(v > p[0] && v < p[2])) return 0.5 * (p[0] + p[2]);
  return v;
}

int32_t RefineTheMaxLikelihood(LikRatSearch* s) {
  double* p = s->triple;
  double* fp = s->tripleValue;
  double previous = p[1];
  for (;;) {
    if (s->rangeType != LIKRAT_BOTH_LIMITS) {
      const double left = p[1] - p[0], right = p[2] - p[1];
      const double shorter = std::fmin(left, right), longer = std::fmax(left, right);
      s->intervalRatio = shorter > 0.0 ? longer / shorter : 0.0;
      // Very uneven sides make the parabola a poor guide, so a point is first placed in the longer
      // side at five times the shorter length. (0, 1, 30) has ratio 29, above 20, and is tried at
      // 6.
      if (shorter > 0.0 && s->intervalRatio > s->growthLimit) {
        double q = right > left ? p[1] + 5.0 * shorter : p[1] - 5.0 * shorter;
        if (s->rangeType == LIKRAT_LOWER_LIMIT && q < s->lowerLimit) q = s->lowerLimit;
        double fq;
        const int32_t rc = Evaluate(s, q, &fq);
        if (rc != 0) return rc;
        const double outer = right > left ? fp[2] : fp[0];
        // A value below both neighbours is a dip, which contradicts a single maximum between the
        // ends.
        if (fq < fp[1] && fq < outer) return LIKRAT_BAD_SETUP;
        Replace(p, fp, q, fq);
        continue;
      }
    }
    const double v = ParabolaVertex(p, fp);
    double fv;
    const int32_t rc = Evaluate(s, v, &fv);
    if (rc != 0) return rc;
    Replace(p, fp, v, fv);
    // Compares successive trial points, relative to their size but with a floor of 1, so a
    // maximizer near zero can still converge. The best point, not necessarily the last trial, is
    // stored.
    const bool done = std::fabs(v - previous) < std::fmax(std::fabs(v), 1.0) * s->tolerance;
    previous = v;
    if (done) break;
  }
  s->maximizer = p[1];
  s->maximum = fp[1];
  return 0;
}

int32_t D_RefineTheMaxLikelihood(LikRatSearch* s) {
  double* p = s->triple;
  double* fp = s->tripleValue;
  // Ends two apart leave no untried integer between them, so the middle is the maximizer.
  while (p[2] - p[0] > 2.0) {
    double v = std::floor(ParabolaVertex(p, fp) + 0.5);
    // A vertex that rounds to the middle or an end would repeat a known point. From (0, 1, 4) the
    // longer side is split at ceil(2.5) = 3.
    if (!(v > p[0] && v < p[2]) || v == p[1]) {
      // Split the longer side.
      v = (p[1] - p[0] > p[2] - p[1]) ? std::floor(0.5 * (p[0] + p[1]))
                                      : std::ceil(0.5 * (p[1] + p[2]));
      if (v == p[1]) v = (p[1] - p[0] > p[2] - p[1]) ? p[1] - 1.0 : p[1] + 1.0;
    }
    double fv;
    const int32_t rc = Evaluate(s, v, &fv);
    if (rc != 0) return rc;
    Replace(p, fp, v, fv);
  }
  s->maximizer = p[1];
  s->maximum = fp[1];
  return 0;
}

}  // namespace

int32_t zlikrat(LikRatSearch* s) {
  s->valueInsideLower = qorMissing();
  s->valueInsideUpper = qorMissing();
  s->growthLimit = 20.0;
  if (s->evaluationCap <= 0) s->evaluationCap = 10000;
  if (s->rangeType < LIKRAT_NO_LIMITS || s->rangeType > LIKRAT_BOTH_LIMITS) return LIKRAT_BAD_SETUP;

  if (!Integer(s)) {
    s->step = std::fmax(s->initialStep, 0.001);
    if (s->rangeType == LIKRAT_BOTH_LIMITS) {
      s->centre = 0.5 * (s->lowerLimit + s->upperLimit);
      s->lowerHalfWidth = s->upperHalfWidth = 0.5 * (s->upperLimit - s->lowerLimit);
      // Keeps the start at least one unit inside the limits, away from the ends of the coordinate
      // map.
      s->start = std::fmin(std::fmax(s->start, s->lowerLimit + 1.0), s->upperLimit - 1.0);
    } else if (s->rangeType == LIKRAT_LOWER_LIMIT) {
      s->start = std::fmax(s->start, s->lowerLimit + 1.0);
    }
    s->upFactor = std::exp(s->step);
    s->downFactor = 1.0 / s->upFactor;
  } else {
    s->step = std::fmax(std::ceil(s->initialStep), 1.0);
    s->upFactor = std::exp2(s->step);
    // The small excess offsets rounding in the coordinate map, which could otherwise make the
    // floor in Point land one integer too low.
    s->downFactor = std::exp2(-s->step) + kIntegerNudge;
    if (s->rangeType == LIKRAT_BOTH_LIMITS) {
      // A whole centre gives whole half widths, which may differ: limits 0 and 9 give centre 5 and
      // widths 5 and 4.
      s->centre = std::ceil(0.5 * (s->lowerLimit + s->upperLimit));
      s->lowerHalfWidth = s->centre - s->lowerLimit;
      s->upperHalfWidth = s->upperLimit - s->centre;
    }
  }

  const bool limits = (s->request & (LIKRAT_UPPER | LIKRAT_LOWER)) != 0;
  if (!Integer(s) && limits && s->rangeType != LIKRAT_NO_LIMITS) {
    double f;
    int32_t rc;
    if (!(s->skipLimits & 1)) {
      // The offset grows with the limit so that it is not lost in rounding: at 1000 it is about
      // 1.1e-10.
      const double x = s->lowerLimit + std::fmax(kInside, kInside * std::fabs(s->lowerLimit));
      if ((rc = Evaluate(s, x, &f)) != 0) return rc;
      s->valueInsideLower = f;
    }
    if (s->rangeType == LIKRAT_BOTH_LIMITS && !(s->skipLimits & 2)) {
      const double x = s->upperLimit - std::fmax(kInside, kInside * std::fabs(s->upperLimit));
      if ((rc = Evaluate(s, x, &f)) != 0) return rc;
      s->valueInsideUpper = f;
    }
  }

  if (s->request & LIKRAT_MAXIMUM) {
    int32_t rc = BracketTheMaxLikelihood(s);
    if (rc != 0) return rc;
    rc = Integer(s) ? D_RefineTheMaxLikelihood(s) : RefineTheMaxLikelihood(s);
    if (rc != 0 || !limits) return rc;
    s->maximumKnown = 1;
  }
  if (!limits) return 0;

  // Without a maximum search the caller's maximizer is taken as it stands, and only its value is
  // evaluated.
  if (!s->maximumKnown) {
    double f;
    const int32_t rc = Evaluate(s, s->maximizer, &f);
    if (rc != 0) return rc;
    s->maximum = f;
  }
  // The drop is added, so it must be negative to put the target below the maximum: -10 with -1.92
  // gives -11.92.
  s->target = s->maximum + s->drop;
  s->outcome = 0;
  int32_t result = 0;
  // The lower side is searched even when the upper one fails. The codes are ORed, so 0 means that
  // neither side failed; a missing root shows only in outcome.
  if (s->request & LIKRAT_UPPER) result |= LimitSide(s, Up);
  if (s->request & LIKRAT_LOWER) result |= LimitSide(s, Down);
  return result;
}
