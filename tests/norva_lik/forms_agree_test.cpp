// The two likelihood forms on one BY group: the mixed model equations
// (nrvw + nrvl on each subject's [X Z y]'[X Z y]) and the subject-wise form
// (nrvq + nrvl on V = Z G Z' + I) give the same objective, and both equal the
// dense value formed from V, for every G structure, REML and ML, profiled and
// not.
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lik_fixture.h"
#include "state/nrv_context.h"

using namespace liktest;

namespace {

struct GCase {
  const char* name;
  std::function<void(covtest::CovFixture&)> build;
  bool positiveDefinite = true;
};

// Subjects of unequal size with X = (1, t, u) and q columns of Z: 1, t and
// then covariates.
std::unique_ptr<LikFixture> group(const GCase& g, int form, int method, int profile) {
  auto fx = std::make_unique<LikFixture>();
  g.build(fx->cov);
  fx->p = 3;
  fx->crossproducts = form == 1;
  int q = 0;
  std::mt19937 gen(77);
  std::normal_distribution<double> e(0.0, 1.0);
  static const int sizes[] = {4, 6, 3, 5, 7, 4};
  fx->cov.publishStructures();
  for (int s = 0; s < fx->cov.ctx()->nCovStructs; ++s) {
    const NrvCovStruct& cs = fx->cov.ctx()->covStructs[s];
    q += cs.dim * (cs.blockSubjects > 0 ? cs.blockSubjects : 1);
  }
  for (int s = 0; s < 6; ++s) {
    Subject sub;
    for (int i = 0; i < sizes[s]; ++i) {
      double t = i, u = e(gen);
      sub.x.insert(sub.x.end(), {1.0, t, u});
      for (int j = 0; j < q; ++j) sub.z.push_back(j == 0 ? 1.0 : j == 1 ? t : e(gen));
      sub.y.push_back(3.0 + 0.5 * t - 0.7 * u + 1.5 * e(gen));
    }
    fx->subjects.push_back(sub);
  }
  fx->prepare(form, method, profile);
  NrvContext* c = fx->ctx();
  c->extraResidual = 1;  // R = I, relative to the residual variance when profiled
  // Each subject has its own random-effect columns: the equations of the
  // subject-wise form are formed and solved subject by subject.
  c->mmePerSubject = form == 2 ? 1 : 0;
  c->gNonlinear = 1;
  return fx;
}

std::vector<GCase> gCases() {
  return {
      {"VC", [](covtest::CovFixture& fx) { fx.add({1, 2}, {1.7}); }},
      {"CS", [](covtest::CovFixture& fx) { fx.add({2, 3, 1, 1}, {1.2, 0.4}); }},
      {"UN(2)",
       [](covtest::CovFixture& fx) {
         NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
         un->order = NRV_UNBANDED;
       }},
      {"UN(1)", [](covtest::CovFixture& fx) { fx.add({3, 2, 1}, {2.0, 0.0, 1.5}); }},
      {"FA(1)", [](covtest::CovFixture& fx) { fx.add({14, 2, 1, 0, 0, 0, 0, -1}, {1.0, 0.5, 0.8, 0.6}); }},
      {"LIN(1)",
       [](covtest::CovFixture& fx) {
         NrvCovStruct* lin = fx.add({15, 2, 1}, {1.5});
         fx.setLin(lin, {2.0, 1.0, 3.0}, false);
         static std::vector<double> inverse = {3.0 / 5.0, -1.0 / 5.0, 2.0 / 5.0};
         fx.ctx()->linGInverse = inverse.data();
         fx.ctx()->linGLogDet = std::log(5.0);
       }},
      {"SP(EXP)", [](covtest::CovFixture& fx) { fx.add({7, 3, 3, 1, 1}, {1.3, 1.5}, {0.0, 1.0, 2.5}); }},
      {"VC + UN(2)",
       [](covtest::CovFixture& fx) {
         fx.add({1, 1}, {0.9});
         NrvCovStruct* un = fx.add({3, 2}, {2.0, 0.6, 1.1});
         un->order = NRV_UNBANDED;
       }},
  };
}

}  // namespace

TEST(LikelihoodForms, EquationsAndSubjectWiseFormAgreeWithTheDenseValue) {
  for (const GCase& g : gCases())
    for (int method : {0, 1})
      for (int profile : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << g.name << (method ? " ML" : " REML") << (profile ? " profiled" : ""));
        auto mme = group(g, 1, method, profile);
        auto sw = group(g, 2, method, profile);
        double f1 = mme->objective(), f2 = sw->objective();
        ASSERT_NE(f1, DBL_MAX);
        ASSERT_NE(f2, DBL_MAX);
        DenseObjective d = denseObjective(subjectVs(*sw), sw->subjects, sw->p, method == 0, profile == 2);
        EXPECT_NEAR(f1, d.value, 1e-9 * std::fabs(d.value));
        EXPECT_NEAR(f2, d.value, 1e-9 * std::fabs(d.value));
        EXPECT_EQ(mme->ctx()->nstar, sw->ctx()->nstar);
        if (profile) {
          EXPECT_NEAR(mme->ctx()->sigma2, d.sigma2, 1e-10 * d.sigma2);
          EXPECT_NEAR(sw->ctx()->sigma2, d.sigma2, 1e-10 * d.sigma2);
        }
      }
}
