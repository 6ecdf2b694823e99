// The tests of the fixed effects of a BY group and their df.
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeEffect;

extern "C" {
// After every fit: the hypotheses, the estimability record, the df of the
// effects and the Tests and Coef tables. 0; the step ends with 1016 when
// memory runs out.
int32_t tvltest(TvlProcState* state);
// The between-within split and the denominator df of every fixed effect
// into the df record (numerator df in place).
void tvlEffectDenominatorDf(TvlProcState* state);
// The DDF= value of fixed effect e (the list counts the MODEL statement's
// effects, so the intercept has none); missing when none was given.
double tvlUserDdf(const TvlProcState* state, int32_t effect);
// Tests tables (18 to 20) and Coef tables of the tests (21 to 23).
void tvloutt(TvlProcState* state, int32_t code);
// 1 for the model's intercept effect.
int32_t tvlIsInterceptEffect(const LevelizeEffect* effect);
}
