// The subject-wise objective (nrvq + nrvl) against the dense
// log|V| + r'V^-1 r (+ log|X'V^-1X|) formed here from every subject's V.
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "models.h"
#include "qor_test.h"

using namespace liktest;

namespace {

struct Case {
  const char* name;
  ModelSpec spec;
  int form;
};

// A G that is not positive definite keeps the subject-wise pass in marginal
// mode (V = Z G Z' + R as one block) while V itself stays positive definite.
ModelSpec marginalUn() {
  ModelSpec m;
  m.randomUn = true;
  m.g11 = 0.5;
  m.g21 = 0.4;
  m.g22 = 0.2;
  return m;
}

ModelSpec twoBlockAr1() {
  ModelSpec m;
  m.twoBlocks = true;
  m.rho = -0.4;
  return m;
}

}  // namespace

TEST(SubjectLikelihood, ObjectiveEqualsDenseFormula) {
  const Case cases[] = {
      {"REPEATED AR(1)", ModelSpec{}, 0},
      {"REPEATED AR(1), two blocks per subject", twoBlockAr1(), 0},
      {"RANDOM UN(2) + REPEATED AR(1), marginal", marginalUn(), 2},
      {"RANDOM UN(2) + REPEATED AR(1) in two blocks, marginal",
       [] {
         ModelSpec m = marginalUn();
         m.twoBlocks = true;
         return m;
       }(),
       2},
  };
  for (const Case& cs : cases)
    for (int method : {0, 1})
      for (int profile : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << cs.name << (method ? " ML" : " REML") << (profile ? " profiled" : ""));
        auto fx = buildModel(cs.spec, cs.form, method, profile);
        NrvContext* c = fx->ctx();
        double f = fx->objective();
        auto V = subjectVs(*fx);
        DenseObjective d = denseObjective(V, fx->subjects, fx->p, method == 0, profile == 2);
        EXPECT_NEAR(f, d.value, 1e-9 * std::fabs(d.value));
        EXPECT_EQ(c->nstar, c->nObsUsed - (method == 0 ? 3 : 0));
        if (profile == 2) {
          EXPECT_NEAR(c->sigma2, d.sigma2, 1e-10 * d.sigma2);
        }
        if (cs.form == 2) {
          EXPECT_EQ(c->gPosDef, 0);
        }
      }
}
