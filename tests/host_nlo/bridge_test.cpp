// The optimization bridge: every built technique on Rosenbrock's function and
// on a quadratic with an equality row, an inequality row and bounds; the
// return codes with their texts; the covariance operation; repeatability.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "bridge_driver.h"
#include "qor_test.h"

using nlotest::Request;
using nlotest::Result;

namespace {

struct TechniqueCase {
  const char* label;
  int32_t technique;
  // Whether the case hands over these derivatives; where one is missing, the bridge has to do
  // without it or form differences.
  bool gradient, hessian;
  const char* nloptions;
  bool rosenbrock = true;  // DFP with a backtracking search crawls along the valley
};

// With GCONV at 0 the relative test cannot end a run early, which the 1e-8 distance checks rely
// on.
const char* const kTight = "GCONV=0 ABSGCONV=1E-11";
const char* const kSimplex = "XCONV=1E-12 MAXITER=20000 MAXFUNC=40000";

// The case with a differenced gradient asks for 1E-9 and not 1E-11, because differences carry
// rounding error that limits how small the gradient can get.
const TechniqueCase kCases[] = {
    {"TRUREG", NLO_TECH_TRUREG, true, true, kTight},
    {"NEWRAP", NLO_TECH_NEWRAP, true, true, kTight},
    {"NEWRAP, Hessian by differences of the gradient", NLO_TECH_NEWRAP, true, false, kTight},
    {"NRRIDG", NLO_TECH_NRRIDG, true, true, kTight},
    {"QUANEW", NLO_TECH_QUANEW, true, false, kTight},
    {"QUANEW DDFP", NLO_TECH_QUANEW, true, false, "GCONV=0 ABSGCONV=1E-11 UPDATE=DDFP", false},
    {"QUANEW, gradient by differences", NLO_TECH_QUANEW, false, false, "GCONV=0 ABSGCONV=1E-9"},
    {"QUANEW, step halving", NLO_TECH_QUANEW, true, false, "GCONV=0 ABSGCONV=1E-11 LINESEARCH=1"},
    {"NMSIMP", NLO_TECH_NMSIMP, false, false, kSimplex},
};

// The bridge runs inside a step, as its log messages need one. If the step ended early, out would
// keep its defaults, and their rc of 0 fails the checks for a positive code.
Result run(const nlotest::Problem& p, const Request& r) {
  Result out;
  qortest::runInStep([&] { out = nlotest::solve(p, r); });
  return out;
}

// The largest difference in any coordinate. y must be at least as long as x; an empty x gives 0,
// so a small distance means something only along with a check that the run took place.
double distance(const std::vector<double>& x, const std::vector<double>& y) {
  double d = 0;
  for (size_t i = 0; i < x.size(); i++) d = std::max(d, std::fabs(x[i] - y[i]));
  return d;
}

TEST(NloBridge, EveryTechniqueSolvesRosenbrock) {
  for (const TechniqueCase& c : kCases) {
    if (!c.rosenbrock) continue;
    SCOPED_TRACE(c.label);
    Request r;
    r.technique = c.technique;
    r.nloptions = c.nloptions;
    const Result res = run(nlotest::rosenbrock(c.gradient, c.hessian), r);
    EXPECT_EQ(res.technique, c.technique);
    // Convergence shows as a code from 1 to 99, with the met criterion named and no message text.
    EXPECT_GT(res.rc, 0) << res.message;
    EXPECT_LT(res.rc, 100);
    EXPECT_LT(distance(res.x, {1, 1}), 1e-8);
    EXPECT_FALSE(res.criterion.empty());
    EXPECT_EQ(res.message, "");
  }
}

TEST(NloBridge, EveryTechniqueSolvesTheConstrainedQuadratic) {
  // The exact KKT point: x0 + x1 + x2 + x3 = 2, x0 - x2 >= 0 and x1 <= 1.2
  // active, with multipliers 57/20 and 1/5.
  const std::vector<double> solution = {0.65, 1.2, 0.65, -0.5};
  for (const TechniqueCase& c : kCases) {
    // This technique takes no constraint rows; the test of the substitution below covers it.
    if (c.technique == NLO_TECH_NMSIMP) continue;  // bounds only: below
    SCOPED_TRACE(c.label);
    Request r;
    r.technique = c.technique;
    r.nloptions = c.nloptions;
    const Result res = run(nlotest::constrainedQuadratic(c.gradient, c.hessian), r);
    EXPECT_GT(res.rc, 0) << res.message;
    // Here the gradient Qx - c is (0.5, -2.55, -5.2, -2.35). The equality's part is -2.35 for
    // every coordinate; what remains is 2.85 = 57/20 on x0 and -2.85 on x2 from the inequality
    // row, and -0.2 on x1 from its upper bound.
    EXPECT_LT(distance(res.x, solution), 1e-8);
    // Held far tighter than the distance to the solution: a step has to stay on the equality row,
    // not just approach it.
    EXPECT_NEAR(res.x[0] + res.x[1] + res.x[2] + res.x[3], 2.0, 1e-12);
  }
}

TEST(NloBridge, BoundsAloneForEveryTechnique) {
  // (x0 - 2)^2 + (x1 - 0.5)^2 + x0 x1 / 2 with x0 <= 1: x0 = 1 and x1 = 0.25.
  nlotest::Problem p;
  p.n = 2;
  p.start = {0, 0};
  p.f = [](const double* x) { return (x[0] - 2) * (x[0] - 2) + (x[1] - 0.5) * (x[1] - 0.5) + x[0] * x[1] / 2; };
  p.lower = {-10, -10};
  // On x0 = 1 the slope in x1 is 2 (x1 - 0.5) + 0.5, which is zero at 0.25. The slope in x0 there
  // is -2 + 0.125 = -1.875, so the minimum presses against the bound.
  p.upper = {1, 10};
  for (const TechniqueCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case, so that derivatives given to one case do not stay for the next.
    nlotest::Problem q = p;
    if (c.gradient)
      q.g = [](const double* x, double* g) {
        g[0] = 2 * (x[0] - 2) + x[1] / 2;
        g[1] = 2 * (x[1] - 0.5) + x[0] / 2;
      };
    if (c.hessian)
      q.h = [](const double*, double* h) {
        h[0] = 2;
        h[1] = 0.5;
        h[2] = 2;
      };
    Request r;
    r.technique = c.technique;
    r.nloptions = c.nloptions;
    const Result res = run(q, r);
    EXPECT_GT(res.rc, 0) << res.message;
    EXPECT_LT(distance(res.x, {1, 0.25}), 1e-8);
  }
}

TEST(NloBridge, SimplexWithConstraintRowsRunsTheQuasiNewtonTechnique) {
  qortest::clearLog();
  Request r;
  r.technique = NLO_TECH_NMSIMP;
  r.nloptions = kTight;
  const Result res = run(nlotest::constrainedQuadratic(true, false), r);
  EXPECT_EQ(res.technique, NLO_TECH_QUANEW);
  // The change of technique must be told in the log, not made silently.
  EXPECT_NE(qortest::findMessage(856, 203), nullptr);
  EXPECT_LT(distance(res.x, {0.65, 1.2, 0.65, -0.5}), 1e-8);
}

TEST(NloBridge, ReturnCodesAndTheirTexts) {
  for (int32_t technique : {NLO_TECH_TRUREG, NLO_TECH_NEWRAP, NLO_TECH_NRRIDG, NLO_TECH_QUANEW, NLO_TECH_NMSIMP}) {
    SCOPED_TRACE(technique);
    Request r;
    r.technique = technique;
    r.nloptions = "MAXITER=3";
    const Result res = run(nlotest::rosenbrock(true, true), r);
    EXPECT_EQ(res.rc, NLO_RC_MAXITER);
    EXPECT_EQ(res.iterations, 3);
    // The callback runs at the start as iteration 0 and after each of the 3 iterations.
    EXPECT_EQ(res.iterates.size(), 4u);
    EXPECT_EQ(res.iterationSetting, 3);
    EXPECT_EQ(res.message, "The maximum number of iterations (3) was reached.");
    EXPECT_EQ(res.criterion, "");
  }
  struct Limit {
    const char* nloptions;
    int32_t rc;
    const char* text;
  };
  // The texts print the limit as a number and not as typed: 1E-9 comes back as 1e-09.
  for (const Limit& c : {Limit{"MAXFUNC=5", NLO_RC_MAXFUNC, "The maximum number of function calls (5) was reached."},
                         Limit{"MAXTIME=1E-9", NLO_RC_MAXTIME, "The maximum time of 1e-09 seconds was reached."}}) {
    SCOPED_TRACE(c.nloptions);
    Request r;
    r.technique = NLO_TECH_QUANEW;
    r.nloptions = c.nloptions;
    const Result res = run(nlotest::rosenbrock(true, false), r);
    EXPECT_EQ(res.rc, c.rc);
    EXPECT_EQ(res.message, c.text);
  }
  {
    SCOPED_TRACE("non-finite objective");
    nlotest::Problem p = nlotest::rosenbrock(true, false);
    p.f = [](const double*) { return std::nan(""); };
    const Result res = run(p, Request());
    EXPECT_EQ(res.rc, NLO_RC_NOT_FINITE);
    EXPECT_EQ(res.message, "The objective function is not finite at the starting point.");
  }
  {
    SCOPED_TRACE("failing objective callback");
    nlotest::Problem p = nlotest::rosenbrock(true, false);
    p.failObjectiveWith = 7;
    const Result res = run(p, Request());
    EXPECT_EQ(res.rc, NLO_RC_OBJECTIVE_FAILED);
    EXPECT_EQ(res.message, "The objective function could not be computed at the starting point.");
  }
  for (int32_t technique : {NLO_TECH_QUANEW, NLO_TECH_NRRIDG, NLO_TECH_NMSIMP, NLO_TECH_TRUREG}) {
    SCOPED_TRACE(technique);
    Request r;
    r.technique = technique;
    r.stopAtIteration = 2;
    const Result res = run(nlotest::rosenbrock(true, true), r);
    EXPECT_EQ(res.rc, NLO_RC_STOPPED_BY_CALLER);
    EXPECT_EQ(res.iterates.size(), 3u);  // iterations 0, 1 and 2
    EXPECT_EQ(res.message, "");
    EXPECT_EQ(res.criterion, "");
    // The point returned is the one the callback saw when it asked to stop; no further step is
    // taken.
    EXPECT_EQ(res.x, res.iterates.back());
  }
  {
    SCOPED_TRACE("a criterion names itself");
    Request r;
    r.technique = NLO_TECH_NEWRAP;
    r.nloptions = "GCONV=0 ABSGCONV=1E-9";
    const Result res = run(nlotest::rosenbrock(true, true), r);
    EXPECT_EQ(res.rc, NLO_RC_ABSGCONV);
    EXPECT_EQ(res.criterion, "ABSGCONV=1e-09");
    EXPECT_EQ(res.noteFlag, 0);
  }
  {
    SCOPED_TRACE("the start already satisfies the criterion");
    nlotest::Problem p = nlotest::rosenbrock(true, true);
    // Both the valley term and 1 - x0 are zero here, so the gradient vanishes and the run ends at
    // iteration 0. The note then carries the name of the criterion.
    p.start = {1, 1};
    const Result res = run(p, Request());
    EXPECT_GT(res.rc, 0);
    EXPECT_EQ(res.iterates.size(), 1u);
    EXPECT_EQ(res.noteFlag, 1);
    EXPECT_EQ(res.noteArgument, res.criterion);
  }
  {
    SCOPED_TRACE("technique NONE");
    Request r;
    r.technique = NLO_TECH_NONE;
    const Result res = run(nlotest::rosenbrock(true, false), r);
    EXPECT_EQ(res.rc, NLO_RC_NO_ITERATION);
    EXPECT_EQ(res.x, (std::vector<double>{-1.2, 1.0}));
    // No iteration runs, yet the objective is evaluated at the start: 100 (1 - 1.44)^2 + 2.2^2 =
    // 19.36 + 4.84 = 24.2.
    EXPECT_DOUBLE_EQ(res.objective, 24.2);
  }
  {
    SCOPED_TRACE("infeasible rows");
    nlotest::Problem p = nlotest::constrainedQuadratic(true, true);
    p.rhs[1] = 5;  // x0 - x2 >= 5 cannot hold with the start's projection
    const Result res = run(p, Request());
    EXPECT_EQ(res.rc, NLO_RC_INFEASIBLE);
    EXPECT_EQ(res.message, "No point satisfies the bounds and the linear constraints.");
  }
}

TEST(NloBridge, QuasiNewtonJudgesGconvOnlyOnceItsUpdateHasStarted) {
  // A large objective of small curvature: against the identity the start's
  // gradient passes GCONV; against the curvature it is far from a minimum.
  // With a gradient the update starts from the differenced Hessian; without
  // one from the identity, which needs a step before GCONV is judged.
  for (const bool gradient : {true, false}) {
    SCOPED_TRACE(gradient ? "gradient" : "no gradient");
    nlotest::Problem p;
    p.n = 1;
    p.start = {0};
    // At 0 the gradient is -2e-3. Against the identity its square over the objective is 4e-6 / 1e6
    // = 4e-12, below 1e-8. Against the curvature 2e-6 it is 2 / 1e6 = 2e-6, well above, so
    // stopping at the start would be wrong by 1000.
    p.f = [](const double* x) { return 1e6 + 1e-6 * (x[0] - 1000) * (x[0] - 1000); };
    if (gradient) p.g = [](const double* x, double* g) { g[0] = 2e-6 * (x[0] - 1000); };
    Request r;
    r.technique = NLO_TECH_QUANEW;
    const Result res = run(p, r);
    EXPECT_GT(res.rc, 0);
    // With a gradient the true curvature is known at once and one Newton step lands on the minimum
    // of a parabola. Without one, a first step only teaches the update its curvature.
    EXPECT_GE(res.iterations, gradient ? 1 : 2);
    // Without a Hessian to confirm it, the stop is as far as GCONV reaches.
    EXPECT_NEAR(res.x[0], 1000, gradient ? 1e-3 : 1.0);
  }
}

TEST(NloBridge, QuasiNewtonEndsAtTheOptimumOfABadlyScaledProblem) {
  // Scales 100 apart and a quartic term: GCONV=1e-8 in the update's metric
  // allows x0 some 1e-2 from 500 (f is 1000 at the optimum). The stop is
  // confirmed in the Hessian's metric and finished by its Newton step.
  nlotest::Problem p;
  p.n = 2;
  p.start = {0, 0};
  p.f = [](const double* x) {
    const double a = (x[0] - 500) / 100, b = x[1] - 2;
    // The minimum is at a = b = 0. The curvature is 2 / 1e4 in x0 but 2 in x1, so a small gradient
    // in x0 may still hide a long way to go.
    return 1000 + a * a + b * b + 0.1 * b * b * b * b + 0.5 * a * b;
  };
  p.g = [](const double* x, double* g) {
    const double a = (x[0] - 500) / 100, b = x[1] - 2;
    g[0] = (2 * a + 0.5 * b) / 100;
    g[1] = 2 * b + 0.4 * b * b * b + 0.5 * a;
  };
  Request r;
  r.technique = NLO_TECH_QUANEW;
  const Result res = run(p, r);
  EXPECT_GT(res.rc, 0);
  EXPECT_NEAR(res.x[0], 500, 1e-4);
  EXPECT_NEAR(res.x[1], 2, 1e-6);
}

TEST(NloBridge, NewtonFinishesItsConvergedRunWithOneMoreStep) {
  // exp(t) - t in t = (x0 - 300) / 100 and t = x1 - 2 from t = 1: Newton's
  // iterates t = 0.37, 0.06, 1.8e-3, 1.6e-6 meet ABSGCONV and GCONV at the
  // last, x0 some 1.6e-4 from 300; the Hessian's step there ends at 1e-10.
  nlotest::Problem p;
  p.n = 2;
  p.start = {400, 3};
  p.f = [](const double* x) {
    const double a = (x[0] - 300) / 100, b = x[1] - 2;
    return 50 + std::exp(a) - a + std::exp(b) - b;
  };
  p.g = [](const double* x, double* g) {
    g[0] = (std::exp((x[0] - 300) / 100) - 1) / 100;
    g[1] = std::exp(x[1] - 2) - 1;
  };
  p.h = [](const double* x, double* h) {
    h[0] = std::exp((x[0] - 300) / 100) / 1e4;
    h[1] = 0;
    h[2] = std::exp(x[1] - 2);
  };
  Request r;
  r.technique = NLO_TECH_NEWRAP;
  const Result res = run(p, r);
  EXPECT_GT(res.rc, 0);
  // Four iterations to the converged point and one for the finishing step.
  EXPECT_EQ(res.iterations, 5);
  EXPECT_NEAR(res.x[0], 300, 1e-8);
  EXPECT_NEAR(res.x[1], 2, 1e-10);
  // A Hessian that fails at the finish's point keeps the stop before it.
  p.hessiansThatSucceed = 5;
  // The first run had no limit and so left the Hessian count at 0. The start and four iterations
  // use up the 5 calls, and the sixth, at the finishing point, fails. Another run with this p
  // would begin with the count used up.
  const Result kept = run(p, r);
  EXPECT_GT(kept.rc, 0);
  EXPECT_EQ(kept.iterations, 4);
  EXPECT_NEAR(kept.x[0], 300, 1e-3);
  // Being still some 1.6e-4 away shows that the finishing step was really dropped and not kept by
  // chance.
  EXPECT_GT(std::fabs(kept.x[0] - 300), 1e-6);
}

TEST(NloBridge, TheDifferencedHessianStaysInsideBoundsThatHoldAParameter) {
  // Off its bounds the problem is not defined (as a variance held at 0).
  nlotest::Problem p;
  p.n = 2;
  p.start = {0, 3};
  p.lower = {-1e300, 3};
  p.upper = {1e300, 3};
  p.f = [](const double* x) {
    const double a = (x[0] - 500) / 100, b = x[1] - 2;
    return x[1] == 3 ? 1000 + a * a + b * b + 0.5 * a * b : NAN;
  };
  p.g = [](const double* x, double* g) {
    // The gradient is undefined off x1 = 3 as well, so a difference taken in x1 would put NaN into
    // the Hessian whether it used values or gradients.
    const double a = (x[0] - 500) / 100, b = x[1] - 2;
    g[0] = x[1] == 3 ? (2 * a + 0.5 * b) / 100 : NAN;
    g[1] = x[1] == 3 ? 2 * b + 0.5 * a : NAN;
  };
  for (const int32_t technique : {NLO_TECH_NEWRAP, NLO_TECH_QUANEW}) {
    SCOPED_TRACE(technique);
    Request r;
    r.technique = technique;
    const Result res = run(p, r);
    EXPECT_GT(res.rc, 0);
    EXPECT_EQ(res.x[1], 3);
    // With x1 held at 3, b is 1 and the slope 2a + 0.5 is zero at a = -0.25, that is x0 = 475.
    EXPECT_NEAR(res.x[0], 500 - 0.25 * 100, 1e-4);
  }
}

TEST(NloBridge, OptionsStatementAndTechniqueCodes) {
  struct Case {
    const char* text;
    int32_t statementRc, technique, note;
  };
  // Note 200 goes with a technique replaced by a built one, 201 with a setting that is passed over
  // while the run goes on, and 202 with a refused statement. Keywords may be shortened, in lower
  // case and spaced out.
  const Case cases[] = {
      {"TECHNIQUE=DBLDOG", 0, NLO_TECH_QUANEW, 200},
      {"tech = levmar", 0, NLO_TECH_TRUREG, 200},
      {"TECHNIQUE=NMSIM2", 0, NLO_TECH_NMSIMP, 200},
      {"OMETHOD=QUADAS", 0, NLO_TECH_NEWRAP, 200},
      {"TECHNIQUE=NRRIDG MAXITER=40 10 DIAHES", 0, NLO_TECH_NRRIDG, 201},
      {"UPDATE=PB", 0, NLO_TECH_QUANEW, 201},
      {"GCONV=-1", 1, 0, 202},
      {"TECHNIQUE=SIDEWAYS", 1, 0, 202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qortest::clearLog();
    Request r;
    r.nloptions = c.text;
    const Result res = run(nlotest::rosenbrock(true, true), r);
    EXPECT_EQ(res.statementRc, c.statementRc);
    // For refused statements the 0 in the technique column is only a filler and is not compared.
    if (c.statementRc == 0) {
      EXPECT_EQ(res.technique, c.technique);
    }
    EXPECT_NE(qortest::findMessage(856, c.note), nullptr);
  }
  // A step runs the bridge many times: each note once while it is loaded.
  qortest::clearLog();
  Request twice;
  twice.nloptions = "TECHNIQUE=DBLDOG DIAHES";
  twice.runs = 3;
  const Result again = run(nlotest::rosenbrock(true, true), twice);
  EXPECT_GT(again.rc, 0);
  int notes = 0;
  for (const auto& entry : qortest::logEntries()) notes += entry.catalog == 856;
  // One note for DBLDOG and one for DIAHES; repeated for each of the 3 runs they would be 6.
  EXPECT_EQ(notes, 2);
  Request unknown;
  unknown.technique = 7;
  qortest::clearLog();
  const Result res = run(nlotest::rosenbrock(true, true), unknown);
  // An unknown code is refused when configuring, so the driver leaves without a run.
  EXPECT_NE(res.configureRc, 0);
  EXPECT_NE(qortest::findMessage(856, 204), nullptr);
}

TEST(NloBridge, CovarianceIsTheInverseHessian) {
  // A quadratic with Hessian [[4, 2], [2, 3]] (inverse [[3, -2], [-2, 4]] / 8).
  nlotest::Problem p;
  p.n = 2;
  p.start = {0.3, -0.2};
  p.f = [](const double* x) { return 2 * x[0] * x[0] + 2 * x[0] * x[1] + 1.5 * x[1] * x[1] - x[0] + 3 * x[1]; };
  auto g = [](const double* x, double* g) {
    g[0] = 4 * x[0] + 2 * x[1] - 1;
    g[1] = 2 * x[0] + 3 * x[1] + 3;
  };
  auto h = [](const double*, double* h) {
    h[0] = 4;
    h[1] = 2;
    h[2] = 3;
  };
  // Packed lower triangle. The determinant is 4 * 3 - 2 * 2 = 8, which gives 0.375, -0.25 and 0.5.
  const std::vector<double> inverse = {3.0 / 8, -2.0 / 8, 4.0 / 8};
  struct Case {
    const char* label;
    bool gradient, hessian;
    double tolerance;
  };
  for (const Case& c : {Case{"analytic", true, true, 1e-15}, Case{"from the gradient", true, false, 1e-6},
                        Case{"from the objective", false, false, 1e-6}}) {
    SCOPED_TRACE(c.label);
    nlotest::Problem q = p;
    if (c.gradient) q.g = g;
    if (c.hessian) q.h = h;
    Request r;
    r.covariance = true;
    r.nloptions = "GCONV=0 ABSGCONV=1E-9";
    const Result res = run(q, r);
    EXPECT_GT(res.rc, 0);
    EXPECT_EQ(res.covarianceRc, 0);
    ASSERT_EQ(res.inverse.size(), 3u);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(res.inverse[k], inverse[k], c.tolerance) << k;
    // Element 1 is the off-diagonal one, which differences get only by moving both parameters or
    // from the gradient of the other.
    EXPECT_NEAR(res.hessian[1], 2.0, c.tolerance * 10);
  }
}

TEST(NloBridge, CovarianceFailsOnAnIndefiniteHessianAndLeavesIt) {
  nlotest::Problem p;
  p.n = 2;
  p.start = {0, 0};
  p.f = [](const double* x) { return x[0] * x[0] - x[1] * x[1]; };
  p.g = [](const double* x, double* g) {
    g[0] = 2 * x[0];
    g[1] = -2 * x[1];
  };
  p.h = [](const double*, double* h) {
    h[0] = 2;
    h[1] = 0;
    h[2] = -2;
  };
  Request r;
  // The start is a saddle point with zero gradient. Without iterations the covariance is judged
  // exactly there, where the second pivot is -2.
  r.technique = NLO_TECH_NONE;
  r.covariance = true;
  const Result res = run(p, r);
  EXPECT_NE(res.covarianceRc, 0);
  // The failed factorization must not have overwritten the Hessian the caller may want to look at.
  EXPECT_EQ(res.hessian, (std::vector<double>{2, 0, -2}));
}

TEST(NloBridge, TwoRunsGiveTheSameIterates) {
  for (const TechniqueCase& c : kCases) {
    SCOPED_TRACE(c.label);
    Request r;
    r.technique = c.technique;
    r.nloptions = c.nloptions;
    const Result a = run(nlotest::constrainedQuadratic(c.gradient, c.hessian), r);
    const Result b = run(nlotest::constrainedQuadratic(c.gradient, c.hessian), r);
    // The lengths must agree before the loop indexes both lists, and more than one iterate is
    // asked for, since two runs that never left the start would agree trivially. The loop compares
    // bytes, so even a difference in the last bit or in the sign of a zero fails.
    ASSERT_EQ(a.iterates.size(), b.iterates.size());
    ASSERT_GT(a.iterates.size(), 1u);
    for (size_t k = 0; k < a.iterates.size(); k++)
      EXPECT_EQ(std::memcmp(a.iterates[k].data(), b.iterates[k].data(), sizeof(double) * a.iterates[k].size()), 0);
    EXPECT_EQ(a.evaluations, b.evaluations);
  }
}

}  // namespace
