// Default starting values and bounds of the covariance parameters.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;

// Writes the structure's default starting values into one group's slice of
// theta (count parameters); mask holds '1' where a value was carried over
// from the fit without random effects. Returns 0.
int32_t ThetaInit(const TvlRandomEffect* block, const char* mask, double* theta, int32_t count);
// The default bounds of one block's parameters (count over all its groups).
void tvlBlockBounds(const TvlRandomEffect* block, double* lower, double* upper, int32_t count, int32_t noBound,
                    double boundaryTol);
// The bounds of every block, LOWERB= and UPPERB= (with apply), held
// parameters pinned, and the starting values clipped into the bounds.
void ThetaBound(TvlProcState* state, int32_t apply);
