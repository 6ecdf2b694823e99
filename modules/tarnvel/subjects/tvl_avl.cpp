// The operations of the tarnvel trees over the runtime's threaded AVL tree
// with keys held by address: one set of operations, instantiated for keys of
// 64-bit integers (subjects, sub-subjects) and of doubles (smoother knots,
// Matern values).
#include "subjects/tvl_avl.h"

namespace {

// The templates below take the key kind as a class of static calls, so one body serves both kinds.
// add and rem get the root by address because rebalancing can put another node at the top; find
// and near only read it.
struct I64Keys {
  static void* add(AvlNode** r, void* n, intptr_t o, intptr_t l) { return zavl_add_i64v(r, n, o, l); }
  static void* find(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return zavl_find_i64v(r, k, o, l); }
  static void* rem(AvlNode** r, const void* k, intptr_t o, intptr_t l) { return zavl_rem_i64v(r, k, o, l); }
  static void* near(AvlNode* r, const void* k, intptr_t o, intptr_t l, AvlNode** lo, AvlNode** hi) {
    return zavl_near_i64v(r, k, o, l, lo, hi);
  }
};

struct F64Keys {
  static void* add(AvlNode** r, void* n, intptr_t o, intptr_t l) { return zavl_add_f64v(r, n, o, l); }
  static void* find(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return zavl_find_f64v(r, k, o, l); }
  static void* rem(AvlNode** r, const void* k, intptr_t o, intptr_t l) { return zavl_rem_f64v(r, k, o, l); }
  static void* near(AvlNode* r, const void* k, intptr_t o, intptr_t l, AvlNode** lo, AvlNode** hi) {
    return zavl_near_f64v(r, k, o, l, lo, hi);
  }
};

template <class K>
void* adder(TvlAvlControl* t, void* node) {
  return K::add(&t->root, node, t->keyOffset, t->keyLength);
}

template <class K>
void* finder(TvlAvlControl* t, const void* keyRef) {
  return K::find(t->root, keyRef, t->keyOffset, t->keyLength);
}

// Looks up keyRef and also hands out its neighbours. Either output pointer may be null when the
// caller has no use for that neighbour.
template <class K>
void* fuzzier(TvlAvlControl* t, const void* keyRef, void** below, void** above) {
  // Both start null, so a neighbour that the search does not set reaches the caller as null.
  AvlNode *lower = nullptr, *upper = nullptr;
  void* found = K::near(t->root, keyRef, t->keyOffset, t->keyLength, &lower, &upper);
  if (below) *below = lower;
  if (above) *above = upper;
  return found;
}

template <class K>
void* killer(TvlAvlControl* t, const void* keyRef) {
  void* node = K::rem(&t->root, keyRef, t->keyOffset, t->keyLength);
  // A null result skips this step. A removed node leaves with both links cleared, so it carries no
  // trace of its old place in the tree.
  if (AvlNode* n = static_cast<AvlNode*>(node)) n->left = n->right = 0;
  return node;
}

// The locked forms: the lock is held for the operation and released on
// every return.
struct Held {
  // Kept here so that the destructor releases the same lock that was acquired, even if the control
  // record's lock changes meanwhile. A null lock makes both steps do nothing.
  TvlAvlLock* lock;
  Held(TvlAvlControl* t, int32_t exclusive) : lock(t->lock) {
    if (lock) lock->acquire(lock, exclusive, 1);
  }
  ~Held() {
    if (lock) lock->release(lock);
  }
};

template <class K>
void* safeAdder(TvlAvlControl* t, void* node) {
  // Adding and removing rewrite links and take the lock exclusively (1); the two look-ups pass 0
  // and share it.
  Held held(t, 1);
  return adder<K>(t, node);
}
template <class K>
void* safeFinder(TvlAvlControl* t, const void* keyRef) {
  Held held(t, 0);
  return finder<K>(t, keyRef);
}
template <class K>
void* safeFuzzier(TvlAvlControl* t, const void* keyRef, void** below, void** above) {
  Held held(t, 0);
  return fuzzier<K>(t, keyRef, below, above);
}
template <class K>
void* safeKiller(TvlAvlControl* t, const void* keyRef) {
  Held held(t, 1);
  return killer<K>(t, keyRef);
}

// The initialiser is positional and must follow the member order of TvlAvlOps. finder and killer
// have the same signature, so swapping them would still compile.
template <class K>
constexpr TvlAvlOps opsOf() {
  return {adder<K>, finder<K>, fuzzier<K>, killer<K>, safeAdder<K>, safeFinder<K>, safeFuzzier<K>, safeKiller<K>};
}

}  // namespace

const TvlAvlOps tvlAvl = opsOf<I64Keys>();
const TvlAvlOps tvlAvl2 = opsOf<I64Keys>();
const TvlAvlOps tvlAvld = opsOf<F64Keys>();
const TvlAvlOps tvlAvld2 = opsOf<F64Keys>();
