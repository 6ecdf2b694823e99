// Observation and level weights at given points of the quadrature
// objective: its gradient (the implicit derivatives of the modes, the node
// scale's derivatives and the subject's weight) against central differences
// of the objective, for one RANDOM statement and for two nested ones under
// FASTQUAD; and LWEIGHT=VAR and FIRSTORDER against LWEIGHT=NONE with the
// observation weights scaled in the test (within each subject, to sum to
// (sum w)^2 / sum w^2 and to the subject's number of observations).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "laplace/tvl_laplace.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_laplace_level_weights_test {

namespace {

const int kCounts[36] = {2, 0, 3, 1, 1, 4, 0, 0, 1, 2, 5, 3, 6, 2, 4, 1, 0, 2,
                         3, 3, 1, 0, 1, 1, 7, 4, 2, 2, 3, 5, 0, 1, 0, 4, 2, 1};

double obsWeight(int i) { return 0.4 + 0.3 * (i % 4); }

// Six subjects, two clusters of three counts each; an observation weight,
// a subject weight and a cluster weight, and the observation weights scaled
// as VAR (ov, ovc) and FIRSTORDER (of, ofc) scale them within each subject
// and within each cluster.
std::string fixture() {
  std::string csv = "s,c,x,y,ow,sw,cw,ov,of,ovc,ofc\n";
  auto sums = [](int from, int n, double* sum, double* squares) {
    *sum = *squares = 0;
    for (int j = from; j < from + n; j++) {
      *sum += obsWeight(j);
      *squares += obsWeight(j) * obsWeight(j);
    }
  };
  for (int i = 0; i < 36; i++) {
    const int s = i / 6;
    double sum, squares, csum, csquares;
    sums(6 * s, 6, &sum, &squares);
    sums(3 * (i / 3), 3, &csum, &csquares);
    const double w = obsWeight(i);
    char line[320];
    std::snprintf(line, sizeof line, "%d,%d,%.17g,%d,%.17g,%d,%.17g,%.17g,%.17g,%.17g,%.17g\n", s + 1,
                  (i / 3) % 2 + 1, (i % 5 - 2) / 10.0, kCounts[i], w, s % 3 + 1, (i / 3) % 2 ? 1.75 : 0.5,
                  w * sum / squares, w * 6 / sum, w * csum / csquares, w * 3 / csum);
    csv += line;
  }
  return csv;
}

// The objective (and the gradient at level 2) of the program at the point.
struct Value {
  double objective = NAN;
  std::vector<double> gradient;
};

std::vector<Value> evaluate(const std::string& path, const std::string& program,
                            const std::vector<std::vector<double>>& points, int level) {
  std::vector<Value> out;
  const int fits = fitStep(path, program, [&](TvlProcState* s) {
    const int32_t n = (int32_t)points[0].size();
    OwnParmBlock own;
    own.install(s, n);
    ASSERT_EQ(tvlLapSetup(s), 0);
    for (const std::vector<double>& p : points) {
      for (int32_t i = 0; i < n; i++) s->parmBlock->point[i] = p[(size_t)i];
      s->fitDerivLevel = level;
      ASSERT_EQ(tvllp(s), 0);
      Value v;
      v.objective = s->parmBlock->objective;
      v.gradient.assign(s->parmBlock->gradient, s->parmBlock->gradient + n);
      out.push_back(v);
    }
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
  return out;
}

TEST(QuadratureWeights, GradientIsTheCentralDifferenceOfTheWeightedObjective) {
  const std::string path = writeData("level_weights_gradient", fixture());
  struct Case {
    const char* name;
    const char* program;
    std::vector<double> point;
  } cases[] = {
      {"one statement",
       "method=quad(qpoints=5); class s c; model y = x / dist=poisson obsweight=ow lweight=none; random intercept / "
       "subject=s weight=sw;",
       {0.3, 0.5, 0.4}},
      {"nested, fastquad",
       "method=quad(qpoints=3 fastquad); class s c; model y = x / dist=poisson obsweight=ow; random intercept / "
       "subject=s weight=sw; random intercept / subject=c(s) weight=cw;",
       {0.3, 0.5, 0.4, 0.3}},
  };
  const double h = 1e-5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Value> at = evaluate(path, c.program, {c.point}, 2);
    ASSERT_EQ(at.size(), 1u);
    std::vector<std::vector<double>> shifted;
    for (size_t i = 0; i < c.point.size(); i++)
      for (double sign : {1.0, -1.0}) {
        std::vector<double> p = c.point;
        p[i] += sign * h;
        shifted.push_back(p);
      }
    const std::vector<Value> around = evaluate(path, c.program, shifted, 1);
    ASSERT_EQ(around.size(), shifted.size());
    for (size_t i = 0; i < c.point.size(); i++) {
      const double central = (around[2 * i].objective - around[2 * i + 1].objective) / (2 * h);
      EXPECT_NEAR(at[0].gradient[i], central, 1e-7 * (1 + std::fabs(central))) << i;
    }
  }
}

TEST(QuadratureWeights, LweightScalesTheObservationWeightsWithinTheirSubject) {
  const std::string path = writeData("level_weights_scaling", fixture());
  const std::string model = "method=quad(qpoints=3); class s c; model y = x / dist=poisson ";
  const std::string one = "; random intercept / subject=s weight=sw;";
  const std::string nested = one + " random intercept / subject=c(s) weight=cw;";
  // The clusters of the nested model are its innermost levels.
  struct Case {
    const char* scaled;
    const char* unscaled;
    bool nested;
  } cases[] = {{"obsweight=ow", "obsweight=ov lweight=none", false},
               {"obsweight=ow lweight=var", "obsweight=ov lweight=none", false},
               {"obsweight=ow lweight=firstorder", "obsweight=of lweight=none", false},
               {"obsweight=ow", "obsweight=ovc lweight=none", true},
               {"obsweight=ow lweight=firstorder", "obsweight=ofc lweight=none", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scaled) + (c.nested ? " nested" : ""));
    const std::string random = c.nested ? nested : one;
    const std::vector<std::vector<double>> point = {c.nested ? std::vector<double>{0.3, 0.5, 0.4, 0.3}
                                                             : std::vector<double>{0.3, 0.5, 0.4}};
    const double raw = evaluate(path, model + "obsweight=ow lweight=none" + random, point, 1)[0].objective;
    const std::vector<Value> a = evaluate(path, model + c.scaled + random, point, 2);
    const std::vector<Value> b = evaluate(path, model + c.unscaled + random, point, 2);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NEAR(a[0].objective, b[0].objective, 1e-12 * std::fabs(b[0].objective));
    EXPECT_GT(std::fabs(a[0].objective - raw), 1e-3);
    for (size_t i = 0; i < point[0].size(); i++)
      EXPECT_NEAR(a[0].gradient[i], b[0].gradient[i], 1e-10 * (1 + std::fabs(b[0].gradient[i]))) << i;
  }
}

// Weights weight a quadrature fit only: elsewhere the step ends (938)
// before any fit, also for an observation weight without RANDOM statements.
TEST(QuadratureWeights, WeightsOutsideQuadratureEndTheStep) {
  const std::string path = writeData("level_weights_refused", fixture());
  const char* programs[] = {
      "method=laplace; class s; model y = x / dist=poisson obsweight=ow; random intercept / subject=s;",
      "method=laplace; class s; model y = x / dist=poisson; random intercept / subject=s weight=sw;",
      "; class s; model y = x / dist=poisson obsweight=ow;",
  };
  for (const char* p : programs) {
    SCOPED_TRACE(p);
    EXPECT_EQ(fitStep(path, p, [](TvlProcState*) {}), 0);
    EXPECT_EQ(lastReturnCode(), 3000);
    EXPECT_NE(logText().find("Subject or observation weights need METHOD=QUAD."), std::string::npos) << logText();
  }
}

}  // namespace

}  // namespace tarnvel_laplace_level_weights_test
