// The likelihood terms of the mixed-model-equation pass against the same
// quantities formed densely from V = Z G Z' + R: log det V - log det R in p1,
// [X y]'V^-1[X y] in xpxV, and the restricted and ordinary objectives built
// from them; then the paths beside the main one.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mme_fixture.h"
#include "qor_test.h"
#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_sweep.h"
#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

namespace norva_lik_mme_likelihood_test {

using covtest::CovFixture;
using covtest::Dense;
using mmetest::MmeFixture;

namespace {

double rel(double got, double want) { return std::fabs(got - want) / (1.0 + std::fabs(want)); }

void expectXpxV(MmeFixture& mf, double tol) {
  Dense want = mf.refXVX();
  Dense got = covtest::unpack(mf.ctx()->xpxV, mf.p() + 1);
  for (int i = 0; i <= mf.p(); ++i)
    for (int j = 0; j <= i; ++j) EXPECT_LT(rel(got[i][j], want[i][j]), tol) << "xpxV(" << i << ", " << j << ")";
}

struct GCase {
  std::string name;
  bool diagonal;
  std::function<void(CovFixture&)> build;
};

std::vector<GCase> gCases() {
  return {
      {"VC diagonal", true, [](CovFixture& fx) { fx.add({1, 2}, {1.7}); }},
      {"VC packed", false, [](CovFixture& fx) { fx.add({1, 2}, {1.7}); }},
      {"VC, one column", false, [](CovFixture& fx) { fx.add({1, 1}, {0.8}); }},
      {"CS", false, [](CovFixture& fx) { fx.add({2, 3, 1, 1}, {1.2, 0.4}); }},
      {"UN(2)", false,
       [](CovFixture& fx) {
         NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
         un->order = NRV_UNBANDED;
       }},
      {"UN(1)", false, [](CovFixture& fx) { fx.add({3, 2, 1}, {2.0, 0.3, 1.5}); }},
      {"FA(1)", false, [](CovFixture& fx) { fx.add({14, 2, 1, 0, 0, 0, 0, -1}, {1.0, 0.5, 0.8, 0.6}); }},
      {"AR(1)", false, [](CovFixture& fx) { fx.add({4, 3, 1, 1}, {1.5, 0.4}); }},
      {"LIN(1)", false,
       [](CovFixture& fx) {
         // G = 1.5 A with A = [[2, 1], [1, 3]]; the set-up supplies A^-1 and log det A.
         NrvCovStruct* lin = fx.add({15, 2, 1}, {1.5});
         fx.setLin(lin, {2.0, 1.0, 3.0}, false);
         static std::vector<double> inverse = {3.0 / 5.0, -1.0 / 5.0, 2.0 / 5.0};
         fx.ctx()->linGInverse = inverse.data();
         fx.ctx()->linGLogDet = std::log(5.0);
       }},
      {"SP(EXP)", false, [](CovFixture& fx) { fx.add({7, 3, 3, 1, 1}, {1.3, 1.5}, {0.0, 1.0, 2.5}); }},
      {"VC + UN(2)", false,
       [](CovFixture& fx) {
         fx.add({1, 1}, {0.9});
         NrvCovStruct* un = fx.add({3, 2}, {2.0, 0.6, 1.1});
         un->order = NRV_UNBANDED;
       }},
  };
}

}  // namespace

TEST(MmeLikelihood, TermsEqualTheDenseMarginalForEveryGStructure) {
  for (const GCase& gc : gCases()) {
    SCOPED_TRACE(gc.name);
    CovFixture fx;
    gc.build(fx);
    fx.publishStructures();
    fx.setupG(gc.diagonal);
    const int q = fx.ctx()->nColsZ;
    MmeFixture mf(fx, 2, mmetest::makeSubjects(4, 5, 2, q, 7));
    ASSERT_EQ(mf.likelihoodPass(), 0);
    EXPECT_EQ(mf.ctx()->gMatrixForm, 2) << "the pass leaves G^-1";
    EXPECT_LT(rel(mf.ctx()->p1, mf.refLogDetVMinusR()), 1e-9) << mf.ctx()->p1;
    expectXpxV(mf, 1e-9);
    EXPECT_LT(rel(mf.objective(true), mf.refObjective(true)), 1e-9);
    EXPECT_LT(rel(mf.objective(false), mf.refObjective(false)), 1e-9);
  }
}

TEST(MmeLikelihood, FixedEffectsOnlyPasses) {
  {
    SCOPED_TRACE("no random effects: xpxV is X'R^-1X");
    CovFixture fx;
    fx.publishStructures();
    fx.setupG(true);
    MmeFixture mf(fx, 2, mmetest::makeSubjects(3, 4, 2, 0, 3));
    ASSERT_EQ(mf.likelihoodPass(), 0);
    EXPECT_EQ(mf.ctx()->p1, 0.0);
    expectXpxV(mf, 1e-12);
  }
  {
    SCOPED_TRACE("MIVQUE0 start: G is taken as zero");
    CovFixture fx;
    NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
    un->order = NRV_UNBANDED;
    fx.publishStructures();
    fx.setupG(false);
    MmeFixture mf(fx, 2, mmetest::makeSubjects(3, 4, 2, 2, 3));
    NrvContext* c = mf.ctx();
    c->mivque0Pending = 1;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c->gMatrix[k], 0.0);
    EXPECT_EQ(c->p1, 0.0);
    // V = R: the same terms as without random effects.
    c->theta[0] = c->theta[1] = c->theta[2] = 0.0;
    c->mivque0Pending = 0;
    Dense want = mf.refXVX();
    Dense got = covtest::unpack(c->xpxV, 3);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_LT(rel(got[i][j], want[i][j]), 1e-12);
  }
  {
    SCOPED_TRACE("q = 0 with the fixed sweep here under ML: p1 0, sigma2 = RSS / n");
    CovFixture fx;
    fx.publishStructures();
    fx.setupG(true);
    MmeFixture mf(fx, 2, mmetest::makeSubjects(1, 6, 2, 0, 5));
    NrvContext* c = mf.ctx();
    c->noFixedXpx = 1;
    c->estMethod = 1;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    EXPECT_EQ(c->p1, 0.0);
    EXPECT_EQ(c->residDf, c->nObsUsed - 2);
    Dense A = mf.refXVX();
    std::vector<double> b = mf.refBeta();
    double rss = A[2][2] - A[2][0] * b[0] - A[2][1] * b[1];
    EXPECT_LT(rel(c->sigma2, rss / c->nObsUsed), 1e-10);
    EXPECT_LT(rel(c->fixedSolution[0], b[0]), 1e-10);
    EXPECT_LT(rel(c->fixedSolution[1], b[1]), 1e-10);
  }
}

