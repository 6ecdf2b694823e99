// The subject-level kernels on small fixtures: the Hessian inversion with
// its ridge, the Cholesky-factor derivatives, the normalizing constants of
// the conditional log likelihood; and the quadrature's dead nodes and
// single-point mode on cbpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// A state with the work of one subject of q random effects.
struct SubjectWork {
  std::unique_ptr<TvlProcState> s{new TvlProcState()};
  TvlLapWork w{};
  std::vector<double> hg, hInv, step, work;
  explicit SubjectWork(int64_t q) {
    std::memset(s.get(), 0, sizeof(TvlProcState));
    hg.assign((size_t)((q + 1) * (q + 2) / 2), 0.0);
    hInv.assign((size_t)(q * (q + 1) / 2), 0.0);
    step.assign((size_t)q, 0.0);
    work.assign((size_t)(6 * q + 2 * q * q), 0.0);
    w.q = q;
    w.hg = hg.data();
    w.hInv = hInv.data();
    w.step = step.data();
    w.work = work.data();
    s->lapWork = &w;
  }
};

TEST(InvertHessian, PositiveDefiniteGivesTheInverseTheStepAndMinusTheLogDeterminant) {
  SubjectWork f(2);
  // H = [[4, 1], [1, 3]], g = (1, 2).
  const double H[] = {4, 1, 3};
  std::memcpy(f.hg.data(), H, sizeof H);
  f.hg[3] = 1;
  f.hg[4] = 2;
  const double ld = InvertHessian(f.s.get(), 1, 0);
  EXPECT_NEAR(ld, -std::log(11.0), 1e-14);
  EXPECT_NEAR(f.hInv[0], 3 / 11.0, 1e-15);
  EXPECT_NEAR(f.hInv[1], -1 / 11.0, 1e-15);
  EXPECT_NEAR(f.hInv[2], 4 / 11.0, 1e-15);
  EXPECT_NEAR(f.step[0], (3 - 2) / 11.0, 1e-15);
  EXPECT_NEAR(f.step[1], (-1 + 8) / 11.0, 1e-15);
  EXPECT_EQ(f.w.ridge, 0);
}

TEST(InvertHessian, ANegativeEigenvalueIsRidgedAwayAndTheRidgeKept) {
  SubjectWork f(2);
  // Eigenvalues 3 and -1.
  const double H[] = {1, 2, 1};
  std::memcpy(f.hg.data(), H, sizeof H);
  const double ld = InvertHessian(f.s.get(), 0, 0);
  ASSERT_FALSE(std::isnan(ld));
  // The tridiagonal test passes once the ridge exceeds 1: 1e-6 (1 + 4 +
  // ... + 4^10) is the first sum above it.
  const double r = f.w.ridge;
  double sum = 0;
  for (double step = 1e-6; sum <= 1.0; step *= 4) sum += step;
  EXPECT_NEAR(r, 1.05 * sum, 1e-12);
  // The inverse is that of the ridged Hessian, whose log determinant ld is.
  const double a = 1 + r, b = 2, det = a * a - b * b;
  EXPECT_NEAR(f.hInv[0], a / det, 1e-12);
  EXPECT_NEAR(f.hInv[1], -b / det, 1e-12);
  EXPECT_NEAR(ld, -std::log(det), 1e-12);
}

TEST(Ridgmat, TriesOneFourAndSixteenTimesTheIncrementAndAddsFivePercent) {
  struct Case {
    double value, want;
  } cases[] = {{-1e-5, 2.205e-5}, {0, 1.05e-6}, {3, 0}};
  for (const auto& c : cases) {
    double a = c.value;
    EXPECT_NEAR(ridgmat(&a, 1, 1e-6), c.want, 1e-18) << c.value;
    EXPECT_NEAR(a, c.value + c.want, 1e-18) << c.value;
  }
}

