// Likelihood-ratio bound search: the points where a one-dimensional (profile) log
// likelihood falls to maximum + drop, on either side of its maximizer, and the
// maximum itself. Works in a transformed coordinate that respects the parameter's
// limits; integer parameters, step halving on failed evaluations, evaluation cap.
#pragma once
#include <cstdint>

// Stores f(x) in *value and 0 in *status, or a nonzero status when f cannot be
// evaluated at x.
typedef void (*LikRatCallback)(double* value, int32_t* status, void* data, double x);

enum {
  LIKRAT_MAXIMUM = 1,
  LIKRAT_UPPER = 2,
  LIKRAT_LOWER = 4,
};
enum { LIKRAT_NO_LIMITS = 1, LIKRAT_LOWER_LIMIT = 2, LIKRAT_BOTH_LIMITS = 3 };
// Outcome bits: the function stays above the target up to the parameter's limit.
enum { LIKRAT_NO_LOWER_ROOT = 1, LIKRAT_NO_UPPER_ROOT = 2 };
enum {
  LIKRAT_FLAT = -1,
  LIKRAT_BAD_SETUP = 1,
  LIKRAT_CAP = 3,
  LIKRAT_TOO_MANY_HALVINGS = 10000,
};

struct LikRatSearch {
  int32_t request;          // LIKRAT_MAXIMUM, or LIKRAT_UPPER and/or LIKRAT_LOWER
  double initialStep;
  double step;
  double tolerance;
  int32_t rangeType;        // LIKRAT_NO_LIMITS, LIKRAT_LOWER_LIMIT, LIKRAT_BOTH_LIMITS
  int32_t integerParameter;
  int32_t skipLimits;       // bit 0: no evaluation inside the lower limit; bit 1: upper
  int32_t retry;            // halve the step when an evaluation fails
  int32_t evaluationCap;    // 10000 when not positive
  void* userData;
  int32_t maximumKnown;
  int32_t outcome;          // LIKRAT_NO_*_ROOT bits
  double start;
  double maximizer;
  double maximum;
  double drop;              // target = maximum + drop
  double lowerRoot;
  double upperRoot;
  double lowerRootValue;
  double upperRootValue;
  double lowerLimit;
  double upperLimit;
  double valueInsideLower;
  double valueInsideUpper;
  LikRatCallback callback;
  int32_t evaluations;
  int32_t retries;
  int32_t currentSide;      // 2 upper, 4 lower
  double intervalRatio;
  double growthLimit;
  double target;
  double x;
  double fx;
  double downCoordinate;
  double upCoordinate;
  double upFactor;
  double downFactor;
  double centre;
  double lowerHalfWidth;
  double upperHalfWidth;
  double triple[3];         // maximum search: points
  double tripleValue[3];
  double bracket[2];        // root search: inner and outer end
  double bracketValue[2];
  double savedBracket[2];
  double savedBracketValue[2];
};

int32_t zlikrat(LikRatSearch* search);
