// Generic quantile solver on distributions with closed-form quantiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/distributions/quantile_solver.h"

namespace {

// The first two have closed-form quantiles to compare with. The other two never take the value
// 0.5, so a search for that target cannot succeed.
enum Dist { kExponential, kLogistic, kStep, kConstant };

// State shared by the callbacks and the test, reached through the record's userData. The count
// includes calls that fail, and the last three values are what Guess hands to the solver.
struct Model {
  Dist dist;
  int evaluations = 0;
  bool failValue = false;
  bool failGuess = false;
  double start = 1.0, up = 2.0, down = 0.5;
};

// The probability at x on the solver's scale.
int32_t Value(QuantileSolverRecord* s) {
  Model* m = (Model*)s->userData;
  ++m->evaluations;
  if (m->failValue) return 1;
  double x = s->x, lower, logLower, logUpper;
  switch (m->dist) {
    case kExponential:
      // expm1 keeps the digits for small x: at x = 1e-20, 1 - exp(-x) would be 0 and its log -inf.
      lower = -std::expm1(-x);
      logLower = std::log(lower);
      logUpper = -x;
      break;
    case kLogistic:
      lower = 1 / (1 + std::exp(-x));
      logLower = -std::log1p(std::exp(-x));
      logUpper = -std::log1p(std::exp(x));
      break;
    case kStep:
      lower = x < 1 ? 0.2 : 0.8;
      logLower = std::log(lower);
      logUpper = std::log1p(-lower);
      break;
    default:
      lower = 0.3;
      logLower = std::log(lower);
      logUpper = std::log1p(-lower);
      break;
  }
  *s->probability = s->scale == 0 ? lower : (s->scale == 1 ? logLower : logUpper);
  return 0;
}

int32_t Guess(QuantileSolverRecord* s) {
  Model* m = (Model*)s->userData;
  // Fails before writing anything, so the record keeps its zeroed start and factors.
  if (m->failGuess) return 1;
  s->start = m->start;
  s->upFactor = m->up;
  s->downFactor = m->down;
  return 0;
}

// The record points at cell and model inside the same object. A copied Solver would still point
// into the original, so build each one in place.
struct Solver {
  QuantileSolverRecord rec;
  double cell;
  Model model;
  Solver(Dist d, int32_t scale, int32_t method, double target) {
    std::memset(&rec, 0, sizeof rec);
    model.dist = d;
    rec.scale = scale;
    rec.method = method;
    rec.tolerance = 1e-12;  // raised to the solver's floor
    rec.interpolationTolerance = 1e-13;
    cell = target;
    // The cell carries the target in, and Value writes each probability through the same pointer.
    // The target is therefore gone from the cell after the first evaluation.
    rec.probability = &cell;
    rec.userData = &model;
    rec.initialGuess = Guess;
    rec.value = Value;
    // Method 2 is limited to x >= 0, while method 1 may use the whole range of finite doubles, as
    // the logistic cases with negative quantiles need.
    rec.lowerLimit = method == 2 ? 0.0 : -1.7976931348623157e308;
  }
};

TEST(QuantileSolver, ClosedFormQuantiles) {
  // Scale 0 takes the target as a plain probability, 1 as the log of the lower tail and 2 as the
  // log of the upper tail. e^-1000 underflows to 0 in a double, so that target can be given only
  // as a log. For the logistic, x = ln(p / (1 - p)), so 0.2 gives ln 0.25.
  struct Case { Dist d; int32_t scale, method; double target, x; uint8_t mid; } cases[] = {
      {kExponential, 0, 2, 0.5, std::log(2.0), 0},
      {kExponential, 0, 2, 0.999, -std::log(0.001), 1},
      {kExponential, 1, 2, std::log(1e-20), 1e-20, 0},   // deep lower tail given as ln p
      {kExponential, 2, 2, -1000.0, 1000.0, 0},          // upper tail e^-1000
      {kExponential, 2, 2, -1000.0, 1000.0, 1},
      {kExponential, 2, 2, std::log(0.75), std::log(4.0 / 3.0), 0},
      {kLogistic, 0, 1, 0.2, std::log(0.25), 0},         // start's sign chosen downward
      {kLogistic, 0, 1, 0.9, std::log(9.0), 1},
      {kLogistic, 1, 1, std::log(1e-30), -69.07755278982137, 0},
      {kLogistic, 2, 1, std::log(1e-30), 69.07755278982137, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dist " << c.d << " scale " << c.scale << " target "
                                    << c.target << " mid " << (int)c.mid);
    Solver s(c.d, c.scale, c.method, c.target);
    s.rec.midpointCheck = c.mid;
    ASSERT_EQ(zquant(&s.rec), 0);
    EXPECT_NEAR(s.rec.x, c.x, 1e-7 * std::fabs(c.x));
    // The constructor asked for 1e-12; the record must show the raised value after the call.
    EXPECT_GE(s.rec.tolerance, 1.053671212772351e-8);
    EXPECT_LT(s.model.evaluations, 200);
  }
}

TEST(QuantileSolver, StartAlreadyMeetsTarget) {
  // 1 - 1/e is the exponential probability at the default start of 1, so the first evaluation
  // already matches and x must stay put.
  Solver s(kExponential, 0, 2, 1 - std::exp(-1.0));
  ASSERT_EQ(zquant(&s.rec), 0);
  EXPECT_EQ(s.model.evaluations, 1);
  EXPECT_EQ(s.rec.converged, 1);
  EXPECT_EQ(s.rec.x, 1.0);
}

TEST(QuantileSolver, Failures) {
  {  // p = 1e-20 on the plain scale: every value clamps at 1.1e-16, never below.
    Solver s(kExponential, 0, 2, 1e-20);
    EXPECT_EQ(zquant(&s.rec), 1);
    EXPECT_EQ(s.rec.diagnostic, 1);
    EXPECT_EQ(s.rec.converged, 0);
  }
  {  // Method 2 from 0 never moves.
    Solver s(kExponential, 0, 2, 0.5);
    s.model.start = 0.0;
    EXPECT_EQ(zquant(&s.rec), 1);
    EXPECT_EQ(s.rec.diagnostic, 1);
    // Any factor times 0 is 0, so each step repeats the same point. The exact count pins down
    // where the search gives up.
    EXPECT_EQ(s.model.evaluations, 71);
  }
  {  // A start below the lower limit: no evaluation at all.
    Solver s(kExponential, 0, 2, 0.5);
    s.model.start = -1.0;
    EXPECT_EQ(zquant(&s.rec), 1);
    EXPECT_EQ(s.rec.diagnostic, 12345677);
    EXPECT_EQ(s.model.evaluations, 0);
  }
  {  // A target that is not a number.
    Solver s(kExponential, 0, 2, NAN);
    EXPECT_EQ(zquant(&s.rec), 1);
    EXPECT_EQ(s.rec.diagnostic, 12345677);
  }
  struct Unchanged { const char* what; int kind; } unchanged[] = {
      {"null cell", 0}, {"bad scale", 1}, {"value fails", 2}, {"guess fails", 3}};
  for (auto& u : unchanged) {
    Solver s(kExponential, 0, 2, 0.5);
    // 42 is a marker: these four failures return 1 without touching the diagnostic. A caller has
    // to test the return value first, since the diagnostic may be left over from earlier.
    s.rec.diagnostic = 42;
    if (u.kind == 0) s.rec.probability = nullptr;
    if (u.kind == 1) s.rec.scale = 3;
    if (u.kind == 2) s.model.failValue = true;
    if (u.kind == 3) s.model.failGuess = true;
    EXPECT_EQ(zquant(&s.rec), 1) << u.what;
    EXPECT_EQ(s.rec.diagnostic, 42) << u.what;
  }
}

TEST(QuantileSolver, FlatAndSteppedValues) {
  {  // A jump across the target: the secant ends on flat logits, diagnostic 1.
    // The value jumps from 0.2 to 0.8 at x = 1, logits of about -1.386 and 1.386, and no x gives
    // 0.5.
    Solver s(kStep, 0, 2, 0.5);
    s.model.start = 0.1;
    EXPECT_EQ(zquant(&s.rec), 1);
    EXPECT_EQ(s.rec.diagnostic, 1);
  }
  {  // Resume with a supplied bracket whose ends give the same value.
    Solver s(kConstant, 0, 2, 0.5);
    s.rec.resume = 1;
    s.rec.current = 0.5;
    s.rec.xBelow = 1.0;
    s.rec.xAbove = 2.0;
    EXPECT_EQ(zquant(&s.rec), 1);
    EXPECT_EQ(s.rec.diagnostic, 1);
    // The constant 0.3 comes back at both ends, so the solver must stop after two evaluations and
    // not divide by a zero difference.
    EXPECT_EQ(s.model.evaluations, 2);
  }
  {  // Resume on a proper bracket converges without a search.
    // The cell holds 0.0 here, so the target 0.5 has to come from current. The ends give about
    // 0.095 and 0.993 and enclose it; the null guess callback shows that a resumed run does not
    // need one.
    Solver s(kExponential, 0, 2, 0.0);
    s.rec.resume = 1;
    s.rec.current = 0.5;
    s.rec.xBelow = 0.1;
    s.rec.xAbove = 5.0;
    s.rec.initialGuess = nullptr;
    ASSERT_EQ(zquant(&s.rec), 0);
    EXPECT_NEAR(s.rec.x, std::log(2.0), 1e-7);
  }
}

}  // namespace
