// Order statistics by partial sort and the sorting helpers, against a full sort.
#include <algorithm>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "qor/posterior/sorting.h"

namespace {

// Arguments in order: number of values, values, weights or null, number of positions, positions,
// lower results, upper results or null, records or null, bytes per record, room for one record
// while swapping.
typedef int32_t (*PartialSort)(int64_t, double*, double*, int32_t, const double*, double*, double*, void*, int32_t,
                               void*);

struct Variant {
  const char* name;
  PartialSort fn;
};
const Variant kVariants[] = {{"zqpsort", zqpsort}, {"zqpsort_qornobs", zqpsort_qornobs}};

TEST(PartialSort, EdgeCasesOfThePositions) {
  // Position p counts from 0 in sorted order: lower is the value there and upper the next one. For
  // {1, 1, 1, 5, 7} position 2 gives 1 and 5. At the last position upper repeats lower, and a
  // position may occur twice.
  struct Case {
    std::vector<double> x, positions, lower, upper;
  };
  const std::vector<Case> cases = {
      {{4}, {-1, -0.5, 0}, {4, 4, 4}, {4, 4, 4}},
      {{3, 9, 1, 7}, {0, 3}, {1, 9}, {3, 9}},
      {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 5, 12}, {2, 2, 2}, {2, 2, 2}},
      {{1, 1, 1, 5, 7}, {0, 1, 2}, {1, 1, 1}, {1, 1, 5}},
      {{1, 2, 3, 5, 5, 6}, {4, 5}, {5, 6}, {6, 6}},
      {{6, 1, 2, 3, 6}, {1, 4}, {2, 6}, {3, 6}},
      {{9, 1, 5, 7}, {0, 1, 3}, {1, 5, 9}, {5, 7, 9}},
      {{5, 3, 8, 1, 9, 2, 7, 4, 6, 0, 11, 10, 12}, {6, 6}, {6, 6}, {7, 7}},
  };
  for (const Variant& v : kVariants)
    for (const Case& c : cases) {
      // A copy, because the partial sort rearranges its input.
      std::vector<double> x = c.x, lo(c.positions.size()), up(c.positions.size());
      ASSERT_EQ(v.fn((int64_t)x.size(), x.data(), nullptr, (int32_t)c.positions.size(), c.positions.data(),
                     lo.data(), up.data(), nullptr, 0, nullptr),
                0)
          << v.name;
      EXPECT_EQ(lo, c.lower) << v.name << " " << ::testing::PrintToString(c.x);
      EXPECT_EQ(up, c.upper) << v.name << " " << ::testing::PrintToString(c.x);
    }
}

