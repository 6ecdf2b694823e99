// The tree extension's caller's-table mode with the double-key operations,
// as the knot data set uses it: inserts give back the node holding an equal
// key, the walk is in key order, and the tree's lock keeps readers and a
// writer apart.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "qor/hk_handle.h"
#include "qor/hkeavl.h"
#include "qor/services.h"
#include "qor_test.h"
#include "subjects/tvl_avl.h"

namespace {

// A node: the tree's header, the key's address, a key of two doubles.
struct KnotNode {
  AvlNode header;
  double* key;
  double coords[2];
};
static_assert(offsetof(KnotNode, key) == kTvlAvlKeyOffset, "the key address at the tree's offset");

struct Extension {
  HkeavlExtension* x = nullptr;
  HkeavlTree* tree = nullptr;
  Extension() {
    void* word = nullptr;
    x = static_cast<HkeavlExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeavl", 6, 0, &word));
    if (!x) return;
    const HkeavlTableDescriptor block = {2, kTvlAvlKeyOffset, HKEAVL_KEY_TABLE, 1,
                                         reinterpret_cast<const HkeavlCallerOps*>(&tvlAvld)};
    tree = x->ops->create(x, reinterpret_cast<const HkeavlKeyDescriptor*>(&block), 0, "TVL HKEAVL Knot Tree", nullptr);
  }
  ~Extension() {
    if (tree) tree->ops->destroy(tree);
    if (x) x->ops->release(x);
  }
};

KnotNode* node(std::vector<KnotNode>* store, size_t i, double a, double b) {
  KnotNode* n = &(*store)[i];
  std::memset(n, 0, sizeof *n);
  n->coords[0] = a;
  n->coords[1] = b;
  n->key = n->coords;
  return n;
}

}  // namespace

TEST(TvlKnotTree, CallersTableMode) {
  qortest::runInStep([] {
    Extension e;
    ASSERT_NE(e.tree, nullptr);
    HkeavlTree* t = e.tree;
    std::mt19937 rng(57);
    std::uniform_int_distribution<int> u(0, 20);
    std::vector<KnotNode> store(2000);
    std::vector<std::pair<double, double>> distinct;
    for (size_t i = 0; i < store.size(); i++) {
      KnotNode* n = node(&store, i, u(rng), u(rng) * 0.5);
      const auto key = std::make_pair(n->coords[0], n->coords[1]);
      const bool seen = std::find(distinct.begin(), distinct.end(), key) != distinct.end();
      KnotNode* held = static_cast<KnotNode*>(t->ops->insert(t, n));
      if (seen) {
        EXPECT_NE(held, n);
        EXPECT_EQ(std::make_pair(held->coords[0], held->coords[1]), key);
      } else {
        EXPECT_EQ(held, n);
        distinct.push_back(key);
      }
    }
    EXPECT_EQ(t->ops->count(t), (int64_t)distinct.size());
    std::sort(distinct.begin(), distinct.end());
    std::vector<std::pair<double, double>> walked;
    for (void* n = t->ops->first(t); n; n = t->ops->next(t, n))
      walked.push_back({static_cast<KnotNode*>(n)->coords[0], static_cast<KnotNode*>(n)->coords[1]});
    EXPECT_EQ(walked, distinct);
    // 0 and -0 are one key; find takes a reference to the key's address.
    std::vector<KnotNode> more(2);
    KnotNode* zero = node(&more, 0, 0.0, 0.0);
    KnotNode* negative = node(&more, 1, -0.0, 0.0);
    void* first = t->ops->insert(t, zero);
    EXPECT_EQ(t->ops->insert(t, negative), first);
    double probe[2] = {walked.back().first, walked.back().second};
    double* ref = probe;
    ASSERT_NE(t->ops->find(t, &ref), nullptr);
    t->ops->deleteAll(t);
    EXPECT_EQ(t->ops->first(t), nullptr);
    EXPECT_EQ(t->ops->count(t), 0);
  });
}

// Readers find what a writer has added while it goes on adding: the tree's
// lock serializes them (run under the thread sanitizer with this label).
TEST(TvlKnotTree, LockedReadersAndWriter) {
  qortest::runInStep([] {
    Extension e;
    ASSERT_NE(e.tree, nullptr);
    HkeavlTree* t = e.tree;
    std::vector<KnotNode> store(4000);
    std::atomic<int> added{0};
    std::thread writer([&] {
      for (int i = 0; i < 4000; i++) {
        t->ops->insert(t, node(&store, (size_t)i, i, 1));
        added.store(i + 1, std::memory_order_release);
      }
    });
    std::vector<std::thread> readers;
    std::atomic<int> misses{0};
    for (int r = 0; r < 3; r++)
      readers.emplace_back([&] {
        for (int k = 0; k < 2000; k++) {
          const int upTo = added.load(std::memory_order_acquire);
          if (upTo == 0) continue;
          double probe[2] = {(double)(k % upTo), 1};
          double* ref = probe;
          if (!t->ops->find(t, &ref)) misses++;
        }
      });
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(t->ops->count(t), 4000);
  });
}
