// EFFECT statement processing: spline options and polynomial term labels.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_model.h"
#include "qor/effects/poly_control.h"
#include "qor/effects/spline_control.h"
#include "qor/parsed_statement.h"

extern "C" {

// The spline's control record from its statement: 0, or 1 / 3 on failure (the
// model's status then at least 1012). knotCounts and knots get one entry per
// variable (one when separatePieces) from the session pool.
int32_t zlevParseSpline(LevelizeModel* model, SplineControl* spline, int32_t variableCount,
                        ParsedStatement* statement, const char* name, int32_t nameLength);
// Term labels of a polynomial constructed effect: the name of a piece, or the
// level names of a whole polynomial. Other effects are left alone.
void zlevPolyLabel(LevelizeModel* model, LevelizeEft* eft, const char* name, int32_t nameLength);

}  // extern "C"

// The percentile list of a spline statement sorted, pruned and checked, written
// back to the statement (an empty list becomes 3 equally spaced percentiles).
// 0, or 3 for a value outside [0, 100].
int32_t qorLevCleanPercentiles(LevelizeModel* model, ParsedStatement* statement, int32_t degree,
                               const char* name, int32_t nameLength);
// Sorts a knot list ascending and keeps at most keep copies of each value;
// returns the new length.
int32_t qorLevSortAndPrune(double* values, int32_t n, int32_t keep);
// The spline's options as zlevParseSpline resolves them, without messages or
// status (the statement's percentile list already cleaned).
int32_t qorLevProbeSpline(LevelizeModel* model, SplineControl* spline, int32_t variableCount,
                          ParsedStatement* statement);
