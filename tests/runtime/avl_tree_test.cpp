// Threaded AVL trees against std::map, with every invariant checked after
// every operation: order, balances, heights and threads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "qor/runtime/avl_tree.h"

namespace {

// The header is the first member, so a record and its node share one address. The tests rely on
// this when they compare returned void pointers with Rec pointers and the root with the address of
// a node member.
struct Rec {
  AvlNode node;
  int64_t key;  // offset 24, just behind the header
};
static_assert(offsetof(Rec, key) == 24, "key behind the header");

// A link word is an address whose lowest bit is a mark: clear for a real child, set for a thread
// to the in-order neighbour. The mark has to be masked off before the word is used as a pointer;
// the bare word 1 is a thread that leads nowhere.
inline AvlNode* ptr(uintptr_t w) { return reinterpret_cast<AvlNode*>(w & ~(uintptr_t)1); }
inline bool thread(uintptr_t w) { return w & 1; }

// Checks the subtree and appends its in-order nodes; returns its height.
int check(AvlNode* n, std::vector<AvlNode*>& order) {
  // A thread counts as an empty subtree of height 0 and must not be followed: it leads to an
  // in-order neighbour outside this subtree, so the recursion would not end.
  int hl = thread(n->left) ? 0 : check(ptr(n->left), order);
  order.push_back(n);
  int hr = thread(n->right) ? 0 : check(ptr(n->right), order);
  // Balance is right height minus left height. A leaf has 0 - 0 = 0 and returns height 1; a node
  // with just a right leaf has 1 - 0 = 1 and returns 2.
  EXPECT_EQ(n->balance, hr - hl);
  EXPECT_LE(std::abs(hr - hl), 1);
  return 1 + std::max(hl, hr);
}

// The ASSERT macros leave this function alone, not its caller, so the calling test has to check
// for a fatal failure itself.
void checkTree(AvlNode* root, const std::map<int64_t, Rec*>& ref) {
  if (ref.empty()) {
    ASSERT_EQ(root, nullptr);
    return;
  }
  std::vector<AvlNode*> order;
  check(root, order);
  ASSERT_EQ(order.size(), ref.size());
  size_t i = 0;
  // The map iterates in ascending key order, so comparing position by position proves the order of
  // the keys and the identity of the records together.
  for (const auto& kv : ref) ASSERT_EQ(order[i++], &kv.second->node);
  for (size_t k = 0; k < order.size(); ++k) {
    AvlNode* n = order[k];
    // A left thread must name the in-order predecessor and a right thread the successor. At the
    // two ends there is no neighbour, so the address part must be null.
    if (thread(n->left)) {
      ASSERT_EQ(ptr(n->left), k ? order[k - 1] : nullptr);
    }
    if (thread(n->right)) {
      ASSERT_EQ(ptr(n->right), k + 1 < order.size() ? order[k + 1] : nullptr);
    }
  }
  ASSERT_EQ(order.front()->left, 1u);
  ASSERT_EQ(order.back()->right, 1u);
  // The walks along the threads.
  AvlNode* w = zavl_first_node(root);
  for (AvlNode* n : order) {
    ASSERT_EQ(w, n);
    w = zavl_next_node(w);
  }
  ASSERT_EQ(w, nullptr);
  w = zavl_last_node(root);
  // The index is tested before it is decremented, so the body still sees 0 and the unsigned value
  // is not used after it wraps.
  for (size_t k = order.size(); k-- > 0;) {
    ASSERT_EQ(w, order[k]);
    w = zavl_prev_node(w);
  }
  ASSERT_EQ(w, nullptr);
  // The start need not be the root: from the last node the function must still find the first.
  ASSERT_EQ(zavl_first_node(order.back()), order.front());
}

TEST(AvlTree, RandomOperationsAgainstMap) {
  for (unsigned seed : {11u, 12u}) {
    std::mt19937 rng(seed);
    std::vector<Rec> recs(400);
    std::map<int64_t, Rec*> ref;
    AvlNode* root = nullptr;
    for (int step = 0; step < 3000; ++step) {
      // The cast to a signed type comes before the subtraction, so keys run from -250 to 249
      // instead of wrapping as unsigned values.
      int64_t key = (int64_t)(rng() % 500) - 250;
      if (rng() % 5 < 3) {
        Rec* r = &recs[(size_t)step % recs.size()];
        // Giving a linked record a new key would break the order of the tree. The count is tested
        // first because operator[] would insert an entry for a missing key.
        if (ref.count(r->key) && ref[r->key] == r) continue;  // that record is still in the tree
        r->key = key;
        // 77 is a filler that lets the duplicate case show that a refused record had no link
        // written.
        r->node.left = r->node.right = 77;
        void* got = zavl_add_lng(&root, r, 24, 0);
        auto it = ref.find(key);
        if (it != ref.end()) {
          ASSERT_EQ(got, it->second);
          ASSERT_EQ(r->node.left, 77u);  // the new record is untouched
        } else {
          ASSERT_EQ(got, r);
          ref[key] = r;
        }
      } else {
        // Removal takes a pointer to the key, not to a record. Keys come from the same range as
        // for adding, so both hits and misses occur.
        void* got = zavl_rem_lng(&root, &key, 24, 0);
        auto it = ref.find(key);
        if (it == ref.end()) {
          ASSERT_EQ(got, nullptr);
        } else {
          ASSERT_EQ(got, it->second);
          ASSERT_EQ(it->second->node.left, 0u);
          ASSERT_EQ(it->second->node.right, 0u);
          ref.erase(it);
        }
      }
      // Without this wrapper a failed assertion in checkTree would not stop the loop, and later
      // steps would go on working on a broken tree.
      ASSERT_NO_FATAL_FAILURE(checkTree(root, ref));
      int64_t probe = (int64_t)(rng() % 500) - 250;
      auto it = ref.find(probe);
      ASSERT_EQ(zavl_find_lng(root, &probe, 24, 0), it == ref.end() ? nullptr : it->second);
    }
  }
}

TEST(AvlTree, RemovalPromotesByBalance) {
  Rec r[4] = {};
  AvlNode* root = nullptr;
  // Records are indexed by their key, so r[0] stays out of the tree.
  for (int64_t k : {2, 1, 3}) {
    r[k].key = k;
    zavl_add_lng(&root, &r[k], 24, 0);
  }
  ASSERT_EQ(root, &r[2].node);
  int64_t k2 = 2;
  zavl_rem_lng(&root, &k2, 24, 0);  // balance 0: the predecessor takes its place
  EXPECT_EQ(root, &r[1].node);
  // Right-heavy root: the successor.
  Rec s[5] = {};
  root = nullptr;
  for (int64_t k : {2, 1, 3, 4}) {
    s[k].key = k;
    zavl_add_lng(&root, &s[k], 24, 0);
  }
  // With 4 below 3 the right side has height 2 and the left side height 1, which gives the balance
  // of 1 that selects the successor.
  ASSERT_EQ(root->balance, 1);
  zavl_rem_lng(&root, &k2, 24, 0);
  EXPECT_EQ(root, &s[3].node);
  // The only node.
  Rec one{};
  root = nullptr;
  one.key = 9;
  zavl_add_lng(&root, &one, 24, 0);
  EXPECT_EQ(one.node.left, 1u);
  EXPECT_EQ(one.node.right, 1u);
  int64_t nine = 9, eight = 8;
  // Removing an absent key returns null and must leave the single node in place, as the next
  // removal shows.
  EXPECT_EQ(zavl_rem_lng(&root, &eight, 24, 0), nullptr);
  EXPECT_EQ(zavl_rem_lng(&root, &nine, 24, 0), &one);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(zavl_rem_lng(&root, &nine, 24, 0), nullptr);
  EXPECT_EQ(zavl_next_node(nullptr), nullptr);
  EXPECT_EQ(zavl_first_node(nullptr), nullptr);
  EXPECT_EQ(zavl2list(nullptr), nullptr);
}

// The integer key lies at offset 28 and the name at 32, so one record type serves for both kinds
// of key; the tests pass these offsets to the tree functions.
struct IntRec {
  AvlNode node;
  int32_t pad;
  int32_t key;  // offset 28
  char name[4];
};

TEST(AvlTree, KeyKindsAndListConversion) {
  IntRec r[5] = {};
  const int32_t keys[5] = {0, -1, 5, 3, -7};
  // The last name begins with a zero byte, so these keys work only with an explicit length of 3.
  // Compared as unsigned bytes they sort as 0x00, abc, abd, 0x7F, 0x80.
  const char* names[5] = {"\x80xx", "\x7fxx", "abc", "abd", "\x00zz"};
  AvlNode* byInt = nullptr;
  for (int i = 0; i < 5; ++i) {
    r[i].key = keys[i];
    zavl_add_int(&byInt, &r[i], 28, 0);
  }
  std::vector<int32_t> seen;
  for (AvlNode* n = zavl_first_node(byInt); n; n = zavl_next_node(n)) seen.push_back(((IntRec*)n)->key);
  EXPECT_EQ(seen, (std::vector<int32_t>{-7, -1, 0, 3, 5}));
  int32_t m1 = -1;
  EXPECT_EQ(zavl_find_int(byInt, &m1, 28, 0), &r[1]);
  // Byte keys compare unsigned.
  IntRec b[5] = {};
  AvlNode* byName = nullptr;
  for (int i = 0; i < 5; ++i) {
    std::memcpy(b[i].name, names[i], 3);
    zavl_add_chra(&byName, &b[i], 32, 3);
  }
  std::vector<IntRec*> order;
  for (AvlNode* n = zavl_first_node(byName); n; n = zavl_next_node(n)) order.push_back((IntRec*)n);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], &b[4]);
  EXPECT_EQ(order[3], &b[1]);  // 0x7F before 0x80
  EXPECT_EQ(order[4], &b[0]);
  EXPECT_EQ(zavl_find_chra(byName, "abd", 32, 3), &b[3]);
  EXPECT_EQ(zavl_find_tchra(byName, "abe", 32, 3), nullptr);
  // List form: the same order, walked both ways.
  AvlNode* first = zavl2list(byName);
  // The order was collected before the conversion and is still valid, because the nodes are
  // relinked in place and keep their addresses.
  EXPECT_EQ(first, &order[0]->node);
  EXPECT_EQ(first->left, 1u);
  size_t i = 0;
  AvlNode* last = nullptr;
  // The same step function serves trees and lists; it ends at the last node, whose right word is
  // the empty thread 1.
  for (AvlNode* n = first; n; n = zavl_next_node(n), ++i) {
    EXPECT_EQ(n, &order[i]->node);
    last = n;
  }
  EXPECT_EQ(last->right, 1u);
  EXPECT_EQ(zavl_first_node(last), first);
  EXPECT_EQ(zavl_prev_node(last), &order[3]->node);
}

}  // namespace
