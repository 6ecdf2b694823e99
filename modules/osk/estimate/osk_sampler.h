// One linear function of the parameters summarized over the posterior sample
// of the model (EFFECTPLOT and SCORE predictions from a sample).
#pragma once
#include <cstdint>

struct MemPool;
struct OskContext;
struct OskModelState;

// The caller owns the request and reuses it across calls: it sets the pool,
// the flags, alpha and the row; the buffers are made on first use from the
// pool and kept.
struct SampleEstimateRequest {
  MemPool* pool;
  int16_t meanScale;   // the values through the inverse link
  int16_t quantiles;   // the equal-tail interval at alpha
  int16_t stdDev;      // the standard deviation of the values
  int64_t count;       // values used; -1 when the point estimates were used
  double mean, sd, lower, upper;
  double alpha;
  const double* row;   // one coefficient per model column
  double* values;      // the kept values
  double* work;        // their copy for the interval
  double* draw;        // the current draw
  int64_t capacity;    // of values and work
};

// The request's row over every complete draw (plus the model's offset): the
// count, mean, standard deviation (divisor n - 1) and interval; a fit without
// a link, asked for none of these and without a sample, takes the point
// estimates instead. 0.
int32_t zlmestSampler(OskContext* b, OskModelState* ms, SampleEstimateRequest* q);
