// The post-fit statements on small data sets written by the tests: an empty
// cell that leaves one LS-mean non-estimable, the checks between the
// LSMEANS options with their messages, divisors, one-sided LSMESTIMATE rows,
// and the exponentiation rule at its bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixture_program.h"
#include "output/document.h"
#include "postfit/tvl_postfit.h"
#include "qor/status.h"

namespace tarnvel_lsmeans_fixtures_test {

namespace {

using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::text;
using tarnvellsm::countInLog;
using tarnvellsm::runOnData;

// A by B with the cell (c, y) empty: the LS-mean of c is not estimable.
const char* kMissingCell =
    "A,B,y\na,x,1.2\na,x,1.9\na,y,2.5\na,y,3.1\nb,x,0.4\nb,x,1.1\nb,y,2.2\nb,y,2.0\nc,x,3.3\nc,x,2.7\nc,x,3.9\n";
const char* kFull =
    "A,B,y\na,x,1.2\na,x,1.9\na,y,2.5\na,y,3.1\nb,x,0.4\nb,x,1.1\nb,y,2.2\nb,y,2.0\nc,x,3.3\nc,x,2.7\nc,y,3.9\n"
    "c,y,4.4\n";
// A by a covariate x (and z, outside the models): the lines of a are through
// (1, 1.2), (2, 1.9), (3, 2.5), (4, 3.1); the mean of x is 30/11.
const char* kCov =
    "A,x,z,y\na,1,0,1.2\na,2,1,1.9\na,3,0,2.5\na,4,1,3.1\nb,1,0,0.4\nb,2,1,1.1\nb,5,0,2.2\nb,6,1,2.9\nc,1,0,3.3\n"
    "c,2,1,2.7\nc,3,0,3.9\n";


TEST(TarnvelLsmeansFixtures, AnEmptyCellLeavesItsLsmeanAndEveryRowThatUsesItMissing) {
  const auto r = runOnData("missing_cell",
                           "proc tarnvel data=miss; class A B; model y = A B A*B / ddfm=none;"
                           "lsmeans A / diff cl corr ftest adjust=tukey;"
                           "estimate 'a-b half' A 1 -1 0 / divisor=2; estimate 'c' intercept 1 A 0 0 1;"
                           "contrast 'a=b=c' A 1 -1 0, A 0 1 -1;"
                           "lsmestimate A 'a - b' 1 -1 0, 'b - c' 0 1 -1 / joint(bounds=1 2) lower; run;",
                           "miss", kMissingCell);
  const OutputTable* lsm = r.doc.findTable("LSMeans");
  ASSERT_NE(lsm, nullptr);
  ASSERT_EQ(lsm->rows.size(), 3u);
  // The balanced margins of the cell means: a (1.55 + 2.8) / 2, b (0.75 + 2.1) / 2.
  EXPECT_NEAR(cell(lsm, 0, "Estimate"), 2.175, 1e-9);
  EXPECT_NEAR(cell(lsm, 1, "Estimate"), 1.425, 1e-9);
  for (const char* c : {"Estimate", "StdErr", "Probt", "Lower", "Corr1", "Corr3"})
    EXPECT_TRUE(std::isnan(cell(lsm, 2, c))) << c;
  EXPECT_EQ(cell(lsm, 0, "Corr1"), 1.0);
  EXPECT_EQ(cell(lsm, 1, "Corr2"), 1.0);
  EXPECT_TRUE(std::isnan(cell(lsm, 0, "Corr3")));

  // The test of equal LS-means keeps the one estimable difference: F = z^2 of (a, b).
  const OutputTable* diffs = r.doc.findTable("Diffs");
  ASSERT_NE(diffs, nullptr);
  ASSERT_EQ(diffs->rows.size(), 3u);
  const double z = cell(diffs, 0, "tValue");
  EXPECT_NEAR(cell(diffs, 0, "Estimate"), 0.75, 1e-9);
  const OutputTable* f = r.doc.findTable("LSMeansFtest");
  EXPECT_EQ(cell(f, 0, "NumDF"), 1);
  EXPECT_NEAR(cell(f, 0, "FValue"), z * z, 1e-8);
  // The differences with c are missing, their adjusted p-values too.
  EXPECT_FALSE(std::isnan(cell(diffs, 0, "Adjp")));
  for (size_t i = 1; i < 3; i++) {
    EXPECT_TRUE(std::isnan(cell(diffs, i, "Estimate"))) << i;
    EXPECT_TRUE(std::isnan(cell(diffs, i, "Adjp"))) << i;
  }

  // DIVISOR=2 halves the estimate and its standard error; the row of c is missing.
  const OutputTable* e = r.doc.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 2u);
  EXPECT_NEAR(cell(e, 0, "Estimate"), 0.375, 1e-9);
  EXPECT_NEAR(cell(e, 0, "StdErr"), cell(diffs, 0, "StdErr") / 2, 1e-9);
  EXPECT_TRUE(std::isnan(cell(e, 1, "Estimate")));
  // A contrast with a non-estimable row is missing whole.
  const OutputTable* k = r.doc.findTable("Contrasts");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(std::isnan(cell(k, 0, "FValue")));