TEST(MmeLikelihood, ZeroVarianceOfADiagonalGDropsItsEffect) {
  CovFixture fx;
  fx.add({1, 1}, {0.0});
  fx.add({1, 1}, {1.3});
  fx.publishStructures();
  fx.setupG(true);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(3, 5, 2, 2, 11));
  ASSERT_EQ(mf.likelihoodPass(), 0);
  NrvContext* c = mf.ctx();
  EXPECT_EQ(c->gSingular, 1);
  // The dense V with a zero variance is the model without that effect.
  EXPECT_LT(rel(c->p1, mf.refLogDetVMinusR()), 1e-9);
  expectXpxV(mf, 1e-9);
}

TEST(MmeLikelihood, SweepingTheFixedEffectsHereGivesTheProfiledTerms) {
  // xSweepByPd with a positive-definite UN G: nrvw sweeps X itself, p1
  // carries log det X'V^-1X and p2 the residual quadratic form.
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(1, 9, 2, 2, 4));
  NrvContext* c = mf.ctx();
  c->xSweepByPd = 1;
  ASSERT_EQ(mf.likelihoodPass(), 0);
  EXPECT_EQ(c->skipXpxSweep2, 1);
  EXPECT_EQ(c->remlTerm, 0);
  double ldx = 0;
  Dense A = mf.refXVX();
  covtest::inverse({{A[0][0], A[0][1]}, {A[1][0], A[1][1]}}, &ldx);
  EXPECT_LT(rel(c->p1, mf.refLogDetVMinusR() + ldx), 1e-9);
  double ldr = 0;
  for (double r : mf.subject(0).r) ldr += std::log(r);
  EXPECT_LT(rel(c->p1 + ldr + c->p2, mf.refObjective(true)), 1e-9);
}

