// The PARMS grid: the order of the points and the profiles drawn from it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "estimation/nrv_loglik_plot.h"
#include "estimation/nrv_parm_search.h"

// PARMS (1 2) (3) (4 5 6): six points, the last parameter fastest.
TEST(ParmGridTest, OdometerOrder) {
  const double values[] = {1, 2, 3, 4, 5, 6};
  const int32_t ends[] = {2, 3, 6};
  int32_t pos[] = {0, 2, 3};
  double theta[] = {1, 3, 4};
  std::vector<std::vector<double>> seen = {{theta[0], theta[1], theta[2]}};
  while (ThetaUpdate(2, theta, pos, ends, values)) seen.push_back({theta[0], theta[1], theta[2]});
  const std::vector<std::vector<double>> want = {{1, 3, 4}, {1, 3, 5}, {1, 3, 6}, {2, 3, 4}, {2, 3, 5}, {2, 3, 6}};
  EXPECT_EQ(seen, want);
}

// Profiles: the smallest objective per value (values 1e-14 apart are one),
// failed points left out; a pair profile has one row per pair of values.
TEST(ParmGridTest, ProfilesOfTheGrid) {
  // 4 x 4 grid of (a, b) with objective (a - 2)^2 + (b - 1)^2 + 10; point
  // (3, 3) failed (missing), and a ninth value of a only 1e-14 off.
  std::vector<double> grid;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      double f = (a - 2.0) * (a - 2.0) + (b - 1.0) * (b - 1.0) + 10;
      grid.insert(grid.end(), {(double)a, (double)b, a == 3 && b == 3 ? NAN : f});
    }
  grid.insert(grid.end(), {0.1, 0.0, 50.0});
  grid.insert(grid.end(), {0.1 + 1e-14, 2.0, 40.0});
  grid.insert(grid.end(), {1.0, 9.0, DBL_MAX});
  const int P = (int)grid.size() / 3;
  std::vector<double> rows(3 * P);
  std::vector<int32_t> work(P);
  int n = nrvGridProfile(grid.data(), P, 3, 0, -1, rows.data(), work.data());
  ASSERT_EQ(n, 5);  // 0, 0.1, 1, 2, 3
  const double wantA[5][2] = {{0, 14}, {0.1, 40}, {1, 11}, {2, 10}, {3, 11}};
  for (int r = 0; r < n; ++r) {
    EXPECT_DOUBLE_EQ(rows[3 * r], wantA[r][0]);
    EXPECT_DOUBLE_EQ(rows[3 * r + 1], wantA[r][1]);
  }
  n = nrvGridProfile(grid.data(), P, 3, 0, 1, rows.data(), work.data());
  EXPECT_EQ(n, 15 + 2);  // 16 pairs less the failed one, plus the two points at 0.1
  for (int r = 0; r < n; ++r)
    if (rows[3 * r] == 2.0 && rows[3 * r + 1] == 1.0) {
      EXPECT_DOUBLE_EQ(rows[3 * r + 2], 10.0);
    }
}
