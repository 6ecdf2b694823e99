// The observation table: placeholder rows, default cutoffs and labels,
// frequencies, zero weights, the fit statistics at n = m, ID variables and
// the second fill.
#include <cmath>

#include "zreg_levelize.h"

namespace regression_graphics_obs_table_test {

namespace {

using namespace zregtest;

// Integer cells are widened to double, so index and observation columns compare like the others.
// An unknown column fails the test and yields NAN instead of indexing with a negative position.
// The row is not checked and must exist.
double Cell(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0) return NAN;
  const auto& x = t.rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}
// Trailing blanks are stripped, so a value padded to its column width still equals the plain text.
std::string Text(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0) return "";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// 12 rows: y, A (3 levels), B (2 levels), x, f (frequency), w (weight), id3 (3 characters), idn.
const std::string& Data() {
  // Written once and reused by later calls. A runs through a, b, c while B alternates p, q, so
  // each of the six A by B cells holds two rows, such as rows 1 and 7 for a and p. Row 2 alone has
  // frequency 2.5 and weight 0, which the frequency and weight tests depend on.
  static const std::string path = efftest::writeCsv(
      "zreg_obs",
      "y,A,B,x,f,w,id3,idn\n"
      "4.1,a,p,1,1,1,abc,101\n5.0,b,q,2,2.5,0,bcd,102\n6.2,c,p,3,1,2,cde,103\n3.9,a,q,4,1,1,def,104\n"
      "7.4,b,p,5,1,1,efg,105\n6.8,c,q,6,1,1,fgh,106\n5.5,a,p,7,1,2,ghi,107\n6.1,b,q,8,1,1,hij,108\n"
      "8.0,c,p,9,1,1,ijk,109\n4.4,a,q,10,1,1,jkl,110\n9.9,b,p,11,1,3,klm,111\n7.7,c,q,12,1,1,lmn,112\n");
  return path;
}

TEST_F(GraphTest, PlaceholderRowsWalkClassesGroupsAndLabels) {
  WithFit({Data(), "A B", "y = A B A*B", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    g->setterOps->setNoDiagnosticPanels(g);
    EXPECT_EQ(ZREG_ZlevFillObsTable(g, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g->fitPlotInfo->fitPlotType, 6);
    ZREG_exitVepGraph(g);
  });
  const auto* t = doc().findTable("PhantomObs");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u + 12u);
  const char* classes[] = {"a", "b", "c"};
  // B has only two levels, so the third placeholder row repeats the last one, q with index 2.
  const char* groups[] = {"p", "q", "q"};
  const int indexes[] = {1, 2, 2};
  const char* labels[] = {"Outlier", "Leverage", "Outlier and Leverage"};
  for (size_t r = 0; r < 3; r++) {
    EXPECT_TRUE(std::isnan(Cell(*t, r, "Observation")));
    EXPECT_TRUE(std::isnan(Cell(*t, r, "Predicted")));
    // The placeholders carry label indexes 2, 3 and 4. Index 1 has none: it is the category of an
    // observation that is neither outlier nor leverage point.
    EXPECT_EQ(Cell(*t, r, "_RsByLevIndex"), (double)(r + 2));
    EXPECT_EQ(Text(*t, r, "_RsByLevGroup"), labels[r]);
    EXPECT_EQ(Text(*t, r, "_XCLAS_OBS"), classes[r]);
    EXPECT_EQ(Text(*t, r, "_GROUP_OBS"), groups[r]);
    EXPECT_EQ(Cell(*t, r, "_INDEX_OBS"), indexes[r]);
  }
  // The observations follow in data order with their own texts and index.
  EXPECT_EQ(Cell(*t, 3, "Observation"), 1.0);
  EXPECT_EQ(Text(*t, 4, "_XCLAS_OBS"), "b");
  EXPECT_EQ(Cell(*t, 4, "_INDEX_OBS"), 2.0);
}

TEST_F(GraphTest, DefaultCutoffsAndStrictLabels) {
  WithFit({Data(), "", "y = x", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    g->setterOps->setNoDiagnosticPanels(g);
    g->setterOps->setShowSummaryLabels(g);
    ASSERT_EQ(ZREG_ZlevFillObsTable(g, nullptr, nullptr, nullptr), 0);
    ZregDiagFields* d = g->diagFields;
    // With 2 parameters (intercept and slope) and 12 observations the leverage cutoff is 2p/n =
    // 4/12, about 0.333. The Cook's D cutoff 4/n happens to be the same number here.
    EXPECT_DOUBLE_EQ(d->LeverageCutoff, 2.0 * 2 / 12);
    EXPECT_EQ(d->RstudentCutoff, 2.0);
    EXPECT_DOUBLE_EQ(d->CooksDCutoff, 4.0 / 12);
    // A second fill: nothing written, the names emptied.
    ZREG_setNamesDbl(g, T("_Z"), 1);
    EXPECT_EQ(ZREG_ZlevFillObsTable(g, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g->nameCount, 0);
    // Exactly at the cutoffs: not labelled.
    ObsStatRecord* o = ZREG_getObsInfo(g);
    double number = 7;
    // A label that is set points to this value, so reading 7 back tells it from an empty one. The
    // variable must live until the graph is released, which this lambda does itself.
    d->obsnum = &number;
    struct {
      double rstudent, leverage, cooks;
      int category;
      bool outlierLabel, cooksLabel;
    } cases[] = {{2.0, d->LeverageCutoff, d->CooksDCutoff, 1, false, false},
                 {-2.0000001, 0.1, 0.5, 2, true, true},
                 {0.5, 0.9, 0.1, 3, true, false},
                 {3.0, 0.9, NAN, 4, true, false}};
    // Rstudent counts by absolute value: -2.0000001 with leverage 0.1 is category 2, leverage 0.9
    // alone is 3, both together are 4. The outlier label goes with categories 2 to 4. The Cook's D
    // label follows its own cutoff only, and a missing cooksD gives none.
    for (const auto& c : cases) {
      o->rstudent = c.rstudent;
      o->leverage = c.leverage;
      o->cooksD = c.cooks;
      ZREG_setCurrentDiagnosticLabels(g);
      EXPECT_EQ(d->labelCategory, c.category) << c.rstudent;
      EXPECT_EQ(*static_cast<double*>(d->outlierLabel) == 7, c.outlierLabel) << c.rstudent;
      EXPECT_EQ(*static_cast<double*>(d->cooksLabel) == 7, c.cooksLabel) << c.rstudent;
    }
    ZREG_exitVepGraph(g);
  });
  EXPECT_EQ(doc().findTable("PhantomObs", 1), nullptr);
}

TEST_F(GraphTest, FrequencyWritesRoundedUpRows) {
  WithFit({Data(), "", "y = x", "", "f"}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    ASSERT_EQ(ZREG_ZlevFillObsTable(g, nullptr, nullptr, nullptr), 0);
    ZREG_exitVepGraph(g);
  });
  const auto* t = doc().findTable("PhantomObs");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows.size(), 11u + 3u);  // the frequency 2.5 gives 3 rows
  // Observation 2 fills rows 1 to 3 under the same number, which moves observation 3 to row 4.
  EXPECT_EQ(Cell(*t, 1, "Observation"), 2.0);
  EXPECT_EQ(Cell(*t, 3, "Observation"), 2.0);
  EXPECT_EQ(Cell(*t, 4, "Observation"), 3.0);
}

