// After a Laplace fit of cbpp, with a bridge double whose covariance
// operation returns half the reference covariance: the expanded fixed-effect
// block and the "PredictionVariance" table, the sandwich and its weighted
// factor, and a failed covariance operation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "cbpp_optimum.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using nlohmann::json;

namespace {

int32_t failingCovariance(TvlBridgeLink*) { return 3; }

// The cbpp Laplace step at the reference optimum with the bridge double.
void afterCbppFit(const std::function<void(TvlProcState*, TvlLapWork*, const json&)>& body,
                  const std::string& random = "random intercept / subject=herd;") {
  tvllaptest::cbppAtOptimum(qortest::sharedPath("data/cbpp.csv"), random, body);
}

TEST(AfterFit, TheFixedBlockInTheFullLayoutAndThePredictionVarianceTable) {
  afterCbppFit([](TvlProcState* s, TvlLapWork* w, const json& at) {
    w->predVarTable = 1;
    qor::host::currentDocument().clear();
    ASSERT_EQ(tvllpaf(s), 0);
    // Columns: Intercept, period 1 to 3 estimated, period 4 aliased.
    const auto* t = qor::host::currentDocument().findTable("PredictionVariance");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->templatePath, "Anvo.Tarnvel.Matrix");
    ASSERT_EQ(t->rows.size(), 5u);
    ASSERT_EQ(t->columns.size(), 6u);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(t->rows[(size_t)i][(size_t)t->columnIndex("Row")].integer, i + 1);
      for (int j = 0; j < 5; j++) {
        const double got = t->rows[(size_t)i][(size_t)t->columnIndex("Col" + std::to_string(j + 1))].number;
        const double want = i < 4 && j < 4 ? at["cov"][i][j].get<double>() : 0.0;
        EXPECT_NEAR(got, want, 1e-14) << i << "," << j;
      }
    }
    // The estimates in the full layout, and the covariance parameters' block.
    EXPECT_EQ(s->fixedSolution[4], 0);
    EXPECT_EQ(s->fixedSolution[1], at["point"][1].get<double>());
    EXPECT_NEAR(w->covParmCov[0], at["cov"][4][4].get<double>(), 1e-15);
  });
}

TEST(AfterFit, TheRandomEffectsInTheFullLayoutAndThePackedBlocks) {
  afterCbppFit([](TvlProcState* s, TvlLapWork* w, const json& at) {
    w->fullMme = 1;
    w->ebeCovFull = 1;
    w->predVarTable = 1;
    qor::host::currentDocument().clear();
    ASSERT_EQ(tvllpaf(s), 0);
    const auto* t = qor::host::currentDocument().findTable("PredictionVariance");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 20u);  // 5 fixed-effect columns, 15 herds
    for (int i = 0; i < 15; i++) {
      const double pev = at["pev"][i].get<double>();
      const std::string column = "Col" + std::to_string(6 + i);
      EXPECT_NEAR(t->rows[(size_t)(5 + i)][(size_t)t->columnIndex(column)].number, pev, 1e-5 * pev) << i;
      EXPECT_NEAR(w->ebeCov[i], pev, 1e-5 * pev) << i;
      // No covariance of different herds' predictions is formed.
      if (i > 0) {
        EXPECT_EQ(t->rows[(size_t)(5 + i)][(size_t)t->columnIndex("Col6")].number, 0) << i;
      }
      // The aliased column has no covariance with the predictions.
      EXPECT_EQ(t->rows[(size_t)(5 + i)][(size_t)t->columnIndex("Col5")].number, 0) << i;
    }
  });
}

TEST(AfterFit, WithoutSubjectsThePredictionRowsFollowTheFixedEffects) {
  // The rows of the random effects with fullMme; without it mme holds the
  // fixed effects alone, and the variances are the same.
  for (int full = 1; full >= 0; full--)
    afterCbppFit(
        [full](TvlProcState* s, TvlLapWork* w, const json& at) {
          w->fullMme = (int16_t)full;
          ASSERT_EQ(tvllpaf(s), 0);
          ASSERT_EQ(w->mmeOrder, full ? 20 : 5);
          for (int i = 0; i < 15; i++) {
            const double pev = at["pev"][i].get<double>();
            if (full) {
              EXPECT_NEAR(w->mme[lapAt(5 + i, 5 + i)], pev, 1e-5 * pev) << i;
            }
            EXPECT_NEAR(w->ebeCov[i], pev, 1e-5 * pev) << i;
          }
        },
        "random herd;");
}

TEST(AfterFit, TheSandwichAndItsWeightedFactor) {
  double plain[15] = {0}, weighted[15] = {0};
  for (int pass = 0; pass < 2; pass++)
    afterCbppFit([&](TvlProcState* s, TvlLapWork* w, const json& at) {
      w->empiricalRequested = 1;
      w->weighted = (int16_t)pass;
      ASSERT_EQ(tvllpaf(s), 0);
      std::copy(w->cov, w->cov + 15, pass ? weighted : plain);
      // The model-based C is kept beside it.
      EXPECT_NEAR(w->modelCov[0], at["cov"][0][0].get<double>(), 1e-15);
    });
  for (int k = 0; k < 15; k++) EXPECT_NEAR(weighted[k], plain[k] * 15.0 / 14.0, 1e-12 * std::fabs(plain[k])) << k;
  // Positive variances, and not the model-based matrix.
  for (int i = 0; i < 5; i++) EXPECT_GT(plain[lapAt(i, i)], 0) << i;
  EXPECT_GT(std::fabs(plain[0] - 2 * tvllaptest::cbppHalfCovariance()[0]), 1e-6);
}

