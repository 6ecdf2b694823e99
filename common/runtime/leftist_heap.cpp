// Intrusive leftist heaps (mergeable priority queues).
#include "qor/runtime/leftist_heap.h"

namespace {

inline int32_t rankOf(const HeapNode* n) { return n ? n->rank : 0; }

// a ranks strictly above b.
inline bool above(const HeapNode* a, const HeapNode* b, bool maxHeap) {
  if (maxHeap ? a->key > b->key : a->key < b->key) return true;
  return a->key == b->key && a->tie < b->tie;
}

// Merges along the right spines; a's head goes above b's when neither ranks above
// the other. The spine is kept by reversing right links, so no stack is needed.
HeapNode* merge(HeapNode* a, HeapNode* b, bool maxHeap) {
  HeapNode* spine = nullptr;
  while (a && b) {
    HeapNode* take;
    if (above(b, a, maxHeap)) {
      take = b;
      b = b->right;
    } else {
      take = a;
      a = a->right;
    }
    take->right = spine;
    spine = take;
  }
  HeapNode* m = a ? a : b;
  while (spine) {
    HeapNode* node = spine;
    spine = node->right;
    if (!node->left) {
      node->left = m;
      node->right = nullptr;
      node->rank = 1;
    } else if (node->left->rank < rankOf(m)) {
      node->right = node->left;
      node->left = m;
      node->rank = node->right->rank + 1;
    } else {
      node->right = m;
      node->rank = rankOf(m) + 1;
    }
    m = node;
  }
  return m;
}

void insert(HeapNode** root, HeapNode* node, bool maxHeap) {
  node->left = node->right = nullptr;
  node->rank = 1;
  *root = merge(node, *root, maxHeap);
}

void removeTop(HeapNode** root, HeapNode** out, bool maxHeap) {
  HeapNode* top = *root;
  *out = top;
  if (!top) return;
  *root = merge(top->right, top->left, maxHeap);
}

}  // namespace

extern "C" {
void zqin(HeapNode** root, HeapNode** node) { insert(root, *node, false); }
void zqinh(HeapNode** root, HeapNode** node) { insert(root, *node, true); }
void zqout(HeapNode** root, HeapNode** out) { removeTop(root, out, false); }
void zqouth(HeapNode** root, HeapNode** out) { removeTop(root, out, true); }
HeapNode* zqnext(HeapNode** root, HeapNode** out) {
  *out = *root;
  return *root;
}
}
