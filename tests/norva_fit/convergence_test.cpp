// The convergence test nrvc under its two drivers (the machine's own loop and
// the ridge optimizer): the first test, the three criteria with ABSOLUTE, step
// halving and its limit, bound release, the iteration limit and the stops of
// an unusable objective.
#include <cfloat>
#include <cmath>

#include "estimation/nrv_estimation.h"
#include "fit_fixture.h"
#include "qor/status.h"
#include "qor_test.h"

namespace norva_fit_convergence_test {

namespace {

using fittest::FitFixture;

const double kLog2Pi = 1.8378770664093453;

// Two parameters with gradient g and Hessian [[h00], [h10, h11]] at theta.
void SetDerivatives(NrvContext* c, double g0, double g1, double h00, double h10, double h11) {
  double* h = c->hessian;
  h[0] = h00;
  h[1] = h10;
  h[2] = h11;
  c->gradient = h + 3;
  c->gradient[0] = g0;
  c->gradient[1] = g1;
}

TEST(ConvergenceTest, FirstTestGoesOnAndKeepsTheStartingLikelihood) {
  for (int optimizer = 0; optimizer < 2; optimizer++) {
    FitFixture f(2);
    NrvContext* c = f.ctx();
    c->inRidgeOptimizer = optimizer;
    c->objective = 100;
    c->nstar = 12;
    EXPECT_EQ(nrvc(c), optimizer ? 1 : 0);
    EXPECT_DOUBLE_EQ(c->nullObjective, 100 + 12 * kLog2Pi);
    EXPECT_EQ(c->iteration, 1);
    EXPECT_EQ(c->oldObjective, 100);
    // Set once: a later first test (a refit) keeps it.
    c->iteration = 0;
    c->objective = 50;
    nrvc(c);
    EXPECT_DOUBLE_EQ(c->nullObjective, 100 + 12 * kLog2Pi);
  }
}

TEST(ConvergenceTest, Criteria) {
  // Objective 200 (previously 200.5); gradient (1e-4, -2e-4); Hessian
  // [[4, 1], [1, 3]]: g'H^-1 g = (3 g0^2 - 2 g0 g1 + 4 g1^2) / 11.
  const double g0 = 1e-4, g1 = -2e-4;
  const double convh = (3 * g0 * g0 - 2 * g0 * g1 + 4 * g1 * g1) / 11;
  struct Case {
    const char* name;
    int32_t criterion;
    bool absolute;
    double h00, h10, h11;
    double quantity;  // before the division by |objective|
  } cases[] = {
      {"CONVF", 0, false, 4, 1, 3, 0.5},
      {"CONVG", 1, false, 4, 1, 3, 2e-4},
      {"CONVH", 2, false, 4, 1, 3, convh},
      {"CONVH absolute", 2, true, 4, 1, 3, convh},
      // Not positive definite: the squared length of the gradient.
      {"CONVH indefinite", 2, false, 1, 2, 1, g0 * g0 + g1 * g1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    double value = k.absolute ? k.quantity : k.quantity / 200;
    // A tolerance just above and just below the quantity.
    for (double tol : {value * 1.0001, value * 0.9999}) {
      FitFixture f(2);
      NrvContext* c = f.ctx();
      c->convCriterion = k.criterion;
      c->absoluteConv = k.absolute;
      c->convTol = tol;
      c->iteration = 3;
      c->objective = 200;
      c->oldObjective = 200.5;
      SetDerivatives(c, g0, g1, k.h00, k.h10, k.h11);
      bool converged = value < tol;
      EXPECT_EQ(nrvc(c), converged ? 2 : 0);
      c->inRidgeOptimizer = 1;
      c->iteration = 3;
      c->oldObjective = 200.5;
      SetDerivatives(c, g0, g1, k.h00, k.h10, k.h11);
      EXPECT_EQ(nrvc(c), converged ? 0 : 1);
    }
  }
}

TEST(ConvergenceTest, ObjectiveOfZeroCannotConvergeRelatively) {
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->convCriterion = 1;
  c->iteration = 2;
  c->objective = 0;
  c->oldObjective = 0;
  c->gradient[0] = 0;
  c->convTol = 1e300;
  EXPECT_EQ(nrvc(c), 0);
  c->absoluteConv = 1;
  EXPECT_EQ(nrvc(c), 2);
}

TEST(ConvergenceTest, StepHalving) {
  FitFixture f(2);
  NrvContext* c = f.ctx();
  c->iteration = 2;
  c->oldObjective = 10;
  c->theta[0] = 3;
  c->theta[1] = 5;
  c->thetaPrev[0] = 1;
  c->thetaPrev[1] = 1;
  // A rise within the tolerance is not halved.
  c->objective = 10 + 0.5e-8;
  SetDerivatives(c, 0, 0, 1, 0, 1);
  EXPECT_EQ(nrvc(c), 2);
  EXPECT_EQ(c->theta[0], 3);
  // A rise beyond it halves the step: no row, the iteration does not count.
  c->oldObjective = 10;
  c->objective = 11;
  int32_t before = c->iteration;
  EXPECT_EQ(nrvc(c), 100);
  EXPECT_EQ(c->theta[0], 2);
  EXPECT_EQ(c->theta[1], 3);
  EXPECT_EQ(c->halvingCount, 1);
  EXPECT_EQ(c->iteration, before);
  // Under the optimizer a rise is the optimizer's business: no halving (and
  // with a zero gradient the test reports convergence).
  c->inRidgeOptimizer = 1;
  EXPECT_EQ(nrvc(c), 0);
  EXPECT_EQ(c->theta[0], 2);
  EXPECT_EQ(c->halvingCount, 1);
}

TEST(ConvergenceTest, HalvingLimitHoldsWithoutIterationOutput) {
  // The history is not printed, yet the halvings stop after maxSubIter.
  qortest::clearLog();
  int64_t rc = qortest::runInStep([] {
    FitFixture f(1);
    NrvContext* c = f.ctx();
    c->printIterations = 0;
    c->maxSubIter = 3;
    c->iteration = 1;
    c->oldObjective = 1;
    c->objective = 2;
    int codes[4];
    for (int& code : codes) code = nrvc(c);
    EXPECT_EQ(codes[0], 100);
    EXPECT_EQ(codes[2], 100);
    EXPECT_EQ(codes[3], -2);
    EXPECT_EQ(c->halvingCount, 4);
  });
  EXPECT_EQ(rc, 4);  // the halving limit is a warning
  const qor::host::LogEntry* m = qortest::findMessage(337, 96);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"4"}));
}

