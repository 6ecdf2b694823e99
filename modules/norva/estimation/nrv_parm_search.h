// The PARMS statement: its grid of covariance-parameter values evaluated
// point by point (the ParmSearch table), the best point as the start of the
// fit, and numerical derivatives of the objective at each point.
#pragma once
#include <cstdint>

struct NrvContext;
struct ParsedStatement;

extern "C" {
// Moves theta to the next grid point, the last parameter fastest: 1 moved,
// 0 the grid is exhausted. Parameter i takes values[ends[i-1]] ..
// values[ends[i]-1]; positions[i] is the index of its current value.
int32_t ThetaUpdate(int32_t k, double* theta, int32_t* positions, const int32_t* ends, const double* values);
// Returns 0, or 1 when no usable point was found or the data were refused.
int32_t ThetaParms(NrvContext* ctx, ParsedStatement* parms);
}
