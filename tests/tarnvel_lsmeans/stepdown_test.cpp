// STEPDOWN in ESTIMATE, LSMEANS and LSMESTIMATE: the step-down p-values against their
// closed forms from the unadjusted rows, the titles and names that say the
// limits stay single-step when CL is given, and the statement that cannot
// step down under Satterthwaite df.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_stepdown_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::countInLog;
using tarnvellsm::text;

// Step-down p-values of the given unadjusted ones: with rank i (0-based) of
// m, the running maximum of f(p, m - i).
template <class F>
std::vector<double> stepdown(const std::vector<double>& p, F f) {
  std::vector<size_t> order(p.size());
  for (size_t i = 0; i < p.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
  std::vector<double> adj(p.size());
  double running = 0;
  for (size_t r = 0; r < order.size(); r++) {
    running = std::max(running, std::min(1.0, f(p[order[r]], (double)(p.size() - r))));
    adj[order[r]] = running;
  }
  return adj;
}

TEST(TarnvelStepdown, EstimateAndDiffsStepDownWithTheirTitles) {
  std::string log;
  const Document d = tarnvelfit::runProgramIn(
      "stepdown_cbpp",
      "proc tarnvel data=cbpp method=laplace nothreads; class herd period;"
      "model incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / subject=herd;"
      "estimate 'p1' period 1 0 0 -1, 'p2' period 0 1 0 -1, 'p3' period 0 0 1 -1 / stepdown;"
      "estimate 'p1' period 1 0 0 -1, 'p2' period 0 1 0 -1, 'p3' period 0 0 1 -1 / stepdown(type=logical) "
      "adjust=sidak cl ilink;"
      "estimate 'p1' period 1 0 0 -1, 'p2' period 0 1 0 -1, 'p3' period 0 0 1 -1;"
      "lsmeans period / diff adjust=bon stepdown cl;"
      "lsmestimate period 'a' 1 -1 0 0, 'b' 1 0 -1 0, 'c' 1 0 0 -1 / stepdown cl;"
      "run;",
      qortest::sharedPath("data"), nullptr, &log);
  // The unadjusted rows are the third statement's table, which comes first.
  const OutputTable* plain = d.findTable("Estimates", 0);
  const OutputTable* holm = d.findTable("Estimates", 1);
  const OutputTable* sidak = d.findTable("Estimates", 2);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(holm, nullptr);
  ASSERT_NE(sidak, nullptr);
  std::vector<double> p;
  for (size_t i = 0; i < 3; i++) p.push_back(cell(plain, i, "Probt"));
  const auto wantHolm = stepdown(p, [](double x, double m) { return m * x; });
  const auto wantSidak = stepdown(p, [](double x, double m) { return 1 - std::pow(1 - x, m); });
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NEAR(cell(holm, i, "Adjp"), wantHolm[i], 1e-10) << i;
    EXPECT_NEAR(cell(sidak, i, "Adjp"), wantSidak[i], 1e-10) << i;
  }
  EXPECT_NE(holm->title().find("Adjustment for Multiplicity: Stepdown Bonferroni (Free)"), std::string::npos)
      << holm->title();
  EXPECT_EQ(text(holm, 0, "Adjustment"), "Stepdown Bonferroni (Free)");
  EXPECT_NE(sidak->title().find("Step-Down Adjustment for Multiplicity: Stepdown Sidak (Logical) with Single-Step Limits"),
            std::string::npos)
      << sidak->title();
  // The adjusted limits are Sidak's single-step ones: z at 1 - (1 - (1 - a)^(1/3)) / 2.
  const double zq = 2.38773788707;  // qnorm(1 - (1 - 0.95^(1/3)) / 2)
  for (size_t i = 0; i < 3; i++) {
    const double e = cell(sidak, i, "Estimate"), se = cell(sidak, i, "StdErr");
    EXPECT_NEAR(cell(sidak, i, "AdjLower"), e - zq * se, 1e-6) << i;
    EXPECT_NEAR(cell(sidak, i, "AdjUpper"), e + zq * se, 1e-6) << i;
    // On the mean scale through the inverse logit.
    EXPECT_NEAR(cell(sidak, i, "AdjLowerMu"), 1 / (1 + std::exp(-cell(sidak, i, "AdjLower"))), 1e-12) << i;
    EXPECT_NEAR(cell(sidak, i, "AdjUpperMu"), 1 / (1 + std::exp(-cell(sidak, i, "AdjUpper"))), 1e-12) << i;
    EXPECT_NEAR(cell(sidak, i, "LowerMu"), 1 / (1 + std::exp(-cell(sidak, i, "Lower"))), 1e-12) << i;
  }
  const OutputTable* diffs = d.findTable("Diffs");
  ASSERT_NE(diffs, nullptr);
  EXPECT_NE(diffs->title().find(
                "Step-Down Adjustment for Multiple Comparisons: Stepdown Bonferroni (Free) with Single-Step Limits"),
            std::string::npos)
      << diffs->title();
  EXPECT_EQ(text(diffs, 0, "Adjustment"), "Stepdown Bonferroni (Free) with Single-Step Limits");
  std::vector<double> dp;
  for (size_t i = 0; i < diffs->rows.size(); i++) dp.push_back(cell(diffs, i, "Probt"));
  const auto wantDiffs = stepdown(dp, [](double x, double m) { return m * x; });
  for (size_t i = 0; i < dp.size(); i++) EXPECT_NEAR(cell(diffs, i, "Adjp"), wantDiffs[i], 1e-10) << i;
  // LSMESTIMATE steps down Bonferroni's adjustment of its rows.
  const OutputTable* lsme = d.findTable("LSMEstimates");
  ASSERT_NE(lsme, nullptr);
  EXPECT_NE(lsme->title().find(
                "Step-Down Adjustment for Multiplicity: Stepdown Bonferroni (Free) with Single-Step Limits"),
            std::string::npos)
      << lsme->title();
  std::vector<double> lp;
  for (size_t i = 0; i < lsme->rows.size(); i++) lp.push_back(cell(lsme, i, "Probt"));
  const auto wantLsme = stepdown(lp, [](double x, double m) { return m * x; });
  for (size_t i = 0; i < lp.size(); i++) EXPECT_NEAR(cell(lsme, i, "Adjp"), wantLsme[i], 1e-10) << i;
  // 636 once for each statement kind.
  EXPECT_EQ(countInLog(log, "STEPDOWN adjusts the p-values only"), 3);
}

