// The distribution whose distribution function is a weighted sum of normal ones,
// F(x) = sum_j w_j Phi((x - mu_j) / sigma_j), on the log scale: log distribution
// function, log upper tail and log density at x, or the quantile for a lower- or
// upper-tail probability. The caller's arrays are normalized (and for quantiles
// sorted by mean) in place on the first call.
#pragma once
#include <cstdint>

enum {
  ZMX_EVALUATE = 0,
  ZMX_QUANTILE_P = 2,
  ZMX_QUANTILE_Q = 4,
};
// Working modes of the quantile search.
enum { ZMX_FROM_BELOW = 1, ZMX_BRACKETED = 2, ZMX_FROM_ABOVE = 3 };
enum { ZMX_PREPARED = 1 };  // state bit: weights normalized, components sorted

struct NormalComponentsRecord {
  int32_t state;      // ZMX_PREPARED set by the routine; the caller clears it on change
  int32_t request;    // ZMX_EVALUATE, ZMX_QUANTILE_P or ZMX_QUANTILE_Q
  int32_t mode;       // working mode of the quantile search
  double x;           // point of an evaluation; result of a quantile request
  double target;      // ln p or ln q on the working scale
  double p;
  double q;
  int64_t n;
  double* weights;
  double* means;
  double* sds;
  double logLower;    // ln F(x)
  double logUpper;    // ln(1 - F(x))
  double logDensity;  // ln f(x)
};

// 0 success; 1 evaluation or search failure; n + j negative weight j; 2n + j
// negative standard deviation j; 10n no positive weight (or a non-positive sum);
// 1000 invalid working mode.
int32_t zmxnorm(NormalComponentsRecord* rec);
