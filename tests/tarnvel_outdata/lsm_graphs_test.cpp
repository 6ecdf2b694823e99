// The hand-off of the LS-means plots to the common graphics: a mean plot
// asked of a request without one draws nothing and gives 36; on the
// Laplace fit the events/trials response names the mean plot and the
// diffogram (its variables have no labels, so the label is the names too),
// both drawn as SVG.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "outdata_run.h"
#include "output/document.h"
#include "output/renderers.h"
#include "postfit/tvl_lsm.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_lsm_graphs_test {

int32_t gResult = -1;

int32_t meanPlotWithoutRequest(TvlProcState* s) {
  gResult = tvllsmg(s, TvlLsmPlotData{}, LsmRequest{}, LsmEffect{});
  return tvlDefaultStages().lsm(s);
}

TEST(TarnvelLsmGraphs, MeanPlotWithoutItsRequestDrawsNothing) {
  const std::string dir = tvloutdata::fixtureDir("d", "g,y\na,1.2\na,2.1\nb,3.3\nb,4.8\nc,4.1\nc,6.2\n");
  tvlStages = tvlDefaultStages();
  tvlStages.lsm = meanPlotWithoutRequest;
  gResult = -1;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + dir + "/d.csv' ; class g; model y = g; lsmeans g; run;", 1);
  tvlStages = tvlDefaultStages();
  EXPECT_EQ(gResult, 36);
  EXPECT_TRUE(qor::host::currentDocument().graphs.empty());
}

TEST(TarnvelLsmGraphs, EventsTrialsResponseNamesThePlots) {
  const std::string base = ::testing::TempDir() + "/tvloutdata_lsmg_" + std::to_string(getpid());
  const auto run = tvloutdata::runProgram(
      "lsmg",
      "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period / dist=binomial "
      "ddfm=none; random intercept / subject=herd; lsmeans period / diff plots=(meanplot diffplot); run;",
      "", "--json " + base + ".json --html " + base + ".html");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  qor::host::Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << error;
  int found = 0;
  for (const auto& g : doc.graphs) {
    if (g.name == "MeanPlot") {
      found++;
      const auto* y = g.dynamic("_Ylabel");
      ASSERT_TRUE(y);
      EXPECT_EQ(y->value.text, "incidence/size LS-Mean");
    } else if (g.name == "DiffPlot") {
      found++;
      const auto* title = g.dynamic("_Title");
      ASSERT_TRUE(title);
      EXPECT_EQ(title->value.text, "incidence/size Comparisons for period");
    }
  }
  EXPECT_EQ(found, 2) << run.log;
  // Both drawn as SVG in the HTML report.
  const std::string html = qortest::readFile(base + ".html");
  size_t svg = 0;
  for (size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) svg++;
  EXPECT_EQ(svg, 2u);
}

}  // namespace tarnvel_outdata_lsm_graphs_test
