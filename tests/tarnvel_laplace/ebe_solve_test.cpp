// The EBE solve and the evaluation routine on cbpp: the Newton and sub-step
// limits, failed subjects and the restored EBEs, re-use of an unchanged
// point, bounds and derivative levels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "core/session.h"
#include "laplace/tvl_laplace.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const double kLaplaceOptimum[] = {-2.97884602771314, 1.5803138853453, 0.587981150412774, 0.451641801283013,
                           0.412499768116895};
const double kObjective = 184.052563729514;

void atCbpp(const std::string& method, const std::function<void(TvlProcState*, TvlLapWork*)>& body) {
  const std::string program = "method=" + method +
                              "; class herd period; model incidence/size = period / dist=binomial link=logit; "
                              "random intercept / subject=herd;";
  const int fits = fitStep(qortest::sharedPath("data/cbpp.csv"), program, [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, 5);
    ASSERT_EQ(tvlLapSetup(s), 0);
    for (int i = 0; i < 5; i++) s->parmBlock->point[i] = kLaplaceOptimum[i];
    s->fitDerivLevel = 1;
    body(s, s->lapWork);
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
}

std::vector<double> ebes(const TvlLapWork* w) { return std::vector<double>(w->ebe, w->ebe + w->subjects * w->q); }

TEST(EbeSolve, AnUnchangedPointReusesTheSolutionsAndStandaloneSolvesAgain) {
  atCbpp("laplace", [](TvlProcState* s, TvlLapWork* w) {
    ASSERT_EQ(tvllp(s), 0);
    EXPECT_NEAR(s->parmBlock->objective, kObjective, 1e-9 * kObjective);
    const int32_t solves = w->solveCount, evals = w->evalCount;
    ASSERT_EQ(tvllp(s), 0);
    EXPECT_EQ(w->solveCount, solves);
    EXPECT_EQ(w->evalCount, evals + 1);
    s->standaloneEval = 1;
    ASSERT_EQ(tvllp(s), 0);
    EXPECT_EQ(w->solveCount, solves + 15);
    // Started from the converged solutions, every subject takes one step.
    EXPECT_EQ(w->lastSteps, 1);
    s->standaloneEval = 0;
  });
}

TEST(EbeSolve, ANewtonLimitFailsTheSubjectRestoresTheEbesAndFailsAgainAtThatPoint) {
  atCbpp("laplace", [](TvlProcState* s, TvlLapWork* w) {
    ASSERT_EQ(tvllp(s), 0);
    const std::vector<double> good = ebes(w);
    s->parmBlock->point[4] = 2.0;  // a new point: the solves start from the good EBEs
    w->ebSteps = 2;
    w->reportFailures = 1;
    qortest::clearLog();
    EXPECT_EQ(tvllp(s), 12);
    EXPECT_EQ(s->parmBlock->objective, kTvlFailedObjective);
    EXPECT_EQ(ebes(w), good);
    const auto* m = qortest::findMessage(839, 774);
    ASSERT_NE(m, nullptr) << logText();
    // The subject effect's name and the subject's level.
    EXPECT_EQ(m->args[1], "herd");
    EXPECT_EQ(m->args[2], "1");
    EXPECT_NE(m->text.find("after 2 Newton steps"), std::string::npos) << m->text;
    // The failed point is not kept: the same point fails again, not with a
    // stale objective.
    EXPECT_EQ(tvllp(s), 12);
    EXPECT_EQ(s->parmBlock->objective, kTvlFailedObjective);
    w->ebSteps = 50;
    EXPECT_EQ(tvllp(s), 0);
  });
}

TEST(EbeSolve, SubStepsThatNeverLowerTheObjectiveFailWithTheirReason) {
  atCbpp("laplace", [](TvlProcState* s, TvlLapWork* w) {
    // A negative tolerance: every later objective counts as a rise.
    w->ebSubStepTol = -1e6;
    w->reportFailures = 1;
    qortest::clearLog();
    EXPECT_EQ(tvllp(s), 12);
    const auto* m = qortest::findMessage(839, 774);
    ASSERT_NE(m, nullptr) << logText();
    EXPECT_NE(m->text.find("20 sub-steps"), std::string::npos) << m->text;
    // Without sub-steps the same settings converge.
    w->ebSubSteps = 0;
    s->standaloneEval = 1;
    EXPECT_EQ(tvllp(s), 0);
    EXPECT_NEAR(s->parmBlock->objective, kObjective, 1e-9 * kObjective);
    s->standaloneEval = 0;
  });
}

TEST(EbeSolve, BoundsAndDerivativeLevels) {
  for (const char* method : {"laplace", "quad(qpoints=3)"}) {
    atCbpp(method, [&](TvlProcState* s, TvlLapWork* w) {
      const bool laplace = std::string(method) == "laplace";
      s->parmBlock->lower[4] = 0.5;  // the variance lies below its bound
      EXPECT_EQ(tvllp(s), laplace ? 12 : 0) << method;
      s->fitDerivLevel = 2;
      EXPECT_EQ(tvllp(s), laplace ? 13 : 0) << method;
      w->acceptOutOfBounds = 1;
      EXPECT_EQ(tvllp(s), 0) << method;
      s->fitDerivLevel = 3;
      EXPECT_EQ(tvllp(s), 14) << method;
      EXPECT_EQ(s->parmBlock->objective, kTvlFailedObjective);
    });
  }
}

}  // namespace

