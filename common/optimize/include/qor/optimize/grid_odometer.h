// The odometer over the value lists of a PARMS grid, shared by the mixed
// model procedures.
#pragma once
#include <cstdint>

// Moves theta to the next grid point of the parameters 0 .. k, the last one
// fastest: 1 moved, 0 the grid is exhausted. Parameter i takes
// values[ends[i-1]] .. values[ends[i]-1] (from values[0] for i = 0);
// positions[i] is the index of its current value.
int32_t ThetaUpdate(int32_t k, double* theta, int32_t* positions, const int32_t* ends, const double* values);
