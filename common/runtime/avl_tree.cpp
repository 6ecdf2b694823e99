// Intrusive threaded AVL trees: iterative insertion and removal with a path
// stack on the call stack; in-order stepping along the threads.
#include "qor/runtime/avl_tree.h"

#include <cstring>

namespace {

// A tree of height 90 would need more than 7e18 nodes.
constexpr int kPathMax = 90;

inline bool isThread(uintptr_t w) { return (w & 1) != 0; }
inline AvlNode* nodeOf(uintptr_t w) { return reinterpret_cast<AvlNode*>(w & ~(uintptr_t)1); }
inline uintptr_t link(AvlNode* n) { return reinterpret_cast<uintptr_t>(n); }
inline uintptr_t threadTo(AvlNode* n) { return reinterpret_cast<uintptr_t>(n) | 1; }
inline uintptr_t& side(AvlNode* n, int d) { return d < 0 ? n->left : n->right; }

// A subtree moving away from giver: an empty one becomes a thread to giver.
inline uintptr_t moved(uintptr_t w, AvlNode* giver) { return isThread(w) ? threadTo(giver) : w; }

const void* keyOf(const void* record, intptr_t offset) { return static_cast<const char*>(record) + offset; }

struct LngKey {
  static int compare(const void* probe, const void* key, intptr_t) {
    int64_t a, b;
    std::memcpy(&a, probe, 8);
    std::memcpy(&b, key, 8);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
};
struct IntKey {
  static int compare(const void* probe, const void* key, intptr_t) {
    int32_t a, b;
    std::memcpy(&a, probe, 4);
    std::memcpy(&b, key, 4);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
};
struct BytesKey {
  static int compare(const void* probe, const void* key, intptr_t length) {
    if (length <= 0) return 0;
    return std::memcmp(probe, key, (size_t)length);
  }
};

// A key held by address: the record's word at the offset holds the address
// of length signed 64-bit components, compared in order; probes are given
// the same way (the address of a word holding the key's address).
struct I64VectorRefKey {
  static int compare(const void* probe, const void* key, intptr_t length) {
    const int64_t *a, *b;
    std::memcpy(&a, probe, sizeof a);
    std::memcpy(&b, key, sizeof b);
    for (intptr_t i = 0; i < length; i++)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }
};

// A key of doubles held by address, compared component by component: the
// first component where one value is below the other decides; equal values
// and a NaN on either side pass to the next component. No tolerance.
struct F64VectorRefKey {
  static int compare(const void* probe, const void* key, intptr_t length) {
    const double *a, *b;
    std::memcpy(&a, probe, sizeof a);
    std::memcpy(&b, key, sizeof b);
    for (intptr_t i = 0; i < length; i++) {
      if (a[i] < b[i]) return -1;
      if (a[i] > b[i]) return 1;
    }
    return 0;
  }
};

// Rotations around n toward the light side; h is the heavy side (-1 or +1).
AvlNode* rotateSingle(AvlNode* n, int h) {
  AvlNode* t = nodeOf(side(n, h));
  side(n, h) = moved(side(t, -h), t);
  side(t, -h) = link(n);
  return t;
}
AvlNode* rotateDouble(AvlNode* n, int h) {
  AvlNode* t = nodeOf(side(n, h));
  AvlNode* g = nodeOf(side(t, -h));
  side(n, h) = moved(side(g, -h), g);
  side(t, -h) = moved(side(g, h), g);
  side(g, -h) = link(n);
  side(g, h) = link(t);
  return g;
}

inline void hook(AvlNode** root, AvlNode** path, const int* dir, int i, AvlNode* sub) {
  if (i == 0) *root = sub;
  else side(path[i - 1], dir[i - 1]) = link(sub);
}

template <class K>
void* add(AvlNode** root, void* record, intptr_t offset, intptr_t length) {
  AvlNode* r = static_cast<AvlNode*>(record);
  if (!*root) {
    r->left = r->right = 1;
    r->balance = 0;
    *root = r;
    return r;
  }
  AvlNode* path[kPathMax];
  int dir[kPathMax];
  int n = 0;
  const void* probe = keyOf(record, offset);
  AvlNode* p = *root;
  for (;;) {
    int c = K::compare(probe, keyOf(p, offset), length);
    if (c == 0) return p;
    if (n == kPathMax) return nullptr;  // cannot happen for a tree in memory
    path[n] = p;
    dir[n] = c < 0 ? -1 : 1;
    uintptr_t w = side(p, dir[n]);
    ++n;
    if (isThread(w)) break;
    p = nodeOf(w);
  }
  int d = dir[n - 1];
  side(r, d) = side(p, d);
  side(r, -d) = threadTo(p);
  side(p, d) = link(r);
  r->balance = 0;
  AvlNode* c = r;
  for (int i = n - 1; i >= 0; --i) {
    AvlNode* q = path[i];
    int b = q->balance, from = dir[i];
    if (b == 0) {
      q->balance = (int16_t)from;
      c = q;
      continue;
    }
    q->balance = 0;
    if (b != from) break;  // the tree became even
    AvlNode* sub;
    if (c->balance == b) {
      sub = rotateSingle(q, b);
      c->balance = 0;
    } else {
      AvlNode* g = nodeOf(side(c, -b));
      int gb = g->balance;
      sub = rotateDouble(q, b);
      q->balance = (int16_t)(gb == b ? -b : 0);
      c->balance = (int16_t)(gb == -b ? b : 0);
      g->balance = 0;
    }
    hook(root, path, dir, i, sub);
    break;
  }
  return r;
}

template <class K>
void* find(AvlNode* root, const void* key, intptr_t offset, intptr_t length) {
  AvlNode* p = root;
  while (p) {
    int c = K::compare(key, keyOf(p, offset), length);
    if (c == 0) return p;
    uintptr_t w = c < 0 ? p->left : p->right;
    if (isThread(w)) return nullptr;
    p = nodeOf(w);
  }
  return nullptr;
}

// Rebalances after a removal below path[0..n-1]; dir[i] is the side of path[i]
// that got shorter.
void rebalanceAfterRemoval(AvlNode** root, AvlNode** path, int* dir, int n) {
  for (int i = n - 1; i >= 0; --i) {
    AvlNode* q = path[i];
    int s = dir[i] > 0 ? -1 : 1;  // the side now possibly heavier
    if (q->balance == 0) {
      q->balance = (int16_t)s;
      return;
    }
    if (q->balance == -s) {
      q->balance = 0;
      continue;
    }
    AvlNode* t = nodeOf(side(q, s));
    AvlNode* sub;
    bool stop = false;
    if (t->balance != -s) {
      int tb = t->balance;
      sub = rotateSingle(q, s);
      if (tb == 0) {
        q->balance = (int16_t)s;
        t->balance = (int16_t)-s;
        stop = true;
      } else {
        q->balance = t->balance = 0;
      }
    } else {
      AvlNode* g = nodeOf(side(t, -s));
      int gb = g->balance;
      sub = rotateDouble(q, s);
      q->balance = (int16_t)(gb == s ? -s : 0);
      t->balance = (int16_t)(gb == -s ? s : 0);
      g->balance = 0;
    }
    hook(root, path, dir, i, sub);
    if (stop) return;
  }
}

template <class K>
void* remove(AvlNode** root, const void* key, intptr_t offset, intptr_t length) {
  if (!*root) return nullptr;
  AvlNode* path[kPathMax];
  int dir[kPathMax];
  int n = 0;
  AvlNode* x = *root;
  for (;;) {
    int c = K::compare(key, keyOf(x, offset), length);
    if (c == 0) break;
    if (n == kPathMax) return nullptr;
    path[n] = x;
    dir[n] = c < 0 ? -1 : 1;
    uintptr_t w = side(x, dir[n]);
    ++n;
    if (isThread(w)) return nullptr;
    x = nodeOf(w);
  }
  const bool hasLeft = !isThread(x->left), hasRight = !isThread(x->right);
  if (!hasLeft || !hasRight) {
    uintptr_t replacement;
    if (hasLeft) {
      AvlNode* l = nodeOf(x->left);
      l->right = x->right;
      replacement = link(l);
    } else if (hasRight) {
      AvlNode* r = nodeOf(x->right);
      r->left = x->left;
      replacement = link(r);
    } else {
      replacement = n == 0 ? 0 : side(x, dir[n - 1]);  // the parent keeps x's thread on that side
    }
    if (n == 0) *root = nodeOf(replacement);
    else side(path[n - 1], dir[n - 1]) = replacement;
  } else {
    const int xi = n;
    const int d = x->balance == 1 ? 1 : -1;  // successor when right-heavy, else predecessor
    path[n] = x;
    dir[n] = d;
    ++n;
    AvlNode* q = x;
    AvlNode* y = nodeOf(side(x, d));
    while (!isThread(side(y, -d))) {
      path[n] = y;
      dir[n] = -d;
      ++n;
      q = y;
      y = nodeOf(side(y, -d));
    }
    // The neighbour on the other side whose thread pointed at x now points at y.
    AvlNode* other = nodeOf(side(x, -d));
    while (!isThread(side(other, d))) other = nodeOf(side(other, d));
    side(other, d) = threadTo(y);
    if (q == x) side(x, d) = side(y, d);
    else side(q, -d) = isThread(side(y, d)) ? threadTo(y) : side(y, d);
    y->left = x->left;
    y->right = x->right;
    y->balance = x->balance;
    if (xi == 0) *root = y;
    else side(path[xi - 1], dir[xi - 1]) = link(y);
    path[xi] = y;
  }
  rebalanceAfterRemoval(root, path, dir, n);
  x->left = x->right = 0;
  return x;
}

template <class K>
void* near(AvlNode* root, const void* key, intptr_t offset, intptr_t length, AvlNode** below, AvlNode** above) {
  AvlNode *lower = nullptr, *upper = nullptr;
  for (AvlNode* p = root; p;) {
    const int c = K::compare(key, keyOf(p, offset), length);
    if (c == 0) {
      if (below) *below = zavl_prev_node(p);
      if (above) *above = zavl_next_node(p);
      return p;
    }
    uintptr_t w;
    if (c < 0) {
      upper = p;
      w = p->left;
    } else {
      lower = p;
      w = p->right;
    }
    if (isThread(w) || w == 0) break;
    p = nodeOf(w);
  }
  if (below) *below = lower;
  if (above) *above = upper;
  return nullptr;
}

}  // namespace

extern "C" {

void* zavl_add_lng(AvlNode** r, void* rec, intptr_t o, intptr_t l) { return add<LngKey>(r, rec, o, l); }
void* zavl_add_int(AvlNode** r, void* rec, intptr_t o, intptr_t l) { return add<IntKey>(r, rec, o, l); }
void* zavl_add_chra(AvlNode** r, void* rec, intptr_t o, intptr_t l) { return add<BytesKey>(r, rec, o, l); }
void* zavl_add_tchra(AvlNode** r, void* rec, intptr_t o, intptr_t l) { return add<BytesKey>(r, rec, o, l); }
void* zavl_find_lng(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return find<LngKey>(r, k, o, l); }
void* zavl_find_int(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return find<IntKey>(r, k, o, l); }
void* zavl_find_chra(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return find<BytesKey>(r, k, o, l); }
void* zavl_find_tchra(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return find<BytesKey>(r, k, o, l); }
void* zavl_rem_lng(AvlNode** r, const void* k, intptr_t o, intptr_t l) { return remove<LngKey>(r, k, o, l); }
void* zavl_rem_int(AvlNode** r, const void* k, intptr_t o, intptr_t l) { return remove<IntKey>(r, k, o, l); }
void* zavl_rem_chra(AvlNode** r, const void* k, intptr_t o, intptr_t l) { return remove<BytesKey>(r, k, o, l); }
void* zavl_rem_tchra(AvlNode** r, const void* k, intptr_t o, intptr_t l) { return remove<BytesKey>(r, k, o, l); }

void* zavl_add_i64v(AvlNode** r, void* rec, intptr_t o, intptr_t l) { return add<I64VectorRefKey>(r, rec, o, l); }
void* zavl_find_i64v(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return find<I64VectorRefKey>(r, k, o, l); }
void* zavl_rem_i64v(AvlNode** r, const void* k, intptr_t o, intptr_t l) {
  return remove<I64VectorRefKey>(r, k, o, l);
}

void* zavl_near_i64v(AvlNode* root, const void* key, intptr_t offset, intptr_t length, AvlNode** below,
                     AvlNode** above) {
  return near<I64VectorRefKey>(root, key, offset, length, below, above);
}

void* zavl_add_f64v(AvlNode** r, void* rec, intptr_t o, intptr_t l) { return add<F64VectorRefKey>(r, rec, o, l); }
void* zavl_find_f64v(AvlNode* r, const void* k, intptr_t o, intptr_t l) { return find<F64VectorRefKey>(r, k, o, l); }
void* zavl_rem_f64v(AvlNode** r, const void* k, intptr_t o, intptr_t l) {
  return remove<F64VectorRefKey>(r, k, o, l);
}
void* zavl_near_f64v(AvlNode* root, const void* key, intptr_t offset, intptr_t length, AvlNode** below,
                     AvlNode** above) {
  return near<F64VectorRefKey>(root, key, offset, length, below, above);
}

AvlNode* zavl_first_node(AvlNode* node) {
  if (!node) return nullptr;
  while (node->left > 1) node = nodeOf(node->left);
  return node;
}

AvlNode* zavl_last_node(AvlNode* node) {
  if (!node) return nullptr;
  while (node->right > 1) node = nodeOf(node->right);
  return node;
}

AvlNode* zavl_next_node(AvlNode* node) {
  if (!node) return nullptr;
  if (isThread(node->right)) return nodeOf(node->right);
  if (node->right == 0) return nullptr;
  node = nodeOf(node->right);
  while (!isThread(node->left) && node->left != 0) node = nodeOf(node->left);
  return node;
}

AvlNode* zavl_prev_node(AvlNode* node) {
  if (!node) return nullptr;
  if (isThread(node->left)) return nodeOf(node->left);
  if (node->left == 0) return nullptr;
  node = nodeOf(node->left);
  while (!isThread(node->right) && node->right != 0) node = nodeOf(node->right);
  return node;
}

AvlNode* zavl2list(AvlNode* root) {
  if (!root) return nullptr;
  AvlNode* node = root;
  while (!isThread(node->left)) node = nodeOf(node->left);
  AvlNode* first = node;
  AvlNode* prev = nullptr;
  while (node) {
    AvlNode* next = zavl_next_node(node);
    node->left = prev ? threadTo(prev) : 1;
    node->right = next ? threadTo(next) : 1;
    prev = node;
    node = next;
  }
  return first;
}

}  // extern "C"
