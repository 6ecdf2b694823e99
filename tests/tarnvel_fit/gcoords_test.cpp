// The coordinates of a spatial G-side effect's levels by the FIRST, LAST
// and MEAN rules, merged into a table that already holds some levels, and
// the smallest and largest distance between levels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "params/tvl_gcoords.h"

namespace tarnvel_fit_gcoords_test {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Obs {
  int64_t level;
  double x, y;
};

// Level 0 twice, level 1 once (and once with a missing coordinate), level
// 2 never; one observation outside the levels.
const Obs kObs[] = {{0, 0, 0}, {1, 3, 4}, {1, kNaN, 9}, {0, 2, 0}, {7, 50, 50}};

std::vector<double> collect(int32_t rule, std::vector<double> table) {
  std::vector<double> rows(6);
  std::vector<int32_t> counts(3);
  TvlGCoordTable t{rule, 2, 3, rows.data(), counts.data()};
  tvlGCoordStart(&t);
  for (const Obs& o : kObs) {
    const double v[2] = {o.x, o.y};
    tvlGCoordAdd(&t, o.level, v);
  }
  tvlGCoordMerge(&t, table.data());
  return table;
}

TEST(TarnvelGCoords, RulesMergeAndDistances) {
  const struct {
    int32_t rule;
    double level0[2];
    double distance01;
  } cases[] = {{TVL_GCOORD_FIRST, {0, 0}, 5.0},
               {TVL_GCOORD_LAST, {2, 0}, std::sqrt(17.0)},
               {TVL_GCOORD_MEAN, {1, 0}, std::sqrt(20.0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Nothing preset: level 2 has no observation and stays missing.
    const std::vector<double> table = collect(c.rule, std::vector<double>(6, kNaN));
    EXPECT_EQ(table[0], c.level0[0]);
    EXPECT_EQ(table[1], c.level0[1]);
    EXPECT_EQ(table[2], 3.0);
    EXPECT_EQ(table[3], 4.0);
    EXPECT_TRUE(std::isnan(table[4]) && std::isnan(table[5]));
    double range[2];
    tvlGCoordRange(table.data(), 3, 2, range);
    EXPECT_DOUBLE_EQ(range[0], c.distance01);
    EXPECT_DOUBLE_EQ(range[1], c.distance01);
    // A level the table already holds keeps its coordinates; its distances
    // join the range.
    std::vector<double> preset(6, kNaN);
    preset[4] = 6;
    preset[5] = 8;
    const std::vector<double> merged = collect(c.rule, preset);
    EXPECT_EQ(merged[4], 6.0);
    EXPECT_EQ(merged[5], 8.0);
    tvlGCoordRange(merged.data(), 3, 2, range);
    const double d02 = std::hypot(6 - c.level0[0], 8 - c.level0[1]);
    EXPECT_DOUBLE_EQ(range[0], std::min({c.distance01, d02, 5.0}));
    EXPECT_DOUBLE_EQ(range[1], std::max({c.distance01, d02, 5.0}));
  }
  // No pair with both coordinates: an empty range.
  const double lone[] = {1, 2, kNaN, kNaN};
  double range[2];
  tvlGCoordRange(lone, 2, 2, range);
  EXPECT_GT(range[0], range[1]);
}

}  // namespace

}  // namespace tarnvel_fit_gcoords_test
