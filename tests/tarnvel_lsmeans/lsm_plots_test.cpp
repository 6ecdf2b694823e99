// The LS-means plots of the LSMEANS statement: the mean plot, diffogram,
// control and analysis-of-means plots drawn by the common graphics from the
// statement's LS-means and the limits of its differences, the plot of
// differences without a Diffs table, and the requests a statement cannot
// draw with their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_lsm_plots_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::countInLog;

size_t graphs(const Document& d, const std::string& name) {
  size_t n = 0;
  for (const auto& g : d.graphs)
    if (g.name == name) {
      EXPECT_EQ(g.templatePath.rfind("Anvo.Tarnvel.Graphics.", 0), 0u) << g.templatePath;
      n++;
    }
  return n;
}

double expit(double x) { return 1 / (1 + std::exp(-x)); }

TEST(TarnvelLsmPlots, PlotsDrawTheLsmeansAndTheLimitsOfTheirDifferences) {
  std::string log;
  const Document d = tarnvelfit::runProgramIn(
      "lsm_plots",
      "proc tarnvel data=cbpp method=laplace nothreads; class herd period;"
      "model incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / subject=herd;"
      "lsmeans period / diff adjust=tukey cl plots=(meanplot(cl join) diffplot);"
      "lsmeans period / diff=control('1') cl plots=controlplot;"
      "lsmeans period / diff=anom cl plots=anomplot;"
      "lsmeans period / ilink plots=(diffplot meanplot(ilink clband));"
      "lsmeans period / diff=control('1') plots=(diffplot meanplot(plotby=period));"
      "run;",
      qortest::sharedPath("data"), nullptr, &log);
  EXPECT_EQ(graphs(d, "MeanPlot"), 3u);
  EXPECT_EQ(graphs(d, "DiffPlot"), 2u);
  EXPECT_EQ(graphs(d, "ControlPlot"), 1u);
  EXPECT_EQ(graphs(d, "AnomPlot"), 1u);
  // The fourth statement's differences are drawn, not tabled.
  int diffTables = 0;
  while (d.findTable("Diffs", diffTables)) diffTables++;
  EXPECT_EQ(diffTables, 4);
  EXPECT_EQ(countInLog(log, "A difference plot needs all pairwise differences"), 1);
  EXPECT_EQ(countInLog(log, "PLOTBY= of the mean plot needs SLICEBY="), 1);

  // The mean plot of the first statement: its LS-means and limits; that of
  // the fourth on the mean scale.
  const OutputTable* lsm = d.findTable("LSMeans", 0);
  const OutputTable* mean = d.findTable("MeanPlotData", 0);
  const OutputTable* mu = d.findTable("MeanPlotData", 1);
  ASSERT_NE(lsm, nullptr);
  ASSERT_NE(mean, nullptr);
  ASSERT_NE(mu, nullptr);
  ASSERT_EQ(mean->rows.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_DOUBLE_EQ(cell(mean, i, "mean"), cell(lsm, i, "Estimate")) << i;
    EXPECT_DOUBLE_EQ(cell(mean, i, "lcl"), cell(lsm, i, "Lower")) << i;
    EXPECT_DOUBLE_EQ(cell(mean, i, "ucl"), cell(lsm, i, "Upper")) << i;
    EXPECT_NEAR(cell(mu, i, "mean"), expit(cell(lsm, i, "Estimate")), 1e-12) << i;
    EXPECT_NEAR(cell(mu, i, "lcl"), expit(cell(lsm, i, "Lower")), 1e-12) << i;
    EXPECT_NEAR(cell(mu, i, "ucl"), expit(cell(lsm, i, "Upper")), 1e-12) << i;
  }
  // The diffogram marks a pair significant when its Tukey limits exclude 0.
  const OutputTable* diffogram = d.findTable("DiffPlotData", 0);
  const OutputTable* tukey = d.findTable("Diffs", 0);
  ASSERT_NE(diffogram, nullptr);
  ASSERT_NE(tukey, nullptr);
  size_t pairs = 0;
  for (size_t i = 0; i < diffogram->rows.size(); i++) {
    const std::string id = tarnvellsm::text(diffogram, i, "id_comp");
    if (id.empty()) continue;
    for (size_t j = 0; j < tukey->rows.size(); j++) {
      if (tarnvellsm::text(tukey, j, "period") + " - " + tarnvellsm::text(tukey, j, "_period") != id) continue;
      const bool significant = cell(tukey, j, "AdjLower") > 0 || cell(tukey, j, "AdjUpper") < 0;
      EXPECT_EQ(tarnvellsm::text(diffogram, i, "Group"), significant ? "Significant" : "Not significant") << id;
      pairs++;
    }
  }
  EXPECT_EQ(pairs, 12u);  // two segment ends per pair
  // The control and ANOM plots: each level's decision interval as wide as
  // its difference's confidence interval.
  const std::pair<const char*, int> family[] = {{"ControlPlotData", 1}, {"AnomPlotData", 2}};
  for (const auto& f : family) {
    const OutputTable* plot = d.findTable(f.first);
    const OutputTable* diffs = d.findTable("Diffs", f.second);
    ASSERT_NE(plot, nullptr) << f.first;
    ASSERT_NE(diffs, nullptr) << f.first;
    ASSERT_EQ(plot->rows.size(), diffs->rows.size()) << f.first;
    for (size_t i = 0; i < plot->rows.size(); i++)
      EXPECT_NEAR(cell(plot, i, "UDL") - cell(plot, i, "LDL"), cell(diffs, i, "Upper") - cell(diffs, i, "Lower"), 1e-9)
          << f.first << " " << i;
  }
}