TEST(PartialSort, RefusedArguments) {
  double x[5] = {5, 4, 3, 2, 1}, lo[3], up[3];
  const double keep[5] = {5, 4, 3, 2, 1};
  // Positions must ascend and lie from -1 to n - 1, here 4; -1.5 and 4.5 are just outside.
  const double unordered[2] = {3, 1}, tooLow[1] = {-1.5}, tooHigh[1] = {4.5}, fine[1] = {2};
  for (const Variant& v : kVariants) {
    std::memcpy(x, keep, sizeof x);
    EXPECT_EQ(v.fn(5, x, nullptr, 2, unordered, lo, up, nullptr, 0, nullptr), -1);
    EXPECT_EQ(v.fn(5, x, nullptr, 1, tooLow, lo, up, nullptr, 0, nullptr), -1);
    EXPECT_EQ(v.fn(5, x, nullptr, 1, tooHigh, lo, up, nullptr, 0, nullptr), -1);
    EXPECT_EQ(v.fn(0, x, nullptr, 1, fine, lo, up, nullptr, 0, nullptr), -1);
    EXPECT_EQ(v.fn(5, x, nullptr, 0, fine, lo, up, nullptr, 0, nullptr), -1);
    EXPECT_EQ(std::memcmp(x, keep, sizeof x), 0);
    // Weights with a zero sum have a return code of their own, and position 2 leaves its target 3
    // in lo[0].
    double zero[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(v.fn(5, x, zero, 1, fine, lo, up, nullptr, 0, nullptr), -2);
    EXPECT_EQ(lo[0], 3);  // the target p + 1
    // Unit weights give what no weights give.
    double ones[5] = {1, 1, 1, 1, 1};
    const double all[5] = {0, 1, 2, 3, 4};
    double wl[5], wu[5], nl[5], nu[5];
    double y[5] = {5, 4, 3, 2, 1};
    ASSERT_EQ(v.fn(5, x, ones, 5, all, wl, wu, nullptr, 0, nullptr), 0);
    ASSERT_EQ(v.fn(5, y, nullptr, 5, all, nl, nu, nullptr, 0, nullptr), 0);
    EXPECT_EQ(std::vector<double>(wl, wl + 5), std::vector<double>(nl, nl + 5));
    EXPECT_EQ(std::vector<double>(wu, wu + 5), std::vector<double>(nu, nu + 5));
  }
}

// Random tied arrays and up to 200 positions (past the fixed stack), with
// upper values or without, with records, and with weights, against a full sort.
TEST(PartialSort, RandomTiedArraysAgainstAFullSort) {
  std::mt19937_64 rng(20261218);
  for (const Variant& v : kVariants)
    for (int round = 0; round < 300; round++) {
      const int64_t n = 1 + (int64_t)(rng() % 600);
      // Every third round draws from at most five distinct values, which makes long runs of ties.
      const int range = 1 + (int)(rng() % (round % 3 == 0 ? 5 : 1000));
      std::vector<double> x(n);
      for (auto& e : x) e = (double)(rng() % range) - range / 2;
      std::vector<double> sorted = x;
      std::sort(sorted.begin(), sorted.end());
      const int32_t count = 1 + (int32_t)(rng() % 200);
      std::vector<double> pos(count);
      for (auto& p : pos) p = (double)(rng() % n);
      // Pins the first and last position in one round of four. With a single position the second
      // assignment wins and it becomes n - 1.
      if (round % 4 == 0) pos[0] = 0, pos[count - 1] = (double)(n - 1);
      std::sort(pos.begin(), pos.end());
      // Each record starts as the index of its value, so after the sort records[i] tells where
      // y[i] came from. swap has room for one 8-byte record.
      std::vector<int64_t> records(n);
      for (int64_t i = 0; i < n; i++) records[i] = i;
      std::vector<double> y = x, lo(count), up(count);
      int64_t swap;
      const bool withUpper = round % 5 != 1;
      ASSERT_EQ(v.fn(n, y.data(), nullptr, count, pos.data(), lo.data(), withUpper ? up.data() : nullptr,
                     records.data(), 8, &swap),
                0);
      for (int32_t k = 0; k < count; k++) {
        const int64_t p = (int64_t)pos[k];
        ASSERT_EQ(lo[k], sorted[p]) << v.name << " round " << round << " k " << k;
        if (withUpper) {
          ASSERT_EQ(up[k], sorted[std::min(p + 1, n - 1)]) << v.name << " round " << round;
        }
      }
      for (int64_t i = 0; i < n; i++) ASSERT_EQ(y[i], x[records[i]]) << "records travel with the values";
    }
}

TEST(PartialSort, WeightsAgainstCumulativeWeights) {
  std::mt19937_64 rng(7);
  for (const Variant& v : kVariants)
    for (int round = 0; round < 200; round++) {
      // At least 3, because the positions below are drawn modulo n - 2.
      const int64_t n = 3 + (int64_t)(rng() % 300);
      // Weights in halves adding up to n: the scaled weights are the weights.
      std::vector<int> halves(n, 2);
      // Moves half units from one weight to another, so the sum stays n and the weights stay
      // between 0.5 and 2. Halves add up exactly in binary, which the equality test on cum below
      // relies on.
      for (int64_t t = 0; t < n; t++) {
        const int64_t i = rng() % n, j = rng() % n;
        if (halves[i] < 4 && halves[j] > 1 && i != j) halves[i]++, halves[j]--;
      }
      std::vector<double> x(n), w(n);
      for (int64_t i = 0; i < n; i++) {
        x[i] = (double)(rng() % 50);
        w[i] = halves[i] / 2.0;
      }
      std::vector<int64_t> order(n);
      for (int64_t i = 0; i < n; i++) order[i] = i;
      // The order among tied values does not affect the expected results: the running sum at the
      // end of the ties is the same, and inside them the next value is equal.
      std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return x[a] < x[b]; });
      std::vector<double> cum(n);
      double c = 0;
      for (int64_t j = 0; j < n; j++) cum[j] = c += w[order[j]];
      const int32_t count = 1 + (int32_t)(rng() % 100);
      std::vector<double> pos(count);
      // Positions 1 to n - 2 give targets 2 to n - 1, below the total n, so the search for j stops
      // inside the array.
      for (auto& p : pos) p = 1 + (double)(rng() % (n - 2));
      std::sort(pos.begin(), pos.end());
      std::vector<double> y = x, wy = w, lo(count), up(count);
      ASSERT_EQ(v.fn(n, y.data(), wy.data(), count, pos.data(), lo.data(), up.data(), nullptr, 0, nullptr), 0);
      for (int32_t k = 0; k < count; k++) {
        const double t = pos[k] + 1;
        int64_t j = 0;
        while (cum[j] < t) j++;
        const double wantLo = x[order[j]];
        // Reaching the target exactly moves upper on to the next value. With sorted values 1, 2, 3
        // and weights 0.5, 1.5, 1 the sums are 0.5, 2, 3; position 1 has target 2, so lower is 2
        // and upper is 3.
        const double wantUp = cum[j] == t ? x[order[std::min(j + 1, n - 1)]] : wantLo;
        ASSERT_EQ(lo[k], wantLo) << v.name << " round " << round << " t " << t;
        ASSERT_EQ(up[k], wantUp) << v.name << " round " << round << " t " << t;
      }
    }
}

