// Intrusive leftist heaps keyed by a double with an integer tie-break, in a
// min-ordered and a max-ordered variant. Nodes belong to the caller.
#pragma once
#include <cstdint>

struct HeapNode {
  HeapNode* left;
  HeapNode* right;
  double key;
  int64_t tie;   // among equal keys the smaller tie is nearer the top
  int32_t rank;  // 1 + rank of the right subtree (empty: 0)
};

extern "C" {
// Insert *node into the min (zqin) or max (zqinh) heap at *root.
void zqin(HeapNode** root, HeapNode** node);
void zqinh(HeapNode** root, HeapNode** node);
// Remove the top of a non-empty heap into *out.
void zqout(HeapNode** root, HeapNode** out);
void zqouth(HeapNode** root, HeapNode** out);
// The top without removing it (null for an empty heap), stored and returned.
HeapNode* zqnext(HeapNode** root, HeapNode** out);
}
