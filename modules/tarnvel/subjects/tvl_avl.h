// The tarnvel trees: threaded AVL trees of keys made of several 64-bit
// integers or several doubles, in the tree extension's operation-table form.
// tvlAvl (subjects) and tvlAvl2 (sub-subjects) take integer keys; tvlAvld
// (smoother knots) and tvlAvld2 (Matern values) take keys of doubles,
// compared component by component, a component where neither value is below
// the other (equal, or a NaN on either side) passing to the next. The tables
// of one key kind run the same operations. A node begins with the runtime's AvlNode; the word at the
// tree's key-address offset holds the address of the node's key.
#pragma once
#include <cstdint>

#include "qor/runtime/avl_tree.h"

// The tree's lock: readers share it, writers hold it alone.
struct TvlAvlLock {
  void (*acquire)(TvlAvlLock* lock, int32_t exclusive, int32_t wait);
  void (*release)(TvlAvlLock* lock);
};

// The control record the extension passes to every operation.
struct TvlAvlControl {
  AvlNode* root;
  int32_t keyOffset;   // of the key-address word inside every node
  int32_t keyLength;   // 64-bit components (integers or doubles) of a key
  TvlAvlLock* lock;
};

// The key-address offset the trees are created with: the first word after
// the runtime's node header.
const int32_t kTvlAvlKeyOffset = (int32_t)((sizeof(AvlNode) + 7) / 8 * 8);

typedef void* (*TvlAvlAdder)(TvlAvlControl*, void* node);
typedef void* (*TvlAvlFinder)(TvlAvlControl*, const void* keyRef);
typedef void* (*TvlAvlFuzzier)(TvlAvlControl*, const void* keyRef, void** below, void** above);
typedef void* (*TvlAvlKiller)(TvlAvlControl*, const void* keyRef);

// The eight operations in their order: adder, finder, fuzzier, killer, then
// their locked forms.
struct TvlAvlOps {
  TvlAvlAdder adder;
  TvlAvlFinder finder;
  TvlAvlFuzzier fuzzier;
  TvlAvlKiller killer;
  TvlAvlAdder safeAdder;
  TvlAvlFinder safeFinder;
  TvlAvlFuzzier safeFuzzier;
  TvlAvlKiller safeKiller;
};

extern const TvlAvlOps tvlAvl;
extern const TvlAvlOps tvlAvl2;
extern const TvlAvlOps tvlAvld;
extern const TvlAvlOps tvlAvld2;