  // LOWER rows: the lower tail; a non-estimable row is missing, and so is
  // the joint test; BOUNDS= beside LOWER is noted once.
  const OutputTable* l = r.doc.findTable("LSMEstimates");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(text(l, 0, "Tails"), "Lower");
  EXPECT_NEAR(cell(l, 0, "Probt"), 0.5 * std::erfc(-z / std::sqrt(2.0)), 1e-9);
  EXPECT_TRUE(std::isnan(cell(l, 1, "Estimate")));
  EXPECT_TRUE(std::isnan(cell(r.doc.findTable("LSMFTest"), 0, "FValue")));
  EXPECT_EQ(countInLog(r.log, "BOUNDS= is ignored"), 1) << r.log;
}

TEST(TarnvelLsmeansFixtures, AnAdjustmentThatNeedsAnotherKindOfDifferenceChangesItWithItsMessage) {
  const auto r = runOnData("option_checks",
                           "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                           "lsmeans A / diff=all adjust=dunnett;"             // 654: control differences
                           "lsmeans A / diff=control('b') adjust=nelson;"     // 641: against the average
                           "lsmeans A / diff=control('b') adjust=tukey;"      // 653: all pairs
                           "lsmeans A / diff=control('b') lines odds;"        // 645, 721
                           "lsmeans A / diff=controlu lines oddsratio;"       // 645 and 721 not again
                           "lsmeans A / diff=control('q') adjust=dunnett;"    // an unknown control level
                           "lsmeans A / adjust=nelson stepdown;"              // 637: no step-down
                           "lsmeans A / adjust=bon stepdown cl;"              // 636, once
                           "lsmeans A / adjust=sidak stepdown cl;"
                           "run;",
                           "full", kFull);
  EXPECT_EQ(countInLog(r.log, "DIFF=CONTROL is used"), 1) << r.log;
  EXPECT_EQ(countInLog(r.log, "DIFF=ANOM is used"), 1) << r.log;
  EXPECT_EQ(countInLog(r.log, "DIFF=ALL is used"), 1) << r.log;
  EXPECT_EQ(countInLog(r.log, "LINES needs all pairwise differences"), 1) << r.log;
  EXPECT_EQ(countInLog(r.log, "Odds ratios are available only"), 1) << r.log;
  const OutputTable* dunnett = r.doc.findTable("Diffs", 0);
  ASSERT_NE(dunnett, nullptr);
  ASSERT_EQ(dunnett->rows.size(), 2u);
  EXPECT_EQ(text(dunnett, 0, "_A"), "a");
  EXPECT_EQ(text(dunnett, 0, "A"), "b");
  // Against the average: one row per level, the second level "Avg", the
  // estimates summing to 0 under equal variances of the cell-balanced LS-means.
  const OutputTable* anom = r.doc.findTable("Diffs", 1);
  ASSERT_NE(anom, nullptr);
  ASSERT_EQ(anom->rows.size(), 3u);
  double sum = 0;
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(text(anom, i, "_A"), "Avg");
    EXPECT_EQ(text(anom, i, "AnomDiff"), "Yes");
    EXPECT_FALSE(std::isnan(cell(anom, i, "Adjp")));
    sum += cell(anom, i, "Estimate");
  }
  EXPECT_NEAR(sum, 0, 1e-9);
  EXPECT_EQ(r.doc.findTable("Diffs", 2)->rows.size(), 3u);
  // CONTROLU against the first level, upper tail; no odds columns.
  const OutputTable* upper = r.doc.findTable("Diffs", 4);
  ASSERT_NE(upper, nullptr);
  ASSERT_EQ(upper->rows.size(), 2u);
  EXPECT_EQ(text(upper, 0, "_A"), "a");
  EXPECT_EQ(text(upper, 0, "Tails"), "Upper");
  EXPECT_LT(upper->columnIndex("OddsRatio"), 0);
  EXPECT_EQ(countInLog(r.log, "STEPDOWN is not available with ADJUST=NELSON"), 1) << r.log;
  EXPECT_EQ(countInLog(r.log, "STEPDOWN adjusts the p-values only"), 1) << r.log;
  // The unknown control level: the resolver's message and no differences, so
  // the next Diffs table is the NELSON statement's (against the average).
  const OutputTable* nelson = r.doc.findTable("Diffs", 5);
  ASSERT_NE(nelson, nullptr);
  EXPECT_EQ(text(nelson, 0, "_A"), "Avg");
  const OutputTable* holm = r.doc.findTable("Diffs", 6);
  ASSERT_NE(holm, nullptr);
  EXPECT_EQ(text(holm, 0, "Adjustment").substr(0, 8), "Stepdown");
  EXPECT_EQ(r.doc.findTable("LSMeans", 5)->rows.size(), 3u);
}

