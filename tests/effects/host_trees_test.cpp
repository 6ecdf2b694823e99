// The tree and associative-array extensions: loaded by name, trees keep the
// caller's nodes in key order for every key kind, duplicate keys give back the
// node already there, and the arrays find what was stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "qor/gcb.h"
#include "qor/hkeaa.h"
#include "qor/hkeavl.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

// Checks ordered trees and associative arrays obtained by name through hkExtensionLoad, plus one
// service pointer of the session. The tree tests describe where the key sits in a TestNode, hand
// the tree pointers to nodes they own, and compare what Walk returns with an order worked out
// here. Since the tree links the caller's own nodes, results are compared by address, and node
// storage must stay put until the tree is destroyed. Containers are destroyed before the extension
// that created them is released.
HkeavlExtension* LoadTrees() {
  void* word = nullptr;
  return static_cast<HkeavlExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeavl", 6, 0, &word));
}

// A node of the tests: the header, then a key of up to four doubles.
struct TestNode {
  HkeavlNodeHeader header;
  unsigned char key[32];
};
const int32_t kKeyOffset = offsetof(TestNode, key);

// Walks the tree in order and returns the visited nodes.
std::vector<TestNode*> Walk(HkeavlTree* t) {
  std::vector<TestNode*> out;
  for (void* n = t->ops->first(t); n; n = t->ops->next(t, n)) out.push_back(static_cast<TestNode*>(n));
  return out;
}

// Orders doubles the way the trees must: missing values below numbers,
// ordered by their code (the ordinary missing value before .A .. .Z).
int MissingRank(double d) {
  // Missing values are NaNs, so only they fail d == d. The rank 1000 marks a number and must stay
  // above every missing index.
  if (d == d) return 1000;
  return qorMissingIndex(d);
}
bool DoubleLess(double a, double b) {
  int ra = MissingRank(a), rb = MissingRank(b);
  // Ranks decide as soon as one side is missing: .A against -1.5 compares its index with 1000 and
  // comes first. Two equal missing values give false both ways, which makes them the same key.
  if (ra != 1000 || rb != 1000) return ra < rb;
  return a < b;
}

TEST(HostTrees, EveryKeyKindWalksInKeyOrderAndKeepsTheFirstNodeOfAKey) {
  qortest::runInStep([] {
    HkeavlExtension* x = LoadTrees();
    ASSERT_NE(x, nullptr);
    std::mt19937 rng(7);
    for (int32_t kind : {HKEAVL_KEY_BYTES, HKEAVL_KEY_DOUBLES, HKEAVL_KEY_INT32}) {
      const int32_t elements = kind == HKEAVL_KEY_BYTES ? 3 : 2;
      HkeavlKeyDescriptor d{elements, kKeyOffset, kind, 1};
      HkeavlTree* t = x->ops->create(x, &d, 0, "test tree", nullptr);
      ASSERT_NE(t, nullptr);
      // Sized once and never grown, because the tree holds addresses into it. Each key element
      // below takes one of eight values, so there are at most 8*8*8 = 512 byte keys and 64 of the
      // other kinds; 600 nodes therefore always include duplicates.
      std::vector<TestNode> nodes(600);
      std::vector<TestNode*> kept;
      for (auto& n : nodes) {
        std::memset(&n, 0, sizeof n);
        if (kind == HKEAVL_KEY_BYTES) {
          // Bytes 0xF0 to 0xF2 expose a signed comparison, which would put them before 0.
          for (int i = 0; i < 3; i++) n.key[i] = (unsigned char)(rng() % 4 == 0 ? 0xF0 + rng() % 3 : rng() % 5);
        } else if (kind == HKEAVL_KEY_DOUBLES) {
          const double pool[] = {-1.5, 0.0, 2.0, 1e300, qorMissing(), qorMissingOf('A'), qorMissingOf('B'),
                                 qorMissingUnderscore()};
          for (int i = 0; i < 2; i++) {
            double v = pool[rng() % 8];
            std::memcpy(n.key + 8 * i, &v, 8);
          }
        } else {
          for (int i = 0; i < 2; i++) {
            int32_t v = (int32_t)(rng() % 7) - 3;
            // INT32_MIN catches a comparison done by subtraction, which would overflow.
            if (rng() % 9 == 0) v = INT32_MIN;
            std::memcpy(n.key + 4 * i, &v, 4);
          }
        }
        // The result is the passed node if its key was new, otherwise the earlier node with that
        // key; a refused node stays out of the tree.
        void* held = t->ops->insert(t, &n);
        if (held == &n) kept.push_back(&n);
        else EXPECT_EQ(std::memcmp(static_cast<TestNode*>(held)->key, n.key, 16), 0);
      }
      auto less = [&](const TestNode* a, const TestNode* b) {
        for (int i = 0; i < elements; i++) {
          if (kind == HKEAVL_KEY_BYTES) {
            if (a->key[i] != b->key[i]) return a->key[i] < b->key[i];
          } else if (kind == HKEAVL_KEY_DOUBLES) {
            double u, v;
            std::memcpy(&u, a->key + 8 * i, 8);
            std::memcpy(&v, b->key + 8 * i, 8);
            // Both directions are tried because u != v is true even for two identical missing
            // values. When neither is less, the next element decides.
            if (DoubleLess(u, v)) return true;
            if (DoubleLess(v, u)) return false;
          } else {
            int32_t u, v;
            std::memcpy(&u, a->key + 4 * i, 4);
            std::memcpy(&v, b->key + 4 * i, 4);
            if (u != v) return u < v;
          }
        }
        return false;
      };
      // The kept nodes have distinct keys, so sorting has only one possible outcome and the walk
      // can be matched pointer by pointer.
      std::vector<TestNode*> expected = kept;
      std::sort(expected.begin(), expected.end(), less);
      EXPECT_EQ(Walk(t), expected) << "kind " << kind;
      EXPECT_EQ(t->ops->count(t), (int64_t)kept.size());
      for (TestNode* k : kept) EXPECT_EQ(t->ops->find(t, k->key), k);
      TestNode absent{};
      // The byte 0x7F is never generated for byte keys, so this lookup must miss.
      std::memset(absent.key, 0x7F, sizeof absent.key);
      if (kind == HKEAVL_KEY_BYTES) EXPECT_EQ(t->ops->find(t, absent.key), nullptr);
      // Emptying the tree leaves the nodes in the vector, so kept[0] can still supply a key and be
      // inserted again.
      t->ops->deleteAll(t);
      EXPECT_EQ(t->ops->first(t), nullptr);
      EXPECT_EQ(t->ops->find(t, kept[0]->key), nullptr);
      // The emptied tree takes nodes again.
      EXPECT_EQ(t->ops->insert(t, kept[0]), kept[0]);
      EXPECT_EQ(Walk(t).size(), 1u);
      t->ops->destroy(t);
    }
    x->ops->release(x);
  });
}

