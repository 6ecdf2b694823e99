// Fixed-width item lists: membership, set and multiset comparison, joins.
#include <gtest/gtest.h>

#include <vector>

#include "qor/effects/item_lists.h"

namespace {

using Ints = std::vector<int32_t>;

// Counts are in items and the last argument is the item width in bytes. An empty vector passes
// count 0 with a pointer that may be null.
int32_t cmp(const Ints& a, const Ints& b) {
  return zlstcmp(a.data(), (int32_t)a.size(), b.data(), (int32_t)b.size(), 4);
}
int32_t cmpMul(const Ints& a, const Ints& b) {
  return zlstcmpMul(a.data(), (int32_t)a.size(), b.data(), (int32_t)b.size(), 4);
}

TEST(ItemLists, SetAndMultisetComparison) {
  // For lists without repeats, -1 means the first lies within a longer second, 1 the reverse, 0
  // the same items in any order, and 999 that each has an item the other lacks.
  struct Case { Ints a, b; int32_t set, multi; };
  const Case cases[] = {
      {{1, 2}, {2, 1, 3}, -1, -1},
      {{1, 2, 3}, {3, 1}, 1, 1},
      {{1, 4}, {1, 2}, 999, 999},
      {{1, 2}, {2, 1}, 0, 0},
      {{1, 1}, {1, 2}, 0, 999},   // the set form counts the repeats of the first list
      {{1, 1, 2}, {1, 2}, 0, 999},
      {{}, {}, 0, 0},
      {{}, {5}, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.set) << c.a.size() << " against " << c.b.size();
    EXPECT_EQ(cmpMul(c.a, c.b), c.multi) << c.a.size() << " against " << c.b.size();
  }
}

TEST(ItemLists, MembershipAndMultiplicityUseTheItemWidth) {
  const int32_t list[] = {7, 3, 7, 9};
  int32_t key = 7, absent = 4;
  EXPECT_EQ(zlstmem(list, 4, &key, 4), 0);
  // A miss returns the item count, so an empty list gives 0, the same as a hit on the first item;
  // callers must compare with the count.
  EXPECT_EQ(zlstmem(list, 4, &absent, 4), 4);
  EXPECT_EQ(zlstmem(list, 0, &key, 4), 0);
  EXPECT_EQ(zlstmul(list, 4, &key, 4), 2);
  // 8-byte items: pairs of int32 compared as a whole.
  const int32_t pairs[] = {1, 2, 2, 1, 1, 2};
  const int32_t item[] = {2, 1};
  EXPECT_EQ(zlstmem(pairs, 3, item, 8), 1);
  EXPECT_EQ(zlstmul(pairs, 3, pairs, 8), 2);
}

TEST(ItemLists, JoinListsEveryEqualPairInOrder) {
  const int32_t a[] = {1, 2, 1};
  const int32_t b[] = {1, 3, 1};
  int32_t outA[8] = {-9, -9, -9, -9, -9, -9, -9, -9}, outB[8];
  // Equal items sit at positions 0 and 2 of both lists, giving the pairs (0,0), (0,2), (2,0),
  // (2,2), with the first list varying slowest.
  ASSERT_EQ(zlstjn(a, 3, outA, b, 3, outB, 4), 4);
  EXPECT_EQ(Ints(outA, outA + 4), (Ints{0, 0, 2, 2}));
  EXPECT_EQ(Ints(outB, outB + 4), (Ints{0, 2, 0, 2}));
  // Null outputs still give the pair count.
  EXPECT_EQ(zlstjn(a, 3, nullptr, b, 3, nullptr, 4), 4);
  EXPECT_EQ(zlstjn(a, 0, outA, b, 3, outB, 4), 0);
  EXPECT_EQ(outA[4], -9);
}

}  // namespace
