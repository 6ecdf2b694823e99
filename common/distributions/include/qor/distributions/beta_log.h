// Beta distribution on the log scale: log tails, log density, quantiles.
#pragma once
#include <cstdint>

#include "qor/distributions/log_scale_request.h"

struct BetaLogRecord {
  uint32_t request;          // ZLOG_REQ_* bits; 0 is served as 1
  double x;
  double a;
  double b;
  double logLower;
  double logUpper;
  double logDensity;
  double tolerance;
  double fraction;           // scratch
  double complement;         // scratch
  double firstBeforeShift;   // scratch
  double sum;                // scratch: a + b
  double savedX, savedA, savedB;
  double p;                  // input of the p quantile; the q quantile stores 1 - q
  int32_t shifted;
  int32_t swapped;
  int32_t halley;
  int32_t momentsSet;
  double mean;
  double sd;
  double stepTolerance;
  double start;
  double solvedProbability;
  double q;                  // input of the q quantile
  double searchA, searchB;
  uint8_t clampState;        // 0 inside, 1 at lower bracket, 2 at upper
  uint8_t searchSwap;
  double lowerBracket;
  double upperBracket;
  double target;             // log lower tail to reach
  double lowerAtBracket, upperAtBracket;
};

int32_t zlogbet(BetaLogRecord* rec);
int32_t zldnbet(double* out, double x, double a, double b);
