// Ridge optimizer: every result code from a constructed case, and the edge
// cases of the start checks, the ridge, the blocking step, the line search and
// the active set.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "optimizer_harness.h"

namespace {

using namespace optharness;

// (x - 2)^2 + (y - 1)^2.
double Bowl(const double* v) { return (v[0] - 2) * (v[0] - 2) + (v[1] - 1) * (v[1] - 1); }
void BowlD(const double* v, double* g, double* H) {
  g[0] = 2 * (v[0] - 2);
  g[1] = 2 * (v[1] - 1);
  H[0] = 2;
  H[1] = 0;
  H[2] = 2;
}

TEST(OptimizerOutcomes, InfeasibleStartsReturn5BeforeAnyIteration) {
  struct Case {
    const char* name;
    std::vector<double> start;
    std::function<void(OptRun&)> setup;
  } cases[] = {
      {"above an upper bound", {1.5, 0}, [](OptRun& r) { r.Bounds({-DBL_MAX, -DBL_MAX}, {1, DBL_MAX}); }},
      {"below a lower bound", {0, -1e-300}, [](OptRun& r) { r.Bounds({-DBL_MAX, 0}, {DBL_MAX, DBL_MAX}); }},
      {"off an equality", {0, 0}, [](OptRun& r) { r.Rows({1, 1}, {1e-9}, 1); }},
      {"inside-out inequality", {0, 0}, [](OptRun& r) { r.Rows({1, 0, 0, 1}, {0, 1e-9}, 0); }},
  };
  for (const Case& c : cases) {
    OptRun r(2, Bowl, BowlD, c.start);
    c.setup(r);
    EXPECT_EQ(r.Go(), 5) << c.name;
    EXPECT_EQ(r.fCalls, 1) << c.name;
    EXPECT_EQ(r.gCalls, 1) << c.name;
    EXPECT_EQ(r.tCalls, 0) << c.name;
    EXPECT_EQ(r.x, c.start) << c.name;
  }
  // Points on the boundary, or off an equality by rounding only, are feasible.
  OptRun onBound(2, Bowl, BowlD, {1, 0});
  onBound.Bounds({-DBL_MAX, 0}, {1, DBL_MAX});
  EXPECT_EQ(onBound.Go(), 0);
  OptRun rounding(2, Bowl, BowlD, {0.1, 0.2});
  rounding.Rows({1, 1}, {0.30000000000000004 + 1e-16}, 1);
  EXPECT_EQ(rounding.Go(), 0);
}

TEST(OptimizerOutcomes, NoProgressReturns1) {
  // No iterations allowed.
  OptRun none(2, Bowl, BowlD, {0, 0});
  none.NoBounds();
  none.Explicit(0);
  EXPECT_EQ(none.Go(), 1);
  EXPECT_EQ(none.tCalls, 0);

  // Iteration limit on Rosenbrock.
  OptRun limited(2, Rosen, RosenD, {0, 1});
  limited.NoBounds();
  limited.Explicit(3);
  EXPECT_EQ(limited.Go(), 1);
  EXPECT_EQ(limited.tCalls, 3);

  // Started at the minimum with a test that never says converged: every
  // direction is zero and the (n+2)-th zero step in a row ends the run.
  for (int mode : {1, 0}) {
    OptRun still(2, Bowl, BowlD, {2, 1});
    if (mode) still.NoBounds(); else still.Rows({}, {}, 0);
    still.policy = [](OptRun&) { return 1; };
    EXPECT_EQ(still.Go(), 1) << mode;
    EXPECT_EQ(still.tCalls, 3) << mode;  // iterations 1 .. n+1 reach the test
    EXPECT_EQ(still.fCalls, 1) << mode;  // no trial points
    EXPECT_EQ(still.x[0], 2.0);
  }

  // A derivative callback with the wrong sign: no trial point along d is
  // better, the halving runs out and the parameters stay exactly at the start.
  OptRun uphill(1, [](const double* x) { return x[0] * x[0]; },
                [](const double* x, double* g, double* H) {
                  g[0] = -2 * x[0];
                  H[0] = 2;
                },
                {0.75});
  uphill.NoBounds();
  uphill.policy = [](OptRun&) { return 1; };
  EXPECT_EQ(uphill.Go(), 1);
  EXPECT_GT(uphill.fCalls, 40);  // the halving trials
  EXPECT_EQ(uphill.x[0], 0.75);
  EXPECT_EQ(uphill.w.objective, 0.5625);
}

TEST(OptimizerOutcomes, RidgeLimitReturns3WithTheStartRestored) {
  // -sum x_i^2 in 80 variables: the ridge grows 0.3125 .. 320 and no ridged
  // matrix becomes positive definite (each ridge adds r = 2 f sqrt(80) / 3240 < 2).
  const int n = 80;
  auto f = [](const double* x) {
    double s = 0;
    for (int i = 0; i < n; i++) s -= x[i] * x[i];
    return s;
  };
  auto d = [](const double* x, double* g, double* H) {
    for (int i = 0; i < n; i++) {
      g[i] = -2 * x[i];
      for (int j = 0; j <= i; j++) H[i * (i + 1) / 2 + j] = i == j ? -2.0 : 0.0;
    }
  };
  std::vector<double> start(n);
  for (int i = 0; i < n; i++) start[i] = 0.1 * (i + 1);
  OptRun r(n, f, d, start);
  r.NoBounds();
  EXPECT_EQ(r.Go(), 3);
  EXPECT_EQ(r.x, start);
  EXPECT_EQ(r.fCalls, 1);
  EXPECT_EQ(r.tCalls, 0);
  EXPECT_GT(r.ridge, 1024.0);

  // A smaller system gets through with a ridge of the sequence 0.3125, 1.25, ...
  OptRun small(2, [](const double* x) { return -x[0] * x[0] - x[1] * x[1]; },
               [](const double* x, double* g, double* H) {
                 g[0] = -2 * x[0];
                 g[1] = -2 * x[1];
                 H[0] = H[2] = -2;
                 H[1] = 0;
               },
               {0.5, 0.5});
  small.NoBounds();
  small.Explicit(1);
  EXPECT_EQ(small.Go(), 1);
  ASSERT_EQ(small.tCalls, 1);
  // Packed norm sqrt(8) over 3 elements: ridge 5 is the first above 3/sqrt(2).
  EXPECT_EQ(small.testRidges[0], 5.0);
}

TEST(OptimizerOutcomes, ConvergenceUnderARidgeChecksTheFinalHessian) {
  auto converge = [](OptRun&) { return 0; };
  // f = x^4 - x^2 from 0.1: indefinite there, positive definite where the
  // ridged step lands, so the check passes.
  OptRun pd(1, [](const double* x) { return x[0] * x[0] * x[0] * x[0] - x[0] * x[0]; },
            [](const double* x, double* g, double* H) {
              g[0] = 4 * x[0] * x[0] * x[0] - 2 * x[0];
              H[0] = 12 * x[0] * x[0] - 2;
            },
            {0.1});
  pd.NoBounds();
  pd.policy = converge;
  EXPECT_EQ(pd.Go(), 0);
  EXPECT_GT(pd.testRidges[0], 0.0);
  EXPECT_GT(pd.x[0], 0.41);

  // Refreshing the derivatives at the end calls the callback once more.
  OptRun refresh(1, pd.f, pd.gh, {0.1});
  refresh.NoBounds();
  refresh.Explicit(50);
  refresh.ctl.refreshAtEnd = 1;
  refresh.policy = converge;
  EXPECT_EQ(refresh.Go(), 0);
  EXPECT_EQ(refresh.gCalls, pd.gCalls + 1);

  // f = -x: a zero Hessian, ridged to 1; declared converged after the step,
  // the unridged Hessian is not positive definite: 4. Without lengthening
  // the step is 1; with it the step grows by 1.2 while below the cap of 10.
  for (int accept : {1, 0}) {
    OptRun lin(1, [](const double* x) { return -x[0]; },
               [](const double*, double* g, double* H) {
                 g[0] = -1;
                 H[0] = 0;
               },
               {0.0});
    lin.NoBounds();
    lin.Explicit(50);
    lin.ctl.acceptFirstStep = accept;
    lin.policy = converge;
    EXPECT_EQ(lin.Go(), 4) << accept;
    EXPECT_NEAR(lin.x[0], accept ? 1.0 : std::pow(1.2, 12), 1e-12) << accept;
    EXPECT_LT(lin.x[0], 10.0);
    EXPECT_EQ(lin.fCalls, accept ? 2 : 2 + 12) << accept;  // 1.2^13 is past the cap: not tried
  }
}

TEST(OptimizerOutcomes, BlockedAtOnceOnABoundFixesTheParameter) {
  // From (1, 0) with x <= 1 the direction (1, 1) leaves the box at once: x is
  // fixed with a zero step and no callbacks, then y moves alone.
  OptRun r(2, Bowl, BowlD, {1, 0});
  r.Bounds({-DBL_MAX, -DBL_MAX}, {1, DBL_MAX});
  ASSERT_EQ(r.Go(), 0);
  EXPECT_EQ(r.x[0], 1.0);
  EXPECT_NEAR(r.x[1], 1.0, 1e-15);
  EXPECT_EQ(r.ctl.activeCount, 1);
  EXPECT_EQ(r.w.activeList[0], 0);
  EXPECT_EQ(r.w.activeList[1], -1);
  EXPECT_EQ(r.w.freeFlags[0], 0.0);
  EXPECT_EQ(r.w.freeFlags[1], 1.0);
  ASSERT_GE(r.tCalls, 1);
  EXPECT_NEAR(r.testPoints[0][1], 1.0, 1e-15);  // no test call before y moved

  // The caller's own active list is used in place of one in the storage.
  OptRun own(2, Bowl, BowlD, {1, 0});
  own.Bounds({-DBL_MAX, -DBL_MAX}, {1, DBL_MAX});
  std::vector<int32_t> list(2, 77);
  own.w.activeList = list.data();
  ASSERT_EQ(own.Go(), 0);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[1], -1);

