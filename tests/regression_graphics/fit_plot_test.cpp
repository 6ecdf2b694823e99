// Fit-plot types and their refusals on one built data set, the grids of the
// fit table, and the templates and dynamic variables of the drawn plots.
#include <cfloat>
#include <cmath>

#include "zreg_levelize.h"

namespace {

using namespace zregtest;

// 60 rows: y, x1..x3, A (3 levels), B (2), a8 (8), a12 (12), a30 (30), w.
const std::string& Data() {
  // The static local is filled once, by the first caller, so later calls return the same path and
  // the file is written once per process.
  static const std::string path = [] {
    std::string t = "y,x1,x2,x3,A,B,a8,a12,a30,w\n";
    for (int i = 0; i < 60; i++) {
      // x1 runs from 0 (i = 0) to 7 (i = 20: 6 + 0.5 * 2) in steps of a half, so both ends are
      // exact in binary and in the CSV text, and tests can compare them with ==.
      const double x1 = i % 7 + 0.5 * (i % 3), x2 = (i * 5) % 11, x3 = (i * 3) % 13;
      // The sine is repeatable noise that keeps the residuals from vanishing. The last term
      // follows the level of A, so the class models have an effect to find.
      const double y = 3 + 0.7 * x1 - 0.2 * x2 + std::sin(i) + (i % 3);
      // A and B cycle with periods 3 and 2, so each of their six combinations gets 10 rows and the
      // interaction and nested models have no empty cell. The weight cycles through 1 to 4 and is
      // never zero.
      t += std::to_string(y) + "," + std::to_string(x1) + "," + std::to_string(x2) + "," + std::to_string(x3) + "," +
           std::string(1, (char)('a' + i % 3)) + "," + std::string(1, (char)('p' + i % 2)) + "," +
           std::to_string(i % 8) + "," + std::to_string(i % 12) + "," + std::to_string(i % 30) + "," +
           std::to_string(1 + i % 4) + "\n";
    }
    return efftest::writeCsv("zreg_fitplot", t);
  }();
  return path;
}

// One model with its graph settings and the decision it must lead to. An empty string stands for
// no class variables or no weight.
struct TypeCase {
  const char* what;
  const char* classes;
  const char* model;
  const char* weight;
  int contour, boxobs, check;
  // 1 to 7 is the type of a plot that can be drawn, a negative value is a refusal, and 0 is the
  // answer when only checking was asked for.
  int expected;
  int gridsize;     // after the decision (0: not checked)
  int groupWidth;   // group-text width, -1 not checked
  int classWidth;   // class-text width, -1 not checked
};

class FitPlotTypes : public GraphTest, public ::testing::WithParamInterface<TypeCase> {};

// Runs the decision alone, without drawing, then looks at what it left in the graph. The settings
// must be made before ZREG_SetFitPlotType, which reads them.
TEST_P(FitPlotTypes, DecisionAndRecord) {
  const TypeCase& c = GetParam();
  ASSERT_EQ(WithFit({Data(), c.classes, c.model, c.weight, ""},
                    [&](Fitted& f) {
                      ZregGraph* g = NewGraph(f);
                      g->setterOps->setContour(g, c.contour);
                      if (c.boxobs) g->setterOps->setBoxobs(g);
                      g->setterOps->setCheckPlotType(g, c.check);
                      EXPECT_EQ(ZREG_SetFitPlotType(g), c.expected) << c.what;
                      // A refusal and a mere check must both leave the graph as it was: no record
                      // and no grid size. The caller can then tell from a null fitPlotInfo that
                      // there is nothing to draw.
                      if (c.check || c.expected < 0) {
                        EXPECT_EQ(g->fitPlotInfo, nullptr) << c.what;
                        EXPECT_EQ(g->gridsize, 0) << c.what;
                      } else {
                        ASSERT_NE(g->fitPlotInfo, nullptr) << c.what;
                        EXPECT_EQ(g->fitPlotInfo->fitPlotType, c.expected);
                        if (c.gridsize) {
                          EXPECT_EQ(g->gridsize, c.gridsize) << c.what;
                        }
                        // A width of 0 is a real expectation (no group variable), which is why -1
                        // and not 0 marks an unchecked width.
                        if (c.groupWidth >= 0) {
                          EXPECT_EQ(g->fitPlotInfo->groupTextWidth, c.groupWidth) << c.what;
                        }
                        if (c.classWidth >= 0) {
                          EXPECT_EQ(g->fitPlotInfo->classTextWidth, c.classWidth) << c.what;
                        }
                        // -1 means the overall F has not been computed. The decision only sets up
                        // the record; filling the fit table brings the value, as
                        // OverallFWithoutErrorDegreesOfFreedom shows.
                        EXPECT_EQ(g->fitPlotInfo->overallF, -1);
                        // The margin is the 5% by which a contour grid is widened past the data,
                        // so it is checked for type 1 alone.
                        if (c.expected == 1) {
                          EXPECT_EQ(g->fitPlotInfo->gridMargin, 0.05);
                        }
                      }
                      ZREG_exitVepGraph(g);
                    }),
            0);
}

// The grid size counts intervals, so 199 gives 200 points on a line and 49 gives 50 on each axis.
// The refusals step over the default limits: 12 groups against a maxNSlice of 10, and 30 classes
// against a maxNClas of 25. A weight refuses the box plot with observations (-5) but not the plot
// of class means (5).
INSTANTIATE_TEST_SUITE_P(
    Cases, FitPlotTypes,
    ::testing::Values(
        TypeCase{"line", "", "y = x1", "", 0, 0, 0, 0, 199, 0, 0},
        TypeCase{"contour", "", "y = x1 x2", "", 2, 0, 0, 1, 49, 0, 0},
        TypeCase{"conditional", "", "y = x1 x2", "", 0, 0, 0, 2, 199, 0, 0},
        TypeCase{"groups of 8", "a8", "y = x1 a8", "", 0, 0, 0, 3, 199, 1, 0},
        TypeCase{"12 groups past maxNSlice", "a12", "y = x1 a12", "", 0, 0, 0, -1, 0, -1, -1},
        TypeCase{"box with observations, weighted", "A", "y = A", "w", 0, 1, 0, -5, 0, -1, -1},
        TypeCase{"box with observations", "A", "y = A", "", 0, 1, 0, 4, 199, 0, 1},
        TypeCase{"class means", "A", "y = A", "w", 0, 0, 0, 5, 199, 0, 1},
        TypeCase{"interaction", "A B", "y = A B A*B", "", 0, 0, 0, 6, 199, 1, 1},
        TypeCase{"nested", "A B", "y = A B(A)", "", 0, 0, 0, 7, 199, 1, 1},
        TypeCase{"30 classes past maxNClas", "a30", "y = a30", "", 0, 0, 0, -2, 0, -1, -1},
        TypeCase{"three regressors", "", "y = x1 x2 x3", "", 0, 0, 0, -3, 0, -1, -1},
        TypeCase{"checking only", "", "y = x1", "", 0, 0, 1, 0, 0, -1, -1}),
    [](const ::testing::TestParamInfo<TypeCase>& i) {
      // Test names may hold only letters, digits and underscores, so "groups of 8" becomes
      // "groups_of_8". The descriptions must still differ after this replacement.
      std::string s = i.param.what;
      for (char& ch : s)
        if (!std::isalnum((unsigned char)ch)) ch = '_';
      return s;
    });

// The groups of the nested plot: B within A.
TEST_F(GraphTest, NestedPlotGroupsTheNestedVariable) {
  WithFit({Data(), "A B", "y = A B(A)", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    ASSERT_EQ(ZREG_SetFitPlotType(g), 7);
    // varRoles lists the continuous variables first and the class variables after them, so class j
    // has its role at contCount + j.
    const int32_t nc = f.h->model->contCount;
    int32_t a = -1, b = -1;
    // The classes are looked up by name, so the test does not depend on their order in the model.
    // The name is built with its stored length rather than by relying on a terminator.
    for (int32_t j = 0; j < f.h->model->classCount; j++) {
      const std::string n(f.h->model->classVars[j].hostVar->name, f.h->model->classVars[j].hostVar->nameLength);
      (n == "A" ? a : b) = j;
    }
    // Role 1 is the class on the axis, here the outer variable A, and role 2 is the group, the
    // nested B.
    EXPECT_EQ(g->fitPlotInfo->varRoles[nc + a], 1);
    EXPECT_EQ(g->fitPlotInfo->varRoles[nc + b], 2);
    EXPECT_EQ(S(g->fitPlotInfo->groupName), "B");
    ZREG_exitVepGraph(g);
  });
}

// Fit-table grids: rows and the settings that decide them.
TEST_F(GraphTest, FitTableGrids) {
  // A zero gridsize or showCL leaves the graph's default alone. Without limits a linear fit needs
  // only its two end points, but limits are curved and need the full grid: 199 + 1 = 200 rows. The
  // conditional fit repeats its grid for 9 values of the second regressor.
  struct Grid {
    const char* model;
    int gridsize;
    int showCL;
    size_t rows;
  } cases[] = {
      {"y = x1", 0, 0, 2},          // linear, no limits shown: the two ends
      {"y = x1", 0, 1, 200},        // limits shown
      {"y = x1 x2", 49, 0, 18},     // conditional fit, linear: 2 x 9
      {"y = x1 x2", 49, 2, 450},    // with limits: 50 x 9
  };
  for (const Grid& c : cases) {
    // Tables are found by name, so output of the previous case has to go first or its "PhantomFit"
    // would be found again.
    qor::host::resetOutput();
    WithFit({Data(), "", c.model, "", ""}, [&](Fitted& f) {
      ZregGraph* g = NewGraph(f);
      g->alpha = 0;
      if (c.gridsize) g->setterOps->setGridsize(g, c.gridsize);
      if (c.showCL) g->setterOps->setShowCL(g, c.showCL);
      EXPECT_EQ(ZREG_ZlevFillFitTable(g), 0);
      EXPECT_EQ(g->alpha, 0.05);  // 0 reads as 0.05
      EXPECT_EQ(ZREG_ZlevFillFitTable(g), 0);  // the table exists: nothing more
      ZREG_exitVepGraph(g);
    });
    const auto* t = doc().findTable("PhantomFit");
    ASSERT_NE(t, nullptr) << c.model;
    EXPECT_EQ(t->rows.size(), c.rows) << c.model;
    // Index 1 asks for a second table of that name; its absence shows that the repeated fill call
    // wrote nothing.
    EXPECT_EQ(doc().findTable("PhantomFit", 1), nullptr);
    // the limit labels carry alpha 0.05
    const int lcl = t->columnIndex("_LCL_FIT");
    // The index must be checked before the cast to size_t, which would turn a negative result into
    // a huge subscript.
    ASSERT_GE(lcl, 0);
    EXPECT_NE(t->columns[(size_t)lcl].label.find("0.05"), std::string::npos) << t->columns[(size_t)lcl].label;
    // the grid runs over the observed range of x1: 0 to 7
    const int x = t->columnIndex("_XCONT1");
    EXPECT_EQ(t->rows.front()[(size_t)x].number, 0.0);
    EXPECT_EQ(t->rows.back()[(size_t)x].number, 7.0);
  }
}

// No error degrees of freedom: the mean square error is 0 and the overall F
// the large value with p 0.
TEST_F(GraphTest, OverallFWithoutErrorDegreesOfFreedom) {
  // Two rows and two parameters: the line y = 1 + 2x passes through both points and leaves 2 - 2 =
  // 0 error degrees of freedom.
  const std::string two = efftest::writeCsv("zreg_two", "y,x\n1,0\n3,1\n");
  WithFit({two, "", "y = x", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    // Limits are requested on purpose, so that the missing values below come from the degrees of
    // freedom and not from limits nobody asked for.
    g->setterOps->setShowCL(g, 1);
    ASSERT_EQ(ZREG_ZlevFillFitTable(g), 0);
    EXPECT_EQ(g->fitPlotInfo->overallF, DBL_MAX);
    EXPECT_EQ(g->fitPlotInfo->overallP, 0.0);
    ZREG_exitVepGraph(g);
  });
  const auto* t = doc().findTable("PhantomFit");
  ASSERT_NE(t, nullptr);
  // no t quantile with 0 degrees of freedom: no limits, the prediction stands
  EXPECT_TRUE(std::isnan(t->rows[0][(size_t)t->columnIndex("_LCLM_FIT")].number));
  // The first grid row is x = 0, where the exact line gives the intercept, 1.
  EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("_Predicted_FIT")].number, 1.0);
}

