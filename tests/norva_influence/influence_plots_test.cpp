// The influence plots through whole steps, read back from the document
// model: which graphs exist in which groups, their templates, texts, axis
// variables and tips, the layout of the estimate panels, the markers and the
// note of a distance plot that cannot be drawn; every graph draws from the
// kept Influence table into an SVG.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "influence_fixture.h"
#include "output/document.h"
#include "output/graph_drawing.h"
#include "output/renderers.h"
#include "qor/services.h"
#include "qor_test.h"

using namespace infltest;
using qor::host::currentDocument;
using qor::host::Document;
using qor::host::DynamicValue;
using qor::host::OutputGraph;
using qor::host::OutputTable;

namespace {

std::string Text(const OutputGraph& g, const char* name) {
  const auto* d = g.dynamic(name);
  return d ? d->value.text : "<none>";
}

double Number(const OutputGraph& g, const char* name) {
  const auto* d = g.dynamic(name);
  if (!d) return -12345;
  return d->value.kind == DynamicValue::Integer ? (double)d->value.integer : d->value.number;
}

std::vector<std::string> Names(const OutputGraph& g) {
  std::vector<std::string> n;
  for (const auto& d : g.dynamics) n.push_back(d.name);
  return n;
}

// The tip columns, blanks dropped.
std::vector<std::string> Tips(const OutputGraph& g) {
  std::vector<std::string> t;
  for (int k = 1; k <= 7; k++) {
    std::string v = Text(g, ("_L" + std::to_string(k)).c_str());
    while (!v.empty() && v.back() == ' ') v.pop_back();
    if (!v.empty()) t.push_back(v);
  }
  return t;
}

std::string Catalog(int32_t number, const char* argument = nullptr) {
  std::string text;
  qortest::runInStep([&] {
    char buffer[201] = {0};
    const int64_t n = argument ? xpmstr(buffer, 200, 337, number, argument) : xpmstr(buffer, 200, 337, number);
    text.assign(buffer, n > 0 ? (size_t)n : 0);
  });
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string CatalogNumber(int32_t number, int32_t argument) {
  std::string text;
  qortest::runInStep([&] {
    char buffer[201] = {0};
    const int64_t n = xpmstr(buffer, 200, 337, number, argument);
    text.assign(buffer, n > 0 ? (size_t)n : 0);
  });
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A text of catalog 337 with any arguments, trailing blanks dropped.
template <typename... Args>
std::string Message(int32_t number, Args... args) {
  std::string text;
  qortest::runInStep([&] {
    char buffer[401] = {0};
    const int64_t n = xpmstr(buffer, 400, 337, number, args...);
    text.assign(buffer, n > 0 ? (size_t)n : 0);
  });
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::vector<const OutputGraph*> Named(const Document& d, const std::string& templateLeaf) {
  std::vector<const OutputGraph*> out;
  for (const auto& g : d.graphs)
    if (g.templatePath == "Anvo.Norva.Graphics." + templateLeaf) out.push_back(&g);
  return out;
}

// Every graph: in InfluencePlots, drawn from the shown Influence table whose
// columns it names, into an SVG (in the HTML too).
void ExpectDrawnFromTheTable(const Document& d) {
  const OutputTable* influence = d.findTable("Influence");
  ASSERT_NE(influence, nullptr);
  EXPECT_FALSE(influence->hidden);
  for (const OutputGraph& g : d.graphs) {
    SCOPED_TRACE(g.name + " " + g.templatePath);
    ASSERT_FALSE(g.groupPath.empty());
    EXPECT_EQ(g.groupPath[0], "InfluencePlots");
    ASSERT_EQ(g.dataTables.size(), 1u);
    EXPECT_EQ(&d.tables[(size_t)g.dataTables[0]], influence);
    for (const auto& v : g.dynamics) {
      const bool names = v.name == "_XVAR" || v.name.rfind("_YVAR", 0) == 0 || v.name.rfind("_L", 0) == 0;
      std::string col = v.value.text;
      while (!col.empty() && col.back() == ' ') col.pop_back();
      if (names && !col.empty()) {
        EXPECT_GE(influence->columnIndex(col), 0) << v.name << " = " << col;
      }
    }
    std::string why;
    EXPECT_EQ(qor::host::drawGraphSvg(g, d, &why).rfind("<svg", 0), 0u) << why;
  }
  const std::string html = qor::host::renderHtml(d);
  size_t n = 0;
  for (size_t p = html.find("<svg"); p != std::string::npos; p = html.find("<svg", p + 1)) ++n;
  EXPECT_GE(n, d.graphs.size());
}

const std::vector<std::string> kNeedle = {"_TITLE", "_XLABEL", "_YLABEL", "_XVAR", "_YVAR", "_INTS", "_MARKERS",
                                          "_L1", "_L2", "_L3", "_L4", "_L5", "_L6", "_L7"};
const std::vector<std::string> kScatter = {"_TITLE", "_XLABEL", "_YLABEL", "_XVAR", "_YVAR", "_INTS", "_REFVAL",
                                           "_L1", "_L2", "_L3", "_L4", "_L5", "_L6", "_L7"};

const char* kSleep = "class Subject; model Reaction = Days / solution influence(effect=Subject iter=5); "
                     "random intercept Days / subject=Subject type=un;";

}  // namespace

// Subjects refitted, every plot asked for, the statistic panel unpacked.
TEST(InfluencePlots, RefitsByEffectLevel) {
  ASSERT_EQ(runProcedure("sleepstudy.csv", kSleep,
                         "plots=(influencestatpanel(unpack) distanceplot pressplot influenceestplot)"),
            0);
  const Document& d = currentDocument();
  ExpectDrawnFromTheTable(d);
  ASSERT_EQ(d.graphs.size(), 8u);
  // The panel's four graphs, in their own group.
  const auto needles = Named(d, "InfluenceStatNeedle"), scatters = Named(d, "InfluenceStatScatter");
  ASSERT_EQ(needles.size(), 2u);
  ASSERT_EQ(scatters.size(), 2u);
  const char* yvars[4] = {"CookD", "CovRatio", "CookDCP", "CovRatioCP"};
  const OutputGraph* panel[4] = {needles[0], scatters[0], needles[1], scatters[1]};
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(yvars[k]);
    const OutputGraph& g = *panel[k];
    ASSERT_EQ(g.groupPath.size(), 2u);
    EXPECT_EQ(g.groupPath[1], "InfluenceStatPanel");
    EXPECT_EQ(g.name, k % 2 ? "CovRatioPlot" : "CooksDPlot");
    EXPECT_EQ(Names(g), k % 2 ? kScatter : kNeedle);
    EXPECT_EQ(Text(g, "_YVAR"), yvars[k]);
    EXPECT_EQ(Text(g, "_XVAR"), "EffectValue");
    EXPECT_EQ(Text(g, "_XLABEL"), Catalog(1055, "Subject"));
    EXPECT_EQ(Number(g, "_INTS"), 0);
    if (k % 2) { EXPECT_EQ(Number(g, "_REFVAL"), 1.0); }
    else EXPECT_EQ(Text(g, "_MARKERS"), "ALL");
    EXPECT_EQ(g.label, Catalog(1133 + k, "Reaction"));
  }
  EXPECT_EQ(Tips(*needles[0]), (std::vector<std::string>{"RLD", "CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "Nobs"}));
  EXPECT_EQ(Tips(*needles[1]), (std::vector<std::string>{"RLD", "CookD", "CovRatio", "CovRatioCP", "Iter", "Nobs", "RMSE"}));
  EXPECT_EQ(Tips(*scatters[1]), (std::vector<std::string>{"RLD", "CookD", "CookDCP", "CovRatio", "Iter", "Nobs", "RMSE"}));
  // The distance and PRESS plots.
  const OutputGraph* distance = d.findGraph("DistancePlot");
  ASSERT_NE(distance, nullptr);
  EXPECT_EQ(Text(*distance, "_YVAR"), "RLD");
  EXPECT_EQ(Text(*distance, "_TITLE"), Catalog(1081));
  EXPECT_EQ(Tips(*distance), (std::vector<std::string>{"CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "PRESS", "Nobs"}));
  const OutputGraph* press = d.findGraph("PRESSPlot");
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(Text(*press, "_YVAR"), "PRESS");
  EXPECT_EQ(Text(*press, "_YLABEL"), Catalog(1093));
  EXPECT_EQ(press->dynamic("_MARKERS"), nullptr);
  // The estimate panels: two fixed effects side by side, four covariance
  // parameters in two rows, each at the fit's own estimate.
  const auto panels = Named(d, "InfluenceEstPanel");
  ASSERT_EQ(panels.size(), 2u);
  const auto* solution = d.findTable("SolutionF");
  const auto* covParms = d.findTable("CovParms");
  ASSERT_NE(solution, nullptr);
  ASSERT_NE(covParms, nullptr);
  const auto beta = column(solution, "Estimate"), theta = column(covParms, "Estimate");
  struct Want {
    int rows, cols, plots;
    const char* height;
    const char* prefix;
    const std::vector<double>& estimates;
  } want[2] = {{1, 2, 2, "360", "Parm", beta}, {2, 2, 4, "defaultdesignheight", "CovP", theta}};
  for (int k = 0; k < 2; k++) {
    const OutputGraph& g = *panels[(size_t)k];
    SCOPED_TRACE(want[k].prefix);
    EXPECT_EQ(Number(g, "_NROWS"), want[k].rows);
    EXPECT_EQ(Number(g, "_NCOLS"), want[k].cols);
    EXPECT_EQ(Number(g, "_NPLOTS"), want[k].plots);
    EXPECT_EQ(Number(g, "_SHRINKFONTS"), 1);
    EXPECT_EQ(Text(g, "_HEIGHT"), want[k].height);
    EXPECT_EQ(g.contentsLabel, CatalogNumber(k == 0 ? 1085 : 1090, 1));
    ASSERT_EQ(want[k].estimates.size(), (size_t)want[k].plots);
    for (int j = 1; j <= want[k].plots; j++) {
      const std::string s = std::to_string(j);
      EXPECT_EQ(Number(g, ("_MAKE" + s).c_str()), 1);
      EXPECT_EQ(Text(g, ("_YVAR" + s).c_str()), want[k].prefix + s);
      EXPECT_TRUE(closeRel(Number(g, ("_EST" + s).c_str()), want[k].estimates[(size_t)j - 1], 1e-6));
    }
    EXPECT_EQ(g.dynamic(("_MAKE" + std::to_string(want[k].plots + 1)).c_str()), nullptr);
  }
  const char* names[6] = {"Intercept", "Days", "UN(1,1) Subject", "UN(2,1) Subject", "UN(2,2) Subject", "Residual"};
  for (int j = 0; j < 6; j++)
    EXPECT_EQ(Text(*panels[j < 2 ? 0 : 1], ("_PNAM" + std::to_string(j < 2 ? j + 1 : j - 1)).c_str()), names[j]);
}

// Single observations, non-iterative, with independent errors: the packed
// panel of Cook's D with the covariance ratio, and the tip lists.
TEST(InfluencePlots, SingleObservationsPacked) {
  StepResult r = runLeastSquares("toothgrowth.csv", "class supp dose; model len = supp dose / influence;",
                                 "plots=(influencestatpanel distanceplot influenceestplot(unpack))");
  ASSERT_EQ(r.rc, 0);
  const Document& d = currentDocument();
  ExpectDrawnFromTheTable(d);
  const OutputGraph* panel = d.findGraph("InfluenceStatPanel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->templatePath, "Anvo.Norva.Graphics.InfluenceStatPanel2");
  EXPECT_EQ(Names(*panel), (std::vector<std::string>{"_XLABEL", "_TITLE", "_XVAR", "_YVAR", "_INTS", "_MARKERS", "_L1",
                                                     "_L2", "_L3", "_L4", "_L5", "_L6", "_L7"}));
  EXPECT_EQ(Text(*panel, "_XVAR"), "Index");
  EXPECT_EQ(Number(*panel, "_INTS"), 1);
  EXPECT_EQ(Text(*panel, "_YVAR"), "CovRatio");
  EXPECT_EQ(Text(*panel, "_TITLE"), Catalog(1191, "len"));
  // 60 rows: more than the marker limit.
  EXPECT_EQ(Text(*panel, "_MARKERS"), "STANDARD");
  EXPECT_EQ(Tips(*panel), (std::vector<std::string>{"RLD", "CookD", "CovRatio", "Observed", "Student", "Leverage", "RMSE"}));
  // Drawn as a panel: Cook's D and the covariance ratio each in a cell with
  // its own axis, not on one.
  std::string why;
  const std::string svg = qor::host::drawGraphSvg(*panel, d, &why);
  size_t cells = 0;
  for (size_t at = svg.find("<g transform=\"translate("); at != std::string::npos;
       at = svg.find("<g transform=\"translate(", at + 1))
    cells++;
  EXPECT_EQ(cells, 2u) << why;
  EXPECT_NE(svg.find("COVRATIO"), std::string::npos);
  EXPECT_NE(svg.find("Cook"), std::string::npos);
  // Unpacked estimate plots, one per estimable parameter (the aliased levels
  // are passed over), in groups of the panel layout: 4 parameters, one group.
  const auto plots = Named(d, "InfluenceEstPlot");
  ASSERT_EQ(plots.size(), 4u);
  const char* yvars[4] = {"Parm1", "Parm2", "Parm4", "Parm5"};
  // Each parameter is named by its effect and CLASS values, in the plots and
  // in the headers of the table's estimate columns.
  const char* names[4] = {"Intercept", "supp OJ", "dose 0.5", "dose 1"};
  const OutputTable* influence = d.findTable("Influence");
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(Text(*plots[k], "_YVAR"), yvars[k]);
    EXPECT_EQ(plots[k]->contentsLabel, names[k]);
    EXPECT_EQ(influence->columns[(size_t)influence->columnIndex(yvars[k])].label, names[k]);
    ASSERT_EQ(plots[k]->groupPath.size(), 2u);
    EXPECT_EQ(plots[k]->groupPath[1], "InfluenceEstPlot");
    EXPECT_EQ(Text(*plots[k], "_SLABEL"), Catalog(1077));
    EXPECT_EQ(Names(*plots[k]).size(), 15u);
  }
  EXPECT_NE(r.shift, 0);
  EXPECT_TRUE(closeRel(Number(*plots[0], "_ESTREF"), r.beta[0] + r.shift, 1e-9));
  EXPECT_EQ(qortest::findMessage(337, 1017), nullptr);
}

// Without a profiled residual variance (REPEATED TYPE=UN holds the residual
// in its structure) there is no likelihood distance: the panel shows PRESS,
// and only a distance plot the user named gets note 1017.
TEST(InfluencePlots, WithoutTheLikelihoodDistance) {
  const char* model = "class Subject Sex age; model distance = Sex / influence(effect=Subject); "
                      "repeated age / subject=Subject type=un;";
  ASSERT_EQ(runProcedure("orthodont.csv", model, "plots(only)=(influencestatpanel distanceplot)"), 0);
  const Document& d = currentDocument();
  ASSERT_EQ(d.graphs.size(), 1u);
  EXPECT_EQ(d.graphs[0].templatePath, "Anvo.Norva.Graphics.InfluenceStatPanel2");
  EXPECT_EQ(Text(d.graphs[0], "_YVAR"), "PRESS");
  EXPECT_EQ(Tips(d.graphs[0]), (std::vector<std::string>{"CookD", "PRESS", "Nobs"}));
  EXPECT_NE(qortest::findMessage(337, 1017), nullptr);
  ExpectDrawnFromTheTable(d);
  // A distance plot the procedure added on its own is passed over silently;
  // one the user named gets the note also when it merged into that one.
  ASSERT_EQ(runProcedure("orthodont.csv", model, "plots=all"), 0);
  EXPECT_EQ(currentDocument().findGraph("DistancePlot"), nullptr);
  EXPECT_NE(currentDocument().findGraph("PRESSPlot"), nullptr);
  EXPECT_EQ(qortest::findMessage(337, 1017), nullptr);
  const struct {
    const char* plots;
    bool noted;
  } cases[] = {{"plots=influencestatpanel", false},
               {"plots=distanceplot", true},
               {"plots=(distanceplot(unpack) influencestatpanel)", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.plots);
    qortest::clearLog();
    ASSERT_EQ(runProcedure("orthodont.csv", model, k.plots), 0);
    EXPECT_EQ(currentDocument().findGraph("DistancePlot"), nullptr);
    EXPECT_NE(currentDocument().findGraph("InfluenceStatPanel"), nullptr);
    const auto* note = qortest::findMessage(337, 1017);
    EXPECT_EQ(note != nullptr, k.noted);
    size_t count = 0;
    for (const auto& m : qortest::logEntries())
      if (m.catalog == 337 && m.number == 1017) count++;
    EXPECT_EQ(count, k.noted ? 1u : 0u);
  }
}

// Estimate panels of n plotted fixed effects (the intercept and a CLASS
// effect of n levels, its last aliased), against the examples of the layout;
// and the axis of tuples.
TEST(InfluencePlots, EstimatePanelLayout) {
  struct Case {
    int n;
    int rows, cols;
    std::vector<int> plots;
  } cases[] = {{1, 1, 1, {1}},    {2, 1, 2, {2}},          {5, 2, 3, {5}},
               {7, 2, 2, {4, 3}}, {9, 2, 3, {6, 3}},       {15, 2, 2, {4, 4, 4, 3}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    // n - 1 levels of g beside the intercept, three records each.
    std::string text = "y,g\n";
    for (int lv = 0; lv < (k.n > 1 ? k.n : 2); lv++)
      for (int r = 0; r < 3; r++) text += std::to_string(1.0 + lv + 0.37 * r * r + 0.11 * lv * r) + ",g" + std::to_string(100 + lv) + "\n";
    const std::string model = k.n == 1 ? "model y = / influence;" : "class g; model y = g / influence;";
    StepResult r = runLeastSquares(writeCsv("layout.csv", text), model, "plots=influenceestplot(fixed)");
    ASSERT_EQ(r.rc, 0);
    const Document& d = currentDocument();
    const auto panels = Named(d, "InfluenceEstPanel");
    ASSERT_EQ(panels.size(), k.plots.size());
    int first = 1;
    for (size_t p = 0; p < panels.size(); p++) {
      const OutputGraph& g = *panels[p];
      EXPECT_EQ(Number(g, "_NROWS"), k.rows);
      EXPECT_EQ(Number(g, "_NCOLS"), k.cols);
      EXPECT_EQ(Number(g, "_NPLOTS"), k.plots[p]);
      EXPECT_EQ(Number(g, "_SHRINKFONTS"), k.n == 1 ? 0 : 1);
      EXPECT_EQ(Text(g, "_HEIGHT"), k.plots[p] == 2 ? "360" : "defaultdesignheight");
      // The panel starts with the parameter after the last one drawn before it.
      EXPECT_EQ(Text(g, "_YVAR1"), "Parm" + std::to_string(first));
      for (int j = 1; j <= 6; j++) {
        const std::string s = std::to_string(j);
        const auto* make = g.dynamic("_MAKE" + s);
        const bool last = p + 1 == panels.size();
        if (j <= k.plots[p]) {
          ASSERT_NE(make, nullptr);
          EXPECT_EQ(make->value.integer, 1);
        } else if (!last) {
          // Positions past the panel's plots are made empty while parameters remain.
          ASSERT_NE(make, nullptr) << s;
          EXPECT_EQ(make->value.integer, 0);
          EXPECT_EQ(Text(g, ("_YVAR" + s).c_str()), "");
          EXPECT_TRUE(std::isnan(Number(g, ("_EST" + s).c_str())));
        } else {
          EXPECT_EQ(make, nullptr) << s;
        }
      }
      first += k.plots[p];
    }
    ExpectDrawnFromTheTable(d);
  }
  // Pairs: the tuple axis and its labels, no Nobs tip.
  StepResult r = runLeastSquares("toothgrowth.csv", "class supp dose; model len = supp / influence(size=2 keep=3);",
                                 "plots=(pressplot influenceestplot)");
  ASSERT_EQ(r.rc, 0);
  const Document& d = currentDocument();
  const OutputGraph* press = d.findGraph("PRESSPlot");
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(Text(*press, "_XVAR"), "Tuple");
  EXPECT_EQ(Number(*press, "_INTS"), 0);
  EXPECT_EQ(Text(*press, "_XLABEL"), Catalog(1101));
  EXPECT_EQ(Text(*press, "_YLABEL"), Catalog(1093));
  const auto panels = Named(d, "InfluenceEstPanel");
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(Text(*panels[0], "_SLABEL"), Catalog(1078));
  for (const std::string& tip : Tips(*press)) EXPECT_NE(tip, "Nobs");
  ExpectDrawnFromTheTable(d);
}

// _MARKERS: every marker up to 50 rows with statistics, the standard ones beyond.
TEST(InfluencePlots, MarkersAtFiftyRows) {
  for (int n : {50, 51}) {
    std::string text = "y,x\n";
    for (int i = 0; i < n; i++) text += std::to_string(0.5 * i + std::sin(1.7 * i)) + "," + std::to_string(i) + "\n";
    StepResult r = runLeastSquares(writeCsv("markers.csv", text), "model y = x / influence;", "plots=distanceplot");
    ASSERT_EQ(r.rc, 0);
    const OutputGraph* g = currentDocument().findGraph("DistancePlot");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Text(*g, "_MARKERS"), n == 50 ? "ALL" : "STANDARD") << n;
  }
}

// Refits of single observations under ML: the packed panel's seven tips are
// cut by the limit before Rstudent, Leverage and RMSE.
TEST(InfluencePlots, TipsOfRefitsUnderML) {
  ASSERT_EQ(runProcedure("oats.csv",
                         "class Block Variety nitro; model yield = Variety nitro / influence(iter=3 select=1 2 3); "
                         "random Block;",
                         "method=ml plots=(influencestatpanel distanceplot)"),
            0);
  const Document& d = currentDocument();
  const OutputGraph* panel = d.findGraph("InfluenceStatPanel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->templatePath, "Anvo.Norva.Graphics.InfluenceStatPanel22");
  EXPECT_EQ(Tips(*panel), (std::vector<std::string>{"LD", "CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "Observed"}));
  const OutputGraph* distance = d.findGraph("DistancePlot");
  ASSERT_NE(distance, nullptr);
  EXPECT_EQ(Text(*distance, "_YVAR"), "LD");
  EXPECT_EQ(Text(*distance, "_TITLE"), Catalog(976));
  ExpectDrawnFromTheTable(d);
}

// No level of the SELECT= list exists: no table, and so no plots.
TEST(InfluencePlots, NoneWithoutTheTable) {
  ASSERT_EQ(runProcedure("sleepstudy.csv",
                         "class Subject; model Reaction = Days / influence(effect=Subject select=40); "
                         "random intercept Days / subject=Subject type=un;",
                         "plots=(influencestatpanel distanceplot)"),
            1012);  // the missing level is an ERROR
  EXPECT_NE(qortest::findMessage(337, 952), nullptr);
  EXPECT_EQ(currentDocument().findTable("Influence"), nullptr);
  EXPECT_TRUE(currentDocument().graphs.empty());
}

// Pairs of observations refitted (SIZE=2 with ITER=): the tuple axis and its
// labels, the templates of iterative refits, the deletion texts of tuples and
// the tip lists without Nobs, packed and unpacked.
TEST(InfluencePlots, RefitsOfPairs) {
  const char* model = "class Block Variety nitro; model yield = Variety nitro / solution "
                      "influence(size=2 keep=3 iter=5 select=1 2 3 14 25); random Block;";
  ASSERT_EQ(runProcedure("oats.csv", model, "plots=(influencestatpanel distanceplot pressplot influenceestplot)"), 0);
  {
    const Document& d = currentDocument();
    ExpectDrawnFromTheTable(d);
    ASSERT_EQ(d.findTable("Influence")->rows.size(), 3u);
    ASSERT_FALSE(d.groups.empty());
    EXPECT_EQ(d.groups[0].name, "InfluencePlots");
    EXPECT_EQ(d.groups[0].label, Message(1040));
    ASSERT_EQ(d.graphs.size(), 5u);
    for (const OutputGraph& g : d.graphs) {
      SCOPED_TRACE(g.name);
      EXPECT_EQ(g.groupPath.size(), 1u);
      EXPECT_EQ(Text(g, "_XVAR"), "Tuple");
      EXPECT_EQ(Text(g, "_XLABEL"), Message(1101));
      EXPECT_EQ(Number(g, "_INTS"), 0);
      if (g.dynamic("_MARKERS")) { EXPECT_EQ(Text(g, "_MARKERS"), "ALL"); }
    }
    const OutputGraph* panel = d.findGraph("InfluenceStatPanel");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->templatePath, "Anvo.Norva.Graphics.InfluenceStatPanel22");
    EXPECT_EQ(panel->label, Message(1131) + " " + Message(1132));
    EXPECT_EQ(panel->contentsLabel, Message(1025));
    EXPECT_EQ(Text(*panel, "_YVAR"), "CovRatio");
    EXPECT_EQ(Tips(*panel),
              (std::vector<std::string>{"RLD", "CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "RMSE"}));
    const OutputGraph* distance = d.findGraph("DistancePlot");
    ASSERT_NE(distance, nullptr);
    EXPECT_EQ(Tips(*distance),
              (std::vector<std::string>{"CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "PRESS", "RMSE"}));
    const OutputGraph* press = d.findGraph("PRESSPlot");
    ASSERT_NE(press, nullptr);
    EXPECT_EQ(Text(*press, "_YVAR"), "PRESS");
    EXPECT_EQ(Text(*press, "_YLABEL"), Message(1093));
    EXPECT_EQ(Tips(*press), (std::vector<std::string>{"RLD", "CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "RMSE"}));
    // Six estimable fixed effects in one 2 x 3 panel, the two covariance
    // parameters side by side.
    const auto panels = Named(d, "InfluenceEstPanel");
    ASSERT_EQ(panels.size(), 2u);
    const auto theta = column(d.findTable("CovParms"), "Estimate");
    struct Want {
      int rows, cols, plots, deletion;
    } want[2] = {{2, 3, 6, 1109}, {1, 2, 2, 1112}};
    for (int k = 0; k < 2; k++) {
      const OutputGraph& g = *panels[(size_t)k];
      SCOPED_TRACE(k);
      EXPECT_EQ(Number(g, "_NROWS"), want[k].rows);
      EXPECT_EQ(Number(g, "_NCOLS"), want[k].cols);
      EXPECT_EQ(Number(g, "_NPLOTS"), want[k].plots);
      EXPECT_EQ(g.label, Message(1106, "yield") + " " + Message(want[k].deletion, 2) + " " + Message(1113));
      EXPECT_EQ(g.contentsLabel, Message(k == 0 ? 1085 : 1090, 1));
      EXPECT_EQ(Text(g, "_TITLE"), Message(k == 0 ? 1084 : 1086, "yield"));
      EXPECT_EQ(Text(g, "_SLABEL"), Message(1078));
      EXPECT_EQ(Tips(g), (std::vector<std::string>{"RLD", "CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "PRESS"}));
    }
    EXPECT_EQ(Text(*panels[1], "_YVAR2"), "CovP2");
    EXPECT_EQ(Text(*panels[1], "_PNAM1"), "Block");
    EXPECT_EQ(Text(*panels[1], "_PNAM2"), "Residual");
    for (int j = 0; j < 2; j++)
      EXPECT_TRUE(closeRel(Number(*panels[1], ("_EST" + std::to_string(j + 1)).c_str()), theta[(size_t)j], 1e-6));
  }

  ASSERT_EQ(runProcedure("oats.csv", model, "plots=(influencestatpanel(unpack) influenceestplot(unpack))"), 0);
  const Document& d = currentDocument();
  ExpectDrawnFromTheTable(d);
  const auto needles = Named(d, "InfluenceStatNeedle"), scatters = Named(d, "InfluenceStatScatter");
  ASSERT_EQ(needles.size(), 2u);
  ASSERT_EQ(scatters.size(), 2u);
  const OutputGraph* panel[4] = {needles[0], scatters[0], needles[1], scatters[1]};
  const std::vector<std::string> tips[4] = {{"RLD", "CookD", "CookDCP", "CovRatio", "CovRatioCP", "Iter", "RMSE"},
                                            {"RLD", "CookD", "CookDCP", "PRESS", "CovRatioCP", "Iter", "RMSE"},
                                            {"RLD", "CookD", "CovRatio", "CovRatioCP", "Iter", "RMSE"},
                                            {"RLD", "CookD", "CookDCP", "CovRatio", "Iter", "RMSE"}};
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    const OutputGraph& g = *panel[k];
    ASSERT_EQ(g.groupPath.size(), 2u);
    EXPECT_EQ(g.groupPath[1], "InfluenceStatPanel");
    EXPECT_EQ(Names(g), k % 2 ? kScatter : kNeedle);
    EXPECT_EQ(Text(g, "_XVAR"), "Tuple");
    EXPECT_EQ(Text(g, "_XLABEL"), Message(1101));
    EXPECT_EQ(g.label, Message(1133 + k, "yield"));
    EXPECT_EQ(Tips(g), tips[k]);
  }
  // One plot per estimable parameter, in a group per panel of the layout.
  const auto plots = Named(d, "InfluenceEstPlot");
  ASSERT_EQ(plots.size(), 8u);
  const char* yvars[8] = {"Parm1", "Parm2", "Parm3", "Parm5", "Parm6", "Parm7", "CovP1", "CovP2"};
  const char* names[8] = {"Intercept", "Variety Golden Rain", "Variety Marvellous", "nitro 0", "nitro 0.2",
                          "nitro 0.4", "Block", "Residual"};
  const auto beta = column(d.findTable("SolutionF"), "Estimate"), theta = column(d.findTable("CovParms"), "Estimate");
  const double estimates[8] = {beta[0], beta[1], beta[2], beta[4], beta[5], beta[6], theta[0], theta[1]};
  for (size_t k = 0; k < 8; k++) {
    SCOPED_TRACE(yvars[k]);
    const OutputGraph& g = *plots[k];
    const bool covariance = k >= 6;
    EXPECT_EQ(Text(g, "_YVAR"), yvars[k]);
    EXPECT_EQ(g.contentsLabel, names[k]);
    ASSERT_EQ(g.groupPath.size(), 2u);
    EXPECT_EQ(g.groupPath[1], "InfluenceEstPlot");
    EXPECT_EQ(Names(g).size(), 15u);
    EXPECT_EQ(Text(g, "_SLABEL"), Message(1078));
    EXPECT_EQ(Text(g, "_TITLE"), Message(covariance ? 1086 : 1084, "yield"));
    EXPECT_TRUE(closeRel(Number(g, "_ESTREF"), estimates[k], 1e-9));
    EXPECT_EQ(g.label, Message(1114, "yield") + " " + Message(covariance ? 1120 : 1117, names[k], 2) + " " +
                           Message(1124, Number(g, "_ESTREF")));
  }
  // The groups of the estimate plots: one panel of fixed effects, one of covariance parameters.
  std::vector<std::string> labels;
  for (const auto& g : d.groups)
    if (g.name == "InfluenceEstPlot") labels.push_back(g.label);
  EXPECT_EQ(labels, (std::vector<std::string>{Message(1085, 1), Message(1090, 1)}));
}

// Deletion by the levels of an effect: a request with USEINDEX numbers the
// levels on its axis, the others show the levels' values; the axis is chosen
// for each request.
TEST(InfluencePlots, LevelAxisPerRequest) {
  ASSERT_EQ(runProcedure("oats.csv",
                         "class Block Variety nitro; model yield = Variety nitro / influence(effect=Block); random Block;",
                         "plots(only)=(influencestatpanel(useindex) pressplot distanceplot(useindex))"),
            0);
  const Document& d = currentDocument();
  ExpectDrawnFromTheTable(d);
  ASSERT_EQ(d.graphs.size(), 3u);
  const struct {
    const char* graph;
    const char* xvar;
    int32_t label;
    int ints;
  } want[] = {{"InfluenceStatPanel", "Level", 1030, 1}, {"PRESSPlot", "EffectValue", 1055, 0},
              {"DistancePlot", "Level", 1030, 1}};
  for (const auto& k : want) {
    SCOPED_TRACE(k.graph);
    const OutputGraph* g = d.findGraph(k.graph);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Text(*g, "_XVAR"), k.xvar);
    EXPECT_EQ(Text(*g, "_XLABEL"), Message(k.label, "Block"));
    EXPECT_EQ(Number(*g, "_INTS"), k.ints);
  }
  EXPECT_EQ(column(d.findTable("Influence"), "Level"), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}