// Lines: at alpha 0.001 the means of a and b (z = 2.6) do not differ and
// share a letter, c (above both) stands alone; the EqLS cells say the same.
TEST(TarnvelLsmeansFixtures, TheLinesDisplayJoinsTheMeansWhosePairIsNotSignificant) {
  const auto r = runOnData("lines", "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                                    "lsmeans A / lines alpha=0.001; lsmeans A / diff adjust=tukey lines; run;",
                           "full", kFull);
  const OutputTable* t = r.doc.findTable("LSMLines");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 5u);  // three means and the two rows between them
  EXPECT_NE(t->label.find("Lines Display"), std::string::npos) << t->label;
  EXPECT_EQ(t->label.find("Inconsistent"), std::string::npos) << t->label;
  // Largest first: c, a, b.
  EXPECT_EQ(text(t, 0, "A"), "c");
  EXPECT_EQ(text(t, 2, "A"), "a");
  EXPECT_EQ(text(t, 4, "A"), "b");
  EXPECT_EQ(text(t, 0, "Method"), "Unadjusted");
  // Two lines that do not overlap share one letter column.
  EXPECT_LT(t->columnIndex("Line2"), 0);
  EXPECT_NE(text(t, 2, "Line1"), text(t, 0, "Line1"));
  EXPECT_EQ(text(t, 2, "Line1"), text(t, 4, "Line1"));
  EXPECT_EQ(text(t, 3, "Line1"), text(t, 2, "Line1"));  // the row between a and b continues their line
  // EqLS1..3 number the levels a, b, c.
  const int want[3][3] = {{0, 0, 1}, {1, 1, 0}, {1, 1, 0}};
  for (size_t row = 0; row < 3; row++)
    for (int j = 0; j < 3; j++)
      EXPECT_EQ(t->rows[row * 2][(size_t)t->columnIndex("EqLS" + std::to_string(j + 1))].integer, want[row][j])
          << row << " " << j;
  // Adjusted: the second statement's method is the adjustment's.
  const OutputTable* u = r.doc.findTable("LSMLines", 1);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(text(u, 0, "Method").substr(0, 5), "Tukey");
}

// The open ends of one-sided limits on the exponentiated scale: a LOWER
// row's lower limits are .M and their exponentiated values 0 (never .M), an
// UPPER row's upper limits .I, exponentiated .I.
TEST(TarnvelLsmeansFixtures, OneSidedLimitsExponentiateToZeroAndInfinity) {
  const auto r = runOnData("one_sided",
                           "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                           "lsmestimate A 'a-b' 1 -1 0, 'a-c' 1 0 -1 / lower exp cl adjust=bon;"
                           "estimate 'a-b' A 1 -1 0 / upper exp cl; run;",
                           "full", kFull);
  const OutputTable* l = r.doc.findTable("LSMEstimates");
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(qorMissingLetter(cell(l, i, "Lower")), 'M') << i;
    EXPECT_EQ(qorMissingLetter(cell(l, i, "AdjLower")), 'M') << i;
    EXPECT_EQ(cell(l, i, "ExpLower"), 0.0) << i;
    EXPECT_EQ(cell(l, i, "ExpAdjLower"), 0.0) << i;
    EXPECT_NEAR(cell(l, i, "ExpAdjUpper"), std::exp(cell(l, i, "AdjUpper")), 1e-9) << i;
    // Bonferroni over the two rows, one-sided.
    EXPECT_NEAR(cell(l, i, "Adjp"), std::min(1.0, 2 * cell(l, i, "Probt")), 1e-9) << i;
  }
  const OutputTable* e = r.doc.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(qorMissingLetter(cell(e, 0, "Upper")), 'I');
  EXPECT_EQ(qorMissingLetter(cell(e, 0, "ExpUpper")), 'I');
  EXPECT_NEAR(cell(e, 0, "ExpLower"), std::exp(cell(e, 0, "Lower")), 1e-12);
}