  // A bound that blocks part way: the step stops on it and fixes it.
  OptRun part(2, Bowl, BowlD, {0, 0});
  part.Bounds({-DBL_MAX, -DBL_MAX}, {DBL_MAX, 0.5});
  ASSERT_EQ(part.Go(), 0);
  EXPECT_NEAR(part.x[0], 2.0, 1e-12);
  EXPECT_NEAR(part.x[1], 0.5, 1e-15);
  EXPECT_EQ(part.w.activeList[0], 1);
}

TEST(OptimizerOutcomes, ReleasedConstraintsAreRebuiltAndFoundAgain) {
  // 1/2 |x - (-1, -1, 5)|^2 under x1 >= 0 and x2 >= 0 from (1, 1, 0): the
  // rows become active one after the other. At the first convergence the test
  // releases active row 0; the reflections are rebuilt from the remaining row,
  // the released one blocks again and the fit ends at (0, 0, 5).
  Quadratic q{3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {-1, -1, 5}};
  OptRun r(3, q.F(), q.G(), {1, 1, 0});
  r.Rows({1, 0, 0, 0, 1, 0}, {0, 0}, 0);
  int releases = 0;
  r.policy = [&](OptRun& run) {
    int v = run.StepConverged();
    if (v == 0 && releases == 0 && run.ctl.activeCount == 2) {
      releases++;
      return -1;
    }
    return v;
  };
  ASSERT_EQ(r.Go(), 0);
  EXPECT_EQ(releases, 1);
  EXPECT_NEAR(r.x[0], 0.0, 1e-15);
  EXPECT_NEAR(r.x[1], 0.0, 1e-15);
  EXPECT_NEAR(r.x[2], 5.0, 1e-14);
  EXPECT_EQ(r.ctl.activeCount, 2);
  // Rows and right-hand sides moved together; the list names the original rows.
  for (int k = 0; k < 2; k++) {
    int orig = r.w.activeList[k];
    ASSERT_TRUE(orig == 0 || orig == 1);
    EXPECT_EQ(r.A[k * 3 + orig], 1.0);
  }
  EXPECT_NE(r.w.activeList[0], r.w.activeList[1]);

  // Bounds mode: releasing a fixed parameter frees it and shifts the list.
  OptRun b(2, Bowl, BowlD, {1, 0});
  b.Bounds({-DBL_MAX, -DBL_MAX}, {1, DBL_MAX});
  double ridge = 7;
  b.Go();
  zcondrp(&b.ctl, &b.w, 0, &ridge);
  EXPECT_EQ(b.ctl.activeCount, 0);
  EXPECT_EQ(b.w.activeList[0], -1);
  EXPECT_EQ(b.w.freeFlags[0], 1.0);
  EXPECT_EQ(ridge, 0.0);
}

