// The OUT= data set of the LSMEANS statement and the statement's messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lsmeans_support.h"
#include "qor_test.h"
#include "test_output_dir.h"

namespace ktl_lsmeans_lsmeans_output_test {

namespace {

using namespace meanstest;
using namespace lsmtest;

const char* const kWbu = "class wool tension; model breaks = wool tension wool*tension; ";

std::vector<std::map<std::string, std::string>> dataSet(const std::string& name) {
  auto rows = qortest::readCsvRows(qortest::outputDir() + "/" + name + ".csv");
  std::vector<std::map<std::string, std::string>> out;
  for (auto& row : rows)
    if (!row.empty() && !row.back().empty() && row.back().back() == '\r') row.back().pop_back();
  for (size_t i = 1; i < rows.size(); i++) {
    std::map<std::string, std::string> r;
    for (size_t j = 0; j < rows[0].size() && j < rows[i].size(); j++) {
      std::string v = rows[i][j];
      if (!v.empty() && v.back() == '\r') v.pop_back();
      const size_t a = v.find_first_not_of(' ');
      r[rows[0][j]] = a == std::string::npos ? "" : v.substr(a, v.find_last_not_of(' ') - a + 1);
    }
    out.push_back(r);
  }
  return out;
}

double value(const std::map<std::string, std::string>& r, const std::string& c) {
  auto it = r.find(c);
  if (it == r.end() || it->second.empty() || it->second == ".") return NAN;
  return std::strtod(it->second.c_str(), nullptr);
}

// LSMEAN, STDERR, NUMBER and COV1..k of each effect against the references
// (COV in response units: the covariance factor times the error mean square).
TEST(LsmeansOutput, MeansStandardErrorsAndCovariances) {
  for (const char* effect : {"wool", "tension", "wool*tension"}) {
    const std::string statement = std::string("lsmeans ") + effect + " / out=lsmout cov; run;";
    ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + statement), 0) << logText();
    const auto rows = dataSet("lsmout");
    const auto means = reference("lsm_means.csv", {{"case", "wbu"}, {"effect", effect}});
    ASSERT_EQ(rows.size(), means.size()) << effect;
    std::vector<std::string> labels;
    for (const auto& r : rows) {
      std::string label = std::string(effect) == "tension" ? r.at("tension") : r.at("wool");
      if (std::string(effect) == "wool*tension") label += " " + r.at("tension");
      labels.push_back(label);
      EXPECT_EQ(r.at("_NAME_"), "breaks");
    }
    for (size_t i = 0; i < rows.size(); i++) {
      const auto want = reference("lsm_means.csv", {{"case", "wbu"}, {"effect", effect}, {"level", labels[i]}});
      ASSERT_EQ(want.size(), 1u) << labels[i];
      EXPECT_TRUE(near(value(rows[i], "LSMEAN"), num(want[0], "estimate"), 1e-9)) << labels[i];
      EXPECT_TRUE(near(value(rows[i], "STDERR"), num(want[0], "se"), 1e-9)) << labels[i];
      EXPECT_EQ(value(rows[i], "NUMBER"), (double)(i + 1));
      for (size_t j = 0; j < rows.size(); j++) {
        const auto cov = reference("lsm_cov.csv", {{"case", "wbu"}, {"effect", effect}, {"level_i", labels[i]},
                                                   {"level_j", labels[j]}});
        ASSERT_EQ(cov.size(), 1u);
        const double got = value(rows[i], "COV" + std::to_string(j + 1));
        // Values at rounding level are written as 0.
        EXPECT_NEAR(got, num(cov[0], "cov"), 1e-9 * std::max(1.0, std::fabs(num(cov[0], "cov")))) << labels[i];
      }
    }
  }
}

// A non-estimable level: its row and column of the covariances are missing.
TEST(LsmeansOutput, NonEstimableLevelIsMissing) {
  ASSERT_EQ(runKtl(sharedData("warpbreaks_emptycell"), std::string(kWbu) + "lsmeans wool / out=lsmout cov; run;"), 0);
  const auto rows = dataSet("lsmout");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(std::isnan(value(rows[0], "LSMEAN")));
  EXPECT_TRUE(std::isnan(value(rows[1], "LSMEAN")));
  EXPECT_TRUE(std::isnan(value(rows[1], "STDERR")));
  EXPECT_TRUE(std::isnan(value(rows[0], "COV2")));
  EXPECT_TRUE(std::isnan(value(rows[1], "COV1")));
  EXPECT_FALSE(std::isnan(value(rows[0], "COV1")));
}

TEST(LsmeansOutput, CovWithTwoEffectsEndsTheStatement) {
  runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + "lsmeans wool tension / out=lsmout2 cov stderr; run;");
  EXPECT_EQ(count(172, 239), 1);
  EXPECT_EQ(table("LSMeans"), nullptr);
}

}  // namespace

namespace {

// With graphics on: the mean plot and the family plots of every effect, their
// data tables holding the LS-means of the references.
TEST(LsmeansOutput, MeanAndFamilyPlots) {
  ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"),
                   std::string(kWbu) + "lsmeans tension / pdiff cl; lsmeans tension / pdiff=control('L'); run;", "",
                   true),
            0)
      << logText();
  const auto* means = table("MeanPlotData");
  ASSERT_NE(means, nullptr);
  ASSERT_NE(table("DiffPlotData"), nullptr);
  ASSERT_NE(table("ControlPlotData"), nullptr);
  const auto want = reference("lsm_means.csv", {{"case", "wbu"}, {"effect", "tension"}});
  ASSERT_EQ(means->rows.size(), want.size());
  for (const auto& w : want) {
    const int r = rowOf(means, "Level", w.at("level"));
    ASSERT_GE(r, 0) << w.at("level");
    EXPECT_TRUE(near(cell(means, r, "mean"), num(w, "estimate"), 1e-9)) << w.at("level");
  }
  // The LS-means table is the full one whenever a plot is drawn.
  EXPECT_GE(effectTable("LSMeans", "tension")->columnIndex("LSMeanNumber"), 0);
}

}  // namespace