// The open end of a one-sided limit on the mean scale is the link's bound
// of the mean: 0 and 1 for the probability links, 0 and .I for the log,
// .M and .I for the identity; the same in the plain, the adjusted and the
// LSMESTIMATE cells.
TEST(TarnvelLsmeansFixtures, OneSidedMeanLimitsEndAtTheBoundOfTheMean) {
  std::string csv = "A,n,k,y\n";
  for (int i = 0; i < 24; i++)
    csv += std::string(1, (char)('a' + i % 3)) + ",10," + std::to_string(2 + (i * 7) % 6) + "," +
           std::to_string(3.5 + 0.4 * (i % 5) + 0.3 * (i % 3)) + "\n";
  struct Case {
    const char* model;
    double lower, upper;  // the open ends; NaN: the letters below
    char lowerLetter, upperLetter;
  } cases[] = {{"k/n = A / dist=binomial link=logit", 0, 1, 0, 0},
               {"k/n = A / dist=binomial link=cloglog", 0, 1, 0, 0},
               {"k = A / dist=poisson", 0, NAN, 0, 'I'},
               {"y = A", NAN, NAN, 'M', 'I'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto r = runOnData("mean_open_ends",
                             std::string("proc tarnvel data=d; class A; model ") + c.model + ";"
                             "estimate 'lo' intercept 1 A 1 0 0 / lower ilink cl;"
                             "estimate 'up' intercept 1 A 1 0 0 / upper ilink cl adjust=bon;"
                             "lsmestimate A 'lo' 1 0 0, 'lo2' 0 1 0 / lower ilink cl; run;",
                             "d", csv);
    auto expect = [](double got, double want, char letter, const std::string& what) {
      if (letter) EXPECT_EQ(qorMissingLetter(got), letter) << what;
      else EXPECT_EQ(got, want) << what;
    };
    const OutputTable* plain = r.doc.findTable("Estimates", 0);
    const OutputTable* adjusted = r.doc.findTable("Estimates", 1);
    const OutputTable* lsme = r.doc.findTable("LSMEstimates");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(adjusted, nullptr);
    ASSERT_NE(lsme, nullptr);
    expect(cell(plain, 0, "LowerMu"), c.lower, c.lowerLetter, "LowerMu");
    expect(cell(adjusted, 0, "UpperMu"), c.upper, c.upperLetter, "UpperMu");
    expect(cell(adjusted, 0, "AdjUpperMu"), c.upper, c.upperLetter, "AdjUpperMu");
    for (size_t i = 0; i < 2; i++) expect(cell(lsme, i, "LowerMu"), c.lower, c.lowerLetter, "LSMESTIMATE LowerMu");
    // The closed ends are the limits mapped through the inverse link.
    EXPECT_GT(cell(plain, 0, "UpperMu"), cell(plain, 0, "Mu"));
  }
}

// AT: the LS-means at x = 2 lie the slope times (2 - mean of x) from those
// at the mean; the AtVar column shows the value used. An AT variable that is
// not in the model, or variables and values that do not pair up, skip their
// statement with a message, and the next statement runs.
TEST(TarnvelLsmeansFixtures, AtMovesTheLsmeansAlongTheSlope) {
  const auto r = runOnData("at",
                           "proc tarnvel data=cov; class A; model y = A x / ddfm=none solution;"
                           "lsmeans A; lsmeans A / at z=1; lsmeans A / at (x z)=(1); lsmeans A / at x=2; run;",
                           "cov",
                           kCov);
  const OutputTable* pe = r.doc.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  const double slope = cell(pe, 4, "Estimate"), mean = 30.0 / 11;
  const OutputTable* atMean = r.doc.findTable("LSMeans", 0);
  const OutputTable* at2 = r.doc.findTable("LSMeans", 1);
  ASSERT_NE(at2, nullptr);
  EXPECT_EQ(r.doc.findTable("LSMeans", 2), nullptr);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NEAR(cell(atMean, i, "x"), mean, 1e-12);
    EXPECT_EQ(cell(at2, i, "x"), 2.0);
    EXPECT_NEAR(cell(at2, i, "Estimate") - cell(atMean, i, "Estimate"), slope * (2 - mean), 1e-9) << i;
  }
  EXPECT_EQ(countInLog(r.log, "is not a continuous variable of the model"), 1) << r.log;
  EXPECT_EQ(countInLog(r.log, "must pair up"), 1) << r.log;
}

// E: the Coef tables over the twelve parameters: the LS-means of A average
// over B (B and A*B 1/2), a row of A is carried into A*B, ELSM shows the
// LS-means' coefficients before the LSMESTIMATE rows.
TEST(TarnvelLsmeansFixtures, TheEOptionsPrintTheCoefficientRows) {
  const auto r = runOnData("coef",
                           "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                           "lsmeans A / e; estimate 'a-b' A 1 -1 0 / e;"
                           "lsmestimate A 'a-b' 1 -1 0 / e elsm; run;",
                           "full", kFull);
  const OutputTable* est = r.doc.findTable("Coef", 0);  // the ESTIMATE's, before the Estimates table
  const OutputTable* lsm = r.doc.findTable("Coef", 1);
  const OutputTable* elsm = r.doc.findTable("Coef", 2);
  const OutputTable* rows = r.doc.findTable("Coef", 3);
  ASSERT_TRUE(est && lsm && elsm && rows);
  ASSERT_EQ(lsm->rows.size(), 12u);
  const double lsmWant[12][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {.5, .5, .5}, {.5, .5, .5},
                                 {.5, 0, 0}, {.5, 0, 0}, {0, .5, 0}, {0, .5, 0}, {0, 0, .5}, {0, 0, .5}};
  const double estWant[12] = {0, 1, -1, 0, 0, 0, .5, .5, -.5, -.5, 0, 0};
  for (size_t j = 0; j < 12; j++) {
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(cell(lsm, j, "Row" + std::to_string(i + 1)), lsmWant[j][i]) << j << " " << i;
      EXPECT_EQ(cell(elsm, j, "Row" + std::to_string(i + 1)), lsmWant[j][i]) << j << " " << i;
    }
    EXPECT_EQ(cell(est, j, "Row1"), estWant[j]) << j;
    EXPECT_EQ(cell(rows, j, "Row1"), estWant[j]) << j;
  }
  EXPECT_NE(est->label.find("a-b"), std::string::npos) << est->label;
}

