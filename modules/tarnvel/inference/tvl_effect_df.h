// The per-BY-group df record: what the df pass leaves for the tests, the
// contrasts and the estimates to choose their denominator df from.
#pragma once
#include <cstdint>

struct TvlEffectDf {
  double residualDf;          // N - rank of [X Z], never negative
  double* containmentDf;      // per random effect: the columns that add rank
  double* withinDf;           // per fixed effect: the between-within candidate
  int32_t* withinFlag;        // per fixed effect: varies inside some subject
  char* sweepStatus;          // status characters of the inference sweeps
  int32_t randomCount;
  int32_t effectCount;
  int64_t statusLength;
};
