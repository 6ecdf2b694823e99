// The Gauss-Hermite rules against the reference, the grid limit, the
// adaptive choice of the number of points and the quadrature check.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "core/session.h"
#include "laplace/tvl_laplace.h"
#include "output/document.h"
#include "state/tvl_requests.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using nlohmann::json;

namespace {

TEST(QuadRules, EveryReferenceRuleThroughTheTablesAndThroughGolubWelsch) {
  const json ref =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/gauss_hermite.json")));
  for (const auto& r : ref["rules"]) {
    const int32_t n = r["n"].get<int32_t>();
    // A rule stored as a bare number instead of an array is wrapped into a one-element array, so
    // the loop below can index every rule alike.
    const json nodes = r["nodes"].is_array() ? r["nodes"] : json::array({r["nodes"]});
    const json logw = r["log_weights"].is_array() ? r["log_weights"] : json::array({r["log_weights"]});
    // Both values of the last argument are held to the same reference and tolerances, so neither
    // way of getting a rule can drift from the other unnoticed.
    for (int32_t eigen = 0; eigen < 2; eigen++) {
      std::vector<double> x((size_t)n), lw((size_t)n);
      ASSERT_EQ(tvlGaussHermite(n, x.data(), lw.data(), eigen), 0) << n;
      for (int32_t i = 0; i < n; i++) {
        EXPECT_NEAR(x[(size_t)i], nodes[i].get<double>(), 1e-13) << "n " << n << " node " << i << " eigen " << eigen;
        // Compared as logarithms: an error of 1e-12 in the log is a relative error of about 1e-12
        // in the weight, so even tiny outer weights are tested.
        EXPECT_NEAR(lw[(size_t)i], logw[i].get<double>(), 1e-12) << "n " << n << " weight " << i << " eigen " << eigen;
      }
    }
  }
  double x, lw;
  EXPECT_EQ(tvlGaussHermite(0, &x, &lw, 0), 1);
}

TEST(QuadRules, AGridAboveTheLimitIsRefused) {
  // The host's free-memory figure is read within a step.
  qortest::runInStep([] {
    // 2^53 / 8 + 1 = 1125899906842625 is held exactly by a double, so the argument is truly one
    // above 2^53 / 8 and not rounded back to it.
    EXPECT_FALSE(tvlQuadGridFits(9007199254740992.0 / 8 + 1, 0, 0));
    EXPECT_TRUE(tvlQuadGridFits(1000, 10, 2));
  });
}

// The %s takes the METHOD= options with their own parentheses: (qpoints=9) gives
// method=quad(qpoints=9).
const char* kCbppQuad =
    "method=quad%s; class herd period; model incidence/size = period / dist=binomial link=logit; "
    "random intercept / subject=herd;";
// The cbpp_quad5 optimum.
const double kQuad5Optimum[] = {-2.97870272029942, 1.57950890763177, 0.588070750700892, 0.451655667371656,
                           0.419080940153992};

// Runs the cbpp quadrature step up to the fit with the optimum in the
// parameter block and hands the state on.
void atCbppOptimum(const std::string& option, const std::function<void(TvlProcState*)>& body) {
  char program[512];
  std::snprintf(program, sizeof program, kCbppQuad, option.c_str());
  const int fits = fitStep(qortest::sharedPath("data/cbpp.csv"), program, [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, 5);
    ASSERT_EQ(tvlLapSetup(s), 0);
    for (int i = 0; i < 5; i++) s->parmBlock->point[i] = kQuad5Optimum[i];
    // A failed ASSERT in the body returns from the body alone, so the reset and the removal below
    // still run.
    body(s);
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
}

// Evaluates at whatever point the parameter block holds and leaves the state at the given number
// of points. The checks are EXPECT because ASSERT needs a function returning void.
double objectiveWith(TvlProcState* s, int32_t points) {
  EXPECT_EQ(GetKnotsandMem(s, points), 0);
  s->fitDerivLevel = 1;
  s->standaloneEval = 1;
  EXPECT_EQ(tvllp(s), 0);
  // Lowered again so that the flag covers this evaluation alone and not a later SetQuadPoints or
  // tvlQuadCheck.
  s->standaloneEval = 0;
  return s->parmBlock->objective;
}

TEST(QuadPointChoice, WithoutAgreementTheSequenceRunsToTheMaximum) {
  atCbppOptimum("", [](TvlProcState* s) {
    ASSERT_NE(s->likeControl, nullptr);
    ASSERT_NE(s->likeControl->quad, nullptr);
    // About five times the double epsilon of 2.2e-16: too tight for successive counts to agree
    // here, so the search uses up its sequence and returns 41.
    s->likeControl->quad->tolerance = 1.2e-15;
    // The counter may already stand above 0, so only its increase is attributed to SetQuadPoints.
    const int32_t before = s->lapWork->evalCount;
    qortest::clearLog();
    EXPECT_EQ(SetQuadPoints(s, 0), 41);
    // 1, 3, 5, 7, 9, 11, 21 and 31 points.
    EXPECT_EQ(s->lapWork->evalCount - before, 8);
    const auto* m = qortest::findMessage(839, 762);
    ASSERT_NE(m, nullptr) << logText();
    EXPECT_EQ(m->args[0], "31");
  });
}

TEST(QuadPointChoice, TheOptionsSetTheSequence) {
  // By 2 while below 10, then by 4: 3, 5, 7, 9, 11, 15, and 19 is past the maximum.
  atCbppOptimum("(qmin=3 qmax=15 qfac=4 qtol=2e-15)", [](TvlProcState* s) {
    const int32_t before = s->lapWork->evalCount;
    qortest::clearLog();
    EXPECT_EQ(SetQuadPoints(s, 0), 41);
    EXPECT_EQ(s->lapWork->evalCount - before, 6);
    const auto* m = qortest::findMessage(839, 762);
    ASSERT_NE(m, nullptr) << logText();
    EXPECT_EQ(m->args[0], "15");
    EXPECT_EQ(m->args[2], "2e-15");
  });
}

TEST(QuadPointChoice, AgreementOfFiveAndSevenPointsChoosesFive) {
  atCbppOptimum("", [](TvlProcState* s) {
    const double o3 = objectiveWith(s, 3), o5 = objectiveWith(s, 5), o7 = objectiveWith(s, 7);
    const double c5 = std::fabs(o5 - o3) / std::fabs(o3), c7 = std::fabs(o7 - o5) / std::fabs(o5);
    ASSERT_LT(c7, c5);
    // The geometric mean lies between the two changes: with c5 = 1e-4 and c7 = 1e-8 it is 1e-6, so
    // 5 against 3 points fails and 7 against 5 passes.
    s->likeControl->quad->tolerance = std::sqrt(c5 * c7);
    EXPECT_EQ(SetQuadPoints(s, 0), 0);
    EXPECT_EQ(s->lapWork->quad->points, 5);
    // Equal to the bit: the block must hold the objective of the chosen 5 points, not that of the
    // 7 that confirmed them.
    EXPECT_EQ(s->parmBlock->objective, o5);
  });
}

TEST(QuadPointChoice, RequestedAndParmsCounts) {
  atCbppOptimum("(qpoints=9)", [](TvlProcState* s) {
    EXPECT_EQ(SetQuadPoints(s, 0), 0);
    EXPECT_EQ(s->lapWork->quad->points, 9);
    // On the same state, a second argument of 1 overrides the requested 9 points with a single
    // one.
    EXPECT_EQ(SetQuadPoints(s, 1), 0);
    EXPECT_EQ(s->lapWork->quad->points, 1);
  });
}

TEST(QuadPointCheck, RowsAtMorePointsAgreeWithTheConvergedObjective) {
  atCbppOptimum("(qpoints=5 qcheck)", [](TvlProcState* s) {
    const double converged = objectiveWith(s, 5);
    EXPECT_NEAR(converged, 183.968075705154, 1e-9 * 184);
    // Emptied so that the table found below comes from this check.
    qor::host::currentDocument().clear();
    tvlQuadCheck(s);
    const auto* t = qor::host::currentDocument().findTable("QuadCheck");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->templatePath, "Anvo.Tarnvel.QuadCheck");
    // An ASSERT, since the rows are indexed up to 5 below.
    ASSERT_EQ(t->rows.size(), 6u);  // 5, 7, 9, 11, 21 and 31 points
    const int points = t->columnIndex("QuadPoints"), obj = t->columnIndex("Objective"),
              conv = t->columnIndex("RelDiffConv"), prev = t->columnIndex("RelDiffPrev");
    EXPECT_EQ(t->rows[0][(size_t)points].integer, 5);
    EXPECT_EQ(t->rows[0][(size_t)obj].number, converged);
    // The first row is the converged fit itself, with nothing before it to differ from, so both
    // differences are missing.
    EXPECT_TRUE(t->rows[0][(size_t)conv].missing());
    EXPECT_TRUE(t->rows[0][(size_t)prev].missing());
    for (size_t r = 1; r < t->rows.size(); r++) {
      EXPECT_LT(std::fabs(t->rows[r][(size_t)conv].number), 1e-4) << r;
      EXPECT_FALSE(t->rows[r][(size_t)prev].missing()) << r;
    }
    EXPECT_EQ(t->rows[5][(size_t)points].integer, 31);
    // The points in use are restored.
    EXPECT_EQ(s->lapWork->quad->points, 5);
  });
}

}  // namespace