// BYLEVEL weighs B within each level of A as the data do: c, observed only
// at x, gets its one cell's mean, which the balanced LS-mean cannot.
TEST(TarnvelLsmeansFixtures, BylevelMarginsMakeTheLsmeanOfTheIncompleteLevelEstimable) {
  const auto r = runOnData("bylevel", "proc tarnvel data=miss; class A B; model y = A B A*B / ddfm=none;"
                                      "lsmeans A / bylevel; lsmeans A; run;",
                           "miss", kMissingCell);
  const OutputTable* t = r.doc.findTable("LSMeans");
  ASSERT_NE(t, nullptr);
  // The margins' data set and the ByLevel switch; the balanced statement beside it.
  EXPECT_EQ(text(t, 0, "Margins"), "WORK.MISS");
  EXPECT_EQ(text(t, 0, "ByLevel"), "Yes");
  EXPECT_EQ(text(r.doc.findTable("LSMeans", 1), 0, "Margins"), "Balanced");
  EXPECT_EQ(text(r.doc.findTable("LSMeans", 1), 0, "ByLevel"), "No");
  EXPECT_NEAR(cell(t, 0, "Estimate"), 2.175, 1e-9);
  EXPECT_NEAR(cell(t, 1, "Estimate"), 1.425, 1e-9);
  EXPECT_NEAR(cell(t, 2, "Estimate"), 3.3, 1e-9);
}

// More than 64 LS-means in an adjusted family: the comparison service's
// kernels take scratch from the group's pool (the step crashed without it).
TEST(TarnvelLsmeansFixtures, AnAdjustedFamilyOfSeventyLsmeans) {
  std::string csv = "A,y\n";
  for (int a = 0; a < 70; a++)
    for (int i = 0; i < 2; i++) csv += std::to_string(a) + "," + std::to_string(0.1 * a + (i ? 0.3 : -0.2) * (1 + a % 3)) + "\n";
  const auto r = runOnData("seventy", "proc tarnvel data=many; class A; model y = A / ddfm=none; lsmeans A / adjust=bon; run;",
                           "many", csv);
  const OutputTable* t = r.doc.findTable("Diffs");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 70u * 69 / 2);
  for (size_t i : {0, 100, 2414}) {
    const double p = cell(t, i, "Probt");
    EXPECT_NEAR(cell(t, i, "Adjp"), std::min(1.0, 2415 * p), 1e-9 + 1e-9 * p) << i;
  }
}

// ADJDFE=ROW hands every difference's own df to the adjustment: without
// random effects all have the residual df (12 - 6), so Adjp and the adjusted
// limits are those of the common df.
TEST(TarnvelLsmeansFixtures, AdjdfeRowWithEqualRowDfGivesTheCommonAdjustment) {
  const auto r = runOnData("adjdfe", "proc tarnvel data=full; class A B; model y = A B A*B;"
                                     "lsmeans A / adjust=tukey cl; lsmeans A / adjust=tukey cl adjdfe=row; run;",
                           "full", kFull);
  const OutputTable* common = r.doc.findTable("Diffs", 0);
  const OutputTable* row = r.doc.findTable("Diffs", 1);
  ASSERT_TRUE(common && row);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(cell(row, i, "DF"), 6);
    for (const char* c : {"Adjp", "AdjLower", "AdjUpper"}) EXPECT_NEAR(cell(row, i, c), cell(common, i, c), 1e-9) << c;
  }
}

