// Generic quantile solver: bracket by geometric steps, then secant steps on
// the logit of the probability (given as p, ln p or ln(1 - p)).
#pragma once
#include <cstdint>

struct QuantileSolverRecord;
typedef int32_t (*QuantileSolverCallback)(QuantileSolverRecord* solver);

enum : int32_t {
  ZQUANT_SCALE_P = 0, ZQUANT_SCALE_LOGP = 1, ZQUANT_SCALE_LOGQ = 2,
  ZQUANT_METHOD_X = 1, ZQUANT_METHOD_LOGX = 2,
  ZQUANT_DIAG_OK = 0, ZQUANT_DIAG_FAILED = 1, ZQUANT_DIAG_BAD_TARGET = 12345677,
};

struct QuantileSolverRecord {
  int32_t scale;                  // 0 p, 1 ln p, 2 ln(1 - p)
  int32_t method;                 // 1 secant in x, 2 secant in ln x
  int32_t diagnostic;             // output
  int32_t resume;                 // bracket supplied by the caller
  double tolerance;
  double interpolationTolerance;
  double* probability;            // target on entry, then the value at x
  double current;
  double valueBelow;
  double valueAbove;
  double logit;
  double logitBelow;
  double logitAbove;
  double targetLogit;
  double target;
  double upFactor;
  double downFactor;
  double xBelow;
  double x;                       // result
  double xAbove;
  double start;
  double lowerLimit;
  void* userData;
  uint8_t converged;
  QuantileSolverCallback initialGuess;  // may be null
  QuantileSolverCallback value;
  uint8_t midpointCheck;
};

int32_t zquant(QuantileSolverRecord* solver);   // 0 x holds the quantile, 1 failure
