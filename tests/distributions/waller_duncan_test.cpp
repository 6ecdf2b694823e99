// Waller-Duncan t_B against values of the defining ratio integrated
// independently, the df caps and the searches that cannot succeed.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

#include "qor/distributions/waller_duncan.h"
#include "reference_csv.h"

namespace {

TEST(WallerDuncan, ReferenceTableAndGrowthWithK) {
  reftable::Table t = reftable::Load("waller_tb.csv", "ktl-means");
  int cK = t.col("K"), cq = t.col("q"), cf = t.col("f"), cF = t.col("F"), ct = t.col("t_b");
  std::map<std::tuple<double, double, double>, std::map<double, double>> byK;
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "K " << r[cK] << " q " << r[cq] << " f " << r[cf] << " F " << r[cF]);
    double tb = -1.0;
    int32_t rc = zbayest((int64_t)r[cq], &tb, r[cK], r[cF], r[cf]);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(reftable::RelClose(tb, r[ct], 5e-5));
    byK[std::make_tuple(r[cq], r[cf], r[cF])][r[cK]] = tb;
  }
  ASSERT_FALSE(byK.empty());
  for (auto& cell : byK) {
    double previous = 0.0;
    for (auto& k : cell.second) {
      EXPECT_GT(k.second, previous) << "K " << k.first;
      previous = k.second;
    }
  }
}

TEST(WallerDuncan, CappedDegreesOfFreedomSucceedWithMinusOne) {
  double capped = 0.0, reference = 0.0;
  ASSERT_EQ(zbayest(5, &reference, 100.0, 3.0, 100000000.0), 0);
  // A missing error df is taken as 1e8.
  EXPECT_EQ(zbayest(5, &capped, 100.0, 3.0, NAN), -1);
  EXPECT_EQ(capped, reference);
  EXPECT_EQ(zbayest(5, &capped, 100.0, 3.0, 3e8), -1);
  EXPECT_EQ(capped, reference);

  ASSERT_EQ(zbayest(100000000, &reference, 100.0, 3.0, 20.0), 0);
  EXPECT_EQ(zbayest(200000000, &capped, 100.0, 3.0, 20.0), -1);
  EXPECT_EQ(capped, reference);
}

TEST(WallerDuncan, NoSolutionFailsWithResultUntouched) {
  // R(t) > 1 for every t: K <= 1 has no t_B and is refused at once.
  for (double K : {1.0, 0.5, 0.0, -3.0, (double)NAN}) {
    double tb = 123.0;
    EXPECT_EQ(zbayest(3, &tb, K, 4.0, 20.0), 1) << K;
    EXPECT_EQ(tb, 123.0);
  }
  // R(t) - 1 shrinks like t: K this close to 1 would need some 40 halvings,
  // below what the integrals resolve; the search ends with status 1.
  double tb = 123.0;
  EXPECT_EQ(zbayest(3, &tb, 1.0 + 1e-12, 4.0, 20.0), 1);
  EXPECT_EQ(tb, 123.0);
  // Here R(t) grows about like t^7: 30 doublings reach R near 1e144, short
  // of this K, and the bracketing stops there.
  EXPECT_EQ(zbayest(3, &tb, 1e300, 4.0, 20.0), 1);
  EXPECT_EQ(tb, 123.0);
}

}  // namespace