// An ESTIMATE with ADJUST= has a table of its own after the others', its
// rows adjusted as one family: Bonferroni over three rows, Sidak over two
// one-sided rows, whose adjusted upper limits are open.
TEST(TarnvelLsmeansFixtures, AnAdjustedEstimateAdjustsItsRowsAsOneFamily) {
  const auto r = runOnData("adjusted_estimate",
                           "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                           "estimate 'a-b' A 1 -1 0, 'a-c' A 1 0 -1, 'b-c' A 0 1 -1 / adjust=bon cl exp;"
                           "estimate 'plain' A 1 -1 0 / cl;"
                           "estimate 'up' A 1 -1 0, 'up2' A 1 0 -1 / adjust=sidak upper cl; run;",
                           "full", kFull);
  const OutputTable* plain = r.doc.findTable("Estimates", 0);
  const OutputTable* bon = r.doc.findTable("Estimates", 1);
  const OutputTable* sidak = r.doc.findTable("Estimates", 2);
  ASSERT_TRUE(plain && bon && sidak);
  ASSERT_EQ(plain->rows.size(), 1u);
  EXPECT_EQ(plain->rows[0][(size_t)plain->columnIndex("Statement")].integer, 2);
  EXPECT_LT(plain->columnIndex("Adjp"), 0);
  ASSERT_EQ(bon->rows.size(), 3u);
  EXPECT_EQ(text(bon, 1, "Label"), "a-c");
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NEAR(cell(bon, i, "Adjp"), std::min(1.0, 3 * cell(bon, i, "Probt")), 1e-9) << i;
    EXPECT_NEAR(cell(bon, i, "ExpAdjLower"), std::exp(cell(bon, i, "AdjLower")), 1e-9) << i;
    EXPECT_LT(cell(bon, i, "AdjLower"), cell(bon, i, "Lower")) << i;
  }
  ASSERT_EQ(sidak->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_NEAR(cell(sidak, i, "Adjp"), 1 - std::pow(1 - cell(sidak, i, "Probt"), 2), 1e-9) << i;
    EXPECT_EQ(qorMissingLetter(cell(sidak, i, "AdjUpper")), 'I') << i;
  }
}

// A covariate only in an interaction (separate slopes, y = A A*x): the
// LS-means are each level's own line at the overall mean of x; for a, the
// least-squares line through (1, 1.2), (2, 1.9), (3, 2.5), (4, 3.1) has slope
// 0.63 through (2.5, 2.175).
TEST(TarnvelLsmeansFixtures, ACovariateOnlyInAnInteractionTakesItsOverallMean) {
  const auto r = runOnData("slopes", "proc tarnvel data=cov; class A; model y = A A*x / ddfm=none; lsmeans A; run;", "cov",
                           kCov);
  const OutputTable* t = r.doc.findTable("LSMeans");
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(cell(t, 0, "Estimate"), 2.175 + 0.63 * (30.0 / 11 - 2.5), 1e-6);
}

// LSMESTIMATE rows are formed from the LS-means at the covariate mean, as
// LSMEANS forms them: under A A*x each level's own least-squares line at
// the overall mean of x (they took the covariate as 1).
TEST(TarnvelLsmeansFixtures, LsmestimateRowsTakeTheLsmeansAtTheCovariateMean) {
  const double xs[3][4] = {{1, 2, 3, 4}, {1, 2, 5, 6}, {1, 2, 3, 0}};
  const double ys[3][4] = {{1.2, 1.9, 2.5, 3.1}, {0.4, 1.1, 2.2, 2.9}, {3.3, 2.7, 3.9, 0}};
  const int counts[3] = {4, 4, 3};
  const double mean = 30.0 / 11;
  double at[3];
  for (int a = 0; a < 3; a++) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const int n = counts[a];
    for (int i = 0; i < n; i++) {
      sx += xs[a][i], sy += ys[a][i], sxx += xs[a][i] * xs[a][i], sxy += xs[a][i] * ys[a][i];
    }
    const double slope = (sxy - sx * sy / n) / (sxx - sx * sx / n);
    at[a] = sy / n + slope * (mean - sx / n);
  }
  const auto r = runOnData("lsme_mean",
                           "proc tarnvel data=cov; class A; model y = A A*x / ddfm=none; lsmeans A / diff;"
                           "lsmestimate A 'a' 1 0 0, 'a-b' 1 -1 0, 'c-b' 0 -1 1; run;",
                           "cov",
                           kCov);
  const OutputTable* t = r.doc.findTable("LSMEstimates");
  const OutputTable* lsm = r.doc.findTable("LSMeans");
  const OutputTable* diffs = r.doc.findTable("Diffs");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(lsm, nullptr);
  ASSERT_NE(diffs, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_NEAR(cell(t, 0, "Estimate"), at[0], 1e-9);
  EXPECT_NEAR(cell(t, 1, "Estimate"), at[0] - at[1], 1e-9);
  EXPECT_NEAR(cell(t, 2, "Estimate"), at[2] - at[1], 1e-9);
  EXPECT_NEAR(cell(t, 0, "StdErr"), cell(lsm, 0, "StdErr"), 1e-12);
  EXPECT_NEAR(cell(t, 1, "StdErr"), cell(diffs, 0, "StdErr"), 1e-12);
}

