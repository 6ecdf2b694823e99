// Containment of model effects. Codes: 0 the same effect, 1 the first
// contains the second, -1 the second contains the first, 999 neither.
#pragma once
#include <cstdint>

#include "qor/hypotheses/eft_contain_info.h"

struct LevelizeEffect;
struct LevelizeModel;
struct MemPool;

enum : int32_t { ZLEV_SAME = 0, ZLEV_CONTAINS = 1, ZLEV_CONTAINED = -1, ZLEV_UNRELATED = 999 };

extern "C" {
int32_t zlevefc(const LevelizeEffect* a, const LevelizeEffect* b);
// Numeric test: b's columns in the span of a's (0 same count, 1 different), else 999.
int32_t EFTContain(const LevelizeEffect* a, const LevelizeEffect* b, const EftContainInfo* info);
// Attaches one shared record to every effect with constructed components. 0, or 1 on failure.
int32_t zlevefi(LevelizeModel* model, const double* packedCrossproducts, int32_t n, int32_t buildMaps,
                MemPool* pool);
void zleveft(LevelizeModel* model);
void zleveftmap(MemPool* pool, LevelizeModel* model);
// The code of (effect i, effect j) through the record's cache when there is one.
int32_t zlevEffectCompareCached(LevelizeModel* model, int32_t i, int32_t j);
}
