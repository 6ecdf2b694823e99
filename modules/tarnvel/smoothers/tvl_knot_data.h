// Radial smoother knots read from the KNOTMETHOD=DATA data set.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;

// The distinct points of the knot data set of the BY group, in order of
// first appearance, with the penalty: 0, or 37.
int32_t tvlKnotsFromData(TvlProcState* s, TvlRandomEffect* lead, TvlRandomEffect* block);