TEST_F(GraphTest, ZeroWeightKeepsOnlyTheMeanLimits) {
  Model m{Data(), "", "y = x", "w", ""};
  m.zeroWeights = true;
  WithFit(m, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    ASSERT_EQ(ZREG_ZlevFillObsTable(g, nullptr, nullptr, nullptr), 0);
    ZREG_exitVepGraph(g);
  });
  const auto* t = doc().findTable("PhantomObs");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 12u);
  EXPECT_EQ(Cell(*t, 1, "Weight"), 0.0);
  // Individual limits need the variance s2/w, which weight 0 cannot give; the mean limits do
  // without it. Leverage is missing in the table, although zobstat leaves 0 in its record for
  // weight 0.
  for (const char* c : {"Leverage", "RStudent", "CooksD", "LCL", "UCL"})
    EXPECT_TRUE(std::isnan(Cell(*t, 1, c))) << c;
  for (const char* c : {"LCLM", "UCLM", "Predicted", "Residual"}) EXPECT_FALSE(std::isnan(Cell(*t, 1, c))) << c;
  EXPECT_FALSE(std::isnan(Cell(*t, 0, "Leverage")));
}

TEST_F(GraphTest, FitStatisticsWithAsManyObservationsAsParameters) {
  const std::string two = efftest::writeCsv("zreg_nm", "y,x\n1,0\n3,1\n");
  WithFit({two, "", "y = x", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    ZREG_killFacts(g);
    ASSERT_EQ(ZREG_ZlevFillObsTable(g, nullptr, nullptr, nullptr), 0);
    g->setterOps->setName(g, T("Facts"));
    g->renderOps->renderplot(g, T("Graphics.X"));
    ZREG_exitVepGraph(g);
  });
  const auto* p = doc().findGraph("Facts");
  ASSERT_NE(p, nullptr);
  for (const char* k : {"_RMSE", "_ADJRSQ", "_SIGMAFULL"}) EXPECT_EQ(Num(p->dynamic(k)), 0.0) << k;
  // A line through two points leaves 2 - 2 = 0 error degrees of freedom and no residual. Num
  // returns -12345.678 for an absent variable, so these checks also prove that each statistic was
  // sent, as a missing value.
  for (const char* k : {"_JP", "_PC", "_SP", "_GMSEP", "_CP", "_AIC"}) EXPECT_TRUE(std::isnan(Num(p->dynamic(k)))) << k;
  EXPECT_EQ(Num(p->dynamic("_RSQUARE")), 1.0);
  EXPECT_EQ(Num(p->dynamic("_NOBS")), 2.0);
  EXPECT_EQ(Num(p->dynamic("_NPARM")), 2.0);
}

