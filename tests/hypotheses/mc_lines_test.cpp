// Lines display of adjusted comparisons and the difference index.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/gcb.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

TEST(DiffIdx, FamiliesNumberTheirComparisons) {
  McRequest r;
  std::memset(&r, 0, sizeof r);
  r.estimateCount = 4;
  r.family = -1;
  EXPECT_EQ(DiffIdx(&r, 1, 3), 4);
  EXPECT_EQ(DiffIdx(&r, 3, 1), 4);
  EXPECT_EQ(DiffIdx(&r, 2, 2), -1);
  EXPECT_EQ(DiffIdx(&r, 0, 1), 0);
  EXPECT_EQ(DiffIdx(&r, 2, 3), 5);
  r.family = -2;
  r.controlLevel = 2;
  EXPECT_EQ(DiffIdx(&r, 2, 3), 2);
  EXPECT_EQ(DiffIdx(&r, 0, 2), 0);
  EXPECT_EQ(DiffIdx(&r, 0, 1), -1);
  r.family = -5;
  EXPECT_EQ(DiffIdx(&r, 0, 3), 3);
  r.family = -6;
  EXPECT_EQ(DiffIdx(&r, 0, 3), -1);
}

// All-pairs request over the given means, with the adjusted p-values of the
// pairs listed as significant (p 0.01) and all others 0.5.
struct PairsRequest {
  std::vector<double> x, p;
  McRequest r;
  PairsRequest(std::vector<double> means, std::vector<std::pair<int, int>> significant, double sigP = 0.01) : x(means) {
    std::memset(&r, 0, sizeof r);
    r.estimateCount = (int32_t)x.size();
    r.family = -1;
    r.alpha = 0.05;
    r.estimates = x.data();
    const int k = (int)x.size();
    p.assign((size_t)k * (k - 1) / 2, 0.5);
    r.comparisonCount = (int32_t)p.size();
    p.reserve(1);  // a list even without comparisons
    for (auto s : significant) p[DiffIdx(&r, s.first, s.second)] = sigP;
    r.adjustedP = p.data();
  }
};

std::string GridRow(const McLines& L, int row) { return std::string(L.grid + (size_t)row * 60, 60); }

TEST(LinesDisplay, ExamplesOfTheLayout) {
  qortest::runInStep([] {
    McLines L;
    std::memset(&L, 0, sizeof L);
    L.pool = qorGcb()->sessionPool;
    {
      PairsRequest one({3.0}, {});
      ASSERT_EQ(zmclsml(&one.r, &L), 0);
      EXPECT_EQ(L.usedColumns, 1);
      ASSERT_EQ(L.lineCount, 1);
      EXPECT_EQ(GridRow(L, 0)[15], 'A');
      EXPECT_EQ(L.lines[0].first, 0);
      EXPECT_EQ(L.lines[0].last, 0);
      EXPECT_EQ(L.used[15], 1);
    }
    {
      // Means 9 > 5 > 1 (input order 1, 2, 0): only the outer two differ.
      PairsRequest three({1.0, 9.0, 5.0}, {{0, 1}});
      ASSERT_EQ(zmclsml(&three.r, &L), 0);
      EXPECT_EQ(L.order[0], 1);
      EXPECT_EQ(L.order[1], 2);
      EXPECT_EQ(L.order[2], 0);
      EXPECT_EQ(L.groupEnds[0], 1);
      EXPECT_EQ(L.groupEnds[1], 2);
      ASSERT_EQ(L.lineCount, 2);
      // Sorted by column: B (column 8) first, then A (column 16).
      EXPECT_EQ(L.lines[0].letter, 'B');
      EXPECT_EQ(L.lines[0].column, 1);
      EXPECT_EQ(L.lines[0].first, 1);
      EXPECT_EQ(L.lines[0].last, 2);
      EXPECT_EQ(L.lines[1].letter, 'A');
      EXPECT_EQ(L.lines[1].column, 2);
      EXPECT_EQ(GridRow(L, 1)[15], 'A');
      EXPECT_EQ(GridRow(L, 1)[7], ' ');
      EXPECT_EQ(GridRow(L, 3)[7], 'B');
      EXPECT_EQ(GridRow(L, 3)[15], ' ');
      EXPECT_EQ(GridRow(L, 2)[15], 'A');
      EXPECT_EQ(GridRow(L, 2)[7], 'B');
      EXPECT_EQ(L.usedColumns, 2);
    }
    {
      PairsRequest none({2.0, 4.0, 3.0, 1.0}, {});
      ASSERT_EQ(zmclsml(&none.r, &L), 0);
      ASSERT_EQ(L.lineCount, 1);
      EXPECT_EQ(L.lines[0].first, 0);
      EXPECT_EQ(L.lines[0].last, 3);
      for (int row = 0; row < 7; row++) EXPECT_EQ(GridRow(L, row)[15], 'A') << row;
    }
    {
      // Equal estimates: (1, 5, 5) ends in the order 2, 1, 0; two equal keep input order.
      PairsRequest eq({1.0, 5.0, 5.0}, {});
      ASSERT_EQ(zmclsml(&eq.r, &L), 0);
      EXPECT_EQ(L.order[0], 2);
      EXPECT_EQ(L.order[1], 1);
      EXPECT_EQ(L.order[2], 0);
      PairsRequest two({5.0, 5.0}, {});
      ASSERT_EQ(zmclsml(&two.r, &L), 0);
      EXPECT_EQ(L.order[0], 0);
      EXPECT_EQ(L.order[1], 1);
    }
    {
      // A p-value equal to alpha separates; just above it does not.
      PairsRequest sep({2.0, 1.0}, {{0, 1}}, 0.05);
      ASSERT_EQ(zmclsml(&sep.r, &L), 0);
      EXPECT_EQ(L.lineCount, 2);
      PairsRequest join({2.0, 1.0}, {{0, 1}}, 0.0500001);
      ASSERT_EQ(zmclsml(&join.r, &L), 0);
      EXPECT_EQ(L.lineCount, 1);
    }
    {
      // Each mean joins only its neighbours: 61 lines for 62 means is too many.
      std::vector<double> m;
      std::vector<std::pair<int, int>> sig;
      for (int i = 0; i < 62; i++) m.push_back(100.0 - i);
      for (int i = 0; i < 62; i++)
        for (int j = i + 2; j < 62; j++) sig.push_back({i, j});
      PairsRequest many(m, sig);
      EXPECT_EQ(zmclsml(&many.r, &L), 1);
      m.pop_back();
      sig.clear();
      for (int i = 0; i < 61; i++)
        for (int j = i + 2; j < 61; j++) sig.push_back({i, j});
      PairsRequest sixty(m, sig);
      EXPECT_EQ(zmclsml(&sixty.r, &L), 0);
      EXPECT_EQ(L.lineCount, 60);
      // Letters run A to Y, then 0 to 9, then a to y.
      std::string letters;
      for (int i = 0; i < 60; i++) letters += L.lines[i].letter;
      std::sort(letters.begin(), letters.end());
      EXPECT_EQ(letters, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYabcdefghijklmnopqrstuvwxy");
    }
    {
      PairsRequest miss({1.0, qorMissing()}, {});
      EXPECT_EQ(zmclsml(&miss.r, &L), 2);
      PairsRequest missP({1.0, 2.0}, {});
      missP.p[0] = qorMissing();
      EXPECT_EQ(zmclsml(&missP.r, &L), 3);
      missP.r.adjustedP = nullptr;
      EXPECT_EQ(zmclsml(&missP.r, &L), 3);
    }
  });
}

}  // namespace
