// Denominator degrees of freedom of every fixed effect, into effectDenDf.
#pragma once
#include <cstdint>
#include <vector>

struct NrvContext;
struct LevelizeEffect;

extern "C" {
int32_t nrvEffectDdf(NrvContext* ctx);
}
// Appends source's class variables to target (crossed, then nested), in a
// block the caller owns.
void MergeEffect(LevelizeEffect* target, const LevelizeEffect* source, std::vector<int32_t>* block);
