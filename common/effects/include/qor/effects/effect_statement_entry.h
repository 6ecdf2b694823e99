// Where the constructed effects of one EFFECT statement are.
#pragma once
#include <cstdint>

struct EffectStatementEntry {
  int32_t firstEft;   // index of the statement's first constructed effect
  int32_t eftCount;   // constructed effects it produced (at least 1)
};