// FREQ: each observation counts n times in the covariate mean as in the
// fit (the mean was the unweighted one when x has a column of its own).
TEST(TarnvelLsmeansFixtures, FrequenciesWeightTheCovariateMean) {
  const auto r = runOnData("freq_mean",
                           "proc tarnvel data=covf; class A; freq n; model y = A x / ddfm=none solution; lsmeans A; run;",
                           "covf",
                           "A,x,n,y\na,1,1,1.2\na,2,3,1.9\na,3,1,2.5\na,4,2,3.1\nb,1,1,0.4\nb,2,1,1.1\nb,5,4,2.2\n"
                           "b,6,1,2.9\nc,1,2,3.3\nc,2,1,2.7\nc,3,1,3.9\n");
  const OutputTable* pe = r.doc.findTable("ParameterEstimates");
  const OutputTable* t = r.doc.findTable("LSMeans");
  ASSERT_NE(pe, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  const double mean = (1 + 6 + 3 + 8 + 1 + 2 + 20 + 6 + 2 + 2 + 3) / 18.0;
  for (size_t i = 0; i < 3; i++) {
    const double want = cell(pe, 0, "Estimate") + cell(pe, 1 + i, "Estimate") + cell(pe, 4, "Estimate") * mean;
    EXPECT_NEAR(cell(t, i, "Estimate"), want, 1e-9) << i;
  }
}

// SLICEDIFFTYPE=CONTROL: within each level of A the differences are taken
// against the row with the control's B level; a control of the wrong size
// is refused with 686.
TEST(TarnvelLsmeansFixtures, SliceDifferencesAgainstAControlLevel) {
  const auto r = runOnData("slice_control", "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                                            "lsmeans A*B / slicediff=A slicedifftype=control('a' 'y');"
                                            "lsmeans A*B / slicediff=A slicedifftype=control('a'); run;",
                           "full", kFull);
  const OutputTable* sd = r.doc.findTable("SliceDiffs");
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->rows.size(), 3u);
  const double want[3] = {1.55 - 2.80, 0.75 - 2.10, 3.00 - 4.15};  // the cell means of x less those of y
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(text(sd, i, "B"), "x");
    EXPECT_EQ(text(sd, i, "_B"), "y");
    EXPECT_NEAR(cell(sd, i, "Estimate"), want[i], 1e-9) << i;
  }
  EXPECT_EQ(r.doc.findTable("SliceDiffs", 1), nullptr);
  EXPECT_EQ(countInLog(r.log, "The CONTROL= values do not fit effect A*B"), 1) << r.log;
}

// Bracketed LSMESTIMATE rows name the levels of each CLASS variable (from
// 1): [1, 1 1] [-1, 2 2] is the positional row 1 0 0 -1, (a, x) less (b, y);
// a level that does not exist skips the statement with its message.
TEST(TarnvelLsmeansFixtures, BracketedLsmestimateRowsNameTheirLevels) {
  const auto r = runOnData("brackets", "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                                       "lsmestimate A*B 'ax-by' [1, 1 1] [-1, 2 2], 'pos' 1 0 0 -1;"
                                       "lsmestimate A*B 'bad' [1, 4 1]; run;",
                           "full", kFull);
  const OutputTable* t = r.doc.findTable("LSMEstimates");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_NEAR(cell(t, 0, "Estimate"), 1.55 - 2.10, 1e-9);
  EXPECT_EQ(cell(t, 0, "Estimate"), cell(t, 1, "Estimate"));
  EXPECT_EQ(cell(t, 0, "StdErr"), cell(t, 1, "StdErr"));
  EXPECT_EQ(r.doc.findTable("LSMEstimates", 1), nullptr);
  EXPECT_EQ(countInLog(r.log, "names no level of effect A*B"), 1) << r.log;
}

// A lines display the letters cannot draw: c and b differ (z = 4.2), while
// a, observed once, differs from neither (z = 2.7 and 0.9 at alpha 0.001),
// so the line from c to a joins the significant pair (c, b): the label says
// so and the footnote names the pair.
TEST(TarnvelLsmeansFixtures, AnInconsistentLinesDisplayNamesThePairsItContradicts) {
  std::string csv = "A,y\n";
  for (int i = 0; i < 10; i++) csv += std::string("c,") + (i % 2 ? "3.5" : "2.5") + "\n";
  for (int i = 0; i < 10; i++) csv += std::string("b,") + (i % 2 ? "2.5" : "1.5") + "\n";
  csv += "a,1.5\n";
  const auto r = runOnData("inconsistent", "proc tarnvel data=inc; class A; model y = A / ddfm=none;"
                                           "lsmeans A / lines alpha=0.001; run;",
                           "inc", csv);
  const OutputTable* t = r.doc.findTable("LSMLines");
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->label.find("Inconsistent"), std::string::npos) << t->label;
  const qor::host::DynamicVar* foot = t->dynamic("Footnote");
  ASSERT_NE(foot, nullptr);
  EXPECT_NE(foot->value.text.find("(c,b)."), std::string::npos) << foot->value.text;
}

