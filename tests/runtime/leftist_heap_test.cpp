// Leftist heaps against std::priority_queue, with the heap invariants checked
// after every operation.
#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <vector>

#include "qor/runtime/leftist_heap.h"

namespace {

struct Item {
  HeapNode node;
  int id;
};

// Heap order, leftist order and ranks of a subtree; returns its node count.
int checkHeap(const HeapNode* n, bool maxHeap) {
  if (!n) return 0;
  for (const HeapNode* c : {n->left, n->right}) {
    if (!c) continue;
    if (maxHeap) {
      EXPECT_LE(c->key, n->key);
    } else {
      EXPECT_GE(c->key, n->key);
    }
    if (c->key == n->key) {
      EXPECT_GE(c->tie, n->tie);
    }
  }
  int rl = n->left ? n->left->rank : 0, rr = n->right ? n->right->rank : 0;
  EXPECT_GE(rl, rr);
  EXPECT_EQ(n->rank, rr + 1);
  return 1 + checkHeap(n->left, maxHeap) + checkHeap(n->right, maxHeap);
}

struct Ref {
  double key;
  int64_t tie;
  int id;
};

void randomRun(bool maxHeap, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Item> items(600);
  auto cmp = [maxHeap](const Ref& a, const Ref& b) {  // true when a is below b
    if (a.key != b.key) return maxHeap ? a.key < b.key : a.key > b.key;
    return a.tie > b.tie;
  };
  std::priority_queue<Ref, std::vector<Ref>, decltype(cmp)> ref(cmp);
  HeapNode* root = nullptr;
  size_t next = 0;
  for (int step = 0; step < 1500; ++step) {
    bool doInsert = next < items.size() && (ref.empty() || rng() % 3 != 0);
    if (doInsert) {
      Item& it = items[next];
      it.id = (int)next++;
      it.node.key = (double)(rng() % 40);
      it.node.tie = (int64_t)(rng() % 1000) * 1000 + it.id;  // distinct ties: one right answer
      HeapNode* p = &it.node;
      maxHeap ? zqinh(&root, &p) : zqin(&root, &p);
      ref.push({it.node.key, it.node.tie, it.id});
    } else if (!ref.empty()) {
      HeapNode* top = nullptr;
      HeapNode* peek = nullptr;
      EXPECT_EQ(zqnext(&root, &peek), root);
      maxHeap ? zqouth(&root, &top) : zqout(&root, &top);
      ASSERT_EQ(top, peek);
      ASSERT_EQ(reinterpret_cast<Item*>(top)->id, ref.top().id);
      ref.pop();
    }
    ASSERT_EQ(checkHeap(root, maxHeap), (int)ref.size());
  }
}

TEST(LeftistHeap, MinAndMaxAgainstPriorityQueue) {
  for (unsigned seed : {1u, 2u, 3u}) {
    randomRun(false, seed);
    randomRun(true, seed);
  }
}

TEST(LeftistHeap, EdgeCases) {
  HeapNode* root = nullptr;
  HeapNode* out = reinterpret_cast<HeapNode*>(1);
  EXPECT_EQ(zqnext(&root, &out), nullptr);
  EXPECT_EQ(out, nullptr);
  Item a{}, b{}, c{};
  a.node.key = 1, a.node.tie = 5;
  a.node.left = a.node.right = &b.node;  // stale links are cleared
  HeapNode* p = &a.node;
  zqinh(&root, &p);
  EXPECT_EQ(root, &a.node);
  EXPECT_EQ(a.node.left, nullptr);
  EXPECT_EQ(a.node.right, nullptr);
  EXPECT_EQ(a.node.rank, 1);
  // Same key and tie: the new node goes on top.
  b.node.key = 1, b.node.tie = 5;
  p = &b.node;
  zqinh(&root, &p);
  EXPECT_EQ(root, &b.node);
  // Equal keys: the smaller tie first in the max variant too.
  c.node.key = 1, c.node.tie = 2;
  p = &c.node;
  zqinh(&root, &p);
  zqouth(&root, &out);
  EXPECT_EQ(out, &c.node);
  zqouth(&root, &out);
  zqouth(&root, &out);
  EXPECT_EQ(root, nullptr);
}

}  // namespace
