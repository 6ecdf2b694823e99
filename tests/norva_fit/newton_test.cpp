// The Newton-Raphson side of the fit: the step of the machine's own loop and
// its shortening, the range checks, the ridge-optimizer run and its results,
// the composition of gradient and Hessian, and both ways to the optimum of a
// dense restricted likelihood of the machines data.
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "dense_reml.h"
#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "fit_fixture.h"
#include "qor_test.h"

namespace {

using fittest::FitFixture;
using fittest::ScriptedPasses;

bool LoggedText(const std::string& text) {
  for (const auto& e : qortest::logEntries())
    if (e.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(NewtonStep, SweepGivesTheNewtonStep) {
  qortest::runInStep([] {
    // H = [[4, 1], [1, 3]], g = (1, 2): H^-1 g = (1, 7) / 11.
    FitFixture f(2);
    NrvContext* c = f.ctx();
    c->noBound = 1;
    double* h = c->hessian;
    h[0] = 4;
    h[1] = 1;
    h[2] = 3;
    h[3] = 1;
    h[4] = 2;
    h[5] = 0;
    c->theta[0] = 1;
    c->theta[1] = 1;
    c->halvingCount = 7;
    ASSERT_EQ(nrvstep(c), 0);
    EXPECT_NEAR(c->theta[0], 1 - 1.0 / 11, 1e-15);
    EXPECT_NEAR(c->theta[1], 1 - 7.0 / 11, 1e-15);
    EXPECT_EQ(c->thetaPrev[0], 1);
    EXPECT_EQ(c->halvingCount, 0);
    // The Hessian block now holds its inverse.
    EXPECT_NEAR(h[0], 3.0 / 11, 1e-15);
    EXPECT_NEAR(h[2], 4.0 / 11, 1e-15);
  });
}

TEST(NewtonStep, Shortening) {
  struct Case {
    double start, step;
    int shortenings;  // -1: fails
  } cases[] = {
      {0.1, 0.05, 0},  // inside at once: nothing logged
      {0.1, 0.12, 1},  // one shortening is not reported
      {0.1, 0.5, 8},   // 0.1 - 0.5 * 0.8^8 >= 0
      {-1, 0.5, -1},   // the previous point itself is outside
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    qortest::clearLog();
    int32_t rc = -9;
    NrvContext* seen = nullptr;
    double theta = 0;
    qortest::runInStep([&] {
      FitFixture f(1);
      NrvContext* c = f.ctx();
      f.add(1, 1, 1);
      c->printIterations = 1;
      c->hessian[0] = 1;
      c->hessian[1] = k.step;
      c->theta[0] = k.start;
      rc = nrvstep(c);
      theta = c->theta[0];
      seen = c;
    });
    (void)seen;
    if (k.shortenings < 0) {
      EXPECT_EQ(rc, 1);
      EXPECT_TRUE(LoggedText("Step-shortening failed."));
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_NEAR(theta, k.start - k.step * std::pow(0.8, k.shortenings), 1e-15);
    EXPECT_EQ(LoggedText("StepShortenings = " + std::to_string(k.shortenings)), k.shortenings > 1);
  }
}

TEST(RangeCheck, ParameterSpaces) {
  struct Case {
    const char* name;
    int32_t code, dim, nParms, order, hasVariance;
    std::vector<double> p;
    const char* message;  // null: passes
  } cases[] = {
      {"VC at 0", 1, 1, 1, 1, 0, {0}, nullptr},
      {"VC negative", 1, 1, 1, 1, 0, {-1e-300}, "Variance component is negative."},
      {"UN negative covariance", 3, 2, 3, 2, 0, {1, -5, 1}, nullptr},
      {"UN negative variance", 3, 2, 3, 2, 0, {1, 0.5, -1}, "Unstructured variance component is negative."},
      {"AR(1) inside", 4, 3, 1, 1, 0, {-0.999}, nullptr},
      {"AR(1) at 1", 4, 3, 1, 1, 0, {1}, "AR(1)/SP parameter is not inside the unit circle."},
      {"AR(1) variance", 4, 3, 2, 1, 1, {-1, 0.5}, "AR(1)/SP variance component is negative."},
      {"SP(POW) at -1", 7, 3, 1, 1, 0, {-1}, "inside the unit circle."},
      // A range is no correlation: SP(EXP) with range 5 is in its space.
      {"SP(EXP) range", 7, 3, 1, 3, 0, {5}, nullptr},
      {"TOEP variance", 6, 3, 3, 3, 1, {-1, 0.2, 0.1}, "TOEP variance component is negative."},
      {"FA diagonal", 14, 2, 4, 1, 0, {1, -1, 0.3, 0.2}, "Factor analytic variance component is negative."},
      {"CS not checked", 2, 3, 2, 1, 1, {-1, -1}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qortest::clearLog();
    int32_t rc = -9;
    qortest::runInStep([&] {
      FitFixture f((int32_t)k.p.size());
      f.add(k.code, k.dim, k.nParms, k.order, k.hasVariance);
      for (size_t i = 0; i < k.p.size(); i++) f.theta()[i] = k.p[i];
      rc = nrvran(f.ctx());
    });
    EXPECT_EQ(rc, k.message ? 1 : 0);
    if (k.message) {
      EXPECT_TRUE(LoggedText(k.message));
    }
  }
}

TEST(RangeCheck, FirstViolationOnly) {
  qortest::clearLog();
  qortest::runInStep([] {
    FitFixture f(2);
    f.add(1, 1, 1);
    f.add(4, 2, 1);
    f.theta()[0] = -1;
    f.theta()[1] = 2;
    EXPECT_EQ(nrvran(f.ctx()), 1);
  });
  EXPECT_TRUE(LoggedText("Variance component is negative."));
  EXPECT_FALSE(LoggedText("unit circle"));
}

TEST(Ridge, IndefiniteUnGetsARidgeAndDefiniteNone) {
  qortest::runInStep([] {
    FitFixture f(3);
    NrvCovStruct* un = f.add(3, 2, 3, 2);
    double* p = f.theta();
    // Eigenvalues -1 and 3: the ridge must exceed 1.
    p[0] = 1;
    p[1] = 2;
    p[2] = 1;
    double r = ridgit(f.ctx(), un, 0);
    EXPECT_GT(r, 1.0);
    // The smallest of the search's totals that passes, times 1.05.
    double total = 0, step = 2.5e-9;
    while (total <= 1 + 1.053671212772351e-8) total += (step *= 4);
    EXPECT_NEAR(r, 1.05 * total, 1e-12 * r);
    p[1] = 0.5;
    EXPECT_EQ(ridgit(f.ctx(), un, 0), 0.0);
    // The move into the parameter space raises both variances by it.
    p[1] = 2;
    nrvrps(f.ctx());
    EXPECT_DOUBLE_EQ(p[0], 1 + r);
    EXPECT_DOUBLE_EQ(p[2], 1 + r);
    EXPECT_EQ(p[1], 2);
  });
}

TEST(Ridge, ParameterSpaceMoves) {
  qortest::runInStep([] {
    FitFixture f(4);
    NrvContext* c = f.ctx();
    NrvCovStruct* g = f.add(1, 1, 1);     // RANDOM VC
    NrvCovStruct* r = f.add(1, 1, 1);     // REPEATED VC
    NrvCovStruct* ar = f.add(4, 3, 2, 1, 1);  // AR(1) with variance
    r->residualSide = 1;
    (void)g;
    (void)ar;
    c->residualVariance = 2.5;
    c->iterate = 1;
    double* p = f.theta();
    p[0] = -3;
    p[1] = -3;
    p[2] = 1;
    p[3] = 1.5;
    nrvrps(c);
    EXPECT_EQ(p[0], 0);    // G side: 0
    EXPECT_EQ(p[1], 2.5);  // residual side of an iterative fit: the residual variance
    EXPECT_EQ(p[3], 0.9);  // a correlation at or beyond 1 is clamped
    c->iterate = 0;
    p[1] = -3;
    nrvrps(c);
    EXPECT_EQ(p[1], 0);
  });
}

TEST(DerivativeComposition, ProfiledAndCarriedResidualVariance) {
  // c = 1 parameter, residual variance s = 2 (k = 0.5), N = 10.
  struct Case {
    int32_t mode;
    bool scoring, reml;
    double g0, h00, gc, hc0, hcc;
  } cases[] = {
      // g = t + k q (+ reml), H = t + k q (+ reml), minus k^2/N q q' profiled.
      {2, false, false, 1 + 0.5 * 4, 3 + 0.5 * 5 - 0.25 / 10 * 16, 0, 0, 0},
      {2, false, true, 1 + 0.5 * 4 + 7, 3 + 0.5 * 5 + 8 - 0.25 / 10 * 16, 0, 0, 0},
      // Carried (mode 3), Newton-Raphson: row c = -k^2 q, diagonal (2t - N) k^2, t = k p2.
      {3, false, false, 1 + 0.5 * 4, 3 + 0.5 * 5, (10 - 0.5 * 6) * 0.5, -0.25 * 4, (2 * 3 - 10) * 0.25},
      // Scoring: H = -trace; row c = k grad-trace, diagonal N k^2.
      {3, true, false, 1 + 0.5 * 4, -3, (10 - 0.5 * 6) * 0.5, 0.5 * 1, 10 * 0.25},
      // No profiling: the plain sums, position c cleared.
      {1, false, false, 1 + 4, 3 + 5, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode * 10 + k.scoring);
    FitFixture f(1, k.mode);
    NrvContext* c = f.ctx();
    c->theta[1] = 2;
    c->nstar = 10;
    c->p2 = 6;
    c->gradTrace[0] = 1;
    c->gradQuad[0] = 4;
    c->gradReml[0] = 7;
    c->hessTrace[0] = 3;
    c->hessQuad[0] = 5;
    c->hessReml[0] = 8;
    c->remlTerm = k.reml;
    c->fisherScoring = k.scoring;
    c->gradient[1] = 99;
    ASSERT_EQ(nrvd(c), 0);
    const double* g = c->gradient;
    EXPECT_DOUBLE_EQ(g[0], k.g0);
    EXPECT_DOUBLE_EQ(c->hessian[0], k.h00);
    EXPECT_DOUBLE_EQ(g[1], k.gc);
    if (k.mode == 3) {
      EXPECT_DOUBLE_EQ(c->hessian[1], k.hc0);
      EXPECT_DOUBLE_EQ(c->hessian[2], k.hcc);
    }
  }
}

TEST(DerivativeComposition, HeldParametersAndMissingVariance) {
  FitFixture f(2, 3);
  NrvContext* c = f.ctx();
  c->theta[2] = qorMissing();  // k = 0: the profiled terms vanish
  c->nstar = 10;
  c->holdPresent = 1;
  c->parmHeld[1] = 1;
  c->parmHeld[2] = 1;  // the residual variance held
  for (int i = 0; i < 3; i++) c->hessTrace[i] = 5;
  c->gradQuad[0] = 100;
  c->gradTrace[0] = 1;
  nrvd(c);
  EXPECT_EQ(c->gradient[0], 1);
  EXPECT_EQ(c->hessian[2], 1);  // held diagonal
  EXPECT_EQ(c->hessian[1], 5);  // its other elements as the terms gave
  EXPECT_EQ(c->gradient[2], 0);
  EXPECT_EQ(c->hessian[3], 0);
  EXPECT_EQ(c->hessian[4], 0);
  EXPECT_EQ(c->hessian[5], 1);
  // Without the gradient wanted it keeps its values.
  c->needGradient = 0;
  c->gradient[0] = 42;
  nrvd(c);
  EXPECT_EQ(c->gradient[0], 42);
}

TEST(RidgeFit, OptimizerResults) {
  qortest::session();  // a fit that does not converge logs its warning
  struct Case {
    int optimizer;
    int32_t abort;
    int32_t rc;
    bool complete, hessianUsable;
  } cases[] = {
      {0, 0, 0, true, true},
      {1, 0, 1, false, true},
      {3, 0, 3, false, false},
      {4, 0, 0, true, false},  // a final Hessian not positive definite is accepted
      {0, 2, 2, false, true},  // an unusable objective overrides the optimizer
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.optimizer * 10 + k.abort);
    ScriptedPasses passes;
    passes.script().optimizerCodes = {k.optimizer};
    // The closing Newton steps after a scripted result find a flat objective
    // and take none.
    passes.script().objective = [](const double*) { return 10.0; };
    passes.script().derivatives = [](const double*, double* g, double* h) {
      g[0] = g[1] = 0;
      h[0] = h[2] = 1;
      h[1] = 0;
    };
    FitFixture f(2, 2);
    NrvContext* c = f.ctx();
    c->stopCode = k.abort;
    c->iteration = c->maxIter + 1;  // the optimizer's iterations are spent
    c->lowerBounds[0] = 0;
    c->upperBounds[1] = 0.5;
    c->theta[0] = -1;
    c->theta[1] = 0.75;
    c->theta[2] = 4;  // the profiled residual variance
    c->profileScale[0] = 1;
    c->profileScale[1] = 0;
    EXPECT_EQ(nrvnrp(c), k.rc);
    EXPECT_EQ(c->outmMode != 0, k.complete);
    EXPECT_EQ(c->optHessianUsable != 0, k.hessianUsable);
    EXPECT_FALSE(c->inRidgeOptimizer);
    EXPECT_EQ(c->funcEvalCount, -1);
    if (k.complete) {
      EXPECT_EQ(c->theta[0], 0);  // clamped into the bounds
      EXPECT_EQ(c->theta[1], 0.5);
    } else {
      // A failed fit reports its parameters on the scale of the data.
      EXPECT_EQ(c->theta[0], 0);
      EXPECT_EQ(c->thetaPrev[1], 0.5 / 4);
      EXPECT_EQ(c->theta[1], 0.5);
    }
  }
}

TEST(RidgeFit, ControlRecord) {
  ScriptedPasses passes;
  FitFixture f(3);
  NrvContext* c = f.ctx();
  c->maxIter = 17;
  c->singcholTol = 1e-10;
  nrvnrp(c);
  EXPECT_EQ(c->optControl.parameterCount, 3);
  EXPECT_EQ(c->optControl.boundsMode, 1);
  EXPECT_EQ(c->optControl.equalityCount + c->optControl.inequalityCount, 0);
  EXPECT_EQ(c->optControl.maxIterations, 17);
  EXPECT_EQ(c->optControl.acceptFirstStep, 1);
  EXPECT_EQ(c->optControl.tolerance, 1e-10);
  EXPECT_EQ(c->optControl.initialRidge, 0.3125);
  EXPECT_EQ(c->optControl.ridgeMax, 1024);
  EXPECT_EQ(c->optControl.ridgeFactor, 4);
  // After the optimizer, the closing Newton steps evaluate the objective and
  // derivatives where it stopped.
  EXPECT_EQ(passes.script().calls, "oLwlQd");
}

// The machines data: score ~ Machine, random Worker and Worker*Machine.
fittest::DenseModel MachinesModel(bool reml) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
  fittest::DenseModel m;
  std::vector<std::string> worker, cell;
  for (size_t i = 1; i < rows.size(); i++) {
    const std::string& w = rows[i][0];
    const std::string& mach = rows[i][1];
    m.X.push_back({1.0, mach == "B" ? 1.0 : 0.0, mach == "C" ? 1.0 : 0.0});
    m.y.push_back(std::stod(rows[i][2]));
    worker.push_back(w);
    cell.push_back(w + "/" + mach);
  }
  m.Vi = {fittest::outer(fittest::indicators(worker)), fittest::outer(fittest::indicators(cell)),
          fittest::identity(m.n())};
  m.reml = reml;
  return m;
}

// Runs the fit of the dense model either by the ridge optimizer (state 16)
// or by the machine's own loop; theta and the objective afterwards.
std::vector<double> FitDense(const fittest::DenseModel& m, bool classic, int* iterations, double* objective) {
  ScriptedPasses passes;
  fittest::Script& s = passes.script();
  s.realC = s.realD = s.realStep = s.realNrp = s.realOptimizer = true;
  s.objective = [&](const double* theta) {
    double v;
    return m.objective(theta, &v) ? v : DBL_MAX;
  };
  s.derivatives = [&](const double* theta, double* g, double* h) { m.derivatives(theta, g, h); };
  FitFixture f(3);
  for (int i = 0; i < 3; i++) f.add(1, 1, 1);  // three variance components, range-checked
  NrvContext* c = f.ctx();
  c->nstar = m.n() - 3;
  c->convTol = 1e-10;
  c->gDiagonal = 1;
  for (int i = 0; i < 3; i++) c->lowerBounds[i] = 0;
  double start[3] = {20, 10, 1};
  for (int i = 0; i < 3; i++) c->theta[i] = start[i];
  c->theta[3] = 1;
  c->classicNewtonRaphson = classic;
  f.run(classic ? -3 : 16);
  EXPECT_TRUE(c->outmMode);
  *objective = c->objective;
  *iterations = c->iteration;
  return {c->theta[0], c->theta[1], c->theta[2]};
}

TEST(DenseFit, RidgeOptimizerAndClassicLoopReachTheSameOptimum) {
  // The optimizer stops once its predicted decrease is lost in the rounding
  // of the objective, so the two agree in the objective to 1e-8 and in the
  // parameters to the reference's own accuracy.
  const double ref[2][3] = {{22.8584489506983, 13.9094560245615, 0.92462962371657},
                            {19.0487035471727, 11.5398454948219, 0.924629635823049}};
  for (bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    fittest::DenseModel m = MachinesModel(reml);
    int itRidge = 0, itClassic = 0;
    double fRidge = 0, fClassic = 0;
    std::vector<double> ridge, classic;
    qortest::runInStep([&] {
      ridge = FitDense(m, false, &itRidge, &fRidge);
      classic = FitDense(m, true, &itClassic, &fClassic);
    });
    EXPECT_NEAR(fRidge, fClassic, 1e-8);
    for (int i = 0; i < 3; i++) {
      const double r = ref[reml ? 0 : 1][i];
      EXPECT_NEAR(ridge[i], classic[i], 1e-5 * r) << i;
      EXPECT_NEAR(ridge[i], r, 1e-5 * r) << i;
      EXPECT_NEAR(classic[i], r, 1e-6 * r) << i;
    }
    EXPECT_GT(itRidge, 1);
    EXPECT_GT(itClassic, 1);
  }
}

}  // namespace
