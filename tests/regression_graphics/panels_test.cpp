// Panels and the diagnostics entry: layouts, when panels are drawn and with
// which variables, and the graphs each setting of the diagnostics draws.
#include <cmath>

#include "zreg_levelize.h"

namespace regression_graphics_panels_test {

namespace {

using namespace zregtest;

TEST_F(GraphTest, PanelLayouts) {
  // Expected grid for a number of plots and a panel kind. With kind 5, 7 plots take 2 x 2 panels
  // (4 + 3) and 9 take 2 x 3 panels (6 + 3). Kind 3 puts its plots in one row, and noPanels forces
  // single cells whatever the count.
  struct Layout {
    int plots, kind, rows, cols;
    bool noPanels;
  } cases[] = {{7, 5, 2, 2, false}, {5, 5, 2, 3, false}, {3, 5, 2, 2, false}, {9, 5, 2, 3, false},
               {10, 0, 2, 3, false}, {8, 5, 2, 2, false}, {12, 5, 2, 3, false}, {2, 3, 1, 2, false},
               {3, 3, 1, 3, false}, {1, 4, 1, 1, false}, {6, 4, 2, 2, false}, {6, 5, 1, 1, true}};
  qortest::runInStep([&] {
    ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
    g->setterOps->setClassManager(g, NewManager());
    for (const Layout& c : cases) {
      if (c.noPanels) g->setterOps->setNoPanels(g);
      ZREG_initializePanel(g, c.plots, c.kind, nullptr, nullptr);
      EXPECT_EQ(g->numberOfRows, c.rows) << c.plots << " kind " << c.kind;
      EXPECT_EQ(g->numberOfCols, c.cols) << c.plots << " kind " << c.kind;
      EXPECT_EQ(g->plotNum, 1);
      ZREG_killPanel(g);
      // Undoes setNoPanels, which would otherwise carry over to any case added after the last one.
      g->setterOps->setUsePanels(g);
    }
    ZREG_exitVepGraph(g);
  });
}

// Seven plots in 2 x 2 panels: drawn at the 4th and the 7th cell.
TEST_F(GraphTest, SevenPlotsInTwoPanels) {
  std::vector<size_t> drawnAfter;
  ASSERT_EQ(qortest::runInStep([&] {
              ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
              ZregSetterOps* s = g->setterOps;
              s->setClassManager(g, NewManager());
              s->setTemplate(g, T("Graphics.ResidualPanel"));
              ZREG_initializePanel(g, 7, 5, T("Residual Plots"), T("ResidualPlots"));
              // The panel name becomes the name of each graph, while the last argument of
              // ZREG_initializePanel names the group the graphs are filed under.
              s->setPanelName(g, T("ResidualPanel"));
              EXPECT_EQ(S(g->title), "Residual Plots");
              for (int i = 1; i <= 7; i++) {
                s->setPanel(g);
                // Counting the graphs after each call shows which cell triggers the drawing, not
                // just how many panels come out.
                drawnAfter.push_back(qor::host::currentDocument().graphs.size());
              }
              EXPECT_NE(g->panelGroup, nullptr);  // 7 plots: closed only by the end of the set
              ZREG_killPanel(g);
              ZREG_exitVepGraph(g);
            }),
            0);
  // The 4th call fills the 2 x 2 grid and draws it. The 7th is the last announced plot, so the
  // second panel is drawn with one cell still empty.
  EXPECT_EQ(drawnAfter, (std::vector<size_t>{0, 0, 0, 1, 1, 1, 2}));
  ASSERT_EQ(doc().graphs.size(), 2u);
  const auto& a = doc().graphs[0];
  const auto& b = doc().graphs[1];
  EXPECT_EQ(a.templatePath, "Anvo.KTL.Graphics.ResidualPanel");
  EXPECT_EQ(a.name, "ResidualPanel");
  // The count is per panel, 4 and then 3, not the 7 plots of the whole set.
  EXPECT_EQ(Num(a.dynamic("_NPLOTS")), 4);
  // Equals the number of columns when the bottom row is full. The second panel has 3 plots for 4
  // cells, so it gets 0.
  EXPECT_EQ(Num(a.dynamic("_NAXISCOMP")), 2);
  EXPECT_EQ(Txt(a.dynamic("_SHRINKFONTS")), "True");
  EXPECT_EQ(Txt(a.dynamic("_PANELLABEL")), "Panel 1");
  EXPECT_EQ(a.label, "Residual Plots: Panel 1");
  EXPECT_EQ(Num(b.dynamic("_NPLOTS")), 3);
  EXPECT_EQ(Num(b.dynamic("_NAXISCOMP")), 0);
  EXPECT_EQ(Num(b.dynamic("_MAKEPLOT3")), 1);
  // Cells beyond the third plot are switched off by a missing value, not by leaving the variable
  // out: an absent variable would make Num return -12345.678 and fail here.
  for (const char* k : {"_MAKEPLOT4", "_MAKEPLOT5", "_MAKEPLOT6"}) EXPECT_TRUE(std::isnan(Num(b.dynamic(k)))) << k;
  EXPECT_EQ(b.groupPath, std::vector<std::string>{"ResidualPlots"});
}

// Five plots: one 2 x 3 panel at the 5th cell, labelled "Panel" inside the open group.
TEST_F(GraphTest, FivePlotsInOnePanel) {
  ASSERT_EQ(qortest::runInStep([&] {
              ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
              ZregSetterOps* s = g->setterOps;
              s->setClassManager(g, NewManager());
              s->setTemplate(g, T("Graphics.ResidualPanel"));
              ZREG_initializePanel(g, 5, 5, T("Residual Plots"), T("ResidualPlots"));
              for (int i = 1; i <= 5; i++) s->setPanel(g);
              EXPECT_NE(g->panelGroup, nullptr);  // open until the end of the set
              ZREG_killPanel(g);
              EXPECT_EQ(g->panelGroup, nullptr);
              // One check for three resets: none of these counts is negative, so a sum of 0 means
              // that ZREG_killPanel cleared them all.
              EXPECT_EQ(g->numberOfRows + g->numberOfCols + g->plotNum, 0);
              ZREG_exitVepGraph(g);
            }),
            0);
  ASSERT_EQ(doc().graphs.size(), 1u);
  // A set that fits in one panel gets no number, unlike the "Panel 1" of the seven-plot set.
  EXPECT_EQ(doc().graphs[0].contentsLabel, "Panel");
  EXPECT_EQ(Num(doc().graphs[0].dynamic("_NROWS")), 2);
  EXPECT_EQ(Num(doc().graphs[0].dynamic("_NCOLS")), 3);
  EXPECT_EQ(Num(doc().graphs[0].dynamic("_NPLOTS")), 5);
  EXPECT_EQ(Num(doc().graphs[0].dynamic("_NAXISCOMP")), 0);  // the bottom row is not full
}

// Kind 3 with two plots: 1 x 2 and no font shrinking.
TEST_F(GraphTest, TwoPlotsSideBySide) {
  qortest::runInStep([&] {
    ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
    g->setterOps->setClassManager(g, NewManager());
    g->setterOps->setTemplate(g, T("Graphics.P"));
    ZREG_initializePanel(g, 2, 3, nullptr, nullptr);
    g->setterOps->setPanel(g);
    g->setterOps->setPanel(g);
    ZREG_killPanel(g);
    ZREG_exitVepGraph(g);
  });
  ASSERT_EQ(doc().graphs.size(), 1u);
  // The variable is not sent at all, which differs from sending it with another value.
  EXPECT_EQ(doc().graphs[0].dynamic("_SHRINKFONTS"), nullptr);
  EXPECT_EQ(Num(doc().graphs[0].dynamic("_NCOLS")), 2);
}

const std::string& Regressors() {
  static const std::string path = [] {
    std::string t = "y,x1,x2,x3,A\n";
    for (int i = 0; i < 30; i++) {
      // Everything is computed from i, with cos(i) in place of random noise, so the data are the
      // same on every run. For i = 1: x1 = 1, x2 = 7, x3 = 3, A = b and y = 1 + 1 - 3.5 + 0.7 +
      // 0.540302 = -0.259698.
      const double x1 = i % 5, x2 = (i * 7) % 9, x3 = (i * 3) % 11;
      t += std::to_string(1 + x1 - 0.5 * x2 + 0.1 * x1 * x2 + std::cos(i)) + "," + std::to_string(x1) + "," +
           std::to_string(x2) + "," + std::to_string(x3) + "," + std::string(1, (char)('a' + i % 2)) + "\n";
    }
    return efftest::writeCsv("zreg_regressors", t);
  }();
  return path;
}

// One setting of the diagnostics and the graphs it must draw. settings is a plain function
// pointer, so its lambdas cannot capture; null keeps the defaults of NewGraph. graphs holds
// "name|template" entries in drawing order.
struct DiagnosticsCase {
  const char* what;
  const char* classes;
  const char* model;
  void (*settings)(ZregGraph*);
  std::vector<std::string> graphs;
};

class Diagnostics : public GraphTest, public ::testing::WithParamInterface<DiagnosticsCase> {};

TEST_P(Diagnostics, GraphsDrawn) {
  const DiagnosticsCase& c = GetParam();
  WithFit({Regressors(), c.classes, c.model, "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    // The settings have to be in place before zlevDiagnostics, which fills the observation table
    // and draws in a single call.
    if (c.settings) c.settings(g);
    EXPECT_EQ(g->renderOps->zlevDiagnostics(g, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g->nameCount, 0);
    ZREG_exitVepGraph(g);
  });
  // Compares whole lists, so an extra graph or a changed order fails as well. SetUp resets the
  // document before each case, which keeps graphs of earlier cases out.
  EXPECT_EQ(graphList(), c.graphs) << c.what;
}

const std::string P = "Anvo.KTL.Graphics.";
INSTANTIATE_TEST_SUITE_P(
    Cases, Diagnostics,
    ::testing::Values(
        DiagnosticsCase{"panels", "", "y = x1", nullptr,
                        {"DiagnosticsPanel|" + P + "FitSummary", "ResidualPlots|" + P + "Residual"}},
        DiagnosticsCase{"single plots",
                        "",
                        "y = x1",
                        [](ZregGraph* g) { g->setterOps->setNoDiagnosticPanels(g); },
                        {"ResidualByPredicted|" + P + "ResidualByPredicted", "RStudentByPredicted|" + P +
                             "RStudentByPredicted", "RStudentByLeverage|" + P + "RStudentByLeverage",
                         "QQPlot|" + P + "QQ", "ObservedByPredicted|" + P + "ObservedByPredicted",
                         "CooksDPlot|" + P + "CooksD", "ResidualHistogram|" + P + "ResidualHistogram",
                         "RFPlot|" + P + "RF", "ResidualPlots|" + P + "Residual"}},
        DiagnosticsCase{"single plots without leverage",
                        "",
                        "y = x1",
                        [](ZregGraph* g) {
                          g->setterOps->setNoDiagnosticPanels(g);
                          // Without leverage both RStudent plots and the Cook's D plot drop out,
                          // the histogram moves up to second place, and AbsResidualByPredicted
                          // joins after ObservedByPredicted.
                          g->setterOps->setNoLeverage(g);
                          g->setterOps->setFitSummaryLast(g, 1);
                        },
                        {"ResidualByPredicted|" + P + "ResidualByPredicted", "ResidualHistogram|" + P +
                             "ResidualHistogram", "QQPlot|" + P + "QQ", "RFPlot|" + P + "RF",
                         "ObservedByPredicted|" + P + "ObservedByPredicted", "AbsResidualByPredicted|" + P +
                             "AbsoluteResidual", "ResidualPlots|" + P + "Residual"}},
        DiagnosticsCase{"fit summary last 1",
                        "",
                        "y = x1",
                        [](ZregGraph* g) {
                          g->setterOps->setNoDiagnosticPanels(g);
                          g->setterOps->setFitSummaryLast(g, 1);
                          // The first eight graphs match the "single plots" case. With the
                          // residual plots off, the list ends in ResidualBoxplot instead of
                          // ResidualPlots.
                          g->setterOps->setNoResidualPlots(g);
                        },
                        {"ResidualByPredicted|" + P + "ResidualByPredicted", "RStudentByPredicted|" + P +
                             "RStudentByPredicted", "RStudentByLeverage|" + P + "RStudentByLeverage",
                         "QQPlot|" + P + "QQ", "ObservedByPredicted|" + P + "ObservedByPredicted",
                         "CooksDPlot|" + P + "CooksD", "ResidualHistogram|" + P + "ResidualHistogram",
                         "RFPlot|" + P + "RF", "ResidualBoxplot|" + P + "ResidualBoxplot"}},
        DiagnosticsCase{"fit summary last 3",
                        "",
                        "y = x1",
                        [](ZregGraph* g) {
                          g->setterOps->setFitSummaryLast(g, 3);
                          // Panels stay on here, so the whole summary is still one graph, and no
                          // separate box plot is expected.
                          g->setterOps->setNoResidualPlots(g);
                        },
                        {"DiagnosticsPanel|" + P + "FitSummary"}},
        DiagnosticsCase{"three regressors", "", "y = x1 x2 x3", nullptr, {"DiagnosticsPanel|" + P + "FitSummary"}},
        DiagnosticsCase{"class effect between regressors", "A", "y = x1 A x2", nullptr,
                        {"DiagnosticsPanel|" + P + "FitSummary", "ResidualPlots|" + P + "ResidualPanel"}},
        DiagnosticsCase{"main effects only",
                        "",
                        "y = x1 x2 x1*x2",
                        [](ZregGraph* g) {
                          // Restricts the residual plots to main effects: x1 and x2 share one
                          // ResidualPanel and x1*x2 gets no plot. Turning the fit summary off
                          // removes the DiagnosticsPanel that would come first.
                          g->setterOps->setResidByMainFX(g, 1);
                          g->setterOps->setNoFitSummary(g);
                        },
                        {"ResidualPlots|" + P + "ResidualPanel"}}),
    [](const ::testing::TestParamInfo<DiagnosticsCase>& i) {
      // Test names may hold only letters, digits and underscores, so "fit summary last 1" becomes
      // "fit_summary_last_1". Descriptions must remain distinct after this replacement, since
      // GoogleTest rejects duplicate names.
      std::string s = i.param.what;
      for (char& ch : s)
        if (!std::isalnum((unsigned char)ch)) ch = '_';
      return s;
    });

// The residual plots name their columns: with main effects only, x1 and x2
// on "_X1" and "_X2", the interaction advancing the numbering to 3.
TEST_F(GraphTest, ResidualPlotColumns) {
  // The class effect A takes no number: x1 gets 1, x2 gets 2 and x1*x2 gets 3.
  WithFit({Regressors(), "A", "y = x1 A x2 x1*x2", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    g->setterOps->setResidByMainFX(g, 1);
    g->setterOps->setNoFitSummary(g);
    g->renderOps->zlevDiagnostics(g, nullptr, nullptr, nullptr);
    ZREG_exitVepGraph(g);
  });
  const auto* p = doc().findGraph("ResidualPlots");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Txt(p->dynamic("_XVAR1")), "_X1");
  EXPECT_EQ(Txt(p->dynamic("_XVAR2")), "_X2");
  EXPECT_EQ(Num(p->dynamic("_HEIGHT")), 360);
  // Two plots although three columns are numbered; the interaction's column goes to the
  // observation table without being plotted.
  EXPECT_EQ(Num(p->dynamic("_NPLOTS")), 2);
  const auto* obs = doc().findTable("PhantomObs");
  ASSERT_NE(obs, nullptr);
  EXPECT_GE(obs->columnIndex("_X3"), 0);  // the interaction's column
}

}  // namespace

}  // namespace regression_graphics_panels_test
