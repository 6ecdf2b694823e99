// The iteration start: the fit's state, the scales of a profiled residual
// variance, the elements a band holds, the bounds per structure and the
// LOWERB= and UPPERB= values with their conflict.
#include <cfloat>
#include <cmath>
#include <vector>

#include "covariance/nrv_cov_kernels.h"
#include "estimation/nrv_estimation.h"
#include "fit_fixture.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

using fittest::FitFixture;

const double kIn = 0.9999999999999999;

TEST(IterationStart, StateOfTheFit) {
  qortest::runInStep([] {
    FitFixture f(1, 2);
    NrvContext* c = f.ctx();
    f.add(1, 1, 1);
    c->nObsUsed = 54;
    c->iteration = 7;
    c->stopCode = 2;
    c->oldObjective = 3;
    c->outmMode = 1;
    c->finalPass = 1;
    ASSERT_EQ(nrvint(c), 0);
    EXPECT_EQ(c->iterState, 1);
    EXPECT_EQ(c->iteration, 0);
    EXPECT_EQ(c->stopCode, 0);
    EXPECT_EQ(c->oldObjective, 1e15);
    EXPECT_FALSE(c->outmMode);
    EXPECT_FALSE(c->finalPass);
    EXPECT_TRUE(c->derivativesReady);
    EXPECT_TRUE(c->mivque0Pending);  // an iterative fit starts from MIVQUE0
    EXPECT_EQ(c->nstar, 54);
    EXPECT_EQ(c->lowerBounds[1], c->residVarMin);  // the profiled residual variance
    // A moments fit has its estimates from the moment equations, no MIVQUE0.
    c->estMethod = 5;
    c->iterate = 0;
    ASSERT_EQ(nrvint(c), 0);
    EXPECT_FALSE(c->mivque0Pending);
    EXPECT_TRUE(c->outmMode);
    EXPECT_TRUE(c->finalPass);
  });
}

TEST(IterationStart, BoundsAndScalesByStructure) {
  struct Case {
    const char* name;
    int32_t code, dim, nParms, order, hasVariance;
    std::vector<double> lower, upper;
    std::vector<int32_t> scales;
  } cases[] = {
      {"VC", 1, 1, 1, 1, 0, {0}, {DBL_MAX}, {1}},
      {"CS", 2, 3, 2, 1, 1, {0, -DBL_MAX}, {DBL_MAX, DBL_MAX}, {1, 1}},
      // UN(2) of dimension 3: lag 2 is held at zero.
      {"UN(2)", 3, 3, 6, 2, 0, {0, -DBL_MAX, 0, 0, -DBL_MAX, 0}, {DBL_MAX, DBL_MAX, DBL_MAX, 0, DBL_MAX, DBL_MAX},
       {1, 1, 1, 1, 1, 1}},
      {"AR(1)", 4, 4, 2, 1, 1, {0, -kIn}, {DBL_MAX, kIn}, {1, 0}},
      {"SP(EXP)", 7, 4, 2, 3, 1, {0, 0}, {DBL_MAX, DBL_MAX}, {1, 0}},
      {"ARH(1)", 5, 2, 3, 1, 0, {0, 0, -kIn}, {DBL_MAX, DBL_MAX, kIn}, {1, 1, 0}},
      {"TOEP without variance", 6, 3, 2, 3, 0, {-kIn, -kIn}, {kIn, kIn}, {1, 1}},
      {"FA(1)", 14, 2, 4, 1, 0, {0, 0, 0, -DBL_MAX}, {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}, {1, 1, 2, 2}},
      {"ANTE(1)", 20, 3, 5, 1, 0, {0, 0, 0, -kIn, -kIn}, {DBL_MAX, DBL_MAX, DBL_MAX, kIn, kIn}, {1, 1, 1, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qortest::runInStep([&] {
      FitFixture f(k.nParms, 2);
      NrvContext* c = f.ctx();
      f.add(k.code, k.dim, k.nParms, k.order, k.hasVariance);
      // A band sets covParmsConstrained; the holds come into force here.
      c->covParmsConstrained = 1;
      ASSERT_EQ(nrvint(c), 0);
      EXPECT_EQ(c->holdPresent != 0, k.code == 3);
      for (int i = 0; i < k.nParms; i++) {
        EXPECT_EQ(c->lowerBounds[i], k.lower[i]) << i;
        EXPECT_EQ(c->upperBounds[i], k.upper[i]) << i;
        EXPECT_EQ(c->profileScale[i], k.scales[i]) << i;
      }
      if (k.code == 3) {
        // The band's element (3, 1) is held, the others are not.
        for (int i = 0; i < 6; i++) EXPECT_EQ(c->parmHeld[i] != 0, i == 3) << i;
      }
    });
  }
}

TEST(IterationStart, AngleSearchPicksTheBestOfSixPoints) {
  // Parameter 1 is an angle, parameter 0 its scale ratio: the objective is
  // smallest at ratio 1.5 and angle pi/4. The search runs the machine, yet
  // the fit still starts at state 1.
  qortest::runInStep([] {
    fittest::ScriptedPasses passes;
    std::vector<std::pair<double, double>> seen;
    passes.script().objective = [&](const double* t) {
      seen.push_back({t[0], t[1]});
      double a = std::fabs(t[1] - 0.7853981633974483) < 1e-12 ? 0 : 1;
      return a + std::fabs(t[0] - 1.5);
    };
    FitFixture f(2);
    NrvContext* c = f.ctx();
    f.add(1, 1, 2);
    int32_t angles[1] = {2};
    AnisotropyRec an{};
    an.angleCount = 1;
    an.angleList = angles;
    c->anisoWork = &an;
    ASSERT_EQ(nrvint(c), 0);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], std::make_pair(0.5, 0.0));
    EXPECT_DOUBLE_EQ(seen[2].second, 3 * 0.7853981633974483);
    EXPECT_EQ(seen[3].first, 1.5);
    EXPECT_EQ(c->theta[0], 1.5);
    EXPECT_DOUBLE_EQ(c->theta[1], 0.7853981633974483);
    EXPECT_EQ(c->thetaPrev[1], c->theta[1]);
    EXPECT_EQ(c->iterState, 1);
  });
}

TEST(IterationStart, GivenBounds) {
  qortest::clearLog();
  int64_t rc = qortest::runInStep([] {
    FitFixture f(2);
    NrvContext* c = f.ctx();
    f.add(1, 1, 1);
    f.add(1, 1, 1);
    double lower[2] = {0.5, qorMissing()}, upper[1] = {3};
    c->lowerBoundValues = lower;
    c->lowerBoundCount = 2;
    c->upperBoundValues = upper;
    c->upperBoundCount = 1;
    ASSERT_EQ(nrvint(c), 0);
    EXPECT_EQ(c->lowerBounds[0], 0.5);
    EXPECT_EQ(c->upperBounds[0], 3);
    EXPECT_EQ(c->lowerBounds[1], 0);  // a missing value keeps the default
    // A lower bound above its upper bound ends the step.
    lower[0] = 4;
    nrvint(c);
    ADD_FAILURE() << "the step goes on";
  });
  EXPECT_EQ(rc, 1012);
  const qor::host::LogEntry* m = qortest::findMessage(337, 170);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"1"}));
}

}  // namespace
