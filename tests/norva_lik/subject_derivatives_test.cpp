// Subject-wise derivatives (nrvqd): the composed gradient against central
// differences of the objective, the composed Hessian against central
// differences of the analytic gradient, and the Fisher-scoring form against
// -tr(P V_k P V_l) formed densely.
#include <cmath>

#include <gtest/gtest.h>

#include "../norva_cov/dense_ref.h"
#include "models.h"

namespace norva_lik_subject_derivatives_test {

using namespace liktest;

namespace {

ModelSetup marginalUn() {
  ModelSetup m;
  m.randomUn = true;
  m.g11 = 0.5;
  m.g21 = 0.4;
  m.g22 = 0.2;
  return m;
}

void expectRel(double got, double want, double tol, const char* what, int i) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what << " " << i;
}

// Analytic gradient at the current theta (after an objective evaluation).
std::vector<double> analyticGradient(LikFixture& fx) {
  std::vector<double> g, h;
  fx.objective();
  fx.derivatives(&g, &h);
  return g;
}

void checkDerivatives(LikFixture& fx, const std::vector<int>& heldParms) {
  NrvContext* c = fx.ctx();
  const int k = c->nCovParms;
  for (int j : heldParms) {
    c->parmHeld[j] = 1;
    c->holdPresent = 1;
  }
  ASSERT_LT(fx.objective(), 1e300);
  std::vector<double> g, h;
  fx.derivatives(&g, &h);
  std::vector<double> num = centralGradient(fx, 1e-5);
  for (int j = 0; j < k; ++j) {
    bool isHeld = std::find(heldParms.begin(), heldParms.end(), j) != heldParms.end();
    if (isHeld) {
      EXPECT_EQ(g[j], 0.0) << "held parameter " << j;
      continue;
    }
    expectRel(g[j], num[j], 1e-5, "gradient", j);
  }
  // Hessian rows by central differences of the analytic gradient.
  for (int l = 0; l < k; ++l) {
    bool lHeld = std::find(heldParms.begin(), heldParms.end(), l) != heldParms.end();
    double t0 = fx.theta()[l], step = 1e-5 * std::max(std::fabs(t0), 0.1);
    fx.theta()[l] = t0 + step;
    std::vector<double> gp = analyticGradient(fx);
    fx.theta()[l] = t0 - step;
    std::vector<double> gm = analyticGradient(fx);
    fx.theta()[l] = t0;
    for (int j = 0; j < k; ++j) {
      int a = std::max(j, l), b = std::min(j, l);
      double hv = h[(size_t)a * (a + 1) / 2 + b];
      bool jHeld = std::find(heldParms.begin(), heldParms.end(), j) != heldParms.end();
      if (jHeld || lHeld) {
        EXPECT_EQ(hv, 0.0) << "pair with a held parameter " << j << ", " << l;
        continue;
      }
      expectRel(hv, (gp[j] - gm[j]) / (2 * step), 1e-5, "hessian", j * 10 + l);
    }
  }
}

}  // namespace

TEST(SubjectDerivatives, GradientAndHessianAgainstCentralDifferences) {
  struct Case {
    const char* name;
    ModelSetup setup;
    int form;
    std::vector<int> held;
  };
  ModelSetup twoBlocks;
  twoBlocks.twoBlocks = true;
  // Subjects smaller than the fixed-effect columns size the work by p.
  ModelSetup pairs = marginalUn();
  pairs.size = 2;
  pairs.subjects = 8;
  ModelSetup rSide;
  rSide.randomUn = true;
  ModelSetup rSideOnce = rSide;
  rSideOnce.allColumns = true;
  rSideOnce.subjects = 4;
  const Case cases[] = {
      {"REPEATED AR(1)", ModelSetup{}, 0, {}},
      {"RANDOM UN(2) + REPEATED AR(1), R-side, equations per subject", rSide, 2, {}},
      {"R-side, equations once over all subjects", rSideOnce, 2, {}},
      {"R-side, an R parameter held", rSide, 2, {4}},
      {"REPEATED AR(1), two blocks per subject", twoBlocks, 0, {}},
      {"RANDOM UN(2) + REPEATED AR(1), marginal", marginalUn(), 2, {}},
      {"marginal, a G parameter held", marginalUn(), 2, {1}},
      {"marginal, subjects of two observations", pairs, 2, {}},
  };
  for (const Case& cs : cases)
    for (int method : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << cs.name << (method ? " ML" : " REML"));
      auto fx = buildModel(cs.setup, cs.form, method, 0);
      // G positive definite puts the combined form in R-side mode.
      const bool rSideMode = cs.setup.randomUn && cs.setup.g11 == ModelSetup{}.g11;
      fx->ctx()->mmePerSubject = rSideMode && !cs.setup.allColumns ? 1 : 0;
      checkDerivatives(*fx, cs.held);
      EXPECT_EQ(fx->ctx()->gPosDef, rSideMode ? 1 : 0);
    }
}