TEST(ConvergenceTest, UnusableObjectiveStopsUnconverged) {
  qortest::clearLog();
  qortest::runInStep([] {
    for (double objective : {DBL_MAX, qorMissing()}) {
      FitFixture f(1);
      NrvContext* c = f.ctx();
      c->iteration = 1;
      c->objective = objective;
      // The machine's own loop: not "criterion met" but a stop without estimates.
      EXPECT_EQ(nrvc(c), -3);
      EXPECT_EQ(c->stopCode, 2);
      EXPECT_EQ(nrvc(c), -3);
      c->inRidgeOptimizer = 1;
      EXPECT_EQ(nrvc(c), 0);
    }
    // The evaluation limit set by the objective pass stops the same way.
    FitFixture f(1);
    f.ctx()->stopCode = -2;
    f.ctx()->iteration = 4;
    EXPECT_EQ(nrvc(f.ctx()), -3);
    EXPECT_EQ(f.ctx()->iteration, 4);
  });
}

TEST(ConvergenceTest, UnusableObjectiveEndsTheClassicLoopUnconverged) {
  // The machine finishes a fit only on 1, 2 or 3: the stop leaves no estimates.
  qortest::clearLog();
  qortest::runInStep([] {
    fittest::ScriptedPasses passes;
    passes.script().realC = true;
    int evaluations = 0;
    passes.script().objective = [&](const double*) { return ++evaluations == 1 ? 10.0 : DBL_MAX; };
    FitFixture f(1);
    NrvContext* c = f.ctx();
    c->classicNewtonRaphson = 1;
    c->gDiagonal = 1;
    f.run(-3);
    EXPECT_FALSE(c->outmMode);
    EXPECT_FALSE(c->finalPass);
    EXPECT_EQ(c->stopCode, 2);
  });
  // The reason is on the log.
  bool found = false;
  for (const auto& e : qortest::logEntries()) found |= e.text.find("could not be evaluated") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(ConvergenceTest, IterationLimit) {
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->maxIter = 5;
  c->iteration = 5;
  c->objective = 1;
  c->oldObjective = 1;
  c->gradient[0] = 1;
  c->hessian[0] = 1;
  EXPECT_EQ(nrvc(c), -1);
  EXPECT_EQ(c->iteration, 6);
  // The optimizer keeps its own limit.
  c->inRidgeOptimizer = 1;
  c->iteration = 5;
  EXPECT_EQ(nrvc(c), 1);
}

TEST(ConvergenceTest, OneEvaluationFits) {
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->iterate = 0;
  c->iteration = 1;
  c->objective = 1;
  c->oldObjective = 2;
  c->gradient[0] = 1;
  c->hessian[0] = 1;
  EXPECT_EQ(nrvc(c), 3);  // the second test of a fit that does not iterate
  c->iteration = 3;
  c->evalOnly = 1;
  EXPECT_EQ(nrvc(c), 3);
  c->mivque0 = 1;
  EXPECT_EQ(nrvc(c), 0);
}

TEST(ConvergenceTest, BoundRelease) {
  // Parameter 1 at its lower bound 0 with a negative gradient would move into
  // the interior: the optimizer is told to release it (-(1+1)).
  FitFixture f(3);
  NrvContext* c = f.ctx();
  c->inRidgeOptimizer = 1;
  c->iteration = 2;
  c->objective = 5;
  c->oldObjective = 5;
  for (int i = 0; i < 3; i++) c->lowerBounds[i] = 0;
  c->activeBounds[0] = 1;
  c->theta[1] = 0;
  c->gradient = c->hessian + 6;
  c->gradient[0] = 1e-3;
  c->gradient[1] = -1e-3;
  c->gradient[2] = 0;
  c->hessian[0] = 1;
  c->hessian[2] = 1;
  c->hessian[5] = 1;
  EXPECT_EQ(nrvc(c), -2);
  // With a positive gradient it stays held and leaves the criterion: only
  // parameters 0 and 2 count (CONVG: 1e-3 / 5).
  c->gradient[1] = 7;
  c->convCriterion = 1;
  c->convTol = 1e-3 / 5 * 1.0001;
  EXPECT_EQ(nrvc(c), 0);
  c->convTol = 1e-3 / 5 * 0.9999;
  EXPECT_EQ(nrvc(c), 1);
  // An upper bound is released by a positive gradient.
  c->lowerBounds[1] = -DBL_MAX;
  c->upperBounds[1] = 0;
  c->gradient[1] = 1e-3;
  EXPECT_EQ(nrvc(c), -2);
  // Every parameter held: CONVG and CONVH give 0 and converge.
  for (int32_t criterion : {1, 2}) {
    c->convCriterion = criterion;
    c->upperBounds[1] = DBL_MAX;
    c->lowerBounds[1] = 0;
    for (int i = 0; i < 3; i++) {
      c->activeBounds[i] = 2 - i;
      c->theta[i] = 0;
      c->gradient[i] = 1 + i;
    }
    EXPECT_EQ(nrvc(c), 0) << criterion;
  }
}

TEST(ConvergenceTest, ReleaseDropsTheHeldParameterFromTheHessian) {
  // CONVH over the free parameters 0 and 2 of a 3 x 3 Hessian with
  // parameter 1 held: g = (1e-3, *, 2e-3), H free block [[2, 0.5], [0.5, 1]].
  FitFixture f(3);
  NrvContext* c = f.ctx();
  c->inRidgeOptimizer = 1;
  c->iteration = 2;
  c->objective = 1;
  c->oldObjective = 1;
  c->convCriterion = 2;
  c->absoluteConv = 1;
  c->lowerBounds[1] = 0;
  c->activeBounds[0] = 1;
  double h[6] = {2, 9, 9, 0.5, 9, 1};
  for (int i = 0; i < 6; i++) c->hessian[i] = h[i];
  c->gradient = c->hessian + 6;
  c->gradient[0] = 1e-3;
  c->gradient[1] = 5;
  c->gradient[2] = 2e-3;
  const double a = 1e-3, b = 2e-3, det = 2 * 1 - 0.25;
  const double expected = (1 * a * a - 2 * 0.5 * a * b + 2 * b * b) / det;
  c->convTol = expected * 1.0001;
  EXPECT_EQ(nrvc(c), 0);
  c->convTol = expected * 0.9999;
  EXPECT_EQ(nrvc(c), 1);
}

TEST(ConvergenceTest, InitialRidgeDecays) {
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->inRidgeOptimizer = 1;
  c->optControl.initialRidge = 0.3125;
  c->ridge = 0.3125;
  nrvc(c);
  EXPECT_DOUBLE_EQ(c->optControl.initialRidge, 0.03125);
  c->ridge = 0.5;  // another ridge was used: no decay
  nrvc(c);
  EXPECT_DOUBLE_EQ(c->optControl.initialRidge, 0.03125);
}

TEST(ConvergenceTest, ScoringEndsAfterItsIterations) {
  FitFixture f(1);
  NrvContext* c = f.ctx();
  c->fisherScoring = 1;
  c->scoringSign = 1;
  c->scoringMaxIter = 2;
  c->objective = 3;
  nrvc(c);  // iteration 0
  EXPECT_TRUE(c->fisherScoring);
  c->iteration = 2;
  c->oldObjective = 3;
  c->gradient[0] = 1;
  c->hessian[0] = 1;
  nrvc(c);
  EXPECT_FALSE(c->fisherScoring);
  EXPECT_FALSE(c->scoringSign);
}

}  // namespace

}  // namespace norva_fit_convergence_test
