// PLOTS=ODDSRATIO: the odds-ratio plot drawn from the OddsRatios table, one
// point and interval per odds ratio, and no plot when graphics are off.
#include <gtest/gtest.h>

#include <string>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "output/graph_drawing.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_odds_ratio_plot_test {

namespace {

using qor::host::Document;
using qor::host::OutputGraph;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::text;

// Returns the first graph with this template path, or null if there is none. The pointer aims into
// d.graphs, so the document must outlive it.
const OutputGraph* orPlot(const Document& d) {
  for (const auto& g : d.graphs)
    if (g.templatePath == "Anvo.Tarnvel.Graphics.ORPlot") return &g;
  return nullptr;
}

// The search resumes one character after each hit, so overlapping matches would count too;
// "<circle" cannot overlap itself, which makes its count exact.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(TarnvelOddsRatioPlot, PlotShowsTheTablesOddsRatiosAndLimits) {
  const std::string program =
      "proc tarnvel data=cbpp plots=oddsratio; class herd period;"
      "model incidence/size = period / dist=binomial oddsratio; run;";
  // Starts nonzero so that the check for 0 fails if the run never stores a status.
  int rc = -1;
  const Document d = tarnvelfit::runProgramIn("or_plot", program, qortest::sharedPath("data"), &rc);
  EXPECT_EQ(rc, 0);
  const OutputTable* odds = d.findTable("OddsRatios");
  ASSERT_NE(odds, nullptr);
  ASSERT_EQ(odds->rows.size(), 3u);  // periods 1, 2 and 3 against 4
  const OutputGraph* g = orPlot(d);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->dataTables.size(), 1u);
  // dataTables holds positions in d.tables, not pointers; the size assertion above guards the [0].
  const OutputTable* data = &d.tables[(size_t)g->dataTables[0]];
  ASSERT_EQ(data->rows.size(), odds->rows.size());
  for (size_t i = 0; i < odds->rows.size(); i++) {
    // Exact equality, with no tolerance: the plot must carry the table's own numbers. A NaN on
    // both sides would fail as well.
    for (const char* c : {"Estimate", "Lower", "Upper"}) EXPECT_EQ(cell(data, i, c), cell(odds, i, c)) << c << i;
    EXPECT_LT(cell(odds, i, "Lower"), cell(odds, i, "Estimate"));
    EXPECT_GT(cell(odds, i, "Upper"), cell(odds, i, "Estimate"));
    EXPECT_EQ(text(data, i, "ShortLabel"), "period " + std::to_string(i + 1) + " versus 4");
  }
  std::string why;
  const std::string svg = qor::host::drawGraphSvg(*g, d, &why);
  ASSERT_FALSE(svg.empty()) << why;
  // One marker per odds ratio, here 3; a circle drawn for anything else would break this.
  EXPECT_EQ(count(svg, "<circle"), odds->rows.size());
  EXPECT_NE(svg.find("period 2 versus 4"), std::string::npos);

  // The program still asks for the plot, so its absence below comes from the option. Levels a, b
  // and c leave two comparisons, hence two rows.
  const auto off = tarnvellsm::runOnData("or_plot_off",
                                         "proc tarnvel data=d plots=oddsratio; class A;"
                                         "model y/n = A / dist=binomial oddsratio; run;",
                                         "d", "A,y,n\na,2,10\na,4,10\nb,5,10\nb,7,10\nc,8,10\nc,6,10\n",
                                         "--no-graphics");
  EXPECT_EQ(orPlot(off.doc), nullptr);
  const OutputTable* t = off.doc.findTable("OddsRatios");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows.size(), 2u);
  // A negative index means the column is absent: the plot's label column must not show up in this
  // table.
  EXPECT_LT(t->columnIndex("ShortLabel"), 0);
}

}  // namespace

}  // namespace tarnvel_lsmeans_odds_ratio_plot_test
