// The link and inverse link of the model: the mean of a linear predictor
// with its derivative and variance terms, the mean-scale mapping of an
// estimate with its limits, and the linear predictor of a mean (by the
// generated _ETA_ statement, or by inverting a programmed mean). Finite
// values always come from running the compiled program; the values at .M and
// .I and the inversion are held here.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlInference;

// The inversion grid of a programmed mean (the BY group's pool).
struct TvlLinkGrid {
  int32_t kind;      // 1 increasing over the grid, 2 decreasing, 3 the sign of the slope changes
  int32_t nodes;     // 100
  double lo;         // linear predictor of node 0
  double hi;
  double step;       // (hi - lo) / nodes
  double* muAt;      // mean at each node
  int16_t* signAt;   // 1 slope not negative, 2 negative
};

extern "C" {
// The mean of eta; derivOut (may be null) receives d mean / d eta, record
// (may be null) meanDeriv, meanScaleRatio and meanVariance. .M and .I give
// the link's limits; any other missing value a missing mean.
double tvlmuet(TvlProcState* s, double* derivOut, TvlInference* record, double eta);
// Maps the record's estimate (and with withLimits its limits, in ascending
// order) to the mean scale; convert 0 only clears the mean-scale outputs.
void tvlmust(TvlProcState* s, TvlInference* record, int16_t convert, int16_t withLimits);
}
