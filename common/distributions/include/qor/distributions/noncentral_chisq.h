// Noncentral chi-square distribution on the log scale.
#pragma once
#include <cstdint>

#include "qor/distributions/log_scale_request.h"

struct TrapezoidRecord;

// Shares its request bits with the gamma and beta records but not their field order, so a pointer
// to one cannot stand in for another.
struct NoncentralChiSquareRecord {
  double p;
  double x;
  double df;
  double lambda;
  double logLower;
  double logUpper;
  double logDensity;
  double tolerance;
  double q;
  int32_t lowerSide;
  // Bits combine: 3 asks for the tails and log density together.
  uint32_t request;          // ZLOG_REQ_* bits
  // Negative when df is below 2: df 1 gives -0.5.
  double besselOrder;        // df/2 - 1
  double halfOrder;
  double rootLambda;
  double stepUp;
  double stepDown;
  TrapezoidRecord* integration;
  int32_t momentsSet;
  double mean;
  double sd;
  double stepFloor;
};

int32_t zlogcnc(NoncentralChiSquareRecord* rec);
int32_t zsercnc(NoncentralChiSquareRecord* rec);   // 0, 1 or -1 (too many terms)
int32_t zldncnc(double* out, double x, double df, double lambda);
int32_t fntrcnc(void* rec, double* value, double x);
int32_t zplbcnc(double* lower, double* upper, double x, double df, double lambda);