TEST(GlogitProb, ProbabilitiesOverflowAndASmallNormalizer) {
  const double eta[] = {1.0, -0.5, 0.0};
  const double total = std::exp(1.0) + std::exp(-0.5) + 1.0;
  double probs[3];
  EXPECT_NEAR(tvlGlogitProb(eta, 3, 1, 1e-12, nullptr), std::exp(-0.5) / total, 1e-15);
  EXPECT_NEAR(tvlGlogitProb(eta, 3, 0, 1e-12, probs), std::exp(1.0) / total, 1e-15);
  EXPECT_NEAR(probs[0] + probs[1] + probs[2], 1.0, 1e-15);
  const double big[] = {710.0, 0.0};
  EXPECT_TRUE(qorIsMissing(tvlGlogitProb(big, 2, 1, 1e-12, nullptr)));
  const double small[] = {-800.0, -720.0};
  EXPECT_TRUE(qorIsMissing(tvlGlogitProb(small, 2, 0, 1e-12, nullptr)));
}

TEST(IndexRoutines, RowsColumnsAndEntriesInTheGivenOrder) {
  // S(i, j) = 10 i + j for j <= i.
  double S[10];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j <= i; j++) S[lapAt(i, j)] = 10 * i + j;
  struct Case {
    std::vector<int64_t> idx;
    std::vector<double> packed;
  } cases[] = {
      {{2}, {22}},
      {{3, 1}, {33, 31, 11}},
      {{1, 3, 0}, {11, 31, 33, 10, 30, 0}},
  };
  for (const auto& c : cases) {
    std::vector<double> out(c.packed.size());
    submatSym(S, out.data(), c.idx.data(), (int64_t)c.idx.size());
    EXPECT_EQ(out, c.packed);
  }
  const double in[] = {5, 6, 7, 8};
  const int64_t order[] = {3, 0, 2, 1};
  double out[4];
  subvec(in, out, order, 3);
  EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{8, 5, 7}));
  SubjectWork f(4);
  f.s->q = 4;
  Sortvec(f.s.get(), in, out, order);
  EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{8, 5, 7, 6}));
}

TEST(FormObjVal, TheLaplaceFormulaAndANaNSum) {
  SubjectWork f(2);
  TvlParmBlock pb{};
  f.s->parmBlock = &pb;
  f.s->method = 0;
  f.w.subjects = 3;
  f.w.sumSubjObjective = 10;
  f.w.sumLogDetTerm = -4;  // the sum of log det(2 H_i^-1)
  f.w.logDetG = 0.5;
  // 2 F - D + N q (ln 2 pi - ln pi) + N log det G, the constants adding N q ln 2.
  EXPECT_NEAR(FormObjVal(f.s.get()), 20 + 4 + 3 * 2 * std::log(2.0) + 1.5, 1e-12);
  f.w.sumSubjObjective = NAN;
  EXPECT_EQ(FormObjVal(f.s.get()), kTvlFailedObjective);
  f.s->parmBlock = nullptr;
}

TEST(CholDer, MatchesDifferencesOfTheFactor) {
  const int64_t n = 3;
  const double A[] = {4, 1, 5, 0.5, 1.5, 6};
  const double dA[] = {0.3, -0.2, 0.1, 0.4, 0.25, -0.5};
  std::vector<double> L(6), dL(6), Lp(6), Lm(6), Ap(6), Am(6);
  ASSERT_EQ(tvlLapChol(A, L.data(), n, 0, nullptr), 0);
  CholDer(n, L.data(), dA, dL.data(), nullptr);
  const double h = 1e-6;
  for (int k = 0; k < 6; k++) {
    Ap[(size_t)k] = A[k] + h * dA[k];
    Am[(size_t)k] = A[k] - h * dA[k];
  }
  ASSERT_EQ(tvlLapChol(Ap.data(), Lp.data(), n, 0, nullptr), 0);
  ASSERT_EQ(tvlLapChol(Am.data(), Lm.data(), n, 0, nullptr), 0);
  for (int k = 0; k < 6; k++) EXPECT_NEAR(dL[(size_t)k], (Lp[(size_t)k] - Lm[(size_t)k]) / (2 * h), 1e-8) << k;
}

