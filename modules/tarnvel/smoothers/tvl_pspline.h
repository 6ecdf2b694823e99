// The pieces of a P-spline's construction, for the knot builder and its tests.
#pragma once
#include <cstdint>

#include "state/tvl_smooth_records.h"

struct TvlProcState;

// The knot vector (ps->knots, knotCount doubles) over [lower, upper]: nk
// interior knots h apart and p knots beyond each boundary.
void tvlPSplineKnots(TvlPSpline* ps, double lower, double upper);
// The nr x nb difference matrix of the P-spline's type and order, row after row.
void tvlPSplineDifferences(const TvlPSpline* ps, double* D);
// ps->transform (nb x nr, allocated by the caller) from the penalty: 0, or
// 37 when the private pool cannot be made.
int32_t tvlPSplineTransform(TvlProcState* s, TvlPSpline* ps);
