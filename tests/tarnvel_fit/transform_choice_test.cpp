// The likelihood strategy the data pass chooses for a pseudo-likelihood fit:
// the W transform where the covariance model allows it (a G side, an R that
// is the residual scale alone), the Q transform under FORCEQ, with R-side
// parameters and without a G side; and through ./qor the W fit equals the Q
// fit of the same program under FORCEQ.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "linearized/tvl_linearized.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_fit_transform_choice_test {

namespace {

const char* kSleep =
    "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un;";
const char* kCbpp =
    "class herd period; model incidence/size = period / dist=binomial solution; random intercept / subject=herd;";

TEST(TarnvelTransformChoice, TheWTransformWhereTheCovarianceModelAllowsIt) {
  const struct {
    const char* what;
    const char* data;
    std::string rest;
    int32_t strategy;
  } cases[] = {
      {"G side, profiled scale", "sleepstudy", std::string("nothreads; ") + kSleep, TVL_STRATEGY_W},
      {"binomial G side", "cbpp", std::string("nothreads; ") + kCbpp, TVL_STRATEGY_W},
      {"FORCEQ", "sleepstudy", std::string("nothreads forceq; ") + kSleep, TVL_STRATEGY_Q},
      {"R-side parameters", "sleepstudy",
       "nothreads; class Subject; model Reaction = Days; random intercept / subject=Subject; "
       "random _residual_ / subject=Subject type=ar(1);",
       TVL_STRATEGY_Q},
      {"R side alone", "sleepstudy",
       "nothreads; class Subject; model Reaction = Days; random _residual_ / subject=Subject type=cs;",
       TVL_STRATEGY_Q},
  };
  for (const auto& c : cases) {
    int32_t strategy = -2;
    const int fits = fitStep(qortest::sharedPath(std::string("data/") + c.data + ".csv"), c.rest,
                             [&](TvlProcState* s) { strategy = s->likeStrategy; });
    EXPECT_EQ(fits, 1) << c.what;
    EXPECT_EQ(strategy, c.strategy) << c.what;
  }
}

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

// Every estimate and standard error of the tables, and the criterion.
void expectSameFit(const qor::host::Document& w, const qor::host::Document& q, const std::string& what) {
  for (const char* name : {"CovParms", "ParameterEstimates"}) {
    const qor::host::OutputTable* a = w.findTable(name);
    const qor::host::OutputTable* b = q.findTable(name);
    ASSERT_TRUE(a && b) << what << " " << name;
    ASSERT_EQ(a->rows.size(), b->rows.size()) << what << " " << name;
    for (size_t i = 0; i < a->rows.size(); i++)
      for (const char* column : {"Estimate", "StdErr"}) {
        const double want = cell(b, i, column);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(cell(a, i, column))) << what << " " << name << " " << column << i;
          continue;
        }
        EXPECT_NEAR(cell(a, i, column), want, 1e-8 * std::fabs(want)) << what << " " << name << " " << column << i;
      }
  }
  const qor::host::OutputTable* a = w.findTable("FitStatistics");
  const qor::host::OutputTable* b = q.findTable("FitStatistics");
  ASSERT_TRUE(a && b) << what;
  EXPECT_NEAR(cell(a, 0, "Value"), cell(b, 0, "Value"), 1e-8 * std::fabs(cell(b, 0, "Value"))) << what;
}

TEST(TarnvelTransformChoice, TheWFitEqualsTheQFit) {
  const struct {
    const char* name;
    const char* data;
    const char* statements;
  } cases[] = {{"sleepstudy_un", "sleepstudy", kSleep}, {"cbpp_pl", "cbpp", kCbpp}};
  for (const auto& c : cases) {
    // The inner runs of the two may stop at points a convergence tolerance
    // apart: both run on until the gradient vanishes.
    const std::string head = std::string("proc tarnvel data=") + c.data + " nothreads";
    const std::string statements = std::string(c.statements) + " nloptions gconv=1e-16;";
    int wStatus = -1, qStatus = -1;
    const qor::host::Document w =
        tarnvelfit::runProgram(std::string(c.name) + "_w", head + "; " + statements + " run;", &wStatus);
    const qor::host::Document q =
        tarnvelfit::runProgram(std::string(c.name) + "_q", head + " forceq; " + statements + " run;", &qStatus);
    EXPECT_EQ(wStatus, 0) << c.name;
    EXPECT_EQ(qStatus, 0) << c.name;
    expectSameFit(w, q, c.name);
  }
}

}  // namespace

}  // namespace tarnvel_fit_transform_choice_test