// Under Fisher scoring the quadratic parts vanish and hessTrace + hessReml is
// -tr(P V_k P V_l), the expected information (no second derivatives of V),
// in marginal mode and in R-side mode with the equations per subject.
TEST(SubjectDerivatives, FisherScoringIsMinusTraceOfPVPV) {
  for (int rSide : {0, 1}) {
    SCOPED_TRACE(rSide ? "R-side" : "marginal");
    ModelSetup m = rSide ? ModelSetup{} : marginalUn();
    m.randomUn = true;
    auto fx = buildModel(m, 2, 0, 0);
    NrvContext* c = fx->ctx();
    c->fisherScoring = 1;
    c->mmePerSubject = rSide;
    ASSERT_LT(fx->objective(), 1e300);
    std::vector<double> g, h;
    fx->derivatives(&g, &h);
    for (int64_t i = 0; i < c->hessSize; ++i) EXPECT_EQ(c->hessQuad[i], 0.0) << i;

    // Dense P over all subjects, block diagonal V.
    using covtest::Dense;
    auto V = subjectVs(*fx);
    int N = c->nObsUsed, p = fx->p;
    Dense Vi(N, std::vector<double>(N, 0.0)), X(N, std::vector<double>(p, 0.0));
    std::vector<Dense> dV(c->nCovParms, Dense(N, std::vector<double>(N, 0.0)));
    int off = 0;
    for (size_t s = 0; s < fx->subjects.size(); ++s) {
      const Subject& sub = fx->subjects[s];
      int n = sub.n();
      Dense inv = covtest::inverse(V[s]);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) Vi[off + i][off + j] = inv[i][j];
        for (int a = 0; a < p; ++a) X[off + i][a] = sub.x[i * p + a];
      }
      // dV for the UN(2) elements Z E Z' and for AR(1): var rho^|i-j| and
      // var |i-j| rho^(|i-j|-1).
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double zi0 = 1, zi1 = i, zj0 = 1, zj1 = j;
          dV[0][off + i][off + j] = zi0 * zj0;
          dV[1][off + i][off + j] = zi0 * zj1 + zi1 * zj0;
          dV[2][off + i][off + j] = zi1 * zj1;
          int d = std::abs(i - j);
          dV[3][off + i][off + j] = std::pow(m.rho, d);
          dV[4][off + i][off + j] = d == 0 ? 0.0 : m.rVar * d * std::pow(m.rho, d - 1);
        }
      off += n;
    }
    Dense XtViX = covtest::multiply(covtest::multiply(covtest::transpose(X), Vi), X);
    Dense C = covtest::inverse(XtViX);
    Dense ViX = covtest::multiply(Vi, X);
    Dense P = Vi, corr = covtest::multiply(covtest::multiply(ViX, C), covtest::transpose(ViX));
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) P[i][j] -= corr[i][j];
    for (int k = 0; k < c->nCovParms; ++k)
      for (int l = 0; l <= k; ++l) {
        Dense A = covtest::multiply(covtest::multiply(P, dV[k]), covtest::multiply(P, dV[l]));
        double tr = 0;
        for (int i = 0; i < N; ++i) tr += A[i][i];
        size_t at = (size_t)k * (k + 1) / 2 + l;
        EXPECT_NEAR(c->hessTrace[at] + c->hessReml[at], -tr, 1e-9 * std::fabs(tr)) << k << ", " << l;
      }
    EXPECT_EQ(c->gPosDef, rSide);
  }
}

// A single unbanded UN on the R side indexed by the observations' positions:
// the derivative in element (i, j) is a unit pair in the block, and weights
// enter through their square roots. Subject 2 lacks position 3 and subject 4
// position 0, so their blocks have no element for the parameters of that
// level: those contribute nothing there.
TEST(SubjectDerivatives, UnstructuredByObservationIndexWithWeightsAndMissingLevels) {
  for (int weighted : {0, 1})
    for (int method : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << (weighted ? "weights" : "no weights") << (method ? " ML" : " REML"));
      LikFixture fx;
      const std::vector<double> un = {2.0, 0.6, 1.5, 0.3, 0.4, 1.8, 0.2, 0.1, 0.5, 1.2};
      NrvCovStruct* cs = fx.cov.add({3, 4}, un);
      cs->order = NRV_UNBANDED;
      cs->residualSide = 1;
      fx.p = 2;
      const std::vector<std::vector<int32_t>> positions = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2}, {0, 2, 3},
                                                           {1, 2, 3},    {0, 1, 3},    {0, 1, 2, 3}};
      double t = 0.0;
      for (size_t s = 0; s < positions.size(); ++s) {
        Subject sub;
        for (int32_t pos : positions[s]) {
          t += 0.37;
          sub.x.insert(sub.x.end(), {1.0, pos + 0.1 * s});
          sub.y.push_back(1.0 + 0.4 * pos + std::sin(7.0 * t));
          sub.present.push_back(1);
          sub.position.push_back(pos);
          sub.w.push_back(weighted ? 0.5 + 0.25 * ((s + pos) % 4) : 1.0);
        }
        fx.subjects.push_back(sub);
      }
      fx.prepare(0, method, 0);
      NrvContext* c = fx.ctx();
      c->unstructObsIndex = 1;
      if (weighted) {
        c->haveWeight = 1;
        c->weightMode = 0;
      }
      checkDerivatives(fx, {});
    }
}

}  // namespace norva_lik_subject_derivatives_test
