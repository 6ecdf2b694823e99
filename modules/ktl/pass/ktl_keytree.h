// Height-balanced key trees over typed keys for the Ktl pass.
#pragma once
#include <cstdint>

#include "qor/runtime/level_tree.h"

enum : int32_t {
  KTL_KEY_MISSING_FIRST = -2,  // doubles; missing values first, by kind (._, ., .A .. .Z)
  KTL_KEY_DOUBLE = -7,         // doubles by value
};

// Inserts node unless a node with an equal key exists (the key at byte offset
// keyOffset; kind > 0: that many bytes compared as unsigned characters).
// Returns the resident node or the inserted one.
void* ztrebldT(TreNode** root, void* node, int32_t kind, int32_t keyOffset);