namespace {

// No options: the compact table with one LS-mean column per dependent.
TEST(LsmeansOutput, CompactTableAndCoefficients) {
  ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + "lsmeans tension / e; run;"), 0);
  const auto* t = effectTable("LSMeans", "tension");
  ASSERT_NE(t, nullptr);
  EXPECT_GE(t->columnIndex("breaksLSMean"), 0);
  EXPECT_LT(t->columnIndex("StdErr"), 0);
  const auto want = reference("lsm_means.csv", {{"case", "wbu"}, {"effect", "tension"}});
  for (const auto& w : want)
    EXPECT_TRUE(near(cell(t, rowOf(t, "tension", w.at("level")), "breaksLSMean"), num(w, "estimate"), 1e-9));
  // The coefficients: per LS-mean the intercept 1, its own tension column 1,
  // the wool columns 1/2 and the interaction columns of its tension 1/2.
  const auto* coef = effectTable("LSMeanCoef", "tension");
  ASSERT_NE(coef, nullptr);
  ASSERT_EQ(coef->rows.size(), 12u);  // intercept, 2 wool, 3 tension, 6 interaction columns
  EXPECT_EQ(cell(coef, 0, "Row1"), 1.0);
  EXPECT_EQ(cell(coef, 1, "Row1"), 0.5);
  EXPECT_EQ(cell(coef, 3, "Row1"), 1.0);
  EXPECT_EQ(cell(coef, 4, "Row1"), 0.0);
  EXPECT_EQ(cell(coef, 6, "Row1"), 0.5);
}

// An E= effect without degrees of freedom: no mean square, so missing
// standard errors and limits, and no tests, never a negative df.
TEST(LsmeansOutput, ErrorTermWithoutDegreesOfFreedom) {
  // b takes one value: its columns repeat the intercept and its hypothesis has no df.
  const std::string data = writeData("constant", "y,a,b\n1,x,k\n2,x,k\n4,y,k\n3,y,k\n6,x,k\n5,y,k\n");
  ASSERT_EQ(runKtl(data, "class a b; model y = a b; lsmeans a / stderr cl e=b; run;"), 0) << logText();
  const auto* t = effectTable("LSMeans", "a");
  ASSERT_NE(t, nullptr);
  for (size_t r = 0; r < t->rows.size(); r++) {
    EXPECT_FALSE(std::isnan(cell(t, r, "LSMean")));
    EXPECT_TRUE(std::isnan(cell(t, r, "StdErr")));
    EXPECT_TRUE(std::isnan(cell(t, r, "Probt")));
  }
  const auto* cl = effectTable("LSMeanCL", "a");
  ASSERT_NE(cl, nullptr);
  EXPECT_TRUE(std::isnan(cell(cl, 0, "LowerCL")));
}

}  // namespace

namespace {

// LINES with graphics on: the lines plot and its hidden data table, the
// LS-means in descending order.
TEST(LsmeansOutput, LinesPlot) {
  ASSERT_EQ(runKtl(sharedData("warpbreaks_unbalanced"), std::string(kWbu) + "lsmeans tension / pdiff lines; run;",
                   "", true),
            0)
      << logText();
  const auto* t = table("LSMLinePhantom");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->hidden);
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_GT(cell(t, 0, "_LSMean"), cell(t, 1, "_LSMean"));
  EXPECT_GT(cell(t, 1, "_LSMean"), cell(t, 2, "_LSMean"));
  EXPECT_EQ(table("LSMLines"), nullptr);
}

}  // namespace

namespace {

// Two BY groups, the second with a third level: the data set gains COV3 and
// keeps the first group's rows, COV3 missing there.
TEST(LsmeansOutput, LaterByGroupAddsCovColumns) {
  const std::string data = writeData("bygroups", "g,a,y\n1,p,1\n1,p,2\n1,q,4\n1,q,3\n"
                                                 "2,p,1\n2,p,3\n2,q,4\n2,q,6\n2,r,8\n2,r,7\n");
  ASSERT_EQ(runKtl(data, "by g; class a; model y = a; lsmeans a / out=lsmby cov; run;"), 0) << logText();
  EXPECT_EQ(count(172, 237), 1);
  const auto rows = dataSet("lsmby");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(value(rows[0], "g"), 1);
  EXPECT_TRUE(near(value(rows[0], "LSMEAN"), 1.5, 1e-12));
  EXPECT_TRUE(std::isnan(value(rows[0], "COV3")));
  EXPECT_EQ(value(rows[4], "g"), 2);
  EXPECT_TRUE(near(value(rows[4], "LSMEAN"), 7.5, 1e-12));
  // Group 2: MSE = (2 + 2 + 0.5) / 3 = 1.5, each level of two: variance 0.75.
  EXPECT_TRUE(near(value(rows[4], "COV3"), 0.75, 1e-12));
  EXPECT_EQ(value(rows[4], "COV1"), 0);
}

}  // namespace

}  // namespace ktl_lsmeans_lsmeans_output_test
