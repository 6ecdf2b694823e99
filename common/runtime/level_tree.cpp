// Height-balanced level trees: single-pass insertion that remembers the deepest
// unbalanced node, and ordered traversal one record per call.
#include "qor/runtime/level_tree.h"

#include <cstring>

#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

int compareKeys(const void* probe, const void* record, int length, int offset, TreCompareFn cmp) {
  if (cmp) return cmp(probe, record, length, offset);
  const char* a = static_cast<const char*>(probe) + offset;
  const char* b = static_cast<const char*>(record) + offset;
  if (length > 0) return std::memcmp(a, b, (size_t)length);
  double x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  double d = x - y;  // +0 and -0 are one key; a NaN difference counts as equal
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

inline TreNode*& child(TreNode* n, int d) { return d < 0 ? n->left : n->right; }

void finishWalk(TreNode* root) {
  TreWalkArea* area = reinterpret_cast<TreWalkArea*>(root->left);
  root->left = area->root.left;
  root->balance = area->root.balance;
  Gcb* g = qorGcb();
  vmfree_handler(g ? g->sessionPool : nullptr, area, -1, 4);
}

}  // namespace

extern "C" {

int ztrecc(const void* a, const void* b, int length, int offset) {
  if (length <= 0) return 0;
  return std::memcmp(static_cast<const char*>(a) + offset, static_cast<const char*>(b) + offset, (size_t)length);
}

void* ztrebdf(TreNode** root, void* record, int length, int offset, TreCompareFn cmp) {
  TreNode* r = static_cast<TreNode*>(record);
  if (!*root) {
    r->left = r->right = nullptr;
    r->balance = 0;
    *root = r;
    return r;
  }
  TreNode* s = *root;  // deepest node met with a non-zero balance
  TreNode* t = nullptr;
  TreNode* parent = nullptr;
  TreNode* p = *root;
  for (;;) {
    int c = compareKeys(record, p, length, offset, cmp);
    if (c == 0) return p;
    if (p->balance != 0) {
      s = p;
      t = parent;
    }
    TreNode*& next = child(p, c < 0 ? -1 : 1);
    if (!next) {
      r->left = r->right = nullptr;
      r->balance = 0;
      next = r;
      break;
    }
    parent = p;
    p = next;
  }
  int cs = compareKeys(record, s, length, offset, cmp);
  if (cs == 0) {
    xebug("ztrebld: invalid compare");
    return nullptr;
  }
  const int d = cs < 0 ? -1 : 1;
  TreNode* rs = child(s, d);
  for (TreNode* q = rs; q != r;) {
    int c = compareKeys(record, q, length, offset, cmp);
    if (c == 0) {
      xebug("ztrebld: invalid compare");
      return nullptr;
    }
    q->balance = (int16_t)(c < 0 ? -1 : 1);
    q = child(q, c < 0 ? -1 : 1);
  }
  if (s->balance == 0) {
    s->balance = (int16_t)d;
    return r;
  }
  if (s->balance == -d) {
    s->balance = 0;
    return r;
  }
  TreNode* sub;
  if (rs->balance == d) {
    child(s, d) = child(rs, -d);
    child(rs, -d) = s;
    s->balance = rs->balance = 0;
    sub = rs;
  } else {
    TreNode* g = child(rs, -d);
    child(s, d) = child(g, -d);
    child(rs, -d) = child(g, d);
    child(g, -d) = s;
    child(g, d) = rs;
    s->balance = (int16_t)(g->balance == d ? -d : 0);
    rs->balance = (int16_t)(g->balance == -d ? d : 0);
    g->balance = 0;
    sub = g;
  }
  if (!t) *root = sub;
  else if (t->left == s) t->left = sub;
  else t->right = sub;
  return r;
}

void* ztrefdf(TreNode** root, const void* probe, int length, int offset, TreCompareFn cmp) {
  TreNode* p = root ? *root : nullptr;
  while (p) {
    int c = compareKeys(probe, p, length, offset, cmp);
    if (c == 0) return p;
    p = c < 0 ? p->left : p->right;
  }
  return nullptr;
}

void* ztreord(TreNode* root) {
  if (!root) return nullptr;
  TreWalkArea* area;
  TreNode* start;
  if (root->balance != TRE_WALKING) {
    Gcb* g = qorGcb();
    area = g ? static_cast<TreWalkArea*>(vmalcp_handler(g->sessionPool, sizeof(TreWalkArea), 0x2004)) : nullptr;
    if (!area) return nullptr;
    area->root = *root;
    root->balance = TRE_WALKING;
    root->left = reinterpret_cast<TreNode*>(area);
    area->stack[0] = nullptr;
    area->top = 0;
    start = &area->root;
  } else {
    area = reinterpret_cast<TreWalkArea*>(root->left);
    TreNode* done = area->stack[area->top--];
    start = done->right;  // for the area: the root's own right child
  }
  for (TreNode* n = start; n; n = n->left) {
    if (area->top + 1 >= TRE_WALK_SLOTS) {
      xebug("ZTREORD: overflow stack");
      area->top = 0;
      break;
    }
    area->stack[++area->top] = n;
  }
  if (area->top == 0) {
    finishWalk(root);
    return nullptr;
  }
  TreNode* top = area->stack[area->top];
  return top == &area->root ? root : top;
}

void ztreofx(TreNode* root) {
  if (root && root->balance == TRE_WALKING) finishWalk(root);
}

}  // extern "C"

int ztreint32(const void* probe, const void* record, int length, int offset) {
  const int32_t* a = reinterpret_cast<const int32_t*>(static_cast<const char*>(probe) + offset);
  const int32_t* b = reinterpret_cast<const int32_t*>(static_cast<const char*>(record) + offset);
  for (int i = 0; i < -length; i++)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}
