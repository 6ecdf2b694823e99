// The ranks by column of [X Z]'[X Z] from X'X and the random part by its
// nonzeros, against the dense factor of the whole crossproduct and against
// the counts the designs fix: subjects' intercepts and slopes (Z block
// diagonal), and crossed and nested effects of one block (X couples every
// random column). The sparse sums equal the dense ones bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "inference/tvl_df_random.h"
#include "inference/tvl_sparse_crossproduct.h"

namespace rank_sparse_test {

struct Design {
  int64_t p = 0, m = 0;
  std::vector<std::vector<double>> rows;  // p + m values each
};

struct Ranks {
  std::string sparse, dense;
};

// dense: also the dense factor of the whole crossproduct (and its sums).
Ranks ranks(const Design& d, double tol = 1e-10, bool dense = true) {
  const int64_t n = d.p + d.m;
  std::vector<double> A(dense ? (size_t)(n * (n + 1) / 2) : 0, 0.0), xpx((size_t)(d.p * (d.p + 1) / 2), 0.0);
  TvlSparseCrossproduct c;
  tvlSparseCrossproductBegin(&c, d.p, d.m);
  for (const auto& v : d.rows) {
    for (int64_t j = 0; j < n && dense; j++)
      for (int64_t k = 0; k <= j; k++) A[(size_t)(j * (j + 1) / 2 + k)] += v[(size_t)j] * v[(size_t)k];
    for (int64_t j = 0; j < d.p; j++)
      for (int64_t k = 0; k <= j; k++) xpx[(size_t)(j * (j + 1) / 2 + k)] += v[(size_t)j] * v[(size_t)k];
    std::vector<int64_t> columns;
    std::vector<double> values;
    for (int64_t j = 0; j < d.m; j++)
      if (v[(size_t)(d.p + j)] != 0) {
        columns.push_back(j);
        values.push_back(v[(size_t)(d.p + j)]);
      }
    tvlSparseCrossproductAdd(&c, v.data(), columns.data(), values.data(), (int64_t)columns.size());
  }
  tvlSparseCrossproductEnd(&c);
  Ranks out{std::string((size_t)n, '?'), std::string((size_t)n, '?')};
  tvlRankByColumnSparse(xpx.data(), &c, tol, &out.sparse[0]);
  if (!dense) return out;
  // The sparse form holds the dense crossproduct's random rows exactly.
  std::vector<double> back((size_t)(n * (n + 1) / 2), 0.0);
  for (int64_t j = 0; j < d.p * (d.p + 1) / 2; j++) back[(size_t)j] = xpx[(size_t)j];
  for (int64_t j = 0; j < d.m; j++) {
    const int64_t r = d.p + j;
    for (int64_t k = 0; k < d.p; k++) back[(size_t)(r * (r + 1) / 2 + k)] = c.zx[(size_t)(j * d.p + k)];
    for (int64_t e = c.start[(size_t)j]; e < c.start[(size_t)j + 1]; e++)
      back[(size_t)(r * (r + 1) / 2 + d.p + c.row[(size_t)e])] = c.value[(size_t)e];
  }
  EXPECT_EQ(back, A);
  tvlRankByColumn(A.data(), n, tol, &out.dense[0]);
  return out;
}

int count(const std::string& s, int64_t from, int64_t to) {
  int r = 0;
  for (int64_t j = from; j < to; j++) r += s[(size_t)j] == '1';
  return r;
}

// X = (1, x, a copy of x, a subject-level w), Z = each subject's intercept
// and slope in t; rows[b] rows for subject b, constantT subjects with one t;
// with overlap the first row of subject 0 has subject 1's intercept too.
Design subjects(const std::vector<int>& rows, const std::vector<bool>& constantT, bool overlap,
                int* slopesWithRank) {
  Design d;
  d.p = 4;
  d.m = 2 * (int64_t)rows.size();
  int seed = 1;
  *slopesWithRank = 0;
  for (size_t b = 0; b < rows.size(); b++) {
    const double w = std::sin(1.7 * (double)b) + 2;
    if (rows[b] >= 2 && !constantT[b]) ++*slopesWithRank;
    for (int r = 0; r < rows[b]; r++) {
      const double x = std::cos(0.37 * seed++) * 3, t = constantT[b] ? 1.5 : r + 0.25 * (double)b;
      std::vector<double> v((size_t)(d.p + d.m), 0.0);
      v[0] = 1, v[1] = x, v[2] = x, v[3] = w;
      v[(size_t)(d.p + 2 * b)] = 1;
      v[(size_t)(d.p + 2 * b + 1)] = t;
      if (overlap && b == 0 && r == 0) v[(size_t)(d.p + 2)] = 1;
      d.rows.push_back(v);
    }
  }
  return d;
}

TEST(RankSparse, SubjectBlocksGiveTheDenseStatusesAndTheDesignsCounts) {
  const struct {
    const char* name;
    std::vector<int> rows;
    std::vector<bool> constantT;
    bool overlap;
  } cases[] = {
      {"balanced", {3, 3, 3, 3, 3, 3}, {false, false, false, false, false, false}, false},
      {"single rows and constant t", {1, 4, 2, 1, 5, 3, 2}, {false, false, true, false, false, true, false}, false},
      {"an empty subject", {3, 0, 4, 2}, {false, false, false, false}, false},
      {"blocks that meet", {3, 2, 4}, {false, false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int slopesWithRank = 0;
    const Design d = subjects(c.rows, c.constantT, c.overlap, &slopesWithRank);
    const Ranks r = ranks(d);
    EXPECT_EQ(r.sparse, r.dense);
    if (c.overlap) continue;
    // X: the copy of x adds nothing; Z: the intercepts lose two to X's
    // intercept and w, empty subjects add nothing.
    EXPECT_EQ(r.sparse.substr(0, 4), "1101");
    int intercepts = 0, slopes = 0, nonEmpty = 0;
    for (size_t b = 0; b < c.rows.size(); b++) {
      intercepts += r.sparse[(size_t)(d.p + 2 * b)] == '1';
      slopes += r.sparse[(size_t)(d.p + 2 * b + 1)] == '1';
      nonEmpty += c.rows[b] > 0;
    }
    EXPECT_EQ(intercepts, nonEmpty - 2);
    EXPECT_EQ(slopes, slopesWithRank);
  }
}

// One block of every row: X = (1, x, u) with u a function of a's level;
// Z = a (A levels) crossed with b (B levels), then c (two levels in each
// level of a, so nested in a), then a copy of b's first column scaled.
TEST(RankSparse, CrossedAndNestedEffectsOfOneBlock) {
  const struct {
    const char* name;
    int A, B, rows;
    bool allCells;
  } cases[] = {
      {"every cell", 6, 4, 96, true},
      {"cells missing", 7, 5, 23, false},
      {"few rows", 5, 9, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Design d;
    d.p = 3;
    d.m = c.A + c.B + 2 * c.A + 1;
    std::vector<bool> seenA((size_t)c.A), seenB((size_t)c.B), seenC((size_t)(2 * c.A));
    for (int r = 0; r < c.rows; r++) {
      const int a = c.allCells ? r % c.A : (r * 5 + r / 3) % c.A;
      const int b = c.allCells ? (r / c.A) % c.B : (r * 3 + 1) % c.B;
      const int k = c.allCells ? (r / (c.A * c.B)) % 2 : (r / 2) % 2;
      std::vector<double> v((size_t)(d.p + d.m), 0.0);
      v[0] = 1, v[1] = std::sin(0.9 * r), v[2] = std::cos((double)a) + 0.5;
      v[(size_t)(d.p + a)] = 1;
      v[(size_t)(d.p + c.A + b)] = 1;
      v[(size_t)(d.p + c.A + c.B + 2 * a + k)] = 1;
      v[(size_t)(d.p + d.m - 1)] = b == 0 ? 2.5 : 0;
      seenA[(size_t)a] = seenB[(size_t)b] = seenC[(size_t)(2 * a + k)] = true;
      d.rows.push_back(v);
    }
    const Ranks r = ranks(d);
    EXPECT_EQ(r.sparse, r.dense);
    if (!c.allCells) continue;
    // a loses two to the intercept and u, b one to the intercept, c one per
    // level of a; the copy of b's column adds nothing.
    EXPECT_EQ(r.sparse.substr(0, 3), "111");
    EXPECT_EQ(count(r.sparse, d.p, d.p + c.A), c.A - 2);
    EXPECT_EQ(count(r.sparse, d.p + c.A, d.p + c.A + c.B), c.B - 1);
    EXPECT_EQ(count(r.sparse, d.p + c.A + c.B, d.p + d.m - 1), c.A);
    EXPECT_EQ(r.sparse.back(), '0');
  }
}

// Many levels: the last level of each crossed effect is the intercept less
// the others. Its residual is 0 against its own count, while the rounding of
// X's part grows with the whole count (the dense factor's does not): it is
// taken anew from the crossproduct, so the counts stand.
TEST(RankSparse, TheLastOfManyLevelsStaysWithTheIntercept) {
  const int A = 300, B = 40, rows = 24000;
  Design d;
  d.p = 2;
  d.m = A + B;
  for (int r = 0; r < rows; r++) {
    std::vector<double> v((size_t)(d.p + d.m), 0.0);
    v[0] = 1, v[1] = std::sin(0.37 * r);
    v[(size_t)(d.p + r % A)] = 1;
    v[(size_t)(d.p + A + (r * 7 + r / A) % B)] = 1;
    d.rows.push_back(v);
  }
  const Ranks r = ranks(d, 1.110223024625157e-12, false);
  EXPECT_EQ(r.sparse.substr(0, 2), "11");
  EXPECT_EQ(count(r.sparse, d.p, d.p + A), A - 1);
  EXPECT_EQ(count(r.sparse, d.p + A, d.p + d.m), B - 1);
}

// Without fixed columns, and without random ones.
TEST(RankSparse, NoFixedOrNoRandomColumns) {
  Design z;
  z.m = 3;
  for (int r = 0; r < 5; r++) z.rows.push_back({r % 2 ? 1.0 : 0.0, r % 2 ? 0.0 : 1.0, 1.0});
  Ranks r = ranks(z);
  EXPECT_EQ(r.sparse, "110");
  EXPECT_EQ(r.sparse, r.dense);
  Design x;
  x.p = 2;
  for (int k = 0; k < 4; k++) x.rows.push_back({1.0, 2.0});
  r = ranks(x);
  EXPECT_EQ(r.sparse, "10");
}

}  // namespace rank_sparse_test
