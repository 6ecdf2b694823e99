// Estimability of coefficient rows and compatibility of effect levels.
#pragma once
#include <cstdint>

#include "qor/hypotheses/lmatrix.h"

struct LevelizeEffect;
struct LevelizeEft;

// Any record whose second member points at H = G X'X (p x p, row after row).
struct EstimabilityH {
  void* owner;
  const double* H;
};

extern "C" {
// One flag per row (1 not estimable); returns the number flagged. Reads H(k, j) for k <= j only.
int32_t zlevcke(const LMatrix* L, const EstimabilityH* hRecord, int32_t* flags, double tolerance);
int32_t zlevCompatible(const LevelizeEffect* p, int32_t e, const LevelizeEffect* q, int32_t f);
int32_t zlevEftCompatible(const LevelizeEffect* p, int32_t e, const LevelizeEffect* q, int32_t f);
int32_t zlevEftClassLevel(const LevelizeEft* c, int32_t l, int32_t v, int32_t byVariable);
}
