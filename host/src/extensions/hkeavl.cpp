// The balanced-tree extension "hkeavl". Unlocked mode: AVL trees of the
// caller's nodes with parent links, so that the walk in key order needs no
// state of its own. Keys are compared as the record-field comparison of the
// runtime orders them. Caller's-table mode: the caller's operations on its
// threaded nodes, with the tree's reader-writer lock.
#include "qor/hkeavl.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "core/extensions.h"
#include "qor/hk_handle.h"
#include "qor/runtime/avl_tree.h"
#include "qor/runtime/byte_strings.h"

namespace qor::host {

namespace {

// Keeps ordered sets of the caller's nodes behind one operations interface, in two forms that
// CreateTree picks between. Tree does its own searching, linking and balancing and takes no lock,
// while TableTree forwards find and insert to the caller's functions and supplies the lock they
// can use. Neither form allocates or frees nodes, so clearing or destroying a tree leaves them
// with the caller. A key is read in place at a fixed byte offset in its node and must not change
// while the node is linked.
typedef HkeavlNodeHeader Node;

struct Tree : HkeavlTree {
  Node* root = nullptr;
  int32_t elementCount = 0;
  int32_t keyOffset = 0;
  int32_t kind = 0;
  int64_t count = 0;
  HKPool* pool = nullptr;  // where the record came from, or null
};

// The first differing element decides. For int32 keys {1, 5} and {1, 7}, element 0 ties and
// element 1, at byte offset 4, orders them. For byte keys elementCount is the length in bytes.
int CompareKeys(const Tree* t, const void* a, const void* b) {
  if (t->kind == HKEAVL_KEY_BYTES) {
    int c = std::memcmp(a, b, (size_t)t->elementCount);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const int32_t step = t->kind == HKEAVL_KEY_DOUBLES ? 8 : 4;
  const int32_t kindLength = t->kind == HKEAVL_KEY_DOUBLES ? -8 : 0;
  for (int32_t i = 0; i < t->elementCount; i++) {
    int c = wzbcoff(a, b, kindLength, i * step);
    if (c != 0) return c;
  }
  return 0;
}

const void* KeyOf(const Tree* t, const Node* n) { return reinterpret_cast<const char*>(n) + t->keyOffset; }

int32_t Height(const Node* n) { return n ? n->height : 0; }
// Trusts the stored heights of both children, so a changed child must be refreshed before its
// parent. A missing child counts as 0 and a leaf as 1.
void Refresh(Node* n) {
  int32_t l = Height(n->left), r = Height(n->right);
  n->height = 1 + (l > r ? l : r);
}

// Puts `replacement` where `old` hangs from its parent (or the root).
void Relink(Tree* t, Node* old, Node* replacement) {
  // Reads the old node's parent link, so the rotations call this before they overwrite that link.
  // The old node's own fields stay as they were.
  Node* p = old->parent;
  if (replacement) replacement->parent = p;
  if (!p) t->root = replacement;
  else if (p->left == old) p->left = replacement;
  else p->right = replacement;
}

// Needs a right child on x. That child takes x's place, and its former left subtree, whose keys
// lie between the two, moves under x, so key order is kept.
Node* RotateLeft(Tree* t, Node* x) {
  Node* y = x->right;
  Relink(t, x, y);
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->left = x;
  x->parent = y;
  // x now hangs below y, so its height must be settled first.
  Refresh(x);
  Refresh(y);
  return y;
}

// Mirror image of RotateLeft; x must have a left child.
Node* RotateRight(Tree* t, Node* x) {
  Node* y = x->left;
  Relink(t, x, y);
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->right = x;
  x->parent = y;
  Refresh(x);
  Refresh(y);
  return y;
}

// Restores the balance from n up to the root after an insertion below n.
void Rebalance(Tree* t, Node* n) {
  while (n) {
    Refresh(n);
    int32_t b = Height(n->right) - Height(n->left);
    if (b > 1) {
      // When the inner grandchild is the taller one, a single rotation would only move the
      // imbalance to the other side. Inserting 10, 30, 20 gives balance 2 at 10 with 20 to the
      // left of 30: 30 is rotated right first, then 10 left, and 20 ends on top.
      if (Height(n->right->right) < Height(n->right->left)) RotateRight(t, n->right);
      n = RotateLeft(t, n);
    } else if (b < -1) {
      if (Height(n->left->left) < Height(n->left->right)) RotateLeft(t, n->left);
      n = RotateRight(t, n);
    }
    // After a rotation n is the new top of the subtree, so the climb goes on from its parent and
    // skips nothing.
    n = n->parent;
  }
}

void* TreeFind(HkeavlTree* ht, const void* key) {
  Tree* t = static_cast<Tree*>(ht);
  Node* n = t->root;
  while (n) {
    int c = CompareKeys(t, key, KeyOf(t, n));
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

void* TreeInsert(HkeavlTree* ht, void* node) {
  Tree* t = static_cast<Tree*>(ht);
  Node* fresh = static_cast<Node*>(node);
  if (!fresh) return nullptr;
  const void* key = KeyOf(t, fresh);
  Node* parent = nullptr;
  // Points at the slot that will hold the new node, so an empty tree and a child position are
  // filled by the same assignment.
  Node** link = &t->root;
  while (*link) {
    parent = *link;
    int c = CompareKeys(t, key, KeyOf(t, parent));
    // On an equal key the held node is returned and the new one is left untouched; the caller sees
    // the duplicate by comparing pointers.
    if (c == 0) return parent;
    link = c < 0 ? &parent->left : &parent->right;
  }
  fresh->left = fresh->right = nullptr;
  fresh->parent = parent;
  fresh->height = 1;
  *link = fresh;
  t->count++;
  // The parent is null for the first node, and then there is nothing to balance.
  Rebalance(t, parent);
  return fresh;
}

Node* Leftmost(Node* n) {
  while (n && n->left) n = n->left;
  return n;
}

void* TreeFirst(HkeavlTree* ht) { return Leftmost(static_cast<Tree*>(ht)->root); }

// The successor is the leftmost node of the right subtree. Without one, the walk climbs until it
// leaves a left subtree; that parent is next, or null after the last node.
void* TreeNext(HkeavlTree*, void* node) {
  Node* n = static_cast<Node*>(node);
  if (!n) return nullptr;
  if (n->right) return Leftmost(n->right);
  while (n->parent && n->parent->right == n) n = n->parent;
  return n->parent;
}

// The nodes keep their old links, which is harmless on reuse because TreeInsert rewrites the whole
// header.
void TreeDeleteAll(HkeavlTree* ht) {
  Tree* t = static_cast<Tree*>(ht);
  t->root = nullptr;
  t->count = 0;
}

int64_t TreeCount(HkeavlTree* ht) { return static_cast<Tree*>(ht)->count; }

void TreeDestroy(HkeavlTree* ht) {
  Tree* t = static_cast<Tree*>(ht);
  if (!t) return;
  // Must be read before the destructor ends the record's life; it decides which allocator gets the
  // memory back.
  HKPool* pool = t->pool;
  t->~Tree();
  if (pool) pool->ops->free(pool, t);
  else ::operator delete(t);
}

const HkeavlTreeOps kTreeOps = {TreeFind, TreeInsert, TreeFirst, TreeNext, TreeDeleteAll, TreeDestroy, TreeCount};

// The key has to start behind the node header, or writing the links would overwrite it.
bool DescriptorValid(const HkeavlKeyDescriptor* key) {
  if (!key || key->elementCount < 1 || key->keyOffset < HKEAVL_NODE_HEADER_SIZE) return false;
  return key->kind == HKEAVL_KEY_BYTES || key->kind == HKEAVL_KEY_DOUBLES || key->kind == HKEAVL_KEY_INT32;
}

// ---- Caller's-table mode

// Readers share the lock, a writer holds it alone; a release ends the
// writer's hold when there is one, else one reader's.
struct TableLock : HkeavlLock {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t readers = 0;
  bool writer = false;
};

void LockAcquire(HkeavlLock* l, int32_t exclusive, int32_t) {
  TableLock* k = static_cast<TableLock*>(l);
  // The mutex guards only the counters and is dropped on return; the hold itself lives in writer
  // and readers. A thread that holds the lock exclusively and acquires it again waits for itself.
  std::unique_lock<std::mutex> hold(k->mutex);
  if (exclusive) {
    k->changed.wait(hold, [k] { return !k->writer && k->readers == 0; });
    k->writer = true;
  } else {
    k->changed.wait(hold, [k] { return !k->writer; });
    k->readers++;
  }
}

void LockRelease(HkeavlLock* l) {
  TableLock* k = static_cast<TableLock*>(l);
  {
    std::lock_guard<std::mutex> hold(k->mutex);
    // The two kinds of hold never overlap, so the writer flag alone tells which one ends. With
    // nothing held the call changes nothing.
    if (k->writer) k->writer = false;
    else if (k->readers > 0) k->readers--;
  }
  // Readers and writers wait on the same condition, so waking just one could pick a writer that
  // still has to wait.
  k->changed.notify_all();
}

struct TableTree : HkeavlTableTree {
  const HkeavlCallerOps* table = nullptr;
  TableLock lock;
  int64_t count = 0;
  HKPool* pool = nullptr;
};

void* TableFind(HkeavlTree* ht, const void* keyRef) {
  TableTree* t = static_cast<TableTree*>(ht);
  return t->table->safeFinder(&t->control, keyRef);
}

void* TableInsert(HkeavlTree* ht, void* node) {
  TableTree* t = static_cast<TableTree*>(ht);
  void* held = t->table->safeAdder(&t->control, node);
  // Only a node that comes back as itself was added; another pointer is passed on to the caller
  // without counting.
  if (held == node) t->count++;
  return held;
}

void* TableFirst(HkeavlTree* ht) { return zavl_first_node(static_cast<AvlNode*>(static_cast<TableTree*>(ht)->control.root)); }
void* TableNext(HkeavlTree*, void* node) { return zavl_next_node(static_cast<AvlNode*>(node)); }

void TableDeleteAll(HkeavlTree* ht) {
  TableTree* t = static_cast<TableTree*>(ht);
  t->control.root = nullptr;
  t->count = 0;
}

int64_t TableCount(HkeavlTree* ht) { return static_cast<TableTree*>(ht)->count; }

void TableDestroy(HkeavlTree* ht) {
  TableTree* t = static_cast<TableTree*>(ht);
  if (!t) return;
  HKPool* pool = t->pool;
  t->~TableTree();
  if (pool) pool->ops->free(pool, t);
  else ::operator delete(t);
}

const HkeavlTreeOps kTableTreeOps = {TableFind,      TableInsert, TableFirst, TableNext,
                                     TableDeleteAll, TableDestroy, TableCount};

HkeavlTree* CreateTableTree(const HkeavlTableDescriptor* d, HKPool* pool) {
  if (d->keyLength < 1 || d->keyOffset < (int32_t)sizeof(AvlNode) || !d->table) return nullptr;
  const HkeavlCallerOps* ops = d->table;
  if (!ops->adder || !ops->finder || !ops->safeAdder || !ops->safeFinder) return nullptr;
  // Both sources report failure as null, and the pool is remembered so that TableDestroy returns
  // the memory to where it came from.
  void* memory = pool ? pool->ops->allocate(pool, sizeof(TableTree), 0) : ::operator new(sizeof(TableTree), std::nothrow);
  if (!memory) return nullptr;
  TableTree* t = new (memory) TableTree;
  t->ops = &kTableTreeOps;
  t->table = ops;
  t->lock.acquire = LockAcquire;
  t->lock.release = LockRelease;
  t->control.root = nullptr;
  t->control.keyOffset = d->keyOffset;
  t->control.keyLength = d->keyLength;
  // The control block points into this same record, so a TableTree must stay at its address for
  // its whole life.
  t->control.lock = &t->lock;
  t->pool = pool;
  return t;
}

HkeavlTree* CreateTree(HkeavlExtension*, const HkeavlKeyDescriptor* key, int64_t mode, const char*, HKPool* pool) {
  // The kind decides which structure the pointer really refers to, so it is tested before other
  // fields are read.
  if (mode == 0 && key && key->kind == HKEAVL_KEY_TABLE)
    return CreateTableTree(reinterpret_cast<const HkeavlTableDescriptor*>(key), pool);
  if (mode != 0 || !DescriptorValid(key)) return nullptr;
  void* memory = pool ? pool->ops->allocate(pool, sizeof(Tree), 0) : ::operator new(sizeof(Tree), std::nothrow);
  if (!memory) return nullptr;
  Tree* t = new (memory) Tree;
  t->ops = &kTreeOps;
  t->elementCount = key->elementCount;
  t->keyOffset = key->keyOffset;
  t->kind = key->kind;
  t->pool = pool;
  return t;
}

void ReleaseExtension(HkeavlExtension* x) { delete x; }

const HkeavlExtensionOps kExtensionOps = {{nullptr, nullptr}, ReleaseExtension, CreateTree};

void* LoadTreeExtension(HKHandle*, void*) {
  HkeavlExtension* x = new (std::nothrow) HkeavlExtension;
  if (!x) return nullptr;
  x->ops = &kExtensionOps;
  return x;
}

const ExtensionRegistrar kRegistrar("hkeavl", &LoadTreeExtension);

}  // namespace

}  // namespace qor::host