// The drawn fit plots: template, name and the dynamic variables that steer them.
TEST_F(GraphTest, FitPlotTemplatesAndDynamics) {
  struct Draw {
    const char* classes;
    const char* model;
    int boxobs;
    int boxpanel;
    const char* name;
    const char* templatePath;
    // Pairs of a dynamic variable and its expected text. Only the listed ones are compared; a plot
    // may carry more.
    std::vector<std::pair<const char*, const char*>> texts;
  } cases[] = {
      {"", "y = x1", 0, 0, "FitPlot", "Anvo.KTL.Graphics.Fit",
       {{"_XVAR", "_XCONT1"}, {"_XVAR_OBS", "_X3"}, {"_Y", "_Predicted_FIT"}, {"_UCL_OBS", "UCL"}}},
      {"a8", "y = x1 a8", 0, 0, "ANCOVAPlot", "Anvo.KTL.Graphics.ANCOVAPlot",
       {{"_GROUP", "_GROUP_FIT"}, {"_INDEX", "_INDEX_FIT"}, {"_LEGENDTITLE", "a8"}}},
      {"A", "y = A", 1, 2, "BoxPlot", "Anvo.KTL.Graphics.FitBoxPlot", {{"_XVAR_OBS", "_XCLAS_OBS"}}},
      {"A B", "y = A B A*B", 0, 0, "IntPlot", "Anvo.KTL.Graphics.IntPlot", {{"_XVAR", "_XCLAS"}, {"_GROUP", "_GROUP_FIT"}}},
      {"A B", "y = A B(A)", 0, 0, "NestPlot", "Anvo.KTL.Graphics.NestPlot", {{"_GROUP_OBS", "_GROUP_OBS"}}},
  };
  for (const Draw& c : cases) {
    qor::host::resetOutput();
    WithFit({Data(), c.classes, c.model, "", ""}, [&](Fitted& f) {
      ZregGraph* g = NewGraph(f);
      if (c.boxobs) g->setterOps->setBoxobs(g);
      if (c.boxpanel) g->setterOps->setBoxNpanelpos(g, c.boxpanel);
      // No call to ZREG_SetFitPlotType comes first: this entry makes the decision, fills the
      // tables and draws.
      g->renderOps->zlevFitPlots(g, nullptr, nullptr, nullptr);
      // Drawing must put the panel mode back and empty the name list, even after the paneled box
      // plot, or the next plot on the same graph would inherit them.
      EXPECT_EQ(g->boxPanelMode, 0);
      EXPECT_EQ(g->nameCount, 0);
      ZREG_exitVepGraph(g);
    });
    const auto* p = doc().findGraph(c.name);
    ASSERT_NE(p, nullptr) << c.model;
    EXPECT_EQ(p->templatePath, c.templatePath);
    for (const auto& [k, v] : c.texts) EXPECT_EQ(Txt(p->dynamic(k)), v) << c.model << " " << k;
    // A has three levels, so with two positions per panel the boxes cannot fit in one panel and
    // the plot must be split by the class column.
    if (c.boxpanel) {
      EXPECT_TRUE(p->paneled);
      EXPECT_EQ(p->panelVariable, "_XCLAS_OBS");
      EXPECT_EQ(p->panelSize, 2);
    }
  }
}

}  // namespace

