// The double-key tree operations against an ordered map: 10^4 random keys
// under mixed adds and removals with the in-order walk checked, the
// neighbours of the fuzzier, NaN components, and the locked forms with
// concurrent readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "subjects/tvl_avl.h"

namespace {

using Key = std::vector<double>;

struct Node {
  AvlNode header;
  const double* key;
  double components[2];
};
static_assert(offsetof(Node, key) == (size_t)kTvlAvlKeyOffset, "the key address follows the node header");

Node* makeNode(std::vector<std::unique_ptr<Node>>* store, const Key& k) {
  store->push_back(std::make_unique<Node>());
  Node* n = store->back().get();
  n->components[0] = k[0];
  n->components[1] = k[1];
  n->key = n->components;
  return n;
}

std::vector<Key> walk(const TvlAvlControl& t) {
  std::vector<Key> keys;
  for (AvlNode* n = zavl_first_node(t.root); n; n = zavl_next_node(n)) {
    const Node* node = reinterpret_cast<const Node*>(n);
    keys.push_back({node->key[0], node->key[1]});
  }
  return keys;
}

TEST(TarnvelDoubleKeyTree, RandomKeysAgreeWithAnOrderedMap) {
  for (const TvlAvlOps* ops : {&tvlAvld, &tvlAvld2}) {
    std::mt19937_64 rng(11);
    // Few distinct first components make ties decided by the second one;
    // negative values and -0.0 test the signed comparison.
    std::uniform_int_distribution<int> first(-20, 20);
    std::uniform_real_distribution<double> second(-1, 1);
    auto randomKey = [&] {
      const int a = first(rng);
      return Key{a == 0 ? -0.0 : a * 0.25, std::round(second(rng) * 64) / 64};
    };
    TvlAvlControl t{nullptr, kTvlAvlKeyOffset, 2, nullptr};
    std::map<Key, Node*> model;
    std::vector<std::unique_ptr<Node>> store;
    for (int step = 0; step < 10000; step++) {
      const Key k = randomKey();
      const double* ref = k.data();
      const int op = (int)(rng() % 5);
      if (op <= 2) {
        Node* n = makeNode(&store, k);
        n->header.left = n->header.right = 77;
        void* got = ops->adder(&t, n);
        auto it = model.find(k);
        if (it == model.end()) {
          ASSERT_EQ(got, n);
          model[k] = n;
        } else {
          ASSERT_EQ(got, it->second);
          EXPECT_EQ(n->header.left, 77u);  // a refused node keeps its links
        }
      } else if (op == 3) {
        void* got = ops->killer(&t, &ref);
        auto it = model.find(k);
        ASSERT_EQ(got, it == model.end() ? nullptr : it->second);
        if (it != model.end()) {
          EXPECT_EQ(it->second->header.left, 0u);
          EXPECT_EQ(it->second->header.right, 0u);
          model.erase(it);
        }
      } else {
        void *below = reinterpret_cast<void*>(1), *above = reinterpret_cast<void*>(1);
        void* got = ops->fuzzier(&t, &ref, &below, &above);
        auto it = model.find(k);
        ASSERT_EQ(got, it == model.end() ? nullptr : it->second);
        EXPECT_EQ(ops->finder(&t, &ref), got);
        auto upper = model.upper_bound(k), lower = model.lower_bound(k);
        EXPECT_EQ(above, upper == model.end() ? nullptr : upper->second);
        EXPECT_EQ(below, lower == model.begin() ? nullptr : std::prev(lower)->second);
      }
      if (step % 500 == 0 || step == 9999) {
        std::vector<Key> want;
        for (const auto& [key, node] : model) want.push_back(key);
        ASSERT_EQ(walk(t), want) << step;
      }
    }
    // Neighbours outside the keys: below all, the smallest is above; above
    // all, the largest is below.
    ASSERT_FALSE(model.empty());
    const Key low = {-100, 0}, high = {100, 0};
    const double *lowRef = low.data(), *highRef = high.data();
    void *below = nullptr, *above = nullptr;
    EXPECT_EQ(ops->fuzzier(&t, &lowRef, &below, &above), nullptr);
    EXPECT_EQ(below, nullptr);
    EXPECT_EQ(above, model.begin()->second);
    EXPECT_EQ(ops->fuzzier(&t, &highRef, &below, nullptr), nullptr);
    EXPECT_EQ(below, model.rbegin()->second);
    while (!model.empty()) {
      const Key k = model.begin()->first;
      const double* ref = k.data();
      ASSERT_EQ(ops->killer(&t, &ref), model.begin()->second);
      model.erase(model.begin());
    }
    EXPECT_EQ(t.root, nullptr);
  }
}

// A NaN component is passed over: the key matches the node that agrees on
// the others, and an empty tree gives no neighbours.
TEST(TarnvelDoubleKeyTree, NaNComponentsAndTheEmptyTree) {
  TvlAvlControl t{nullptr, kTvlAvlKeyOffset, 2, nullptr};
  void *below = reinterpret_cast<void*>(1), *above = reinterpret_cast<void*>(1);
  const Key probe = {1, 2};
  const double* ref = probe.data();
  EXPECT_EQ(tvlAvld.fuzzier(&t, &ref, &below, &above), nullptr);
  EXPECT_EQ(below, nullptr);
  EXPECT_EQ(above, nullptr);
  std::vector<std::unique_ptr<Node>> store;
  for (double a : {0.0, 1.0, 2.0}) tvlAvld.adder(&t, makeNode(&store, {a, 5}));
  const Key nanFirst = {std::nan(""), 5}, nanSecond = {1, std::nan("")};
  const double *r1 = nanFirst.data(), *r2 = nanSecond.data();
  // With the first component passed over, the first node met with second
  // component 5 matches.
  EXPECT_NE(tvlAvld.finder(&t, &r1), nullptr);
  EXPECT_EQ(tvlAvld.finder(&t, &r2), store[1].get());
}

// A reader-writer lock in the extension's form.
struct SharedLock {
  TvlAvlLock ops;
  std::shared_mutex mutex;
};
thread_local bool exclusiveHeld = false;
void acquire(TvlAvlLock* l, int32_t exclusive, int32_t) {
  SharedLock* s = reinterpret_cast<SharedLock*>(l);
  if (exclusive) s->mutex.lock();
  else s->mutex.lock_shared();
  exclusiveHeld = exclusive != 0;
}
void release(TvlAvlLock* l) {
  SharedLock* s = reinterpret_cast<SharedLock*>(l);
  if (exclusiveHeld) s->mutex.unlock();
  else s->mutex.unlock_shared();
}

// Two writers add and remove their own keys while readers look up keys that
// stay in the tree all along: every lookup of those succeeds.
TEST(TarnvelDoubleKeyTree, SafeFormsUnderConcurrentReaders) {
  SharedLock lock;
  lock.ops = {acquire, release};
  TvlAvlControl t{nullptr, kTvlAvlKeyOffset, 2, &lock.ops};
  std::vector<std::unique_ptr<Node>> fixed;
  for (int i = 0; i < 200; i++) tvlAvld2.safeAdder(&t, makeNode(&fixed, {i * 1.0, 0.5}));
  const int writers = 2, readers = 3, rounds = 1000;
  std::vector<std::vector<std::unique_ptr<Node>>> stores(writers);
  std::vector<int> misses(readers, 0);
  std::vector<std::thread> pool;
  for (int w = 0; w < writers; w++)
    pool.emplace_back([&, w] {
      for (int i = 0; i < rounds; i++) {
        Node* n = makeNode(&stores[(size_t)w], {i * 0.1, w + 1.0});
        EXPECT_EQ(tvlAvld2.safeAdder(&t, n), n);
        if (i % 3 == 0) {
          const double* mine = n->key;
          EXPECT_EQ(tvlAvld2.safeKiller(&t, &mine), n);
        }
      }
    });
  for (int r = 0; r < readers; r++)
    pool.emplace_back([&, r] {
      for (int i = 0; i < rounds; i++) {
        const Key k = {(double)((i * 7 + r) % 200), 0.5};
        const double* ref = k.data();
        void *below = nullptr, *above = nullptr;
        if (!tvlAvld2.safeFinder(&t, &ref)) misses[(size_t)r]++;
        if (!tvlAvld2.safeFuzzier(&t, &ref, &below, &above)) misses[(size_t)r]++;
      }
    });
  for (auto& th : pool) th.join();
  for (int m : misses) EXPECT_EQ(m, 0);
  std::map<Key, int> want;
  for (int i = 0; i < 200; i++) want[{i * 1.0, 0.5}] = 1;
  for (int w = 0; w < writers; w++)
    for (int i = 0; i < rounds; i++)
      if (i % 3 != 0) want[{i * 0.1, w + 1.0}] = 1;
  std::vector<Key> keys;
  for (const auto& [k, v] : want) keys.push_back(k);
  EXPECT_EQ(walk(t), keys);
}

}  // namespace
