// The ratio-scale scope when the step ends inside it: xexit runs the
// end-of-task handlers, which release the context's areas, before the
// unwinding reaches the scope. Putting theta back then wrote into freed
// memory (a heap corruption after any error in the subject-wise solutions).
#include <gtest/gtest.h>

#include <cstring>

#include "qor/services.h"
#include "qor_test.h"
#include "covariance/nrv_ratio_scope.h"
#include "state/nrv_context.h"

namespace {

NrvContext gCtx;
double gTheta[2];

// Stands for the release of the areas: the memory is handed on and reused.
void ReleaseAreas() {
  gTheta[0] = -1.0;
  gTheta[1] = -1.0;
}

}  // namespace

TEST(RatioScope, AStepEndingInsideTheScopeLeavesTheReleasedAreasAlone) {
  const int64_t rc = qortest::runInStep([] {
    std::memset(&gCtx, 0, sizeof gCtx);
    gTheta[0] = 4.0;
    gTheta[1] = 2.0;
    gCtx.theta = gTheta;
    gCtx.nCovParms = 1;
    gCtx.nCovParmsAll = 2;
    gCtx.residualMethod = 2;
    xytexit(ReleaseAreas, nullptr, nullptr, nullptr, nullptr);
    NrvRatioScope scope(&gCtx);
    xexit(1012, 0);
  });
  EXPECT_EQ(rc, 1012);
  EXPECT_EQ(gTheta[0], -1.0);
  EXPECT_EQ(gTheta[1], -1.0);
}

TEST(RatioScope, AScopeLeftNormallyPutsThetaBack) {
  std::memset(&gCtx, 0, sizeof gCtx);
  double theta[2] = {4.0, 2.0};
  int32_t kinds[1] = {1};
  gCtx.theta = theta;
  gCtx.nCovParms = 1;
  gCtx.nCovParmsAll = 2;
  gCtx.residualMethod = 2;
  gCtx.profileScale = kinds;
  {
    NrvRatioScope scope(&gCtx);
    EXPECT_EQ(theta[0], 2.0);  // a variance divided by the residual variance
  }
  EXPECT_EQ(theta[0], 4.0);
  EXPECT_EQ(theta[1], 2.0);
}
