// Intrusive height-balanced trees with plain child links, for sets of distinct
// keys collected once and read back in key order.
#pragma once
#include <cstdint>

struct TreNode {
  TreNode* left;
  TreNode* right;
  int16_t balance;  // height(right) - height(left); 17 in a root under ordered traversal
};

// (probe record, tree record, length, offset) -> negative, 0 or positive.
typedef int (*TreCompareFn)(const void* probe, const void* record, int length, int offset);

enum { TRE_WALK_SLOTS = 961, TRE_WALKING = 17 };

// Traversal area attached to the root during an ordered traversal.
struct TreWalkArea {
  TreNode root;                    // copy of the root's header
  TreNode* stack[TRE_WALK_SLOTS];  // slot 0 is the bottom mark (null)
  int64_t top;
};

extern "C" {
// Without cmp: length > 0 compares bytes, length <= 0 the doubles at offset.
void* ztrebdf(TreNode** root, void* record, int length, int offset, TreCompareFn cmp);
void* ztrefdf(TreNode** root, const void* probe, int length, int offset, TreCompareFn cmp);
void* ztreord(TreNode* root);
void ztreofx(TreNode* root);
int ztrecc(const void* a, const void* b, int length, int offset);
// Keys of -length int32 values at offset: the first differing value decides.
int ztreint32(const void* probe, const void* record, int length, int offset);
}
