// The subject-tree operations against an ordered map: random adds, kills,
// finds and neighbours, the in-order walk, and the locked forms from several
// threads; the data-order levels of continuous subject effects; the
// sub-subject indexes and their tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "subjects/tvl_avl.h"
#include "subjects/tvl_level_cont.h"
#include "subjects/tvl_sub_subjects.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"

namespace tarnvel_subject_tree_test {

namespace {

using Key = std::vector<int64_t>;

// A node: the runtime header, then the key's address, then the key.
struct Node {
  AvlNode header;
  const int64_t* key;
  int64_t components[3];
};
static_assert(offsetof(Node, key) == (size_t)kTvlAvlKeyOffset, "the key address follows the node header");

Key keyOf(const void* node) {
  const Node* n = static_cast<const Node*>(node);
  return Key(n->key, n->key + 3);
}

std::vector<Key> walk(const TvlAvlControl& t) {
  std::vector<Key> keys;
  for (AvlNode* n = zavl_first_node(t.root); n; n = zavl_next_node(n)) keys.push_back(keyOf(n));
  return keys;
}

std::vector<Key> reverseWalk(const TvlAvlControl& t) {
  std::vector<Key> keys;
  for (AvlNode* n = zavl_last_node(t.root); n; n = zavl_prev_node(n)) keys.push_back(keyOf(n));
  return keys;
}

Node* makeNode(std::vector<std::unique_ptr<Node>>* store, const Key& k) {
  store->push_back(std::make_unique<Node>());
  Node* n = store->back().get();
  for (int i = 0; i < 3; i++) n->components[i] = k[(size_t)i];
  n->key = n->components;
  return n;
}

// Both tables, over the same random operations, agree with the map.
TEST(TarnvelSubjectTree, RandomOperationsAgreeWithAnOrderedMap) {
  for (const TvlAvlOps* ops : {&tvlAvl, &tvlAvl2}) {
    std::mt19937_64 rng(5);
    // Small ranges make equal keys, keys differing in the last component only
    // and negative components frequent.
    auto randomKey = [&] { return Key{(int64_t)(rng() % 5) - 2, (int64_t)(rng() % 4) - 1, (int64_t)(rng() % 7) - 3}; };
    TvlAvlControl t{nullptr, kTvlAvlKeyOffset, 3, nullptr};
    std::map<Key, Node*> model;
    std::vector<std::unique_ptr<Node>> store;
    for (int step = 0; step < 4000; step++) {
      const Key k = randomKey();
      const int64_t* ref = k.data();
      const int op = (int)(rng() % 4);
      if (op <= 1) {
        Node* n = makeNode(&store, k);
        n->header.left = n->header.right = 77;  // untouched when the key is present
        void* got = ops->adder(&t, n);
        auto it = model.find(k);
        if (it == model.end()) {
          EXPECT_EQ(got, n);
          model[k] = n;
        } else {
          EXPECT_EQ(got, it->second);
          EXPECT_EQ(n->header.left, 77u);
          EXPECT_EQ(n->header.right, 77u);
        }
      } else if (op == 2) {
        void* got = ops->killer(&t, &ref);
        auto it = model.find(k);
        EXPECT_EQ(got, it == model.end() ? nullptr : it->second);
        if (it != model.end()) {
          EXPECT_EQ(it->second->header.left, 0u);
          model.erase(it);
        }
      } else {
        void *below = reinterpret_cast<void*>(1), *above = reinterpret_cast<void*>(1);
        void* got = ops->fuzzier(&t, &ref, &below, &above);
        auto it = model.find(k);
        EXPECT_EQ(got, it == model.end() ? nullptr : it->second);
        EXPECT_EQ(ops->finder(&t, &ref), got);
        auto upper = model.upper_bound(k), lower = model.lower_bound(k);
        EXPECT_EQ(above, upper == model.end() ? nullptr : upper->second);
        EXPECT_EQ(below, lower == model.begin() ? nullptr : std::prev(lower)->second);
      }
      if (step % 97 == 0) {
        std::vector<Key> want;
        for (const auto& [key, node] : model) want.push_back(key);
        ASSERT_EQ(walk(t), want) << step;
        std::reverse(want.begin(), want.end());
        ASSERT_EQ(reverseWalk(t), want) << step;
      }
    }
    // Emptied key by key, the tree ends with no root.
    while (!model.empty()) {
      const Key k = model.begin()->first;
      const int64_t* ref = k.data();
      EXPECT_EQ(ops->killer(&t, &ref), model.begin()->second);
      model.erase(model.begin());
    }
    EXPECT_EQ(t.root, nullptr);
  }
}

// A reader-writer lock in the extension's form.
struct SharedLock {
  TvlAvlLock ops;
  std::shared_mutex mutex;
  thread_local static bool exclusiveHeld;
};
thread_local bool SharedLock::exclusiveHeld = false;
void acquire(TvlAvlLock* l, int32_t exclusive, int32_t) {
  SharedLock* s = reinterpret_cast<SharedLock*>(l);
  if (exclusive) s->mutex.lock();
  else s->mutex.lock_shared();
  SharedLock::exclusiveHeld = exclusive != 0;
}
void release(TvlAvlLock* l) {
  SharedLock* s = reinterpret_cast<SharedLock*>(l);
  if (SharedLock::exclusiveHeld) s->mutex.unlock();
  else s->mutex.unlock_shared();
}

TEST(TarnvelSubjectTree, LockedFormsFromSeveralThreads) {
  SharedLock lock;
  lock.ops = {acquire, release};
  TvlAvlControl t{nullptr, kTvlAvlKeyOffset, 3, &lock.ops};
  const int threads = 4, perThread = 500;
  std::vector<std::vector<std::unique_ptr<Node>>> stores(threads);
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; w++)
    pool.emplace_back([&, w] {
      for (int i = 0; i < perThread; i++) {
        // Every thread adds its own keys, some twice, and looks up the others'.
        const Key k = {i % 7, w, i};
        Node* n = makeNode(&stores[(size_t)w], k);
        void* first = tvlAvl.safeAdder(&t, n);
        EXPECT_EQ(first, n);
        Node* again = makeNode(&stores[(size_t)w], k);
        EXPECT_EQ(tvlAvl.safeAdder(&t, again), n);
        const Key other = {i % 7, (w + 1) % threads, i};
        const int64_t* ref = other.data();
        void *below = nullptr, *above = nullptr;
        tvlAvl.safeFuzzier(&t, &ref, &below, &above);
        tvlAvl.safeFinder(&t, &ref);
        if (i % 5 == 0) {
          const int64_t* mine = n->key;
          EXPECT_EQ(tvlAvl.safeKiller(&t, &mine), n);
        }
      }
    });
  for (auto& th : pool) th.join();
  std::map<Key, int> want;
  for (int w = 0; w < threads; w++)
    for (int i = 0; i < perThread; i++)
      if (i % 5 != 0) want[{i % 7, w, i}] = 1;
  std::vector<Key> keys;
  for (const auto& [k, v] : want) keys.push_back(k);
  EXPECT_EQ(walk(t), keys);
}

}  // namespace

