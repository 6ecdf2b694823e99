// The snapshot COVTEST takes of the fitted state: every value it holds is
// restored, and its equality test sees a change in any of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "covtest/tvl_covtest.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_covtest_covtest_snapshot_test {

namespace {

// A state of a Laplace fit: three fixed effects and two covariance
// parameters in the point, four random-effect solutions.
struct Fitted {
  std::unique_ptr<TvlProcState> s{new TvlProcState()};
  TvlParmBlock pb{};
  std::vector<double> point{1, 2, 3, 0.5, 0.25}, lower{-9, -9, -9, 0, 0}, upper{9, 9, 9, 9, 9};
  std::vector<double> theta{0.5, 0.25, 0}, fixed{1, 2, 3}, solutions{0.1, -0.1, 0.2, -0.2};
  char mask[3] = {'1', '1', 0};
  Fitted() {
    std::memset(s.get(), 0, sizeof(TvlProcState));
    pb.point = point.data();
    pb.lower = lower.data();
    pb.upper = upper.data();
    pb.parmCount = 5;
    pb.objective = 184.05;
    s->parmBlock = &pb;
    s->method = TVL_METHOD_LAPLACE;
    s->covParmCount = 2;
    s->covParmVector = theta.data();
    s->xColumns = 3;
    s->fixedSolution = fixed.data();
    s->ebeSolutions = solutions.data();
    s->reNumTotal = 4;
    s->covParmMask = mask;
    s->currentScale = 1.5;
  }
};

TEST(CovtestSnapshot, RestoreUndoesEveryChangeAndEqualitySeesEachOne) {
  Fitted f;
  TvlCovSnapshot snap;
  tvlCovSnapshotTake(f.s.get(), &snap);
  EXPECT_TRUE(tvlCovSnapshotEqual(f.s.get(), snap));
  // Each change alone is seen, and restoring undoes it.
  TvlProcState* s = f.s.get();
  const std::vector<std::function<void()>> changes = {
      [&] { f.point[4] = 0; },        [&] { f.lower[3] = 0.25; },    [&] { f.upper[3] = 0.5; },
      [&] { f.pb.objective = 198.06; }, [&] { f.theta[1] = 0; },      [&] { f.fixed[0] = -1; },
      [&] { f.solutions[3] = 0; },    [&] { f.mask[1] = '0'; },      [&] { s->currentScale = 1; },
      [&] { s->profiledForm = 1; },
  };
  for (size_t k = 0; k < changes.size(); k++) {
    changes[k]();
    EXPECT_FALSE(tvlCovSnapshotEqual(s, snap)) << k;
    tvlCovSnapshotRestore(s, snap);
    EXPECT_TRUE(tvlCovSnapshotEqual(s, snap)) << k;
  }
  // A value equal in number but not in bits (a signed zero) is a change.
  f.theta[1] = 0.25;
  f.point[0] = 1;
  f.fixed[1] = 2;
  f.solutions[0] = 0.1;
  f.point[3] = 0.5;
  f.lower[0] = -9;
  EXPECT_TRUE(tvlCovSnapshotEqual(s, snap));
  f.lower[3] = -0.0;
  EXPECT_FALSE(tvlCovSnapshotEqual(s, snap));
}

}  // namespace

}  // namespace tarnvel_covtest_covtest_snapshot_test
