// The subject-wise objective (nrvq + nrvl) against the dense
// log|V| + r'V^-1 r (+ log|X'V^-1X|) formed here from every subject's V.
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "../norva_cov/dense_ref.h"
#include "covariance/nrv_threaded_chol.h"
#include "models.h"
#include "qor/hk_handle.h"
#include "qor/numerics/la_env.h"
#include "qor_test.h"

namespace norva_lik_subject_likelihood_test {

using namespace liktest;

namespace {

struct Case {
  const char* name;
  ModelSetup setup;
  int form;
};

// A G that is not positive definite keeps the subject-wise pass in marginal
// mode (V = Z G Z' + R as one block) while V itself stays positive definite.
ModelSetup marginalUn() {
  ModelSetup m;
  m.randomUn = true;
  m.g11 = 0.5;
  m.g21 = 0.4;
  m.g22 = 0.2;
  return m;
}

ModelSetup twoBlockAr1() {
  ModelSetup m;
  m.twoBlocks = true;
  m.rho = -0.4;
  return m;
}

}  // namespace

TEST(SubjectLikelihood, ObjectiveEqualsDenseFormula) {
  const Case cases[] = {
      {"REPEATED AR(1)", ModelSetup{}, 0},
      {"REPEATED AR(1), two blocks per subject", twoBlockAr1(), 0},
      {"RANDOM UN(2) + REPEATED AR(1), marginal", marginalUn(), 2},
      {"RANDOM UN(2) + REPEATED AR(1) in two blocks, marginal",
       [] {
         ModelSetup m = marginalUn();
         m.twoBlocks = true;
         return m;
       }(),
       2},
  };
  for (const Case& cs : cases)
    for (int method : {0, 1})
      for (int profile : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << cs.name << (method ? " ML" : " REML") << (profile ? " profiled" : ""));
        auto fx = buildModel(cs.setup, cs.form, method, profile);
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

// The final pass adds the empirical crossproduct sum over blocks of
// (X'V^-1 r)(X'V^-1 r)' at the GLS solution of the evaluation before it.
TEST(SubjectLikelihood, EmpiricalCrossproductOfTheFinalPass) {
  ModelSetup m;
  m.twoBlocks = true;
  auto fx = buildModel(m, 0, 0, 0);
  NrvContext* c = fx->ctx();
  ASSERT_EQ(evaluateObjective(c, fx->loader()), 0);
  std::vector<double> beta(c->fixedSolution, c->fixedSolution + 3);
  c->empirical = 1;
  ASSERT_EQ(finalPass(c, fx->loader()), 0);
  auto V = subjectVs(*fx);
  covtest::Dense want(3, std::vector<double>(3, 0.0));
  for (size_t s = 0; s < fx->subjects.size(); ++s) {
    const Subject& sub = fx->subjects[s];
    covtest::Dense Vi = covtest::inverse(V[s]);
    std::vector<double> r(sub.n()), u(3, 0.0);
    for (int i = 0; i < sub.n(); ++i) {
      r[i] = sub.y[i];
      for (int a = 0; a < 3; ++a) r[i] -= sub.x[i * 3 + a] * beta[a];
    }
    for (int i = 0; i < sub.n(); ++i)
      for (int j = 0; j < sub.n(); ++j)
        for (int a = 0; a < 3; ++a) u[a] += sub.x[i * 3 + a] * Vi[i][j] * r[j];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) want[a][b] += u[a] * u[b];
  }
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b <= a; ++b)
      EXPECT_NEAR(c->empiricalXpx[a * (a + 1) / 2 + b], want[a][b], 1e-9 * std::max(1.0, std::fabs(want[a][b])));
  EXPECT_EQ(c->empiricalCount, (int)fx->subjects.size());  // marginal mode: one block per subject
}

// Without fixed effects the serial sweep has nothing to do: rank 0 and the
// objective log|V| + y'V^-1 y.
TEST(SubjectLikelihood, NoFixedEffectsWithTheSerialSweep) {
  LikFixture fx;
  NrvCovStruct* ar = fx.cov.add({4, 8, 1, 1}, {2.0, 0.5});
  ar->residualSide = 1;
  fx.p = 0;
  for (int s = 0; s < 3; ++s) {
    Subject sub;
    for (int i = 0; i < 3 + s; ++i) sub.y.push_back(1.0 + 0.3 * i - 0.2 * s);
    fx.subjects.push_back(sub);
  }
  fx.prepare(0, 0, 0);
  NrvContext* c = fx.ctx();
  c->swpSerial = 1;
  double f = fx.objective();
  EXPECT_EQ(c->residDf, c->nObsUsed);
  DenseObjective d = denseObjective(subjectVs(fx), fx.subjects, 0, true, false);
  EXPECT_NEAR(f, d.value, 1e-10 * std::fabs(d.value));
}

// Blocks at or above threadCholMin are factored by the threaded Cholesky:
// objective, gradient and Hessian are those of the serial factorization, for
// R blocks and for the marginal V.
TEST(SubjectLikelihood, ThreadedCholeskyGivesTheSerialResults) {
  qortest::session();
  HKPool* pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "likelihood test pool");
  int st = -1;
  LinearAlgebraEnv* env = LA_CreateLAEnv(pool, nullptr, &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(nrvcholSetup(env, 2, 0.0), 0);
  const Case cases[] = {{"REPEATED AR(1)", ModelSetup{}, 0}, {"RANDOM UN(2) + REPEATED AR(1), marginal", marginalUn(), 2}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    double f[2];
    std::vector<double> g[2], h[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
      auto fx = buildModel(cs.setup, cs.form, 0, 0);
      NrvContext* c = fx->ctx();
      if (threaded) {
        c->laEnv = reinterpret_cast<LAEnv*>(env);
        c->threadedCholMin = 3;  // subjects of 3 to 6 rows
      }
      f[threaded] = fx->objective();
      fx->derivatives(&g[threaded], &h[threaded]);
    }
    EXPECT_NEAR(f[1], f[0], 1e-12 * std::fabs(f[0]));
    for (size_t k = 0; k < g[0].size(); ++k) EXPECT_NEAR(g[1][k], g[0][k], 1e-10 * std::max(1.0, std::fabs(g[0][k])));
    for (size_t k = 0; k < h[0].size(); ++k) EXPECT_NEAR(h[1][k], h[0][k], 1e-10 * std::max(1.0, std::fabs(h[0][k])));
  }
  LA_FreeLAEnv(&env);
  pool->ops->destroy(pool);
}

}  // namespace norva_lik_subject_likelihood_test
