// The note of how long SCORING= used the expected information.
#pragma once
#include <cstdint>

struct TvlProcState;

// Catalog 839/71 with the iteration scoring ended after, when it ended
// within the run's iterations; else 72 (every iteration) unless the count
// is negative.
void tvlScoringNote(TvlProcState* state, int32_t iterations);