TEST_F(GraphTest, IdVariablesOfLengthsThreeAndEight) {
  WithFit({Data(), "", "y = x", "", ""}, [&](Fitted& f) {
    ZregGraph* g = NewGraph(f);
    int32_t a = 0, b = 0;
    ASSERT_EQ(xvfind(static_cast<QorDataSet*>(f.dataSet), "id3", 3, &a, 0), 0);
    ASSERT_EQ(xvfind(static_cast<QorDataSet*>(f.dataSet), "idn", 3, &b, 0), 0);
    static int32_t numbers[2];
    numbers[0] = a;
    numbers[1] = b;
    g->setterOps->setIdVars(g, 2, numbers);
    EXPECT_EQ(g->numIdVars, 2);
    ASSERT_NE(g->diagFields, nullptr);
    // One buffer width serves both variables: the larger of 3 characters and the 8 bytes of a
    // number. The mixed list reports the character type, yet idn still arrives as a number in its
    // own column below.
    EXPECT_EQ(g->diagFields->idWidth, 8);
    EXPECT_EQ(g->diagFields->idType, QOR_VAR_CHARACTER);
    EXPECT_NE(g->getOps->getIdBuffer(g), nullptr);
    ASSERT_EQ(ZREG_ZlevFillObsTable(g, nullptr, nullptr, nullptr), 0);
    ZREG_exitVepGraph(g);
    // Without a model there are no ID variables.
    ZregGraph* bare = ZREG_registerVepGraph(T("Anvo.KTL"));
    // The call is ignored because setRegi has not run on this graph, so the model has to be set
    // before the ID variables.
    bare->setterOps->setIdVars(bare, 2, numbers);
    EXPECT_EQ(bare->numIdVars, 0);
    ZREG_exitVepGraph(bare);
  });
  const auto* t = doc().findTable("PhantomObs");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Text(*t, 2, "_ID1"), "cde");
  EXPECT_EQ(Cell(*t, 2, "_ID2"), 103.0);
}

}  // namespace

}  // namespace regression_graphics_obs_table_test