namespace {

// A program whose log likelihood is missing for one herd: that subject's
// EBE cannot be found (the observation's value is not taken as 1).
TEST(EbeSolve, AMissingProgramLogLikelihoodFailsItsSubject) {
  const std::string program =
      " method=laplace; class herd period; p = 1 / (1 + exp(-_linp_)); "
      "_logl_ = incidence * log(p) + (size - incidence) * log(1 - p); if herd = 3 then _logl_ = .; "
      "model incidence/size = period; random intercept / subject=herd;";
  int fits = fitStep(qortest::sharedPath("data/cbpp.csv"), program, [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, 5);
    ASSERT_EQ(tvlLapSetup(s), 0);
    for (int i = 0; i < 5; i++) s->parmBlock->point[i] = kLaplaceOptimum[i];
    s->fitDerivLevel = 1;
    s->lapWork->reportFailures = 1;
    qortest::clearLog();
    EXPECT_EQ(tvllp(s), 12);
    const auto* m = qortest::findMessage(839, 774);
    ASSERT_NE(m, nullptr) << logText();
    EXPECT_EQ(m->args[1], "herd");
    EXPECT_EQ(m->args[2], "3");
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
}

}  // namespace

namespace {

TEST(EbeSolve, TheMethodOptionsReachTheSolve) {
  atCbpp("laplace(ebdetails ebstep=2 ebsubstep=7 ebtol=1e-10 ebssfrac=0.5 ebsstol=1e-6)",
         [](TvlProcState* s, TvlLapWork* w) {
           EXPECT_EQ(w->reportFailures, 1);
           EXPECT_EQ(w->ebSteps, 2);
           EXPECT_EQ(w->ebSubSteps, 7);
           EXPECT_EQ(w->ebTol, 1e-10);
           EXPECT_EQ(w->ebStepFraction, 0.5);
           EXPECT_EQ(w->ebSubStepTol, 1e-6);
           // Two Newton steps from zero do not reach the modes.
           qortest::clearLog();
           EXPECT_EQ(tvllp(s), 12);
           EXPECT_NE(qortest::findMessage(839, 774), nullptr);
         });
}

}  // namespace

namespace {

// A G that is not positive semidefinite fails the point: the optimizer
// steps back, nothing breaks. A variance of 0 leaves its effects out: the
// objective is the limit of those of small variances.
TEST(EbeSolve, ANegativeVarianceFailsThePointAndZeroLeavesItsEffectOut) {
  for (const char* method : {"laplace", "quad(qpoints=3)"})
    atCbpp(method, [&](TvlProcState* s, TvlLapWork*) {
      s->parmBlock->point[4] = -0.2;
      s->fitDerivLevel = 1;
      EXPECT_EQ(tvllp(s), 12) << method;
      s->fitDerivLevel = 2;
      EXPECT_EQ(tvllp(s), 13) << method;
      EXPECT_EQ(s->parmBlock->objective, kTvlFailedObjective);
      double objective[2];
      for (int k = 0; k < 2; k++) {
        s->parmBlock->point[4] = k == 0 ? 0.0 : 1e-9;
        s->fitDerivLevel = 1;
        EXPECT_EQ(tvllp(s), 0) << method << " " << k;
        objective[k] = s->parmBlock->objective;
      }
      EXPECT_NEAR(objective[0], objective[1], 1e-6) << method;
      EXPECT_LT(objective[0], kTvlFailedObjective);
      s->parmBlock->point[4] = kLaplaceOptimum[4];
      s->fitDerivLevel = 1;
      EXPECT_EQ(tvllp(s), 0) << method;
    });
}

}  // namespace

namespace {

// After a converged run every solve starts from the saved EBEs, which the
// evaluations no longer overwrite; during the run each solve saves the EBEs
// it starts from.
TEST(EbeSolve, TheRestartAfterTheRunKeepsTheSavedEbes) {
  atCbpp("laplace", [](TvlProcState* s, TvlLapWork* w) {
    ASSERT_EQ(tvllp(s), 0);
    const std::vector<double> atOptimum = ebes(w);
    const int64_t n = w->subjects * w->q;
    std::fill(w->ebeBackup, w->ebeBackup + n, 0.25);
    w->restart = 1;
    s->parmBlock->point[0] += 0.01;
    ASSERT_EQ(tvllp(s), 0);
    EXPECT_EQ(std::vector<double>(w->ebeBackup, w->ebeBackup + n), std::vector<double>((size_t)n, 0.25));
    EXPECT_GT(w->lastSteps, 2);  // from 0.25, not from the neighbouring modes
    w->restart = 0;
    const std::vector<double> before = ebes(w);
    s->parmBlock->point[0] -= 0.01;
    ASSERT_EQ(tvllp(s), 0);
    EXPECT_EQ(std::vector<double>(w->ebeBackup, w->ebeBackup + n), before);
    EXPECT_EQ(ebes(w).size(), atOptimum.size());
    for (size_t i = 0; i < atOptimum.size(); i++) EXPECT_NEAR(ebes(w)[i], atOptimum[i], 1e-10) << i;
  });
}

}  // namespace

namespace {

// Without SUBJECT= the data are one subject with a random effect per herd:
// the same model, the same objective, gradient and EBEs.
TEST(EbeSolve, OneSubjectWithAnEffectPerHerdIsTheSameModel) {
  std::vector<double> perHerd, gradient;
  double objective = 0;
  atCbpp("laplace", [&](TvlProcState* s, TvlLapWork* w) {
    s->fitDerivLevel = 2;
    ASSERT_EQ(tvllp(s), 0);
    objective = s->parmBlock->objective;
    gradient.assign(s->parmBlock->gradient, s->parmBlock->gradient + 5);
    perHerd = ebes(w);
  });
  const int fits = fitStep(qortest::sharedPath("data/cbpp.csv"),
                           " method=laplace; class herd period; model incidence/size = period / dist=binomial "
                           "link=logit; random herd;",
                           [&](TvlProcState* s) {
                             OwnParmBlock own;
                             own.install(s, 5);
                             ASSERT_EQ(tvlLapSetup(s), 0);
                             ASSERT_EQ(s->lapWork->subjects, 1);
                             ASSERT_EQ(s->lapWork->q, 15);
                             for (int i = 0; i < 5; i++) s->parmBlock->point[i] = kLaplaceOptimum[i];
                             s->fitDerivLevel = 2;
                             ASSERT_EQ(tvllp(s), 0);
                             EXPECT_NEAR(s->parmBlock->objective, objective, 1e-10 * objective);
                             for (int i = 0; i < 5; i++)
                               EXPECT_NEAR(s->parmBlock->gradient[i], gradient[(size_t)i], 1e-7) << i;
                             const std::vector<double> one = ebes(s->lapWork);
                             ASSERT_EQ(one.size(), perHerd.size());
                             for (size_t i = 0; i < one.size(); i++) EXPECT_NEAR(one[i], perHerd[i], 1e-9) << i;
                             tvlLapReset(s);
                             own.remove(s);
                           });
  EXPECT_EQ(fits, 1) << logText();
}

}  // namespace

namespace {

// Per observation at the modes: the conditional log likelihoods add up to
// the subject objective less its penalty, and the random effects' part of
// the summed first derivatives is G^-1 u (the gradient of f vanishes).
TEST(EbeSolve, ObservationLogLikelihoodsAndFirstDerivativesAtTheModes) {
  atCbpp("laplace", [](TvlProcState* s, TvlLapWork* w) {
    ASSERT_EQ(tvllp(s), 0);
    const double variance = kLaplaceOptimum[4];
    double total = 0;
    for (int64_t i = 0; i < w->subjects; i++) {
      std::fill(w->subjGradient, w->subjGradient + w->parmCount + w->q, 0.0);
      const int64_t n = w->subjectStart[i + 1] - w->subjectStart[i];
      double sum = 0;
      for (s->obsIndex = 0; s->obsIndex < n; s->obsIndex++) {
        const double l = LoadDataAndCLogL(s, i);
        ASSERT_FALSE(qorIsMissing(l));
        sum += l;
        GradParmU(s, nullptr, 0);
      }
      const double u = w->ebe[i];
      EXPECT_NEAR(w->subjGradient[w->parmCount], u / variance, 1e-9) << i;
      total += sum - 0.5 * u * u / variance;
    }
    // The Laplace objective: -2 (sum of l - penalties) + sum log H_i + N log G.
    double logH = 0;
    for (int64_t i = 0; i < w->subjects; i++) logH += std::log(w->hessians[i]);
    EXPECT_NEAR(-2 * total + logH + 15 * std::log(variance), kObjective, 1e-9 * kObjective);
    s->obsIndex = 99;
    EXPECT_TRUE(qorIsMissing(LoadDataAndCLogL(s, 0)));
  });
}

}  // namespace
