// Whether the estimates of a model without random effects exist: separated
// binary or binomial data, and responses all at one bound.
#pragma once
#include <cstdint>
#include <string>

struct TvlProcState;

enum : int32_t { TVL_SEPARATION_NONE = 0, TVL_SEPARATION_COMPLETE, TVL_SEPARATION_QUASI, TVL_SEPARATION_CONSTANT };

struct TvlSeparation {
  int32_t kind = TVL_SEPARATION_NONE;
  bool allAtUpper = false;  // CONSTANT: every response at its upper bound
  std::string effects;      // the effects whose estimates run off, as shown
};

// A pass over the observations at the current estimates; 0, or 1 when an
// observation cannot be loaded.
int32_t tvlSeparation(TvlProcState* s, TvlSeparation* out);