TEST(AfterFit, CovBDetailsComparesTheModelBasedAndTheSandwich) {
  afterCbppFit([](TvlProcState* s, TvlLapWork* w, const json&) {
    w->empiricalRequested = 1;
    s->covbDetails = 1;
    qor::host::currentDocument().clear();
    ASSERT_EQ(tvllpaf(s), 0);
    const auto& doc = qor::host::currentDocument();
    EXPECT_NE(doc.findTable("CovBModelBased"), nullptr);
    EXPECT_NE(doc.findTable("CovB"), nullptr);
    const auto* details = doc.findTable("CovBDetails");
    ASSERT_NE(details, nullptr);
    EXPECT_GE(details->columnIndex("Adjusted"), 0);
    s->covbDetails = 0;
  });
}

TEST(AfterFit, AFailedCovarianceOperationReturnsOne) {
  afterCbppFit([](TvlProcState* s, TvlLapWork*, const json&) {
    static TvlNloOps failing;
    failing.slot[10] = failingCovariance;
    s->nloOps = &failing;
    EXPECT_EQ(tvllpaf(s), 1);
  });
}

}  // namespace

namespace {

// The run double: one evaluation at a point below the variance's lower
// bound, its code kept, then the code it was given.
int32_t gRunCode = 1, gEvaluationCode = -1;
int32_t evaluatingRun(TvlBridgeLink* area) {
  TvlProcState* s = area->state;
  s->parmBlock->point[4] = s->parmBlock->lower[4] - 0.1;
  s->fitDerivLevel = 1;
  gEvaluationCode = tvllp(s);
  return gRunCode;
}

TEST(LaplaceRun, AHeldParameterLetsTheRunLeaveTheBoundsAndTheCodesMap) {
  afterCbppFit([](TvlProcState* s, TvlLapWork* w, const json&) {
    static TvlNloOps ops;
    ops.slot[1] = evaluatingRun;
    s->nloOps = &ops;
    s->parmBlock->lower[4] = 0.5;
    struct Case {
      int32_t technique;
      double upper;
      int32_t run, evaluation, result;
    } cases[] = {
        // Newton, the variance free: the point outside fails, and the run
        // that converged there ends at the failure objective.
        {3, 1.0, 1, 12, -32},
        {3, 0.5, 1, 0, 0},      // Newton with the variance held: accepted
        {10, 0.5, 1, 12, -32},  // quasi-Newton: the held bound does not count
        {3, 0.5, -4, 0, -4},    // a failed run keeps its code
        {3, 0.5, 123456, 0, 123456},
    };
    for (const auto& c : cases) {
      s->nloBridge->technique = c.technique;
      s->parmBlock->upper[4] = c.upper;
      s->parmBlock->point[4] = 0.6;
      gRunCode = c.run;
      EXPECT_EQ(tvllpdr(s), c.result) << c.technique << " " << c.upper << " " << c.run;
      EXPECT_EQ(gEvaluationCode, c.evaluation) << c.technique << " " << c.upper << " " << c.run;
      EXPECT_EQ(w->heldCovParm, 0);
      EXPECT_EQ(w->restart, c.run >= 1 && c.run <= 10 ? 1 : 0);
    }
  });
}

}  // namespace

namespace {

// The run double of a run that accepts the optimum and then evaluates one
// more trial it rejects (a point away from it, or one outside the bounds),
// leaving the accepted iterate in the point as the bridge does.
json gAt;
int32_t gTrial = 0;
int32_t rejectingRun(TvlBridgeLink* area) {
  TvlProcState* s = area->state;
  TvlParmBlock* pb = s->parmBlock;
  s->fitDerivLevel = 1;
  const json& trial = gAt[1]["point"];
  for (int i = 0; i < 5; i++) pb->point[i] = gTrial == 0 ? trial[i].get<double>() : gAt[0]["point"][i].get<double>();
  if (gTrial == 1) pb->point[4] = -0.1;
  tvllp(s);
  for (int i = 0; i < 5; i++) pb->point[i] = gAt[0]["point"][i].get<double>();
  return 3;
}

TEST(LaplaceRun, TheObjectiveAndTheEstimatesAreThoseOfTheAcceptedIterate) {
  gAt = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")))["cbpp_laplace"]["at"];
  for (gTrial = 0; gTrial < 2; gTrial++)
    afterCbppFit([](TvlProcState* s, TvlLapWork* w, const json&) {
      static TvlNloOps ops;
      ops.slot[1] = rejectingRun;
      s->nloOps = &ops;
      s->nloBridge->technique = 10;
      s->parmBlock->lower[4] = 0;
      // A trial that failed does not make the converged run a failure.
      ASSERT_EQ(tvllpdr(s), 0) << gTrial;
      const double want = gAt[0]["objective"].get<double>();
      EXPECT_NEAR(s->parmBlock->objective, want, 1e-9 * want) << gTrial;
      for (int i = 0; i < 15; i++) {
        const double u = gAt[0]["ebe"][i].get<double>();
        EXPECT_NEAR(w->ebe[i], u, 1e-6 * std::fabs(u) + 1e-9) << gTrial << " subject " << i;
      }
    });
}

}  // namespace