namespace {

// Data-order levels of a continuous subject effect: a change of value or of
// level index opens a level; values within the tolerance share one.
TEST(TarnvelSubjects, DataOrderLevelsOfContinuousEffects) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, int64_t>> observations;  // value, level index
    std::vector<int64_t> levels;
  } cases[] = {
      {"a, b, a", {{1, 0}, {2, 0}, {1, 0}}, {0, 1, 2}},
      {"value 0.98723 at level 0 and 0 at level 1", {{0.98723, 0}, {0, 1}}, {0, 1}},
      {"within the tolerance", {{1, 0}, {1 + 1e-14, 0}, {1 + 2e-14, 0}}, {0, 0, 0}},
      {"same value, another level", {{3, 0}, {3, 1}, {3, 1}}, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    int64_t counters[2] = {0, 0}, lastLevels[2] = {-1, -1};
    double lastValues[2] = {0, 0};
    std::vector<int64_t> got;
    for (const auto& [value, level] : c.observations)
      got.push_back(LevelContSG(1, level, counters, lastValues, lastLevels, value, 1e-12));
    EXPECT_EQ(got, c.levels) << c.what;
    EXPECT_EQ(counters[0], 0) << c.what;
  }
}

}  // namespace


namespace {

// The indexes of keys read in order, the tree built from them, and look-ups.
TEST(TarnvelSubjects, SubSubjectIndexes) {
  struct Case {
    int32_t K;
    std::vector<int64_t> keys, indexes;
  } cases[] = {
      {2, {1, 1, 1, 1, 1, 2, 2, 3, 2, 3, 2, 5}, {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1}},
      // An inner index counts within the outermost level, not its parent.
      {3, {1, 1, 1, 1, 1, 2, 1, 2, 3, 2, 3, 4}, {0, 0, 0, 0, 0, 1, 0, 1, 2, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    const int64_t n = (int64_t)c.keys.size() / c.K;
    std::vector<int64_t> got((size_t)(n * c.K));
    tvlSubSubjectIndexes(c.keys.data(), n, c.K, got.data());
    EXPECT_EQ(got, c.indexes) << "K " << c.K;
    qortest::runInStep([&] {
      TvlProcState s;
      std::memset(&s, 0, sizeof s);
      s.byGroupPool = xmpoolc(0, 1024, 0x5004);
      // A key met again later keeps the indexes of its first row.
      std::vector<int64_t> levels = c.keys, counters = got;
      levels.insert(levels.end(), c.keys.begin(), c.keys.begin() + c.K);
      counters.insert(counters.end(), (size_t)c.K, 99);
      const TvlSubSubjectStore store{n + 1, c.K, 0, 0, levels.data(), counters.data(), nullptr, 0};
      ASSERT_EQ(tvlsubt(&s, &store), 0);
      std::vector<int64_t> out((size_t)c.K);
      for (int64_t r = 0; r < n; r++) {
        EXPECT_EQ(tvlsubid(&s, c.keys.data() + r * c.K, out.data()), 0);
        EXPECT_EQ(out, std::vector<int64_t>(got.begin() + r * c.K, got.begin() + (r + 1) * c.K)) << r;
      }
      const std::vector<int64_t> absent((size_t)c.K, 7);
      EXPECT_EQ(tvlsubid(&s, absent.data(), out.data()), c.K);
      EXPECT_EQ(out, std::vector<int64_t>((size_t)c.K, -1));
      xmpoold(s.byGroupPool);
    });
  }
}

}  // namespace

namespace {

// The store of the data pass keeps a node's levels and counters in memory,
// or in UTSST when the available memory is less than ten times their size;
// the tree built from either answers alike, and UTSST goes with the store.
TEST(TarnvelSubjects, SubSubjectStoreInMemoryAndInUtsst) {
  // 1000 nodes of 2 cells: 32000 bytes, ten times 312.5 kilobytes.
  EXPECT_TRUE(tvlSubSubjectRowsOnFile(1000, 2, 312));
  EXPECT_FALSE(tvlSubSubjectRowsOnFile(1000, 2, 313));
  const int32_t K = 3;
  const std::vector<int64_t> keys = {1, 1, 1, 1, 1, 2, 1, 2, 3, 2, 3, 4};
  const std::vector<int64_t> want = {0, 0, 0, 0, 0, 1, 0, 1, 2, 1, 0, 0};
  for (const bool onFile : {false, true}) {
    qortest::runInStep([&] {
      TvlProcState s;
      std::memset(&s, 0, sizeof s);
      s.byGroupPool = xmpoolc(0, 1024, 0x5004);
      TvlSubSubjectStore store;
      ASSERT_EQ(tvlSubSubjectStoreBegin(&s, &store, 4, K, onFile), 0);
      EXPECT_EQ(store.onFile, onFile ? 1 : 0);
      for (int r = 0; r < 4; r++) ASSERT_EQ(tvlSubSubjectStoreAdd(&s, &store, &keys[3 * r], &want[3 * r]), 0);
      EXPECT_EQ(store.rows, 4);
      ASSERT_EQ(tvlsubt(&s, &store), 0) << onFile;
      tvlSubSubjectStoreRelease(&store);
      EXPECT_EQ(store.file, nullptr);
      std::vector<int64_t> out(K);
      for (int r = 0; r < 4; r++) {
        EXPECT_EQ(tvlsubid(&s, &keys[3 * r], out.data()), 0) << onFile;
        EXPECT_EQ(out, std::vector<int64_t>(want.begin() + 3 * r, want.begin() + 3 * r + 3)) << onFile << " row " << r;
      }
      xmpoold(s.byGroupPool);
    });
  }
}

// Without a store the sub-subject tree is built from the keys of UTOBS at
// the first look-up: the indexes of the nested example, -1 for a key that
// never occurred.
TEST(TarnvelSubjects, SubSubjectTreeFromTheIndexFile) {
  qortest::runInStep([&] {
    TvlProcState s;
    std::memset(&s, 0, sizeof s);
    s.byGroupPool = xmpoolc(0, 1024, 0x5004);
    TvlSubjectIndex x{};
    x.levelCells = 3;
    s.subjectIndex = &x;
    const int64_t keys[4][3] = {{1, 1, 1}, {1, 1, 2}, {1, 2, 3}, {2, 3, 4}};
    const int64_t want[4][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 2}, {1, 0, 0}};
    double buffer[6] = {};
    s.indexRecord = buffer;
    s.indexRecordLength = 6;
    s.nObsUsed = 4;
    ASSERT_EQ(tvlutOpenIndex(&s), 0);
    for (int64_t r = 0; r < 4; r++) {
      const int64_t rec[6] = {r, 0, r + 1, keys[r][0], keys[r][1], keys[r][2]};
      ASSERT_EQ(tvlutWriteIndex(&s, r, rec, 6), 0);
    }
    int64_t out[3];
    for (int r = 3; r >= 0; r--) {
      EXPECT_EQ(tvlsubid(&s, keys[r], out), 0) << r;
      EXPECT_EQ(std::vector<int64_t>(out, out + 3), std::vector<int64_t>(want[r], want[r] + 3)) << r;
    }
    const int64_t absent[3] = {2, 3, 5};
    EXPECT_EQ(tvlsubid(&s, absent, out), 3);
    EXPECT_EQ(std::vector<int64_t>(out, out + 3), std::vector<int64_t>(3, -1));
    xmpoold(s.byGroupPool);
  });
}

}  // namespace

}  // namespace tarnvel_subject_tree_test
