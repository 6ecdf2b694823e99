// Kenward-Roger matrices of the subject-wise pass against the dense values of
// the reference (orthodont AR(1), REPEATED only; sleepstudy UN(2) through the
// call the mixed-model-equation pass makes, with the profiled scale index),
// and firstDer against -d(X'V^-1X)/dtheta by central differences.
#include <cmath>

#include <gtest/gtest.h>

#include "../norva_cov/dense_ref.h"
#include "data_models.h"
#include "likelihood/nrv_likelihood.h"

using namespace liktest;

namespace {

void expectPacked(const double* got, const nlohmann::json& rows, int p, double tol, const std::string& what) {
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double want = rows[i][j].get<double>();
      EXPECT_NEAR(got[i * (i + 1) / 2 + j], want, tol * std::max(1e-300, std::fabs(want))) << what << " " << i << "," << j;
    }
}

// X'V^-1X summed over the subjects at the fixture's theta.
covtest::Dense xtvx(LikFixture& fx) {
  auto V = subjectVs(fx);
  int p = fx.p;
  covtest::Dense A(p, std::vector<double>(p, 0.0));
  for (size_t s = 0; s < fx.subjects.size(); ++s) {
    covtest::Dense Vi = covtest::inverse(V[s]);
    const Subject& sub = fx.subjects[s];
    for (int i = 0; i < sub.n(); ++i)
      for (int j = 0; j < sub.n(); ++j)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) A[a][b] += sub.x[i * p + a] * Vi[i][j] * sub.x[j * p + b];
  }
  return A;
}

}  // namespace

TEST(SubjectKenwardRoger, OrthodontAr1MatchesDenseReference) {
  nlohmann::json ref = readReference("reference/covariance/kr_orthodont_ar1.json");
  double s2 = ref["theta"]["sigma2"], rho = ref["theta"]["rho"];
  auto fx = orthodontAr1(s2, rho, 0, 0);
  NrvContext* c = fx->ctx();
  c->ddfMethod = 4;
  fx->attachKr(2, true);
  ASSERT_EQ(finalPass(c, fx->loader()), 0);
  EXPECT_NEAR(c->objective + c->nstar * std::log(2 * M_PI), ref["neg2loglik"].get<double>(), 1e-9 * 445);
  const auto& names = ref["parameters"];
  for (int k = 0; k < 2; ++k) expectPacked(c->dfRecord->krDerivs[k], ref["firstDer"][names[k].get<std::string>()], 4, 1e-9, "firstDer");
  for (const auto& pr : ref["pairs"]) {
    int k = pr["k"] == names[0] ? 0 : 1, l = pr["l"] == names[0] ? 0 : 1;
    expectPacked(c->dfRecord->krPairs[k * (k + 1) / 2 + l], pr["pairDer"], 4, 1e-9, "pairDer");
  }
  // firstDer = -d(X'V^-1X)/dtheta_k.
  for (int k = 0; k < 2; ++k) {
    double t0 = fx->theta()[k], h = 1e-6 * std::fabs(t0);
    fx->theta()[k] = t0 + h;
    c->covCacheStale = 1;
    covtest::Dense up = xtvx(*fx);
    fx->theta()[k] = t0 - h;
    c->covCacheStale = 1;
    covtest::Dense dn = xtvx(*fx);
    fx->theta()[k] = t0;
    c->covCacheStale = 1;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) {
        double num = -(up[i][j] - dn[i][j]) / (2 * h);
        EXPECT_NEAR(c->dfRecord->krDerivs[k][i * (i + 1) / 2 + j], num, 1e-6 * std::fabs(num)) << k << " " << i << j;
      }
  }
  // A held parameter contributes to no matrix.
  c->holdPresent = 1;
  c->parmHeld[1] = 1;
  ASSERT_EQ(finalPass(c, fx->loader()), 0);
  for (int e = 0; e < 10; ++e) {
    EXPECT_EQ(c->dfRecord->krDerivs[1][e], 0.0);
    EXPECT_EQ(c->dfRecord->krPairs[1][e], 0.0);
    EXPECT_EQ(c->dfRecord->krPairs[2][e], 0.0);
  }
}

// The mixed-model-equation pass asks for the matrices through nrvq with
// mmeFinalCall: V = Z G Z' + I relative to the profiled residual variance, and
// the scale index as the last parameter.
TEST(SubjectKenwardRoger, SleepstudyUnThroughTheEquationCallWithScaleIndex) {
  nlohmann::json ref = readReference("reference/covariance/kr_sleepstudy_un.json");
  double s2 = ref["theta"]["Residual"];
  auto fx = sleepstudyUn(ref["theta"]["UN(1,1)"].get<double>() / s2, ref["theta"]["UN(2,1)"].get<double>() / s2,
                         ref["theta"]["UN(2,2)"].get<double>() / s2, 0);
  NrvContext* c = fx->ctx();
  c->ddfMethod = 5;
  c->sigma2 = s2;
  fx->attachKr(4, true);
  c->finalPass = 1;
  c->mmeFinalCall = 1;
  c->accumulateLike = 0;
  for (int s = 0; s < c->nSubjects; ++s) {
    c->currentSubject = s;
    fx->load(c, s);
    ASSERT_EQ(nrvq(c), 0);
  }
  const auto& names = ref["parameters"];
  for (int k = 0; k < 4; ++k)
    expectPacked(c->dfRecord->krDerivs[k], ref["firstDer"][names[k].get<std::string>()], 2, 1e-8, "firstDer");
  for (const auto& pr : ref["pairs"]) {
    int k = 0, l = 0;
    for (int j = 0; j < 4; ++j) {
      if (pr["k"] == names[j]) k = j;
      if (pr["l"] == names[j]) l = j;
    }
    expectPacked(c->dfRecord->krPairs[k * (k + 1) / 2 + l], pr["pairDer"], 2, 1e-8, "pairDer");
  }
}
