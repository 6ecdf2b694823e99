// The nesting order of the subject effects of the RANDOM statements.
#pragma once
#include <cstdint>

struct LevelizeEffect;

extern "C" {
// Finds an order of the n effects in which each effect is contained in the
// next (the containment test answers 0 or 1 for (next, current)): outermost
// first. Of several such orders (equal effects), the one that comes first in
// lexicographic order of the effect indexes. Returns 1 with the order in
// order[0..n-1], 0 when the effects do not form a chain (order unchanged).
int32_t tvlNestingOrder(const LevelizeEffect* effects, int32_t n, int32_t* order);
}
