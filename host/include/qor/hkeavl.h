// The balanced-tree extension "hkeavl" as the modules see it. Unlocked mode:
// trees of the caller's nodes, ordered by a key that sits at a fixed offset in
// each node. A node starts with the extension's header (HKEAVL_NODE_HEADER_SIZE
// bytes); the caller owns the node memory, so emptying or destroying a tree
// frees no node. A tree is used by one thread at a time.
// Caller's-table mode: the caller hands over a table of eight tree
// operations, which the tree runs on its control record; the tree carries a
// reader-writer lock for the locked operations of the table.
#pragma once
#include <cstddef>
#include <cstdint>

struct HKPool;
struct HkeavlExtension;
struct HkeavlTree;

// Key kinds: 1 unsigned bytes, 8 doubles (missing values below every number,
// special missing values ordered by their code), 9 int32 compared signed,
// element by element, the first difference deciding.
// Kind 0 marks the creation block of the caller's-table mode.
enum : int32_t { HKEAVL_KEY_TABLE = 0, HKEAVL_KEY_BYTES = 1, HKEAVL_KEY_DOUBLES = 8, HKEAVL_KEY_INT32 = 9 };

// Key descriptor of create: the key holds elementCount elements of the kind
// (bytes for kind 1) at keyOffset in every node; `one` is 1.
struct HkeavlKeyDescriptor {
  int32_t elementCount;
  int32_t keyOffset;
  int32_t kind;
  int32_t one;
};
static_assert(sizeof(HkeavlKeyDescriptor) == 16, "key descriptor of four words");

// The extension's part of every node.
struct HkeavlNodeHeader {
  HkeavlNodeHeader* left;
  HkeavlNodeHeader* right;
  HkeavlNodeHeader* parent;
  int32_t height;
  int32_t reserved;
};
enum : int32_t { HKEAVL_NODE_HEADER_SIZE = (int32_t)sizeof(HkeavlNodeHeader) };
static_assert(sizeof(HkeavlNodeHeader) == 32, "node header of four words");

struct HkeavlTreeOps {
  // The node whose key equals the key at `key` (the key itself, not a node), or null.
  void* (*find)(HkeavlTree* t, const void* key);
  // Inserts the node unless its key is present: returns the node that holds the key.
  void* (*insert)(HkeavlTree* t, void* node);
  // Smallest node, and the next node in key order; null at the end.
  void* (*first)(HkeavlTree* t);
  void* (*next)(HkeavlTree* t, void* node);
  // Empties the tree; the nodes stay the caller's.
  void (*deleteAll)(HkeavlTree* t);
  void (*destroy)(HkeavlTree* t);
  int64_t (*count)(HkeavlTree* t);
};
struct HkeavlTree {
  const HkeavlTreeOps* ops;
};

struct HkeavlExtensionOps {
  void* reserved[2];
  void (*release)(HkeavlExtension* x);  // slot 2
  // A tree for the key descriptor; mode 0 is the unlocked mode. The tree record
  // comes from `pool` when one is given. Null on a bad descriptor or no memory.
  HkeavlTree* (*create)(HkeavlExtension* x, const HkeavlKeyDescriptor* key, int64_t mode, const char* name,
                        HKPool* pool);  // slot 3
};
static_assert(offsetof(HkeavlExtensionOps, release) == 0x10, "release in slot 2");
static_assert(offsetof(HkeavlExtensionOps, create) == 0x18, "create in slot 3");
struct HkeavlExtension {
  const HkeavlExtensionOps* ops;
};

// ---- Caller's-table mode
// The lock of a tree: readers share it, a writer holds it alone.
struct HkeavlLock {
  void (*acquire)(HkeavlLock* lock, int32_t exclusive, int32_t wait);
  void (*release)(HkeavlLock* lock);
};
// The control record every operation of the table receives: the root of the
// caller's nodes, the offset inside a node of the word that holds the address
// of its key, the key's length in 64-bit components, the tree's lock.
struct HkeavlControl {
  void* root;
  int32_t keyOffset;
  int32_t keyLength;
  HkeavlLock* lock;
};
typedef void* (*HkeavlAdder)(HkeavlControl* control, void* node);
typedef void* (*HkeavlFinder)(HkeavlControl* control, const void* keyRef);
typedef void* (*HkeavlFuzzier)(HkeavlControl* control, const void* keyRef, void** below, void** above);
typedef void* (*HkeavlKiller)(HkeavlControl* control, const void* keyRef);
// The eight operations: adder, finder, fuzzier, killer, then their locked forms.
struct HkeavlCallerOps {
  HkeavlAdder adder;
  HkeavlFinder finder;
  HkeavlFuzzier fuzzier;
  HkeavlKiller killer;
  HkeavlAdder safeAdder;
  HkeavlFinder safeFinder;
  HkeavlFuzzier safeFuzzier;
  HkeavlKiller safeKiller;
};
// The creation block of the mode, passed to create in place of the key
// descriptor (mode 0): the key length, the key-address offset, 0, 1, the table.
struct HkeavlTableDescriptor {
  int32_t keyLength;
  int32_t keyOffset;
  int32_t kind;  // HKEAVL_KEY_TABLE
  int32_t one;
  const HkeavlCallerOps* table;
};
// A tree of the mode: insert runs the table's locked adder and returns its
// result, find its locked finder with a key reference as the table takes it,
// first and next walk the caller's threaded nodes in key order. The control
// record is what the table's operations receive.
struct HkeavlTableTree : HkeavlTree {
  HkeavlControl control;
};

