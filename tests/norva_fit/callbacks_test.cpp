// The optimizer callbacks: the objective and derivative callbacks run the
// machine's passes, derivatives are computed once per objective, an
// infeasible point gets a zero Hessian, and angles are kept in [0, 2 pi].
#include <cfloat>
#include <cmath>

#include "covariance/nrv_cov_kernels.h"
#include "estimation/nrv_estimation.h"
#include "fit_fixture.h"
#include "qor_test.h"

namespace {

using fittest::FitFixture;
using fittest::ScriptedPasses;

const double kTwoPi = 6.283185307179586;

TEST(Callbacks, ObjectiveThenDerivativesOnce) {
  ScriptedPasses passes;
  passes.script().objective = [](const double* t) { return 3 + t[0]; };
  passes.script().derivatives = [](const double*, double* g, double* h) {
    g[0] = 2;
    h[0] = 5;
  };
  passes.script().realD = true;
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->gDiagonal = 1;  // the mixed-model-equation quantities are usable
  c->theta[0] = 1;
  EXPECT_EQ(nrvf(c), 4);
  EXPECT_EQ(nrvgh(c), 0);
  EXPECT_TRUE(c->derivsCurrent);
  EXPECT_EQ(nrvgh(c), 0);  // the same objective: nothing runs
  EXPECT_EQ(passes.script().calls, "LwlWd");
  EXPECT_EQ(c->gradient[0], 2);
  EXPECT_EQ(c->hessian[0], 5);
  EXPECT_EQ(c->iterState, 8);
  // A new objective makes them stale again.
  nrvf(c);
  EXPECT_FALSE(c->derivsCurrent);
  nrvgh(c);
  EXPECT_EQ(passes.script().calls, "LwlWdLwlWd");
}

TEST(Callbacks, InfeasiblePointGetsAZeroHessian) {
  ScriptedPasses passes;
  passes.script().objective = [](const double*) { return DBL_MAX; };
  FitFixture f(2);
  NrvContext* c = f.ctx();
  for (int i = 0; i < 3; i++) c->hessian[i] = 7;
  c->gradient[0] = 1;
  EXPECT_EQ(nrvf(c), DBL_MAX);
  nrvgh(c);
  EXPECT_EQ(c->hessian[0], 0);
  EXPECT_EQ(c->hessian[2], 0);
  EXPECT_EQ(c->gradient[0], 1);
  EXPECT_FALSE(c->derivsCurrent);
  EXPECT_EQ(passes.script().calls, "Lwl");
}

TEST(Callbacks, AnglesWrap) {
  ScriptedPasses passes;
  FitFixture f(3);
  NrvContext* c = f.ctx();
  int32_t angles[3] = {1, 2, 3};
  AnisotropyRec an{};
  an.angleCount = 3;
  an.angleList = angles;
  c->anisoWork = &an;
  const double in[3] = {7.0, -0.5, kTwoPi}, out[3] = {7.0 - kTwoPi, kTwoPi - 0.5, kTwoPi};
  for (int i = 0; i < 3; i++) c->theta[i] = c->thetaPrev[i] = in[i];
  // The grid search keeps its previous point as it was.
  c->gridActive = 1;
  nrvf(c);
  for (int i = 0; i < 3; i++) {
    EXPECT_DOUBLE_EQ(c->theta[i], out[i]) << i;
    EXPECT_EQ(c->thetaPrev[i], in[i]) << i;
  }
  c->gridActive = 0;
  for (int i = 0; i < 3; i++) c->theta[i] = in[i];
  nrvgh(c);
  for (int i = 0; i < 3; i++) {
    EXPECT_DOUBLE_EQ(c->theta[i], out[i]) << i;
    EXPECT_DOUBLE_EQ(c->thetaPrev[i], out[i]) << i;
  }
}

}  // namespace
