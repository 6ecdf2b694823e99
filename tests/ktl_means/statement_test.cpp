// The MEANS statement's rules: the messages that drop comparisons or end
// its output, the choice of controls and displays, ALPHA= and KRATIO=, the
// analysis variables, the data pass in several chunks, frequencies, box and
// lines plots, and the mended faults (REGWF alone over BY groups, failed
// REGWQ stages, a k-ratio of 1 or less).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "means/means_pass.h"
#include "means_support.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

using namespace meanstest;
using qor::host::OutputTable;

// Three levels of sizes 3, 3 and 4; h has two levels; k repeats g; b splits
// the data into two BY groups; f is a frequency with a fractional value.
const char kSmall[] =
    "y,g,h,k,x,f,b\n"
    "4.1,a,p,a,1.0,1,1\n"
    "5.3,a,q,a,2.0,2.7,1\n"
    "6.2,b,p,b,3.5,1,1\n"
    "3.9,b,q,b,4.0,3,1\n"
    "7.4,c,p,c,5.0,1,1\n"
    "8.0,c,q,c,1.5,1,1\n"
    "6.9,a,p,a,2.0,2,2\n"
    "5.5,b,q,b,3.0,1,2\n"
    "6.1,c,p,c,2.5,1,2\n"
    "7.7,c,q,c,4.5,1,2\n";

std::string small() {
  static std::string path = writeData("small", kSmall);
  return path;
}

int tablesNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : qor::host::currentDocument().tables) n += t.name == name;
  return n;
}