TEST(SortingHelpers, QuicksortWithCompanion) {
  std::mt19937_64 rng(3);
  for (int64_t n : {0, 1, 8, 9, 10, 100, 5000}) {
    for (int kind = 0; kind < 4; kind++) {
      std::vector<double> x(n), c(n);
      for (int64_t i = 0; i < n; i++) {
        x[i] = kind == 0 ? (double)(rng() % 97) : kind == 1 ? (double)i : kind == 2 ? (double)(n - i) : 4.0;
        c[i] = x[i] * 10 + 0.5;  // the companion is a function of the value
      }
      std::vector<double> want = x;
      std::sort(want.begin(), want.end());
      // The bounds are inclusive, so n = 0 passes last = -1 and sorts nothing.
      ASSERT_EQ(zsdzqsrt(x.data(), c.data(), 0, n - 1), 0);
      EXPECT_EQ(x, want) << n << " " << kind;
      for (int64_t i = 0; i < n; i++) ASSERT_EQ(c[i], x[i] * 10 + 0.5);
    }
  }
  // A stretch of an array; last < first changes nothing.
  double y[6] = {9, 5, 3, 4, 1, 0};
  // Sorts indices 1 to 4 without a companion: 5, 3, 4, 1 become 1, 3, 4, 5, while 9 and 0 outside
  // the stretch stay.
  EXPECT_EQ(zsdzqsrt(y, nullptr, 1, 4), 0);
  EXPECT_EQ(std::vector<double>(y, y + 6), (std::vector<double>{9, 1, 3, 4, 5, 0}));
  EXPECT_EQ(zsdzqsrt(y, nullptr, 4, 2), 0);
  // Insertion is stable: equal values keep their order.
  double v[5] = {2, 1, 2, 1, 0}, comp[5] = {0, 1, 2, 3, 4};
  // The 0 from index 4 comes first, then the ones from 1 and 3, then the twos from 0 and 2.
  zsdzisrt(v, comp, 0, 4);
  EXPECT_EQ(std::vector<double>(comp, comp + 5), (std::vector<double>{4, 1, 3, 0, 2}));
}

TEST(SortingHelpers, SortUnique) {
  double a[5] = {50, 2.5, 97.5, 50, 2.5};
  int32_t n = 5;
  // Returns the largest value and lowers n to the number of distinct ones; the result is the first
  // n entries, ascending.
  EXPECT_EQ(sortuniqued(a, &n), 97.5);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::vector<double>(a, a + 3), (std::vector<double>{2.5, 50, 97.5}));
  double one[1] = {0.3};
  n = 1;
  sortuniqued(one, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(one[0], 0.3);
}

}  // namespace
