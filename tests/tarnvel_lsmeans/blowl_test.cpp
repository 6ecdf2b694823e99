// The generalized-logit expansion of coefficient rows: each category block
// repeats the rows with every coefficient moved to its category's column.
#include <gtest/gtest.h>

#include <vector>

#include "postfit/tvl_postfit.h"

namespace tarnvel_lsmeans_blowl_test {

namespace {

TEST(TarnvelBlowL, EachCategoryBlockHoldsTheRowsInItsColumns) {
  // Two rows of three columns over K = 2 categories: row b*2 + i, column l*2 + b.
  const std::vector<double> L = {1, 2, 3, 4, 5, 6};
  const std::vector<double> out = tvlBlowL(L.data(), 2, 3, 2);
  const std::vector<double> want = {
      1, 0, 2, 0, 3, 0,  // block 0, row 0
      4, 0, 5, 0, 6, 0,  // block 0, row 1
      0, 1, 0, 2, 0, 3,  // block 1, row 0
      0, 4, 0, 5, 0, 6,  // block 1, row 1
  };
  EXPECT_EQ(out, want);
  // One category leaves the rows as they are; nothing to expand gives nothing.
  EXPECT_EQ(tvlBlowL(L.data(), 2, 3, 1), L);
  EXPECT_TRUE(tvlBlowL(L.data(), 0, 3, 2).empty());
}

}  // namespace

}  // namespace tarnvel_lsmeans_blowl_test
