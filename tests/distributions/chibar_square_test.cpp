// zcsi: the statistic against closed-form projections and the simulated p-value
// against chi-bar-square mixtures, serial and threaded.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qor/distributions/chibar_square.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor_test.h"

namespace {

struct CsiRun {
  std::vector<double> y, V;
  ChiBarSquareRequest req{};
  int32_t rc = -99;
};

void Start(CsiRun& r, int threads, double simulations, double seed = 12345) {
  r.req.estimates = r.y.data();
  r.req.covariance = r.V.data();
  r.req.k = (int32_t)r.y.size();
  r.req.threads = threads;
  r.req.simulations = simulations;
  r.req.seed = seed;
  EXPECT_EQ(qortest::runInStep([&] { r.rc = zcsi(&r.req); }), 0);
  EXPECT_EQ(r.req.work, nullptr);
}

TEST(ChiBarSquare, OneConstraintGivesHalfTheChiSquareTail) {
  for (int threads : {1, 3}) {
    for (double y : {1.5, 0.4}) {
      CsiRun r{{y}, {1.0}};
      Start(r, threads, 40000);
      ASSERT_EQ(r.rc, 0);
      EXPECT_DOUBLE_EQ(r.req.statistic, y * y);
      EXPECT_EQ(r.req.simulationsDone, 40000);
      // Half the vectors fall below 0 and project to T_z = 0; the standard error
      // of the estimate is about 0.0012 here, the tolerance the planned accuracy.
      const double expected = 0.5 * zpgx2(1, y * y);
      EXPECT_NEAR(r.req.pValue, expected, 0.005) << threads << " " << y;
      EXPECT_GE(r.req.elapsed, 0.0);
    }
  }
}

TEST(ChiBarSquare, PlannedAccuracyAtTheFivePercentPoint) {
  // The default plan gives a half-width of 0.005 at 99% confidence for p = 0.05:
  // y = 1.6449 puts 0.5 P(chi2_1 >= y^2) at 0.05.
  CsiRun r{{1.6448536269514722}, {1.0}};
  Start(r, 2, 0, 2024);
  ASSERT_EQ(r.rc, 0);
  EXPECT_NEAR(0.5 * zpgx2(1, r.req.statistic), 0.05, 1e-12);
  EXPECT_NEAR(r.req.pValue, 0.05, 0.005);
}

TEST(ChiBarSquare, ProjectionOntoTheOrthant) {
  // V = I, y = (1, -2): the projection is (1, 0) and T = 1; the null law is
  // 1/4 chi2_0 + 1/2 chi2_1 + 1/4 chi2_2, so P(T >= 1) = 0.5 P(chi2_1 >= 1) + 0.25 e^-0.5.
  CsiRun r{{1.0, -2.0}, {1.0, 0.0, 1.0}};
  Start(r, 2, 20000);
  ASSERT_EQ(r.rc, 0);
  EXPECT_NEAR(r.req.statistic, 1.0, 1e-12);
  const double expected = 0.5 * zpgx2(1, 1.0) + 0.25 * std::exp(-0.5);
  EXPECT_NEAR(r.req.pValue, expected, 0.015);

  // A correlated V with y inside the orthant: T = y'V^-1 y without the optimizer.
  CsiRun in{{1.0, 2.0}, {2.0, 0.5, 1.0}};
  Start(in, 1, 100);
  ASSERT_EQ(in.rc, 0);
  const double det = 2.0 * 1.0 - 0.25;
  EXPECT_NEAR(in.req.statistic, (1.0 * 1.0 * 1.0 - 2 * 0.5 * 1.0 * 2.0 + 2.0 * 4.0) / det, 1e-13);

  // Outside: y below the orthant in every coordinate projects to 0, T = 0, p = 1.
  CsiRun out{{-1.0, -0.5}, {1.0, 0.3, 1.0}};
  Start(out, 1, 500);
  ASSERT_EQ(out.rc, 0);
  EXPECT_EQ(out.req.statistic, 0.0);
  EXPECT_EQ(out.req.pValue, 1.0);
}

TEST(ChiBarSquare, SingularCovariance) {
  // Rank one: the second pivot is singular, its row of V^- is zero, and the
  // simulated vectors (e, e) come from the pivot-tolerant factor.
  CsiRun r{{1.0, 1.0}, {1.0, 1.0, 1.0}};
  Start(r, 1, 20000);
  ASSERT_EQ(r.rc, 0);
  EXPECT_NEAR(r.req.statistic, 1.0, 1e-12);
  EXPECT_NEAR(r.req.pValue, 0.5 * zpgx2(1, 1.0), 0.01);
}

TEST(ChiBarSquare, PlannedCountsAndRequests) {
  // Defaults: N = (sqrt(0.05 * 0.95) zprobit(0.995) / 0.005)^2 - 2 = 12604.3.
  const double r0 = std::sqrt(0.05 * 0.95) * zprobit(0.995) / 0.005;
  ASSERT_NEAR(r0 * r0 - 2, 12604.3, 0.1);
  CsiRun r{{0.5}, {1.0}};
  Start(r, 1, 0);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.req.simulationsDone, std::ceil(r0 * r0 - 2));

  // Accuracy 0.5 plans fewer than 2 simulations.
  CsiRun coarse{{0.5}, {1.0}};
  coarse.req.accuracy = 0.5;
  Start(coarse, 1, 0);
  EXPECT_EQ(coarse.rc, 2);
  EXPECT_TRUE(std::isnan(coarse.req.statistic));
  EXPECT_TRUE(std::isnan(coarse.req.pValue));

  // Two workers and 15 simulations: buffers of 10, the end after the 15th.
  CsiRun small{{0.5, 0.2}, {1.0, 0.0, 1.0}};
  Start(small, 2, 15);
  ASSERT_EQ(small.rc, 0);
  EXPECT_EQ(small.req.simulationsDone, 15);

  // The same seed gives the same simulation.
  CsiRun a{{0.7}, {1.0}}, b{{0.7}, {1.0}};
  Start(a, 1, 2000, 99);
  Start(b, 1, 2000, 99);
  EXPECT_EQ(a.req.pValue, b.req.pValue);
  EXPECT_EQ(a.req.seed, 99);

  // Invalid requests.
  EXPECT_EQ(zcsi(nullptr), 2);
  CsiRun none{{1.0}, {1.0}};
  none.req.k = 0;
  none.req.estimates = none.y.data();
  none.req.covariance = none.V.data();
  int32_t rc = 0;
  qortest::runInStep([&] { rc = zcsi(&none.req); });
  EXPECT_EQ(rc, 2);
  none.req.k = 1;
  none.req.covariance = nullptr;
  qortest::runInStep([&] { rc = zcsi(&none.req); });
  EXPECT_EQ(rc, 2);
  EXPECT_TRUE(std::isnan(none.req.statistic));
}

TEST(ChiBarSquare, BoxBounds) {
  // Upper bound 0.5 on a single estimate of 2 (V = 1): theta = 0.5, T = 4 - 2.25.
  CsiRun r{{2.0}, {1.0}};
  std::vector<double> lo{0.0}, up{0.5};
  r.req.lower = lo.data();
  r.req.upper = up.data();
  Start(r, 1, 200);
  ASSERT_EQ(r.rc, 0);
  EXPECT_NEAR(r.req.statistic, 4.0 - 2.25, 1e-12);
}

}  // namespace