// A run with graphics off draws no LS-means plot; its tables stand.
TEST(TarnvelLsmPlots, GraphicsOffDrawsNoPlot) {
  const char* csv = "A,y\na,1.2\na,2.1\nb,3.3\nb,4.8\nc,4.1\nc,6.2\n";
  const std::string program = "proc tarnvel data=d; class A; model y = A; lsmeans A / diff plots=all; run;";
  const auto on = tarnvellsm::runOnData("lsm_plots_on", program, "d", csv);
  const auto off = tarnvellsm::runOnData("lsm_plots_off", program, "d", csv, "--no-graphics");
  EXPECT_EQ(graphs(on.doc, "MeanPlot"), 1u);
  EXPECT_EQ(graphs(on.doc, "DiffPlot"), 1u);
  EXPECT_TRUE(off.doc.graphs.empty());
  EXPECT_NE(off.doc.findTable("LSMeans"), nullptr);
  EXPECT_NE(off.doc.findTable("Diffs"), nullptr);
}

// An empty A*B cell leaves one LS-mean of A not estimable: the ANOM
// average (equal weights then) is not estimable either, so there is no
// ANOM plot (1281); the differences are tabled, the non-estimable ones
// missing. With every cell filled the plot is drawn.
TEST(TarnvelLsmPlots, AnomPlotNeedsAnEstimableAverage) {
  std::string full = "A,B,y\n", empty = full;
  for (int i = 0; i < 24; i++) {
    const char a = (char)('a' + i % 3), b = (char)('p' + (i / 3) % 2);
    const std::string line = std::string(1, a) + "," + b + "," + std::to_string(1 + i % 3 + 0.37 * (i % 5)) + "\n";
    full += line;
    if (!(a == 'c' && b == 'q')) empty += line;
  }
  const std::string program =
      "proc tarnvel data=d; class A B; model y = A B A*B; lsmeans A / diff=anom plots=anomplot; run;";
  const auto filled = tarnvellsm::runOnData("anom_full", program, "d", full);
  const auto gap = tarnvellsm::runOnData("anom_empty_cell", program, "d", empty);
  EXPECT_EQ(graphs(filled.doc, "AnomPlot"), 1u);
  EXPECT_EQ(countInLog(filled.log, "is not estimable; the analysis-of-means plot"), 0);
  EXPECT_EQ(graphs(gap.doc, "AnomPlot"), 0u);
  EXPECT_EQ(countInLog(gap.log, "The average of the LS-means of A is not estimable"), 1) << gap.log;
  const OutputTable* diffs = gap.doc.findTable("Diffs");
  ASSERT_NE(diffs, nullptr);
  ASSERT_EQ(diffs->rows.size(), 3u);
  EXPECT_TRUE(std::isnan(cell(diffs, 2, "Estimate")));
}

}  // namespace

}  // namespace tarnvel_lsmeans_lsm_plots_test