TEST(MeansStatement, MessagesThatDropComparisonsOrEndTheOutput) {
  const std::string saturated = writeData("saturated", "y,g\n1,a\n2,b\n4,c\n");
  const std::string oneLevel = writeData("onelevel", "y,g\n1,a\n2,a\n4,a\n");
  const struct {
    std::string data, statements;
    int catalog, number;
    int meansTables;  // the "Means" tables the statement still prints
  } cases[] = {
      {saturated, "class g; model y = g / ss1; means g / tukey;", 172, 49, 1},  // error df 0
      {small(), "class g k; model y = g k / ss1; means g / tukey e=k;", 172, 49, 1},  // E= with 0 df
      {oneLevel, "class g; model y = g / ss1; means g / tukey;", 172, 50, 1},
      {small(), "class g h; model y = g h / ss1; means g h / dunnett('zz');", 172, 243, 0},
      {small(), "class g; model y = g / ss1; means g / peritzq;", 172, 395, 0},  // unequal sizes: differences
      {small(), "class h; model y = h / ss1; means h / peritzq;", 172, 397, 0},  // two levels: lines
      {small(), "class g; model y = g / ss1; means g / clm tukey;", 172, 396, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    runKtl(c.data, c.statements + " run;");
    EXPECT_EQ(count(c.catalog, c.number), 1) << logText();
    EXPECT_EQ(tablesNamed("Means"), c.meansTables);
    if (c.number == 49 || c.number == 50) {
      EXPECT_EQ(tablesNamed("CLDiffs") + tablesNamed("MCLines"), 0);
    }
  }
  // The control value that is no level ends the statement's output: no
  // group of the second effect.
  runKtl(small(), "class g h; model y = g h / ss1; means g h / dunnett('zz'); run;");
  for (const auto& g : qor::host::currentDocument().groups) EXPECT_NE(g.name, "h");
}

TEST(MeansStatement, DunnettControlsPerEffectAndTheCrossedEffect) {
  runKtl(small(), "class g h; model y = g h g*h / ss1; means g h / dunnett('b'); means g*h / tukey; run;");
  const OutputTable* first = methodTable("CLDiffs", "Dunnett", "CLDiffs", 0);
  const OutputTable* second = methodTable("CLDiffs", "Dunnett", "CLDiffs", 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(text(first, i, "Comparison").substr(1), " - b");
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(text(second, 0, "Comparison"), "q - p");  // the first level is the control
  // The crossed effect: its Means table, no comparisons and no message.
  EXPECT_EQ(tablesNamed("Means"), 1);
  EXPECT_EQ(table("Means")->rows.size(), 6u);
  EXPECT_EQ(tablesNamed("CLDiffs"), 2);
  EXPECT_EQ(count(172, 49) + count(172, 50), 0);
}

TEST(MeansStatement, AlphaAndKratioDefaults) {
  runKtl(small(), "class g; model y = g / ss1; means g / t clm alpha=0; means g / waller lines; "
                  "means g / waller lines kratio=50; run;", "alpha=0.1");
  EXPECT_EQ(fact(methodTable("CLMeans", "T", "CLMeansInfo"), "Alpha"), "0.1");
  EXPECT_EQ(methodTable("CLMeans", "T", "CLMeans")->dynamic("confidence")->value.number, 90);
  EXPECT_EQ(fact(methodTable("MCLines", "Waller", "MCLinesInfo", 0), "Kratio"), "100");
  EXPECT_EQ(fact(methodTable("MCLines", "Waller", "MCLinesInfo", 1), "Kratio"), "50");
}

TEST(MeansStatement, AnalysisVariablesFrequenciesAndSingleObservations) {
  runKtl(small(), "class g; freq f; model y = g x / ss1; means g; means g / deponly; run;");
  const OutputTable* all = table("Means", 0);
  const OutputTable* deponly = table("Means", 1);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(deponly, nullptr);
  EXPECT_GE(all->columnIndex("Mean x"), 0);
  EXPECT_LT(deponly->columnIndex("Mean x"), 0);
  // Frequency 2.7 counts 2: level a has 1 + 2 + 2 observations.
  EXPECT_EQ(cell(all, 0, "N"), 5);
  EXPECT_NEAR(cell(all, 0, "Mean y"), (4.1 + 2 * 5.3 + 2 * 6.9) / 5, 1e-12);
  EXPECT_NEAR(cell(all, 0, "Mean x"), (1.0 + 2 * 2.0 + 2 * 2.0) / 5, 1e-12);
  // A dependent that is also a model variable has one pair of columns.
  runKtl(small(), "class g; model y = g y / ss1; means g; run;");
  int meanColumns = 0;
  for (const auto& c : table("Means")->columns) meanColumns += c.name.rfind("Mean ", 0) == 0;
  EXPECT_EQ(meanColumns, 1);
  // One observation: a mean and a missing standard deviation.
  runKtl(writeData("single", "y,g\n1,a\n2,a\n5,b\n"), "class g; model y = g / ss1; means g; run;");
  EXPECT_EQ(cell(table("Means"), 1, "Mean y"), 5);
  EXPECT_TRUE(std::isnan(cell(table("Means"), 1, "SD y")));
}

TEST(MeansStatement, WeightsAreTheSizesOfTheComparisons) {
  runKtl(small(), "class g; weight x; model y = g / ss1; means g; means g / t lines; run;");
  EXPECT_EQ(count(183, 115), 1);
  const OutputTable* means = table("Means");
  ASSERT_NE(means, nullptr);
  EXPECT_EQ(cell(means, 0, "N"), 3);
  EXPECT_NEAR(cell(means, 0, "SumWgt"), 5.0, 1e-12);
  EXPECT_NEAR(cell(means, 0, "Mean y"), (1.0 * 4.1 + 2.0 * 5.3 + 2.0 * 6.9) / 5, 1e-12);
  const OutputTable* info = methodTable("MCLines", "T", "MCLinesInfo");
  EXPECT_NEAR(std::stod(fact(info, "Harmonic Mean of Cell Weights")), 3 / (1 / 5.0 + 1 / 10.5 + 1 / 13.5), 1e-5);
  EXPECT_EQ(notesWith("sums of weights of the cells are not equal"), 1);
}

TEST(MeansStatement, ChunksOfLevelsGiveTheRecordsOfOnePass) {
  const std::string statements = "class g h; model y = g h g*h / ss1; means g h g*h; run;";
  runKtl(small(), statements);
  const std::vector<OutputTable> whole = qor::host::currentDocument().tables;
  ktlMeansWorkLimit(56);  // one record of two analysis variables at a time
  runKtl(small(), statements);
  ktlMeansWorkLimit(0);
  int compared = 0;
  for (const auto& t : whole) {
    if (t.name != "Means") continue;
    const OutputTable* again = table("Means", compared++);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->rows.size(), t.rows.size());
    for (size_t r = 0; r < t.rows.size(); r++)
      for (size_t c = 0; c < t.rows[r].size(); c++) EXPECT_TRUE(again->rows[r][c] == t.rows[r][c]);
  }
  EXPECT_EQ(compared, 3);
}

TEST(MeansStatement, BoxPlotsAndLinesPlotsWithGraphics) {
  runKtl(small(), "class g h; model y = g h / ss1; means g*h; means g / tukey lines; run;", "", true);
  const OutputTable* box = table("BoxPlotData");
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->rows.size(), 10u);  // one row per observation
  for (const char* column : {"Obs", "Level", "Y"}) EXPECT_GE(box->columnIndex(column), 0);
  // Grouped by level, each level's rows in observation order.
  const struct {
    const char* level;
    double obs;
  } rows[] = {{"a p", 1}, {"a p", 7}, {"a q", 2}, {"b p", 3}, {"b q", 4}, {"b q", 8}};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(text(box, i, "Level"), rows[i].level) << i;
    EXPECT_EQ(cell(box, i, "Obs"), rows[i].obs) << i;
  }
  EXPECT_EQ(cell(box, 0, "Y"), 4.1);
  const qor::host::OutputGraph* graph = qor::host::currentDocument().findGraph("BoxPlot");
  ASSERT_NE(graph, nullptr);
  EXPECT_NE(graph->label.find("y"), std::string::npos);
  EXPECT_EQ(graph->templatePath, "Anvo.KTL.Graphics.MeansBoxPlot");
  // Graphics on: the lines display is its plot, not its table.
  EXPECT_NE(qor::host::currentDocument().findGraph("LinesPlot"), nullptr);
  EXPECT_EQ(tablesNamed("MCLines"), 0);
  EXPECT_EQ(tablesNamed("LSMLinePhantom"), 1);
  // PLOTS=NONE on the statement: no box plot.
  runKtl(small(), "class g h; model y = g h / ss1; means g*h / plots=none; run;", "", true);
  EXPECT_EQ(table("BoxPlotData"), nullptr);
  EXPECT_NE(table("Means"), nullptr);
}