// With skipXpxSweep the subject's crossproduct arrives swept on the fixed
// effects (xpxBuffer, the sweep's log determinant in sweepLogDet): only its
// random-effect and response part is reduced, and p1 + p2 carry the
// restricted objective log|V| + log|X'V^-1X| + r'V^-1r less log|R|.
TEST(MmeLikelihood, ACrossproductSweptOnTheFixedEffectsGivesTheRestrictedObjective) {
  for (bool diagonal : {false, true}) {
    SCOPED_TRACE(diagonal ? "VC diagonal" : "UN(2)");
    CovFixture fx;
    if (diagonal) {
      fx.add({1, 2}, {1.7});
    } else {
      NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
      un->order = NRV_UNBANDED;
    }
    fx.publishStructures();
    fx.setupG(diagonal);
    MmeFixture mf(fx, 2, mmetest::makeSubjects(1, 14, 2, 2, 5));
    NrvContext* c = mf.ctx();
    mf.load(0);
    const int n = c->mmeOrderY;
    std::vector<double> buffer(c->mmeXpx, c->mmeXpx + c->mmePackedSize), work(n), diag(n);
    std::string status(n, '0');
    double ld = 0;
    ASSERT_EQ(nrvswp(buffer.data(), 0, 2, n, &status[0], work.data(), 1e-12, diag.data(), &ld, 1), 2);
    c->xpxBuffer = buffer.data();
    c->skipXpxSweep = 1;
    c->sweepLogDet = ld;
    c->accumulateLike = 1;
    ASSERT_EQ(nrvw(c), 0);
    double ldr = 0;
    for (double r : mf.subject(0).r) ldr += std::log(r);
    EXPECT_LT(rel(c->p1 + c->p2 + ldr, mf.refObjective(true)), 1e-9) << c->p1 << " " << c->p2;
  }
}

// Many random-effect columns of a diagonal G: two crossed factors whose
// pivot rows fill in as the first factor is eliminated, until the remaining
// pivots are eliminated together. The reduced crossproduct holds
// [X y]'V^-1[X y] and, in its random-effect block, Z'V^-1Z (what the
// derivatives read), and any number of threads gives the same bits.
TEST(MmeLikelihood, ManyColumnsOfADiagonalGEliminatedTogether) {
  const int w = 80, q = 2 * w, n = 3 * w;
  mmetest::Subject sb;
  sb.n = n;
  mmetest::Draws next{99};
  for (int k = 0; k < n; ++k) {
    const double t = 0.01 * k + next();
    sb.X.push_back(1.0);
    sb.X.push_back(t);
    for (int i = 0; i < q; ++i) sb.Z.push_back(0.0);
    sb.Z[(size_t)(k * q + k % w)] = 1.0;
    sb.Z[(size_t)(k * q + w + (3 * k + k / w) % w)] = 1.0;
    sb.y.push_back(3.0 + 0.5 * t + next());
    sb.r.push_back(0.5 + next());
  }
  struct Case {
    const char* name;
    std::vector<double> variances;  // one VC structure of q / count columns each
  };
  for (const Case& cs : {Case{"one variance", {1.7}}, Case{"two variances", {0.6, 2.2}},
                         Case{"a zero variance drops its effects", {0.0, 1.4}}}) {
    SCOPED_TRACE(cs.name);
    const int width = q / (int)cs.variances.size();
    std::vector<std::vector<double>> bits;
    for (int threads : {1, 4}) {
      qortest::runInStep([&] {
        CovFixture fx;
        for (double v : cs.variances) fx.add({1, width}, {v});
        fx.publishStructures();
        fx.setupG(true);
        MmeFixture mf(fx, 2, {sb});
        NrvContext* c = mf.ctx();
        c->threadCount = threads;
        ASSERT_EQ(mf.likelihoodPass(), 0);
        EXPECT_LT(rel(c->p1, mf.refLogDetVMinusR()), 1e-9) << c->p1;
        expectXpxV(mf, 1e-9);
        bits.emplace_back(c->mmeXpx, c->mmeXpx + c->mmeyPackedSize);
        if (threads != 1) return;
        // Z'V^-1Z against the dense V (a dropped effect has G = 0 in V too).
        Dense Z(n, std::vector<double>(q));
        for (int k = 0; k < n; ++k)
          for (int i = 0; i < q; ++i) Z[k][i] = sb.Z[(size_t)(k * q + i)];
        Dense ZVZ = covtest::multiply(covtest::multiply(covtest::transpose(Z), covtest::inverse(mf.V(0))), Z);
        double worst = 0.0;
        for (int i = 0; i < q; ++i)
          for (int j = 0; j <= i; ++j) {
            const double got = c->mmeXpx[(int64_t)(2 + i) * (3 + i) / 2 + 2 + j];
            worst = std::max(worst, std::fabs(got - ZVZ[i][j]) / (1.0 + std::fabs(ZVZ[i][i])));
          }
        EXPECT_LT(worst, 1e-9);
      });
    }
    ASSERT_EQ(bits.size(), 2u);
    EXPECT_TRUE(bits[0] == bits[1]) << "four threads changed the reduced crossproduct";
  }
}

}  // namespace norva_lik_mme_likelihood_test
