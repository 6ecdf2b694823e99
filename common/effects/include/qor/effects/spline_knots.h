// Knots of spline constructed effects and the B-spline basis at a point.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_model.h"
#include "qor/effects/sorted_value_files.h"
#include "qor/mempool.h"

extern "C" {

// B-spline knots of every variable of the effect; 0, or 1 when a variable's
// knots are rejected (message written, model status at least 112).
int32_t zlevBSplineKnots(LevelizeEft* eft, LevelizeModel* model, MemPool* pool, SortedValueFiles* files);
// Truncated-power knots of every variable of the effect; 0, or 1 when rejected.
int32_t zlevTPFSplineKnots(LevelizeEft* eft, LevelizeModel* model, MemPool* pool, SortedValueFiles* files);

// The degree + 1 B-spline values that do not vanish at x. position (set to the
// degree by the caller) comes back as the index of the first knot above the
// point; -1 below the usable range, 0 inside, 1 above.
int32_t zmaopb(int32_t degree, int32_t knotCount, int32_t* position, const double* knots, double* values,
               double* rightWork, double x, double* leftWork);

}  // extern "C"
