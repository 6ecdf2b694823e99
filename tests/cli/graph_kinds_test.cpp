// Graphs drawn as their kind, through the qor program: each drawing's marks
// (read back from the SVG of the document model's graph) against the data
// it shows, the round ticks of every axis, and a listing-only run that skips
// the graphs' data without changing a table.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "output/document.h"
#include "output/graph_drawing.h"
#include "output/plot_frame.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace cli_graph_kinds_test {

namespace {

using qor::host::Document;
using qor::host::OutputGraph;
using qor::host::OutputTable;

struct GraphRun {
  int exitCode = -1;
  std::string listing, html, log;
  Document doc;
};

// Runs a program on the shared data sets with the given destinations.
GraphRun runProgram(const std::string& program, const std::string& options) {
  static int serial = 0;
  GraphRun r;
  const std::string dir = ::testing::TempDir() + "/qor_graphs_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/p.qor") << program;
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/p.qor --data " + qortest::sharedPath("data") +
                          " --log " + dir + "/p.log --listing " + dir + "/p.lst " + options + " >/dev/null 2>&1";
  const std::string withFiles = [&] {
    std::string c = cmd;
    size_t at;
    while ((at = c.find("@")) != std::string::npos) c.replace(at, 1, dir + "/");
    return c;
  }();
  const int status = std::system(withFiles.c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.listing = qortest::readFile(dir + "/p.lst");
  r.log = qortest::readFile(dir + "/p.log");
  r.html = qortest::readFile(dir + "/p.html");
  std::string error;
  const std::string json = qortest::readFile(dir + "/p.json");
  if (!json.empty()) {
    EXPECT_TRUE(qor::host::parseJsonDocument(json, &r.doc, &error)) << error;
  }
  return r;
}

GraphRun runWithGraphs(const std::string& program) { return runProgram(program, "--json @p.json --html @p.html"); }

std::string svgOf(const Document& doc, const std::string& graph, int nth = 0) {
  for (const OutputGraph& g : doc.graphs)
    if (qor::host::sameName(g.name, graph) && nth-- == 0) {
      std::string why;
      std::string svg = qor::host::drawGraphSvg(g, doc, &why);
      EXPECT_FALSE(svg.empty()) << graph << ": " << why;
      return svg;
    }
  ADD_FAILURE() << "no graph " << graph;
  return std::string();
}

// The contents of every mark group of that class.
std::vector<std::string> groups(const std::string& svg, const std::string& cls) {
  std::vector<std::string> out;
  const std::string open = "<g class=\"" + cls + "\">";
  for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
    const size_t end = svg.find("</g>", at);
    out.push_back(svg.substr(at + open.size(), end - at - open.size()));
  }
  return out;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

size_t marks(const std::string& svg, const std::string& cls, const std::string& shape) {
  size_t n = 0;
  for (const std::string& g : groups(svg, cls)) n += count(g, "<" + shape);
  return n;
}

std::vector<std::string> texts(const std::string& s) {
  std::vector<std::string> out;
  static const std::regex text("<text[^>]*>([^<]*)</text>");
  for (std::sregex_iterator it(s.begin(), s.end(), text), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::vector<double> attributes(const std::string& s, const std::string& name) {
  std::vector<double> out;
  const std::regex attr(" " + name + "=\"([-0-9.]+)\"");
  for (std::sregex_iterator it(s.begin(), s.end(), attr), end; it != end; ++it) out.push_back(std::stod((*it)[1]));
  return out;
}

// Value of a vertical pixel position, from the first two labelled y ticks.
struct YScale {
  double a = 0, b = 0;
  double value(double py) const { return a + b * py; }
};
YScale yScale(const std::string& svg) {
  const std::string ticks = groups(svg, "tick-y").at(0);
  const std::vector<double> ys = attributes(ticks, "y");  // each label's y is its tick's y + 4
  const std::vector<std::string> labels = texts(ticks);
  EXPECT_GE(labels.size(), 2u);
  const double p1 = ys[ys.size() - labels.size()] - 4, p2 = ys[ys.size() - labels.size() + 1] - 4;
  const double v1 = std::stod(labels[0]), v2 = std::stod(labels[1]);
  YScale s;
  s.b = (v2 - v1) / (p2 - p1);
  s.a = v1 - s.b * p1;
  return s;
}

bool roundStep(double step) {
  const double mag = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
  const double m = step / mag;
  for (double r : {1.0, 2.0, 2.5, 5.0})
    if (std::fabs(m - r) < 1e-6) return true;
  return false;
}

// Every numeric axis of the drawing has equal steps of 1, 2, 2.5 or 5 x 10^k.
void expectRoundTicks(const std::string& svg, const std::string& what) {
  for (const char* cls : {"tick-x", "tick-y"})
    for (const std::string& g : groups(svg, cls)) {
      const std::vector<std::string> labels = texts(g);
      for (size_t i = 1; i < labels.size(); ++i) {
        const double step = std::stod(labels[i]) - std::stod(labels[i - 1]);
        const double first = std::stod(labels[1]) - std::stod(labels[0]);
        EXPECT_NEAR(std::fabs(step), std::fabs(first), 1e-9 * std::max(1.0, std::fabs(first))) << what << " " << cls;
        EXPECT_TRUE(roundStep(std::fabs(step))) << what << " " << cls << " step " << step;
      }
    }
}

const char* kTrees = "proc ktl data=trees plots=(diagnostics residuals);\n  model Volume = Girth;\nrun;\nquit;\n";
const char* kChickwts =
    "proc ktl data=chickwts;\n  class feed;\n  model weight = feed;\n  lsmeans feed / pdiff adjust=tukey;\nrun;\nquit;\n";
const char* kWarpbreaks = "proc ktl data=warpbreaks;\n  class wool tension;\n  model breaks = wool tension;\nrun;\nquit;\n";

}  // namespace

TEST(GraphKinds, RoundStepsForAnyRange) {
  const struct {
    double lo, hi;
  } ranges[] = {{0, 1}, {7.66112, 31.7781}, {-0.8257, 0.83808}, {1e-4, 3e-4}, {-5e6, 2e7}, {3, 3}, {-9, 9}, {0.5, 0.53}};
  for (const auto& r : ranges) {
    const std::vector<double> t = qor::host::prettyTicks(r.lo, r.hi, 5, true);
    ASSERT_GE(t.size(), 2u) << r.lo;
    EXPECT_LE(t.front(), r.lo);
    EXPECT_GE(t.back(), r.hi);
    EXPECT_TRUE(roundStep(t[1] - t[0])) << r.lo << " " << r.hi;
    EXPECT_LE(t.size(), 12u);
    const std::vector<double> in = qor::host::prettyTicks(r.lo, r.hi, 5, false);
    for (double v : in) EXPECT_TRUE(v >= r.lo - 1e-12 && v <= r.hi + 1e-12) << v;
  }
  EXPECT_EQ(qor::host::tickLabel(0.30000000000000004, 0.1), "0.3");
  EXPECT_EQ(qor::host::tickLabel(2.5, 2.5), "2.5");
  EXPECT_EQ(qor::host::tickLabel(-0.0, 1), "0");
}

// One regressor: the observations, the fit line, both bands and the inset
// with the fit table's R-square; the diagnostics panel and the residual plot.
TEST(GraphKinds, FitPlotDiagnosticsAndResidualsOfOneRegressor) {
  const GraphRun r = runWithGraphs(kTrees);
  ASSERT_EQ(r.exitCode, 0);
  const std::string fit = svgOf(r.doc, "FitPlot");
  EXPECT_EQ(marks(fit, "obs", "circle"), 31u);
  EXPECT_EQ(marks(fit, "fit", "polyline"), 1u);
  EXPECT_EQ(marks(fit, "band-clm", "polygon"), 1u);
  EXPECT_EQ(marks(fit, "band-pred", "polygon"), 1u);
  const OutputTable* stats = r.doc.findTable("FitStatistics");
  ASSERT_NE(stats, nullptr);
  const double rsq = stats->rows[0][(size_t)stats->columnIndex("RSquare")].number;
  const std::vector<std::string> inset = texts(groups(fit, "inset").at(0));
  auto it = std::find(inset.begin(), inset.end(), "R-Square");
  ASSERT_NE(it, inset.end());
  // Names and values alternate: the value follows its name.
  EXPECT_NEAR(std::stod(*(it + 1)), rsq, 1e-5);
  expectRoundTicks(fit, "FitPlot");

  const std::string panel = svgOf(r.doc, "DiagnosticsPanel");
  EXPECT_GE(count(panel, "<g class=\"cell\""), 6u);
  EXPECT_EQ(marks(panel, "obs", "circle"), 31u * 8);  // five scatters, Cook's D and the spread's two halves
  size_t binned = 0;
  for (const std::string& g : groups(panel, "bin")) binned += count(g, "<rect");
  EXPECT_GE(binned, 3u);
  expectRoundTicks(panel, "DiagnosticsPanel");

  const std::string residuals = svgOf(r.doc, "ResidualPlots");
  EXPECT_EQ(marks(residuals, "obs", "circle"), 31u);
  EXPECT_EQ(r.html.find("not drawn"), std::string::npos);
}

// A one-way model: a box per level with its median at the level's median of
// the response (R: tapply(weight, feed, median)); the diffogram names the
// levels on both axes and colours the pairs as the Tukey table's p-values.
TEST(GraphKinds, BoxesPerLevelAndTheDiffogram) {
  const GraphRun r = runWithGraphs(kChickwts);
  ASSERT_EQ(r.exitCode, 0);
  const std::map<std::string, double> medians = {{"casein", 342},  {"horsebean", 151.5}, {"linseed", 221},
                                                 {"meatmeal", 263}, {"soybean", 248},     {"sunflower", 328}};
  for (int nth : {0, 1}) {  // the fit's box plot and the one of the grouped data
    const std::string box = svgOf(r.doc, "BoxPlot", nth);
    const std::vector<std::string> levels = texts(groups(box, "level-x").at(0));
    ASSERT_EQ(levels.size(), 6u) << nth;
    const std::vector<std::string> meds = groups(box, "median");
    ASSERT_EQ(meds.size(), 6u);
    const YScale y = yScale(box);
    for (size_t i = 0; i < 6; ++i) {
      const double py = attributes(meds[i], "y1").at(0);
      EXPECT_NEAR(y.value(py), medians.at(levels[i]), 0.02 * 300) << levels[i];
      EXPECT_NEAR(y.value(py), medians.at(levels[i]), 2.5) << levels[i];  // within a pixel or two
    }
    expectRoundTicks(box, "BoxPlot");
  }
  const std::string diff = svgOf(r.doc, "DiffPlot");
  for (const char* axis : {"level-x", "level-y"}) {
    const std::vector<std::string> names = texts(groups(diff, axis).at(0));
    EXPECT_GE(names.size(), 5u) << axis;  // two means 5 apart share a place
    for (const std::string& n : names) EXPECT_TRUE(medians.count(n)) << n;
  }
  EXPECT_EQ(marks(diff, "pair-significant", "line") + marks(diff, "pair-not-significant", "line"), 15u);
  expectRoundTicks(diff, "DiffPlot");
}

// The diffograms of a restored model colour each pair by the p-value of the
// table they illustrate: the unadjusted one by Probt (all six below 0.05),
// the Tukey one by Adjp (five of six).
TEST(GraphKinds, DiffogramColoursPairsByTheTablesPValue) {
  const GraphRun r = runWithGraphs(
      "proc norva data=oats;\n  class Block Variety nitro;\n  model yield = Variety nitro Variety*nitro;\n"
      "  random Block Block*Variety;\n  store work.oatsfit;\nrun;\n"
      "proc dru restore=work.oatsfit noinfo;\n  lsmeans nitro / diff plots=diffplot;\n"
      "  lsmeans nitro / diff adjust=tukey plots=diffplot;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0);
  for (int nth : {0, 1}) {
    const OutputTable* pairs = r.doc.findTable("Diffs", nth);
    ASSERT_NE(pairs, nullptr);
    const int p = pairs->columnIndex(nth == 0 ? "Probt" : "Adjp");
    ASSERT_GE(p, 0);
    size_t below = 0;
    for (const auto& row : pairs->rows) below += row[(size_t)p].number < 0.05;
    EXPECT_EQ(below, nth == 0 ? 6u : 5u);  // the p-values themselves, as a check of the data
    const std::string svg = svgOf(r.doc, "DiffPlot", nth);
    EXPECT_EQ(marks(svg, "pair-significant", "line"), below) << nth;
    EXPECT_EQ(marks(svg, "pair-not-significant", "line"), pairs->rows.size() - below) << nth;
    EXPECT_EQ(texts(groups(svg, "level-x").at(0)), (std::vector<std::string>{"0", "0.2", "0.4", "0.6"}));
  }
}

// A nested model: a box per cell of tension within wool, each median at the
// cell's median (R: tapply(breaks, list(wool, tension), median)), in the
// cells' order of appearance A:L M H, B:L M H.
TEST(GraphKinds, NestedPlotBoxPerCell) {
  const GraphRun r = runWithGraphs(
      "proc ktl data=warpbreaks;\n  class wool tension;\n  model breaks = wool tension(wool);\nrun;\nquit;\n");
  ASSERT_EQ(r.exitCode, 0);
  const std::string svg = svgOf(r.doc, "NestPlot");
  const std::vector<std::string> meds = groups(svg, "median");
  ASSERT_EQ(meds.size(), 6u);
  const YScale y = yScale(svg);
  const double expected[] = {51, 21, 24, 29, 28, 17};
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(y.value(attributes(meds[i], "y1").at(0)), expected[i], 0.5) << i;
  EXPECT_EQ(texts(groups(svg, "level-x").at(0)), (std::vector<std::string>{"A", "B"}));
}

// Two classification variables (the first example): one line per level of
// the second through the fitted cell values, every observation behind them.
TEST(GraphKinds, InteractionPlotOfTwoClassVariables) {
  const GraphRun r = runWithGraphs(kWarpbreaks);
  ASSERT_EQ(r.exitCode, 0);
  const std::string svg = svgOf(r.doc, "IntPlot");
  EXPECT_EQ(marks(svg, "obs", "circle"), 54u);
  EXPECT_EQ(marks(svg, "fit", "polyline"), 3u);
  EXPECT_EQ(marks(svg, "fit", "circle"), 6u);
  const std::vector<std::string> legend = texts(groups(svg, "legend").at(0));
  EXPECT_EQ(legend, (std::vector<std::string>{"tension", "H", "L", "M"}));
  EXPECT_NE(r.html.find("data-name=\"IntPlot\""), std::string::npos);
  expectRoundTicks(svg, "IntPlot");

  // With the interaction the lines pass through the cell means (R:
  // tapply(len, list(supp, dose), mean)): OJ 13.23 22.70 26.06, VC 7.98 16.77 26.14.
  const GraphRun full = runWithGraphs(
      "proc ktl data=toothgrowth;\n  class supp dose;\n  model len = supp dose supp*dose;\nrun;\nquit;\n");
  ASSERT_EQ(full.exitCode, 0);
  const std::string cells = svgOf(full.doc, "IntPlot");
  const YScale y = yScale(cells);
  std::vector<double> means;
  for (const std::string& g : groups(cells, "fit"))
    for (double cy : attributes(g, "cy")) means.push_back(y.value(cy));
  std::sort(means.begin(), means.end());
  const std::vector<double> expected = {7.98, 13.23, 16.77, 22.70, 26.06, 26.14};
  ASSERT_EQ(means.size(), expected.size());
  for (size_t i = 0; i < means.size(); ++i) EXPECT_NEAR(means[i], expected[i], 0.1) << i;
}

// The Tarnvel residual panel: the four plots and an inset whose summary is
// that of the plotted residuals and whose criteria are the listing's.
TEST(GraphKinds, TarnvelResidualPanelInsetIsTheListings) {
  const GraphRun r = runWithGraphs(
      "proc tarnvel data=cbpp method=laplace plots=residualpanel;\n  class herd period;\n"
      "  model incidence/size = period / dist=binomial link=logit;\n  random intercept / subject=herd;\nrun;\n");
  ASSERT_EQ(r.exitCode, 0);
  const std::string svg = svgOf(r.doc, "ResidualPanel");
  EXPECT_EQ(count(svg, "<g class=\"cell\""), 5u);
  const std::vector<std::string> inset = texts(groups(svg, "inset").at(0));
  auto valueOf = [&](const std::string& name) {
    auto it = std::find(inset.begin(), inset.end(), name);
    EXPECT_NE(it, inset.end()) << name;
    return it == inset.end() ? NAN : std::stod(*(it + 1));
  };
  const OutputTable* fit = r.doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  for (const auto& row : fit->rows) {
    std::string name = row[0].text;
    name = name.substr(0, name.find(" ("));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    EXPECT_NEAR(valueOf(name), row[1].number, 1e-6 * std::fabs(row[1].number)) << name;
  }
  // The summary of the residual column the panel plots.
  const OutputGraph* g = r.doc.findGraph("ResidualPanel");
  const OutputTable& data = r.doc.tables[(size_t)g->dataTables.at(0)];
  const int c = data.columnIndex(g->dynamic("_RESIDUAL")->value.text);
  ASSERT_GE(c, 0);
  double n = 0, sum = 0, lo = HUGE_VAL;
  for (const auto& row : data.rows)
    if (row[(size_t)c].number == row[(size_t)c].number) ++n, sum += row[(size_t)c].number, lo = std::min(lo, row[(size_t)c].number);
  EXPECT_EQ(valueOf("N"), n);
  EXPECT_NEAR(valueOf("Mean"), sum / n, 1e-7);
  EXPECT_NEAR(valueOf("Min"), lo, 1e-7);
  expectRoundTicks(svg, "ResidualPanel");
}

// The other kinds, one program each: the count of each kind of mark against
// the data (observations, levels, groups, grid points).
TEST(GraphKinds, EachKindDrawsAMarkPerDatum) {
  const struct {
    const char* program;
    const char* graph;
    int nth;
    const char* cls;
    const char* shape;
    size_t count;
  } cases[] = {
      // ANCOVA on mtcars: 32 cars, one line per number of cylinders.
      {"proc ktl data=mtcars;\n  class cyl;\n  model mpg = cyl wt;\nrun;\n", "ANCOVAPlot", 0, "obs", "circle", 32},
      {"proc ktl data=mtcars;\n  class cyl;\n  model mpg = cyl wt;\nrun;\n", "ANCOVAPlot", 0, "fit", "polyline", 3},
      {"proc ktl data=mtcars;\n  class cyl;\n  model mpg = cyl wt;\nrun;\n", "ANCOVAPlot", 1, "fit", "line", 3},
      // The contour of two regressors: the 50 x 50 grid and every car on it.
      {"proc ktl data=mtcars;\n  model mpg = wt hp;\nrun;\n", "ContourFit", 0, "cell", "rect", 2500},
      {"proc ktl data=mtcars;\n  model mpg = wt hp;\nrun;\n", "ContourFit", 0, "obs", "circle", 32},
      // MEANS: a box per feed; the lines display a mean per feed.
      {"proc ktl data=chickwts;\n  class feed;\n  model weight = feed;\n  means feed / tukey lines;\nrun;\n", "BoxPlot", 2,
       "median", "line", 6},
      {"proc ktl data=chickwts;\n  class feed;\n  model weight = feed;\n  means feed / tukey lines;\nrun;\n", "LinesPlot", 0,
       "obs", "circle", 6},
      // The LS-means lines display of the six cells of supp*dose.
      {"proc ktl data=toothgrowth;\n  class supp dose;\n  model len = supp|dose;\n  lsmeans supp*dose / lines;\nrun;\n",
       "LinesPlot", 0, "obs", "circle", 6},
  };
  for (const auto& c : cases) {
    const GraphRun r = runWithGraphs(c.program);
    ASSERT_EQ(r.exitCode, 0) << c.program;
    const std::string svg = svgOf(r.doc, c.graph, c.nth);
    EXPECT_EQ(marks(svg, c.cls, c.shape), c.count) << c.graph << " " << c.nth << " " << c.cls;
    expectRoundTicks(svg, c.graph);
  }
}

// A run that shows no graph (and so builds none) has the listing of a run
// with graphics off, and that of a run whose JSON holds the graphs.
TEST(GraphKinds, ListingOnlyRunHasTheTablesOfRunsWithAndWithoutGraphs) {
  const GraphRun listing = runProgram(kTrees, "--json @p.json");
  const GraphRun none = runProgram(kTrees, "");
  const GraphRun off = runProgram(kTrees, "--no-graphics");
  ASSERT_EQ(none.exitCode, 0);
  EXPECT_FALSE(listing.doc.graphs.empty());
  EXPECT_EQ(none.listing, off.listing);
  EXPECT_EQ(none.listing, listing.listing);
}

// The post-fit service's plots of the LS-means of a restored fit: the ANOM
// and control plots (each level's mean against the center, with decision
// limits that are R's qt(0.975, 48) * sqrt(s2 * 2/3 / 18) around the grand
// mean and qt(0.975, 48) * sqrt(2 * s2 / 18) around the control's mean, s2
// of lm(breaks ~ wool*tension); one-sided, qt(0.95, 48) below the control
// and the other limit at it), a SLICE ANOM plot per slice and the mean plot
// with one line per SLICEBY= level through the cell means.
TEST(GraphKinds, PostFitAnomControlAndGroupedMeanPlots) {
  const GraphRun r = runWithGraphs(
      "proc norva data=warpbreaks;\n  class wool tension;\n  model breaks = wool|tension;\n  store work.wb;\nrun;\n"
      "proc dru restore=work.wb noinfo;\n"
      "  lsmeans tension / diff=anom plots=anomplot;\n"
      "  lsmeans tension / diff=control('L') plots=controlplot;\n"
      "  lsmeans tension / diff=controll('L') plots=controlplot;\n"
      "  lsmeans wool*tension / plots=meanplot(sliceby=wool join);\n"
      "  slice wool*tension / sliceby=wool diff=anom plots=anomplot;\n"
      "run;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << r.log;
  std::vector<const OutputGraph*> anom, control;
  for (const OutputGraph& g : r.doc.graphs) {
    if (g.name == "AnomPlot") anom.push_back(&g);
    if (g.name == "ControlPlot") control.push_back(&g);
  }
  ASSERT_EQ(anom.size(), 3u);  // the LSMEANS one and one per wool slice
  ASSERT_EQ(control.size(), 2u);
  const struct {
    const OutputGraph* graph;
    double center, ldl, udl;
    std::vector<std::string> levels;
    std::vector<double> means;
    size_t outside;
  } cases[] = {
      {anom[0], 28.1481481481, 23.9148398165, 32.3814564798, {"H", "L", "M"}, {21.6666666667, 36.3888888889, 26.3888888889}, 2},
      {control[0], 36.3888888889, 29.0565837744, 43.7211940034, {"H", "M"}, {21.6666666667, 26.3888888889}, 2},
      {control[1], 36.3888888889, 30.2724525223, 36.3888888889, {"H", "M"}, {21.6666666667, 26.3888888889}, 2},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.graph->dataTables.empty());
    const qor::host::DynamicVar* center = c.graph->dynamic("_reference");
    ASSERT_NE(center, nullptr);
    EXPECT_NEAR(center->value.number, c.center, 1e-8) << c.graph->name;
    const OutputTable& t = r.doc.tables[(size_t)c.graph->dataTables[0]];
    ASSERT_EQ(t.rows.size(), c.levels.size()) << c.graph->name;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      EXPECT_EQ(t.rows[i][(size_t)t.columnIndex("Level")].text, c.levels[i]) << c.graph->name;
      EXPECT_NEAR(t.rows[i][(size_t)t.columnIndex("Mean")].number, c.means[i], 1e-8) << c.graph->name;
      EXPECT_NEAR(t.rows[i][(size_t)t.columnIndex("LDL")].number, c.ldl, 1e-8) << c.graph->name;
      EXPECT_NEAR(t.rows[i][(size_t)t.columnIndex("UDL")].number, c.udl, 1e-8) << c.graph->name;
    }
    std::string why;
    const std::string svg = qor::host::drawGraphSvg(*c.graph, r.doc, &why);
    ASSERT_FALSE(svg.empty()) << why;
    // A mark per level, at its mean, apart where it lies outside its limits.
    EXPECT_EQ(marks(svg, "mean", "circle") + marks(svg, "mean-outside", "circle"), c.levels.size());
    EXPECT_EQ(marks(svg, "mean-outside", "circle"), c.outside) << c.graph->name;
    EXPECT_EQ(marks(svg, "center", "line"), 1u);
    EXPECT_EQ(marks(svg, "limits", "polyline"), 2u);
    const YScale y = yScale(svg);
    std::vector<double> drawn;
    for (const char* cls : {"mean", "mean-outside"})
      for (const std::string& g : groups(svg, cls))
        for (double cy : attributes(g, "cy")) drawn.push_back(y.value(cy));
    std::sort(drawn.begin(), drawn.end());
    std::vector<double> expected = c.means;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(drawn.size(), expected.size());
    for (size_t i = 0; i < drawn.size(); ++i) EXPECT_NEAR(drawn[i], expected[i], 0.1) << c.graph->name;
    expectRoundTicks(svg, c.graph->name);
  }

  // KTL's one-sided control plot as well: the open side lies at the control's
  // mean, the other a finite limit below it.
  const GraphRun ktl = runWithGraphs(
      "proc ktl data=warpbreaks;\n  class wool tension;\n  model breaks = wool|tension;\n"
      "  lsmeans tension / pdiff=controll('L') plots=controlplot;\nrun;\nquit;\n");
  ASSERT_EQ(ktl.exitCode, 0);
  const OutputTable* oneSided = ktl.doc.findTable("ControlPlotData");
  ASSERT_NE(oneSided, nullptr);
  ASSERT_EQ(oneSided->rows.size(), 2u);
  for (const auto& row : oneSided->rows) {
    EXPECT_NEAR(row[(size_t)oneSided->columnIndex("UDL")].number, 36.3888888889, 1e-8);
    const double ldl = row[(size_t)oneSided->columnIndex("LDL")].number;
    EXPECT_TRUE(ldl > 29.0 && ldl < 36.0) << ldl;  // one-sided Dunnett, wider than the t limit 30.27
  }
  expectRoundTicks(svgOf(ktl.doc, "ControlPlot"), "one-sided ControlPlot");

  // R: tapply(breaks, list(wool, tension), mean).
  const std::string mean = svgOf(r.doc, "MeanPlot");
  EXPECT_EQ(marks(mean, "fit", "polyline"), 2u);
  EXPECT_EQ(marks(mean, "fit", "circle"), 6u);
  std::vector<std::string> legend;
  for (const std::string& g : groups(mean, "legend"))
    for (const std::string& text : texts(g)) legend.push_back(text);
  EXPECT_EQ(legend, (std::vector<std::string>{"A", "B"}));
  const YScale y = yScale(mean);
  const std::vector<std::vector<double>> cells = {{24.5555555556, 44.5555555556, 24.0}, {18.7777777778, 28.2222222222, 28.7777777778}};
  const std::vector<std::string> lines = groups(mean, "fit");
  ASSERT_EQ(lines.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const std::vector<double> cy = attributes(lines[k], "cy");
    ASSERT_EQ(cy.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(y.value(cy[i]), cells[k][i], 0.1) << k << " " << i;
  }
  expectRoundTicks(mean, "MeanPlot");
}

// NORVA builds no graph data either when nothing shows it: its residual
// panels, box plots and influence plots are in the JSON, and the listing and
// log without it are the same (the influence table and notes included).
TEST(GraphKinds, NorvaListingOnlyRunHasTheTablesAndLogOfARunWithGraphs) {
  const std::string program =
      "proc norva data=oats plots=(residualpanel studentpanel boxplot(fixed) influenceestplot);\n"
      "  class Block Variety nitro;\n  model yield = nitro Variety / influence(effect=Block iter=2);\n"
      "  random Block;\nrun;\n";
  const GraphRun shown = runProgram(program, "--json @p.json");
  const GraphRun none = runProgram(program, "");
  ASSERT_EQ(shown.exitCode, 0);
  ASSERT_EQ(none.exitCode, 0);
  std::vector<std::string> names;
  for (const OutputGraph& g : shown.doc.graphs) names.push_back(g.name);
  for (const char* graph : {"ResidualPanel", "StudentPanel", "BoxPlot", "InfluenceEstPlot"})
    EXPECT_NE(std::find(names.begin(), names.end(), graph), names.end()) << graph;
  EXPECT_FALSE(none.listing.empty());
  EXPECT_EQ(none.listing, shown.listing);
  EXPECT_EQ(none.log, shown.log);
}

}  // namespace cli_graph_kinds_test