TEST(TarnvelStepdown, OrderRowsStepsDownInTheRowsOrder) {
  // ORDER=ROWS: row i is tested over the rows from i on, whatever their
  // p-values: Holm's running maximum of (m - i) p taken in row order. The
  // rows are given least significant first, so that the two orders differ.
  std::string log;
  const std::string rows = "estimate 'p3' period 0 0 1 -1, 'p2' period 0 1 0 -1, 'p1' period 1 0 0 -1";
  const Document d = tarnvelfit::runProgramIn(
      "stepdown_rows",
      "proc tarnvel data=cbpp method=laplace nothreads; class herd period;"
      "model incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / subject=herd;" +
          rows + ";" + rows + " / stepdown(order=rows);" + rows + " / stepdown(order=pvalue type=logical(2 l));run;",
      qortest::sharedPath("data"), nullptr, &log);
  const OutputTable* plain = d.findTable("Estimates", 0);
  const OutputTable* byRows = d.findTable("Estimates", 1);
  const OutputTable* byP = d.findTable("Estimates", 2);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(byRows, nullptr);
  ASSERT_NE(byP, nullptr);
  std::vector<double> p;
  for (size_t i = 0; i < 3; i++) p.push_back(cell(plain, i, "Probt"));
  ASSERT_FALSE(p[0] < p[1] && p[1] < p[2]) << "the rows must not already be in p-value order";
  double running = 0;
  for (size_t i = 0; i < 3; i++) {
    running = std::max(running, std::min(1.0, (3.0 - (double)i) * p[i]));
    EXPECT_NEAR(cell(byRows, i, "Adjp"), running, 1e-10) << i;
  }
  // By p-value with logical constraints: differences from one reference level
  // can hold in any combination, so the logical counts are Holm's.
  const auto holm = stepdown(p, [](double x, double m) { return m * x; });
  for (size_t i = 0; i < 3; i++) EXPECT_NEAR(cell(byP, i, "Adjp"), holm[i], 1e-10) << i;
  EXPECT_EQ(countInLog(log, "has no effect"), 0) << log;
}

TEST(TarnvelStepdown, SatterthwaiteDfWithoutRowDfLeavesTheEstimateUnadjusted) {
  std::string log;
  const Document d = tarnvelfit::runProgramIn(
      "stepdown_satterthwaite",
      "proc tarnvel data=sleepstudy nothreads; class Subject; model Reaction = Days / ddfm=satterthwaite;"
      "random intercept / subject=Subject;"
      "estimate 'day 1' intercept 1 days 1, 'day 2' intercept 1 days 2 / stepdown; run;",
      qortest::sharedPath("data"), nullptr, &log);
  EXPECT_EQ(countInLog(log, "STEPDOWN needs ADJDFE=ROW"), 1);
  const OutputTable* e = d.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 2u);
  EXPECT_TRUE(std::isnan(cell(e, 0, "Estimate")) == false);
  for (const auto& c : e->columns) EXPECT_NE(c.name, "Adjp");
}

}  // namespace

}  // namespace tarnvel_lsmeans_stepdown_test