TEST(OptimizerOutcomes, HouseholderReflections) {
  // v = (3, 4) maps to (-5, 0); applying the stored reflection to v again does the same.
  double U[3], scale, v[2] = {3, 4}, again[2] = {3, 4};
  EXPECT_EQ(zhh1(v, U, &scale, 0, 1, 2), 0);
  EXPECT_NEAR(v[0], -5.0, 1e-15);
  EXPECT_EQ(v[1], 0.0);
  EXPECT_EQ(zhh2(again, U, 0, 1, 2, scale), 0);
  EXPECT_NEAR(again[0], -5.0, 1e-15);
  EXPECT_NEAR(again[1], 0.0, 1e-15);
  // Strided and from k = 1: elements 1.. of the column (0, -6, 8) map to (10, 0).
  double col[9] = {0, 9, 9, -6, 9, 9, 8, 9, 9};
  double U2[6];  // vector 1 of order 3 starts at 3
  EXPECT_EQ(zhh1(col, U2, &scale, 1, 3, 3), 0);
  EXPECT_NEAR(col[3], 10.0, 1e-14);
  EXPECT_EQ(col[6], 0.0);
  EXPECT_EQ(col[0], 0.0);
  // A zero vector gives scale 0 and no reflection.
  double z[2] = {0, 0}, w[2] = {1, 2};
  EXPECT_EQ(zhh1(z, U, &scale, 0, 1, 2), 1);
  EXPECT_EQ(scale, 0.0);
  EXPECT_EQ(zhh2(w, U, 0, 1, 2, 0.0), 1);
  EXPECT_EQ(w[1], 2.0);
}

}  // namespace
