// CONTRAST and ESTIMATE coefficient matrices, and the coefficients of one
// effect given positionally or as value sets (weighted design rows at given
// values of the effect's variables).
#pragma once
#include <cstdint>

#include "qor/hypotheses/contrast_request.h"
#include "qor/hypotheses/lmatrix.h"

struct EffectSpec;
struct LevelizeEffect;
struct LevelizeHandle;

extern "C" {
// Maps each entry's parsed effect to a model effect (-1 none); the result of the last lookup.
int32_t zlevcnx(ContrastRequest* request, const EffectSpec* const* parsedEffects);
// The rows of the request, or null (an unusable entry, or an error that was reported).
LMatrix* zlevcon(ContrastRequest* request);

// Numbers one value set of the effect needs.
int32_t zlevconCountCoefs(const LevelizeEffect* effect);
// Positional coefficients of an effect with constructed components.
int32_t GetNpar(LevelizeHandle* handle, const LevelizeEffect* effect, int32_t splitSelection);
// 1 on success, 0 when a value set is rejected.
int32_t zlevconGetEftCoefs(LevelizeHandle* handle, const LevelizeEffect* X, const double* numbers,
                           int32_t numberCount, const double* setWeights, const int32_t* setCounts, int32_t s,
                           int32_t c, int32_t e, double* destination, int32_t intoRow,
                           const int32_t* splitSelection, int32_t quiet);
}