TEST(LogLikelihoodConstants, PerDistribution) {
  struct Case {
    int32_t dist;
    double y, t, f, w, want;
  } cases[] = {
      {1, 2.5, 1, 1, 1, -0.9189385332046728},
      {11, 2.5, 1, 3, 1, -3 * 0.9189385332046728},
      {2, 3, 1, 2, 0.5, -std::lgamma(4.0)},
      {3, 3, 10, 1, 1, std::log(120.0)},  // binomial with 10 trials and 3 events: ln C(10, 3)
      {3, 3, 10, 2, 1.5, 3 * std::log(120.0)},
      {6, 2, 1, 1, 1, -0.5 * (3 * std::log(2.0) + 1.8378770664093456)},
      {7, 4, 1, 2, 9, -2 * std::lgamma(5.0)},
      {8, 4, 1, 1, 2, std::lgamma(6.0) - std::lgamma(5.0) - std::lgamma(2.0)},  // the weight inside lgamma
      {4, 1, 1, 1, 1, 0},
      {5, 1, 1, 1, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(tvlLapConstant(c.dist, c.y, c.t, c.f, c.w), c.want, 1e-12) << "distribution " << c.dist;
}

TEST(QuadAccumulation, PointsFarBelowTheLargestCountNothing) {
  const double logValues[] = {5.0, 5.0 - 708.39, 5.0 - 708.4, kQuadDeadNode};
  const double derivs[] = {1, 2, 3, 4, 5, 6, 7, 8};
  double sums[2] = {0, 0};
  const double S = tvlQuadSum(logValues, 4, 5.0, derivs, 2, sums);
  const double e = std::exp(-708.39);
  EXPECT_EQ(S, 1 + e);
  EXPECT_EQ(sums[0], 1 + 3 * e);
  EXPECT_EQ(sums[1], 2 + 4 * e);
}

const double kQuad5Point[] = {-2.97870272029942, 1.57950890763177, 0.588070750700892, 0.451655667371656,
                           0.419080940153992};

// The objective of the cbpp model by the method at the cbpp_quad5 optimum,
// after adjust has changed the work.
double cbppObjective(const std::string& method, const std::function<void(TvlLapWork*)>& adjust) {
  double objective = 0;
  const std::string program = "method=" + method +
                              "; class herd period; model incidence/size = period / dist=binomial link=logit; "
                              "random intercept / subject=herd;";
  fitStep(qortest::sharedPath("data/cbpp.csv"), program, [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, 5);
    ASSERT_EQ(tvlLapSetup(s), 0);
    for (int i = 0; i < 5; i++) s->parmBlock->point[i] = kQuad5Point[i];
    adjust(s->lapWork);
    s->fitDerivLevel = 1;
    EXPECT_EQ(tvllp(s), 0);
    objective = s->parmBlock->objective;
    tvlLapReset(s);
    own.remove(s);
  });
  return objective;
}

TEST(QuadAccumulation, DeadNodesAndTheSinglePointModeGiveTheLaplaceObjective) {
  const double laplace = cbppObjective("laplace", [](TvlLapWork*) {});
  // Three nodes of which only the centre one, with weight sqrt(pi), lives.
  const double dead = cbppObjective("quad(qpoints=3)", [](TvlLapWork* w) {
    w->quad->logWeights[0] = w->quad->logWeights[2] = kQuadDeadNode;
    w->quad->logWeights[1] = 0.5723649429247001;
  });
  EXPECT_NEAR(dead, laplace, 1e-10 * laplace);
  // Without the G root only the EBE itself, at ln sqrt(pi) per dimension.
  const double single = cbppObjective("quad(qpoints=5)", [](TvlLapWork* w) { w->gRootUnavailable = 1; });
  EXPECT_NEAR(single, laplace, 1e-10 * laplace);
  // Both differ from the full five points.
  const double five = cbppObjective("quad(qpoints=5)", [](TvlLapWork*) {});
  EXPECT_GT(std::fabs(five - laplace), 1e-3);
}

}  // namespace
