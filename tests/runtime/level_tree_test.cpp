// Level trees against std::set, with balances checked after every insertion,
// and ordered traversals that must restore the root.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "qor/runtime/level_tree.h"
#include "qor_test.h"

namespace {

// Inserts records into height-balanced trees and checks order, balances and traversal against
// std::set and a recursive walk. The tree node is embedded at the start of each record, so the
// tree links the caller's own records, and keys are named by their byte offset in the record.
// ztreord keeps its progress in the root itself: a walk must reach its null end or be stopped with
// ztreofx before the root holds its own links and balance again.
struct Level {
  TreNode node;
  double value;  // offset 24
  char name[8];  // offset 32
};

// Recomputes heights from the leaves up and checks that each stored balance is right height minus
// left height: a left height of 1 and a right height of 2 require +1.
int height(TreNode* n) {
  if (!n) return 0;
  int hl = height(n->left), hr = height(n->right);
  EXPECT_EQ(n->balance, hr - hl);
  return 1 + std::max(hl, hr);
}

// Reads the tree by plain recursion and changes nothing in it, which makes it a reference for
// ztreord.
void inorder(TreNode* n, std::vector<double>& out) {
  if (!n) return;
  inorder(n->left, out);
  out.push_back(reinterpret_cast<Level*>(n)->value);
  inorder(n->right, out);
}

TEST(LevelTree, RandomInsertionsAgainstSetAndOrderedReadBack) {
  qortest::runInStep([] {
    std::mt19937 rng(5);
    // Sized once, because the tree points into these records and a reallocation would break its
    // links.
    std::vector<Level> recs(2000);
    std::set<double> ref;
    TreNode* root = nullptr;
    for (size_t i = 0; i < recs.size(); ++i) {
      // Only 700 values are possible for 2000 records, so duplicates are certain.
      recs[i].value = (double)(rng() % 700) - 350.0;
      // An address no real node has: a new record must have its links overwritten, a rejected
      // duplicate must keep them.
      recs[i].node.left = recs[i].node.right = reinterpret_cast<TreNode*>(8);
      // Returns the inserted record, or the one already holding an equal key.
      void* got = ztrebdf(&root, &recs[i], 0, 24, nullptr);
      bool fresh = ref.insert(recs[i].value).second;
      if (fresh) {
        ASSERT_EQ(got, &recs[i]);
      } else {
        ASSERT_NE(got, &recs[i]);
        ASSERT_EQ(static_cast<Level*>(got)->value, recs[i].value);
        ASSERT_EQ(recs[i].node.left, reinterpret_cast<TreNode*>(8));  // untouched
      }
      height(root);  // balances after every insertion
    }
    std::vector<double> seen;
    inorder(root, seen);
    ASSERT_EQ(seen, std::vector<double>(ref.begin(), ref.end()));
    // 999 lies outside the generated range of -350 to 349 and must not be found.
    for (double v : {-350.0, 0.0, 12.0, 999.0}) {
      Level probe{};
      probe.value = v;
      void* f = ztrefdf(&root, &probe, -1, 24, nullptr);
      EXPECT_EQ(f != nullptr, ref.count(v) == 1);
    }
    // Ordered traversal, then the root is as it was.
    TreNode saved = *root;
    std::vector<double> walked;
    for (void* r = ztreord(root); r; r = ztreord(root)) walked.push_back(static_cast<Level*>(r)->value);
    EXPECT_EQ(walked, seen);
    EXPECT_EQ(root->left, saved.left);
    EXPECT_EQ(root->balance, saved.balance);
    // Ended early.
    EXPECT_NE(ztreord(root), nullptr);
    EXPECT_NE(ztreord(root), nullptr);
    // A walk in progress is marked in the root's balance, so no balance check may run until it
    // ends.
    EXPECT_EQ(root->balance, TRE_WALKING);
    ztreofx(root);
    EXPECT_EQ(root->left, saved.left);
    EXPECT_EQ(root->balance, saved.balance);
    ztreofx(root);  // nothing in progress: nothing happens
    EXPECT_EQ(root->left, saved.left);
    EXPECT_EQ(ztreord(nullptr), nullptr);
  });
}

TEST(LevelTree, KeyConventions) {
  qortest::runInStep([] {
    // +0 and -0 are one key, with length 0 and with a negative length.
    Level a{}, b{}, c{};
    a.value = 0.0;
    // The two zeros differ in their sign bit, so a byte comparison would treat them as two keys.
    b.value = -0.0;
    TreNode* root = nullptr;
    EXPECT_EQ(ztrebdf(&root, &a, 0, 24, nullptr), &a);
    EXPECT_EQ(ztrebdf(&root, &b, -8, 24, nullptr), &a);
    // Byte keys, and the byte routine given as a compare routine gives the same order.
    const char* names[] = {"b", "a", "\x80", "c"};
    Level n1[4] = {}, n2[4] = {};
    TreNode *r1 = nullptr, *r2 = nullptr;
    for (int i = 0; i < 4; ++i) {
      // strncpy fills the rest of the eight bytes with zeros, so the whole key is defined.
      std::strncpy(n1[i].name, names[i], 8);
      std::strncpy(n2[i].name, names[i], 8);
      ztrebdf(&r1, &n1[i], 8, 32, nullptr);
      ztrebdf(&r2, &n2[i], 8, 32, ztrecc);
    }
    std::vector<std::string> o1, o2;
    for (void* r = ztreord(r1); r; r = ztreord(r1)) o1.push_back(static_cast<Level*>(r)->name);
    for (void* r = ztreord(r2); r; r = ztreord(r2)) o2.push_back(static_cast<Level*>(r)->name);
    EXPECT_EQ(o1, (std::vector<std::string>{"a", "b", "c", "\x80"}));
    EXPECT_EQ(o1, o2);
    // One record: the root, then the end.
    TreNode* one = nullptr;
    c.value = 3;
    ztrebdf(&one, &c, 0, 24, nullptr);
    EXPECT_EQ(ztreord(one), &c);
    EXPECT_EQ(ztreord(one), nullptr);
    EXPECT_EQ(c.node.left, nullptr);
    EXPECT_EQ(c.node.balance, 0);
  });
}

// Counts calls across the whole insertion, so it is reset just before the one under test.
int gCompareCalls = 0;
// Consistent for the descent, then claims equality.
int flakyCompare(const void* probe, const void* record, int, int) {
  if (++gCompareCalls > 2) return 0;
  double x = static_cast<const Level*>(probe)->value, y = static_cast<const Level*>(record)->value;
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(LevelTree, InconsistentCompareIsReported) {
  qortest::clearLog();
  qortest::runInStep([] {
    Level a{}, b{}, c{};
    a.value = 1, b.value = 2, c.value = 3;
    TreNode* root = nullptr;
    ztrebdf(&root, &a, 0, 24, nullptr);
    ztrebdf(&root, &b, 0, 24, nullptr);
    gCompareCalls = 0;
    // The tree is 1 with 2 to its right. Going down, 3 compares greater twice, using up the two
    // honest calls; the third call then says equal, contradicting the descent, and the insertion
    // returns null.
    EXPECT_EQ(ztrebdf(&root, &c, 0, 24, flakyCompare), nullptr);
  });
  bool found = false;
  for (const auto& e : qortest::logEntries()) found = found || e.text.find("ztrebld: invalid compare") != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
