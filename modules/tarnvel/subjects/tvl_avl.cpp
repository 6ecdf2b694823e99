// The operations of the subject and sub-subject trees over the runtime's
// threaded AVL tree with keys held by address.
#include "subjects/tvl_avl.h"

namespace {

void* adder(TvlAvlControl* t, void* node) { return zavl_add_i64v(&t->root, node, t->keyOffset, t->keyLength); }

void* finder(TvlAvlControl* t, const void* keyRef) {
  return zavl_find_i64v(t->root, keyRef, t->keyOffset, t->keyLength);
}

void* fuzzier(TvlAvlControl* t, const void* keyRef, void** below, void** above) {
  AvlNode *lower = nullptr, *upper = nullptr;
  void* found = zavl_near_i64v(t->root, keyRef, t->keyOffset, t->keyLength, &lower, &upper);
  if (below) *below = lower;
  if (above) *above = upper;
  return found;
}

void* killer(TvlAvlControl* t, const void* keyRef) {
  void* node = zavl_rem_i64v(&t->root, keyRef, t->keyOffset, t->keyLength);
  if (AvlNode* n = static_cast<AvlNode*>(node)) n->left = n->right = 0;
  return node;
}

// The locked forms: the lock is held for the operation and released on
// every return.
struct Held {
  TvlAvlLock* lock;
  Held(TvlAvlControl* t, int32_t exclusive) : lock(t->lock) {
    if (lock) lock->acquire(lock, exclusive, 1);
  }
  ~Held() {
    if (lock) lock->release(lock);
  }
};

void* safeAdder(TvlAvlControl* t, void* node) {
  Held held(t, 1);
  return adder(t, node);
}
void* safeFinder(TvlAvlControl* t, const void* keyRef) {
  Held held(t, 0);
  return finder(t, keyRef);
}
void* safeFuzzier(TvlAvlControl* t, const void* keyRef, void** below, void** above) {
  Held held(t, 0);
  return fuzzier(t, keyRef, below, above);
}
void* safeKiller(TvlAvlControl* t, const void* keyRef) {
  Held held(t, 1);
  return killer(t, keyRef);
}

}  // namespace

const TvlAvlOps tvlAvl = {adder, finder, fuzzier, killer, safeAdder, safeFinder, safeFuzzier, safeKiller};
const TvlAvlOps tvlAvl2 = {adder, finder, fuzzier, killer, safeAdder, safeFinder, safeFuzzier, safeKiller};
