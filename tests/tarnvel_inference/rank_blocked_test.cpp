// The ranks by column of [X Z]'[X Z] through the subject blocks against the
// dense factor and against the counts the design fixes: X = (1, x, a copy of
// x, a subject-level w), Z = each subject's intercept and slope in t.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "inference/tvl_df_random.h"

namespace rank_blocked_test {

struct Design {
  int64_t p = 4, q = 2, subjects = 0;
  std::vector<double> A;  // packed by column, order p + q S
  int slopesWithRank = 0;  // subjects whose t takes two values or more
};

// rows[b] rows for subject b; constantT subjects have one t value.
Design build(const std::vector<int>& rows, const std::vector<bool>& constantT, bool overlap) {
  Design d;
  d.subjects = (int64_t)rows.size();
  const int64_t n = d.p + d.q * d.subjects;
  d.A.assign((size_t)(n * (n + 1) / 2), 0.0);
  int seed = 1;
  for (int64_t b = 0; b < d.subjects; b++) {
    const double w = std::sin(1.7 * (double)b) + 2;
    if (rows[(size_t)b] >= 2 && !constantT[(size_t)b]) d.slopesWithRank++;
    for (int r = 0; r < rows[(size_t)b]; r++) {
      const double x = std::cos(0.37 * seed++) * 3, t = constantT[(size_t)b] ? 1.5 : r + 0.25 * (double)b;
      std::vector<double> v((size_t)n, 0.0);
      v[0] = 1, v[1] = x, v[2] = x, v[3] = w;
      v[(size_t)(d.p + b * d.q)] = 1;
      v[(size_t)(d.p + b * d.q + 1)] = t;
      // A row shared with the next subject: the blocks meet.
      if (overlap && b == 0 && r == 0) v[(size_t)(d.p + d.q)] = 1;
      for (int64_t j = 0; j < n; j++)
        for (int64_t k = 0; k <= j; k++) d.A[(size_t)(j * (j + 1) / 2 + k)] += v[(size_t)j] * v[(size_t)k];
    }
  }
  return d;
}

std::string ranks(const Design& d, bool blocked) {
  const int64_t n = d.p + d.q * d.subjects;
  std::string status((size_t)n, '?');
  if (blocked) {
    tvlRankByColumnBlocked(d.A.data(), n, d.p, d.q, d.subjects, 1e-10, &status[0]);
  } else {
    std::vector<double> L = d.A;
    tvlRankByColumn(L.data(), n, 1e-10, &status[0]);
  }
  return status;
}

TEST(RankBlocked, SubjectBlocksGiveTheDenseStatusesAndTheDesignsCounts) {
  const struct {
    const char* name;
    std::vector<int> rows;
    std::vector<bool> constantT;
    bool overlap;
  } cases[] = {
      {"balanced", {3, 3, 3, 3, 3, 3}, {false, false, false, false, false, false}, false},
      {"single rows and constant t", {1, 4, 2, 1, 5, 3, 2}, {false, false, true, false, false, true, false}, false},
      {"an empty subject", {3, 0, 4, 2}, {false, false, false, false}, false},
      {"blocks that meet go the dense way", {3, 2, 4}, {false, false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Design d = build(c.rows, c.constantT, c.overlap);
    const std::string blocked = ranks(d, true), dense = ranks(d, false);
    EXPECT_EQ(blocked, dense);
    if (c.overlap) continue;
    // X: the copy of x adds nothing; Z: the intercepts lose two to X's
    // intercept and w, empty subjects add nothing.
    EXPECT_EQ(blocked.substr(0, 4), "1101");
    int intercepts = 0, slopes = 0, nonEmpty = 0;
    for (int64_t b = 0; b < d.subjects; b++) {
      intercepts += blocked[(size_t)(d.p + 2 * b)] == '1';
      slopes += blocked[(size_t)(d.p + 2 * b + 1)] == '1';
      nonEmpty += c.rows[(size_t)b] > 0;
    }
    EXPECT_EQ(intercepts, nonEmpty - 2);
    EXPECT_EQ(slopes, d.slopesWithRank);
  }
}

}  // namespace rank_blocked_test
