// What the files of the constructed effects share among themselves.
#pragma once
#include "levelize_internal.h"

extern "C" {
// Model continuous position of variable j of a polynomial (whole or the
// first piece of its statement); -1 when unknown.
int32_t zlevPolyVariable(const LevelizeModel* m, const LevelizeEft* g, int32_t j);
// The columns of effect e at part (zeroed by the caller): its CLASS part
// crossed with the columns of its components, the first component slowest.
void zlevEffectColumns(LevelizeHandle* h, int32_t e, double* part);
// 1 when some effect of the model has constructed components.
int32_t zlevHasConstructedEffects(const LevelizeModel* m);
}