// P(range of k independent standard normals > q): 1 - k \int phi(x) (Phi(x) - Phi(x - q))^(k-1) dx.
double rangeTail(double q, int k) {
  auto phi = [](double x) { return std::exp(-x * x / 2) / std::sqrt(2 * M_PI); };
  auto Phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  const int n = 4000;
  const double a = -9, b = 9 + q, h = (b - a) / n;
  double s = 0;
  for (int i = 0; i <= n; i++) {
    const double x = a + i * h, w = i == 0 || i == n ? 1 : i % 2 ? 4 : 2;
    s += w * phi(x) * std::pow(Phi(x) - Phi(x - q), k - 1);
  }
  return 1 - k * s * h / 3;
}

// Slices of the balanced cell means: the F test of the three A means within
// each level of B equals the CONTRAST of the same two differences, and the
// Tukey p-values of the differences within a level are the range tail of
// three independent means.
TEST(TarnvelLsmeansFixtures, SlicesTestAndCompareTheLsmeansWithinEachLevel) {
  const auto r = runOnData("slices",
                           "proc tarnvel data=full; class A B; model y = A B A*B / ddfm=none;"
                           "lsmeans A*B / slice=B slicediff=B adjust=tukey;"
                           "contrast 'A in x' A 1 -1 0 A*B 1 0 -1 0 0 0, A 0 1 -1 A*B 0 0 1 0 -1 0;"
                           "contrast 'A in y' A 1 -1 0 A*B 0 1 0 -1 0 0, A 0 1 -1 A*B 0 0 0 1 0 -1; run;",
                           "full", kFull);
  // ADJUST= with SLICEDIFF= alone adjusts the slice differences only.
  EXPECT_EQ(r.doc.findTable("Diffs"), nullptr);
  const OutputTable* sl = r.doc.findTable("Slices");
  const OutputTable* k = r.doc.findTable("Contrasts");
  ASSERT_NE(sl, nullptr);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(sl->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(text(sl, i, "B"), i == 0 ? "x" : "y");
    EXPECT_EQ(cell(sl, i, "NumDF"), 2);
    EXPECT_NEAR(cell(sl, i, "FValue"), cell(k, i, "FValue"), 1e-9);
  }
  const OutputTable* sd = r.doc.findTable("SliceDiffs");
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->rows.size(), 6u);
  const char* const first[] = {"a", "a", "b"};
  const char* const second[] = {"b", "c", "c"};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(text(sd, i, "SimpleEffectLevel"), i < 3 ? "B x" : "B y");
    EXPECT_EQ(text(sd, i, "A"), first[i % 3]);
    EXPECT_EQ(text(sd, i, "_A"), second[i % 3]);
    EXPECT_LT(sd->columnIndex("B"), 0);
    const double z = cell(sd, i, "tValue");
    EXPECT_NEAR(cell(sd, i, "Adjp"), rangeTail(std::fabs(z) * std::sqrt(2.0), 3), 2e-4) << i;
  }
}

TEST(TarnvelLsmeansFixtures, ExponentiatedValuesAreMissingOrZeroBeyondTheExponentsRange) {
  const double m = qorMissing(), inf = qorPlusInfinity(), minf = qorMinusInfinity();
  struct Case {
    double x, estimate, limit;
  } cases[] = {{0, 1, 1}, {1, std::exp(1.0), std::exp(1.0)}, {709.78, std::exp(709.78), std::exp(709.78)},
               {710, m, inf}, {800, m, inf}, {-710, 0, 0}, {-708.3964185, 0, 0}};
  for (const Case& c : cases) {
    const double e = tvlExpEstimate(c.x), l = tvlExpLimit(c.x);
    if (std::isnan(c.estimate)) EXPECT_EQ(qorMissingLetter(e), '.') << c.x;
    else EXPECT_DOUBLE_EQ(e, c.estimate) << c.x;
    if (std::isnan(c.limit)) EXPECT_EQ(qorMissingLetter(l), 'I') << c.x;
    else EXPECT_DOUBLE_EQ(l, c.limit) << c.x;
  }
  // The open ends of one-sided limits: .I stays .I, .M becomes 0; a plain
  // missing value stays missing.
  EXPECT_EQ(qorMissingLetter(tvlExpLimit(inf)), 'I');
  EXPECT_EQ(tvlExpLimit(minf), 0.0);
  EXPECT_EQ(qorMissingLetter(tvlExpLimit(m)), '.');
  EXPECT_EQ(qorMissingLetter(tvlExpEstimate(inf)), '.');
}

}  // namespace

}  // namespace tarnvel_lsmeans_fixtures_test
