// Predictions of the fitted model for the current observation, shared by the
// OUTPUT data set, the predicted-values listing and the fit graphics.
#pragma once
#include <cstdint>

struct KtlContext;

// Gives every swept design column the next compact index (0, 1, ...) and the
// others -1; returns the number of retained columns.
int32_t ktlprdi();
// The compact design row of the observation just read goes into row (m
// doubles). With dependent -1 every dependent of the pattern gets its
// prediction at its own index of predictions (a MODEL dependent index);
// else predictions[0] gets the prediction of the pattern-local dependent.
// With leverage set returns x'Gx over the retained columns, floored at 0.
double ktlpred(bool leverage, double* predictions, int32_t dependent, double* row);
// The compact index of each design column after ktlprdi.
const int32_t* ktlCompactIndex();
// The listings and graphics of the fit are not made under NOPRINT, nor with
// ABSORB variables (172/57 says so); true when they are not.
bool ktlFitOutputRefused();
// x'Gx of a compact row (m doubles) over the retained columns, floored at 0.
double ktlLeverage(const double* row);

struct ZregGraph;
// The fit plot's prediction callback: the prediction of a design row over all
// model columns from the graph's coefficients and, when the graph shows
// limits, its standard errors and limits from the graph's statistics record
// (the row is compacted in place). Always 0.
extern "C" int32_t ktlMakePred(ZregGraph* g, int32_t response, double* values, int32_t* levels, double* row);