namespace {

using namespace zregtest;

// Contour fit: the observation and fit tables get the extreme rows of each
// other's range, combined into "PhantomObs2" and "PhantomFit2".
TEST_F(GraphTest, ContourAppendSharesOneResponseRange) {
  // The ranges are copied out here because the graph is gone by the time the finished document is
  // examined.
  double fitMin = 0, fitMax = 0, obsMin = 0, obsMax = 0;
  WithFit({Data(), "", "y = x1 x2", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    g->setterOps->setContour(g, 1);
    g->setterOps->setGridsize(g, 10);
    g->renderOps->zlevFitPlots(g, nullptr, nullptr, nullptr);
    ZregFitPlotInfo* p = g->fitPlotInfo;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->fitPlotType, 1);
    fitMin = p->fitMin, fitMax = p->fitMax, obsMin = p->obsMin, obsMax = p->obsMax;
    ZREG_exitVepGraph(g);
  });
  const auto* g = doc().findGraph("ContourFit");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->templatePath, "Anvo.KTL.Graphics.ContourFit");
  EXPECT_EQ(Num(g->dynamic("_YMIN")), std::min(fitMin, obsMin));
  EXPECT_EQ(Num(g->dynamic("_YMAX")), std::max(fitMax, obsMax));
  // The fit grid widened by 5% reaches past the data, and the data past the grid.
  const size_t extraObs = (fitMin < obsMin) + (fitMax > obsMax);
  // Each comparison counts as 0 or 1, and a tie adds no row to either table. If the fit has the
  // lower minimum and the data the higher maximum, each table gains one row.
  const size_t extraFit = (obsMin < fitMin) + (obsMax > fitMax);
  // If both ranges were equal nothing would be appended, and the row count below would prove
  // nothing.
  ASSERT_GT(extraObs + extraFit, 0u);
  size_t rows = 0;
  // The graph holds indexes into the document's tables, not the tables themselves.
  for (int t : g->dataTables) rows += doc().tables[(size_t)t].rows.size();
  // 60 observations plus (10 + 1) * (10 + 1) = 121 grid points, plus the appended extremes.
  EXPECT_EQ(rows, 60 + 121 + extraObs + extraFit);
}

}  // namespace