TEST(HostTrees, MissingValuesOrderBelowNumbersAndStayDistinct) {
  qortest::runInStep([] {
    HkeavlExtension* x = LoadTrees();
    HkeavlKeyDescriptor d{1, kKeyOffset, HKEAVL_KEY_DOUBLES, 1};
    HkeavlTree* t = x->ops->create(x, &d, 0, nullptr, nullptr);
    const double values[] = {3.0, qorMissingOf('B'), -2.0, qorMissing(), qorMissingOf('A'), 3.0};
    TestNode nodes[6]{};
    for (int i = 0; i < 6; i++) {
      std::memcpy(nodes[i].key, &values[i], 8);
      t->ops->insert(t, &nodes[i]);
    }
    std::vector<TestNode*> order = Walk(t);
    // Six nodes go in but 3.0 occurs twice, so nodes[5] is turned away.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], &nodes[3]);  // .
    EXPECT_EQ(order[1], &nodes[4]);  // .A
    EXPECT_EQ(order[2], &nodes[1]);  // .B
    EXPECT_EQ(order[3], &nodes[2]);  // -2
    EXPECT_EQ(order[4], &nodes[0]);  // 3, the first node of the key
    t->ops->destroy(t);
    x->ops->release(x);
  });
}

TEST(HostTrees, BadDescriptorsAndModesGiveNoTree) {
  qortest::runInStep([] {
    HkeavlExtension* x = LoadTrees();
    // Each entry differs from the good descriptor below in one field: no key elements, a key at
    // offset 0 where the header lies, or kind 4.
    const HkeavlKeyDescriptor bad[] = {{0, kKeyOffset, 1, 1}, {1, 0, 1, 1}, {1, kKeyOffset, 4, 1}};
    for (const auto& d : bad) EXPECT_EQ(x->ops->create(x, &d, 0, nullptr, nullptr), nullptr);
    HkeavlKeyDescriptor good{1, kKeyOffset, 1, 1};
    EXPECT_EQ(x->ops->create(x, &good, 1, nullptr, nullptr), nullptr);  // the locked mode is not here
    EXPECT_EQ(x->ops->create(x, nullptr, 0, nullptr, nullptr), nullptr);
    x->ops->release(x);
  });
}

TEST(HostTrees, AssociativeArraysFindStoredValuesByWholeKey) {
  qortest::runInStep([] {
    void* word = nullptr;
    auto* x = static_cast<HkeaaExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeaa", 5, 0, &word));
    ASSERT_NE(x, nullptr);
    int64_t kb = 0;
    wmrlmem(&kb, 0, 0);
    HkeaaOptions options{kb, 10};
    HkeaaArray* a = x->ops->create(x, &options);
    ASSERT_NE(a, nullptr);
    const int32_t v1 = 4, v2 = 9, v3 = -1;
    EXPECT_EQ(a->ops->insert(a, "ab  ", 4, &v1), 0);
    EXPECT_EQ(a->ops->insert(a, "ab", 2, &v2), 0);  // a shorter key is another key
    int32_t got = 77;
    EXPECT_EQ(a->ops->find(a, "ab  ", 4, &got), 0);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(a->ops->find(a, "ab", 2, &got), 0);
    EXPECT_EQ(got, 9);
    // Inserting a present key returns 1 instead of 0 and replaces the stored value, here 4 by -1.
    EXPECT_EQ(a->ops->insert(a, "ab  ", 4, &v3), 1);
    EXPECT_EQ(a->ops->find(a, "ab  ", 4, &got), 0);
    EXPECT_EQ(got, -1);
    // The 77 shows that a failed find returns 1 and leaves the output untouched.
    got = 77;
    EXPECT_EQ(a->ops->find(a, "ba  ", 4, &got), 1);
    EXPECT_EQ(got, 77);
    a->ops->destroy(a);
    x->ops->release(x);
  });
}

TEST(HostTrees, TextServiceIsTheSessionLanguageService) {
  qortest::runInStep([] {
    void* textService = wztxgrlh(0);
    ASSERT_NE(textService, nullptr);
    EXPECT_EQ(textService, Exported_HKHandle->nls);
  });
}

}  // namespace
