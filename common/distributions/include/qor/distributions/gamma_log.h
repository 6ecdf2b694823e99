// Gamma distribution (scale 1) on the log scale: log tails, log density, quantiles.
#pragma once
#include <cstdint>

#include "qor/distributions/log_scale_request.h"

struct TrapezoidRecord;

struct GammaLogRecord {
  uint32_t request;       // ZLOG_REQ_* bits
  double p;               // input of the p quantile
  double x;               // argument; result of a quantile request
  double a;               // shape
  double logLower;
  double logUpper;        // log q on entry of the q quantile
  double logDensity;
  double tolerance;
  double q;               // input of the q quantile
  double shapeMinusOne;   // scratch
  double work;            // scratch
  int32_t method;         // 0 series, 2 normal, 3 upper fraction, 4 lower fraction
  double stepUp;
  double stepDown;
  TrapezoidRecord* integration;
  double stepFloor;
};

int32_t zloggam(GammaLogRecord* rec);
int32_t zbsgam(GammaLogRecord* rec);
int32_t zintgam(GammaLogRecord* rec);
int32_t zldngam(double* out, double x, double a);
// Integrand of zintgam; user data is the GammaLogRecord.
int32_t fntrgam(void* rec, double* value, double t);
