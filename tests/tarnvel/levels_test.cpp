// Levelization of a Tarnvel step: the nesting order of the subject effects.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "levels/tvl_nesting.h"
#include "qor/effects/levelize_effect.h"
#include "qor/hypotheses/containment.h"
#include "qor_test.h"

namespace {

// Effects made of CLASS variables (bit k of a mask: variable k) and, for a
// continuous part, one continuous variable.
struct Effects {
  std::vector<std::vector<int32_t>> classVars, contVars;
  std::vector<LevelizeEffect> records;
  void add(unsigned mask, int cont = -1) {
    std::vector<int32_t> v;
    for (int k = 0; k < 16; k++)
      if (mask & (1u << k)) v.push_back(k);
    classVars.push_back(v);
    contVars.push_back(cont >= 0 ? std::vector<int32_t>{cont} : std::vector<int32_t>{});
  }
  const LevelizeEffect* build() {
    records.assign(classVars.size(), LevelizeEffect{});
    for (size_t i = 0; i < records.size(); i++) {
      records[i].classCount = (int32_t)classVars[i].size();
      records[i].classVars = classVars[i].empty() ? nullptr : classVars[i].data();
      records[i].contCount = (int32_t)contVars[i].size();
      records[i].contVars = contVars[i].empty() ? nullptr : contVars[i].data();
    }
    return records.data();
  }
};

// The reference: orders tried from the identity in lexicographic order, the
// first whose consecutive pairs all pass the containment test.
bool lexicographicSearch(const LevelizeEffect* e, int n, std::vector<int32_t>* order) {
  std::vector<int32_t> p((size_t)n);
  for (int i = 0; i < n; i++) p[(size_t)i] = i;
  do {
    bool ok = true;
    for (int k = 1; k < n && ok; k++) {
      const int32_t c = zlevefc(&e[p[(size_t)k]], &e[p[(size_t)k - 1]]);
      ok = c == ZLEV_SAME || c == ZLEV_CONTAINS;
    }
    if (ok) {
      *order = p;
      return true;
    }
  } while (std::next_permutation(p.begin(), p.end()));
  return false;
}

TEST(SubjectNesting, FindsTheChainOfSubjectEffects) {
  struct Case {
    std::vector<unsigned> masks;
    bool nested;
    std::vector<int32_t> order;
  } cases[] = {
      {{0x1}, true, {0}},                     // one effect: the identity
      {{0x3, 0x1}, true, {1, 0}},             // A*B, A: A is outermost
      {{0x1, 0x3, 0x7}, true, {0, 1, 2}},     // already in order
      {{0x7, 0x1, 0x3}, true, {1, 2, 0}},
      {{0x3, 0x1, 0x1}, true, {1, 2, 0}},     // equal effects keep index order
      {{0x1, 0x2}, false, {}},                // A, B: not nested
      {{0x1, 0x3, 0x5}, false, {}},           // A, A*B, A*C
  };
  for (const Case& c : cases) {
    Effects f;
    for (unsigned m : c.masks) f.add(m);
    const LevelizeEffect* e = f.build();
    std::vector<int32_t> order(c.masks.size(), -7);
    const int32_t found = tvlNestingOrder(e, (int32_t)c.masks.size(), order.data());
    EXPECT_EQ(found, c.nested ? 1 : 0) << c.masks.size();
    if (c.nested) EXPECT_EQ(order, c.order);
    else EXPECT_EQ(order, std::vector<int32_t>(c.masks.size(), -7));  // untouched
  }
  // A continuous part: x*A does not contain A.
  Effects f;
  f.add(0x1);
  f.add(0x1, 0);
  std::vector<int32_t> order(2);
  EXPECT_EQ(tvlNestingOrder(f.build(), 2, order.data()), 0);
}

TEST(SubjectNesting, AgreesWithTheLexicographicSearchUpToSevenEffects) {
  std::mt19937 rng(20261218);
  int nestedSeen = 0;
  for (int trial = 0; trial < 3000; trial++) {
    const int n = 1 + trial % 7;
    Effects f;
    // Half the fixtures are chains (with repeats) in shuffled order, the rest
    // random sets, some with a continuous part.
    const bool chain = trial % 2 == 0;
    unsigned mask = 0;
    for (int i = 0; i < n; i++) {
      if (chain) {
        if (rng() % 3 != 0) mask |= 1u << (rng() % 6);
        if (!mask) mask = 1;
        f.add(mask);
      } else {
        f.add(1 + rng() % 15, rng() % 5 == 0 ? 0 : -1);
      }
    }
    if (chain) {
      std::vector<size_t> perm((size_t)n);
      for (int i = 0; i < n; i++) perm[(size_t)i] = (size_t)i;
      std::shuffle(perm.begin(), perm.end(), rng);
      Effects g;
      for (size_t i : perm) g.classVars.push_back(f.classVars[i]), g.contVars.push_back(f.contVars[i]);
      f = g;
    }
    const LevelizeEffect* e = f.build();
    std::vector<int32_t> want, got((size_t)n, -1);
    const bool found = lexicographicSearch(e, n, &want);
    ASSERT_EQ(tvlNestingOrder(e, n, got.data()) == 1, found) << "trial " << trial;
    if (found) {
      EXPECT_EQ(got, want) << "trial " << trial;
      nestedSeen++;
    }
  }
  EXPECT_GT(nestedSeen, 1000);
}

TEST(SubjectNesting, TwelveEffectsAtOnce) {
  // Twelve nested effects, innermost first: the lexicographic search would
  // step through about 479 million orders before the accepted one, seconds
  // of processor time; the direct one takes microseconds.
  Effects f;
  for (int i = 11; i >= 0; i--) f.add((1u << (i + 1)) - 1);
  const LevelizeEffect* e = f.build();
  std::vector<int32_t> order(12);
  const double start = qortest::threadCpuSeconds();
  const int32_t found = tvlNestingOrder(e, 12, order.data());
  const double seconds = qortest::threadCpuSeconds() - start;
  ASSERT_EQ(found, 1);
  for (int k = 0; k < 12; k++) EXPECT_EQ(order[(size_t)k], 11 - k);
  EXPECT_LT(seconds, 0.1);
}

}  // namespace