TEST(MeansStatement, NosortKeepsTheLevelOrder) {
  runKtl(small(), "class g; model y = g / ss1; means g / t clm nosort; means g / t clm; run;");
  const OutputTable* kept = methodTable("CLMeans", "T", "CLMeans", 0);
  const OutputTable* sorted = methodTable("CLMeans", "T", "CLMeans", 1);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(sorted, nullptr);
  const char* levelOrder[] = {"a", "b", "c"};
  const char* meanOrder[] = {"c", "a", "b"};  // means 7.3, 5.43, 5.2
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(text(kept, i, "Level"), levelOrder[i]);
    EXPECT_EQ(text(sorted, i, "Level"), meanOrder[i]);
  }
}

TEST(MeansFaults, RegwfAloneOverByGroupsKeepsTheMeansTables) {
  runKtl(small(), "class g; model y = g / ss1; by b; means g / regwf; run;");
  EXPECT_EQ(count(172, 308), 1);
  EXPECT_EQ(tablesNamed("Means"), 2);  // both BY groups
  EXPECT_EQ(notesWith("REGWF"), 1);
}

TEST(MeansFaults, FailedRegwqStagesAreNotHomogeneous) {
  std::string csv = "y,g\n";
  for (int level = 0; level < 10; level++)
    for (int r = 0; r < 3; r++)
      csv += std::to_string(10 * level + (r == 1 ? 0.5 : r == 2 ? -0.5 : 0.0)) + "," + (char)('a' + level) + "\n";
  runKtl(writeData("ten", csv), "class g; model y = g / ss1; means g / regwq linestable alpha=2e-8; run;");
  EXPECT_EQ(count(183, 93), 4) << logText();  // stages 5 down to 2
  const OutputTable* range = methodTable("MCLines", "REGWQ", "MCLinesRange");
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(cell(range, 0, "5"), cell(range, 0, "6"));  // the first failure takes the range above
  for (const char* p : {"2", "3", "4"}) EXPECT_TRUE(std::isnan(cell(range, 0, p))) << p;
  EXPECT_EQ(notesWith("non-decreasing"), 1);
  // Adjacent means 10 apart are never joined through a missing criterion.
  const OutputTable* lines = methodTable("MCLines", "REGWQ", "MCLines");
  ASSERT_NE(lines, nullptr);
  const int top = rowOf(lines, "Level", "j");
  ASSERT_GE(top, 0);
  EXPECT_EQ(cell(lines, top, "Eqi"), 0);
}

TEST(MeansFaults, AKratioOfOneOrLessFailsAtOnce) {
  for (const char* k : {"1", "0.5"}) {
    SCOPED_TRACE(k);
    const double start = qortest::threadCpuSeconds();
    runKtl(small(), std::string("class g; model y = g / ss1; means g / waller t lines kratio=") + k + "; run;");
    EXPECT_LT(qortest::threadCpuSeconds() - start, 10);
    EXPECT_EQ(count(183, 7), 1) << logText();
    EXPECT_EQ(notesWith("Waller-Duncan critical value"), 1);
    EXPECT_EQ(methodTable("MCLines", "Waller", "MCLines"), nullptr);
    EXPECT_NE(methodTable("MCLines", "T", "MCLines"), nullptr);  // the next method still runs
  }
}

TEST(MeansStatement, FailureNotesNameTheirArguments) {
  runKtl(small(), "class g; model y = g / ss1; means g / t tukey waller lines alpha=1; run;");
  EXPECT_EQ(count(183, 89), 1);  // t at level 1
  EXPECT_EQ(count(183, 93), 1);  // the studentized range at level 1
  EXPECT_EQ(notesWith("1 numerator degrees of freedom at level 1 and 7 error"), 1);
  EXPECT_EQ(notesWith("range for 3 means at level 1 and 7 error"), 1);
  runKtl(small(), "class h; model y = h / ss1; means h / waller lines; run;");
  EXPECT_EQ(count(183, 1), 1);  // fewer than three levels
  EXPECT_EQ(notesWith("at least three levels"), 1);
}

TEST(MeansStatement, HomogeneityAndWelchTestsComeBeforeTheMeans) {
  runKtl(small(), "class g; model y = g / ss1; means g / hovtest welch; run;");
  EXPECT_EQ(count(1, 200), 0);
  EXPECT_EQ(tablesNamed("HOVFTest"), 1);
  EXPECT_EQ(tablesNamed("Welch"), 1);
  EXPECT_EQ(tablesNamed("Means"), 1);
  const auto& tables = qor::host::currentDocument().tables;
  EXPECT_EQ(tables.back().name, "Means");
}

}  // namespace
