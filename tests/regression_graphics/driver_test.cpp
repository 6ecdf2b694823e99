// End to end: a data file levelized and fitted, a graph with the prefix
// "Anvo.KTL" drawing the diagnostics and the fit plot, the document written
// to zreg_<case>.json; its observation table, fit table and facts against R.
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "output/renderers.h"
#include "zreg_levelize.h"

namespace {

using namespace zregtest;
using nlohmann::json;

// The static keeps the parsed file after the first call, and later calls share it. A file that is
// absent or malformed makes json::parse throw, so the tests do not go on with empty data.
const json& Reference() {
  static const json j = [] {
    std::ifstream in(qortest::sharedPath("reference/ktl/regression_graphics.json"));
    return json::parse(in);
  }();
  return j;
}

// A null in the reference stands for a missing number and is met by NaN; get<double>() would throw
// on it. The tolerance is relative above 1 and absolute below: 250 allows 2.5e-7, 0.01 allows
// 1e-9.
void ExpectClose(double got, const json& want, const std::string& what) {
  if (want.is_null()) {
    EXPECT_TRUE(std::isnan(got)) << what;
    return;
  }
  const double w = want.get<double>();
  EXPECT_NEAR(got, w, 1e-9 * std::max(1.0, std::fabs(w))) << what;
}

double Cell(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0) {
    // The NaN alone would pass against a null reference, so a missing column is recorded as a
    // failure here.
    ADD_FAILURE() << t.name << " has no column " << column;
    return NAN;
  }
  const qor::host::OutputCell& x = t.rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}
std::string CellText(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0) return "<none>";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// name is also the key into the reference, part of the output file's name and the test's name, so
// it is limited to letters, digits and underscores. With a gridsize of 0 the setter is not called.
struct Case {
  const char* name;
  Model model;
  int expectedType;
  int gridsize;
};

class Driver : public GraphTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Driver, TablesAndFactsEqualTheReference) {
  const Case& c = GetParam();
  // Copied out of the step, because they are compared after the graph has been closed. No case
  // expects type -99, so a step that breaks off before the copy is noticed.
  double overallF = -1, overallP = -1;
  int type = -99;
  ASSERT_EQ(WithFit(c.model,
                    [&](Fitted& f) {
                      ZregGraph* g = NewGraph(f);
                      ZregSetterOps* s = g->setterOps;
                      if (c.gridsize) s->setGridsize(g, c.gridsize);
                      s->setShowCL(g, 1);
                      s->setShowCL(g, 2);
                      EXPECT_EQ(g->renderOps->zlevDiagnostics(g, nullptr, nullptr, nullptr), 0);
                      g->renderOps->zlevFitPlots(g, nullptr, nullptr, nullptr);
                      ASSERT_NE(g->fitPlotInfo, nullptr);
                      type = g->fitPlotInfo->fitPlotType;
                      overallF = g->fitPlotInfo->overallF;
                      overallP = g->fitPlotInfo->overallP;
                      ZREG_exitVepGraph(g);
                    }),
            0);
  {
    // The block closes the file before the checks begin, so the whole document is written out even
    // when one of them fails.
    std::ofstream out(std::string("zreg_") + c.name + ".json");
    out << qor::host::renderJson(doc());
  }
  EXPECT_EQ(type, c.expectedType);
  const json& ref = Reference()[c.name];
  const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
  ASSERT_NE(obs, nullptr);
  if (ref.contains("obs")) {
    size_t matched = 0;
    for (size_t r = 0; r < obs->rows.size(); r++) {
      const double number = Cell(*obs, r, "Observation");
      if (std::isnan(number)) continue;  // placeholder rows
      // Observation numbers count from 1 and the reference list from 0: observation 1 is element
      // 0. The row index r will not do, as placeholder rows shift it.
      const json& o = ref["obs"][(size_t)number - 1];
      const std::string at = std::string(c.name) + " observation " + std::to_string((int)number);
      const struct {
        const char* column;
        const char* key;
      } cols[] = {{"Predicted", "predicted"}, {"Residual", "residual"}, {"Leverage", "leverage"},
                  {"RStudent", "rstudent"},   {"CooksD", "cooksD"},     {"LCL", "lcl"},
                  {"UCL", "ucl"},             {"LCLM", "lclm"},         {"UCLM", "uclm"}};
      for (const auto& k : cols) ExpectClose(Cell(*obs, r, k.column), o[k.key], at + " " + k.column);
      matched++;
    }
    // Without this count, reference observations that the table lacks would pass unseen.
    EXPECT_EQ(matched, ref["obs"].size());
  }
  // The facts travel with every graph of the graph object.
  const qor::host::OutputGraph* panel = doc().findGraph("DiagnosticsPanel");
  ASSERT_NE(panel, nullptr);
  // The reference decides which facts are looked up; a further one on the panel is not noticed.
  for (const auto& [k, v] : ref["facts"].items()) {
    ASSERT_NE(panel->dynamic(k), nullptr) << k;
    ExpectClose(Num(panel->dynamic(k)), v, std::string(c.name) + " " + k);
  }
  if (ref.contains("overallF")) {
    ExpectClose(overallF, ref["overallF"]["F"], "overall F");
    ExpectClose(overallP, ref["overallF"]["p"], "overall p");
  }
  if (ref.contains("fitgrid")) {
    const qor::host::OutputTable* fit = doc().findTable("PhantomFit");
    ASSERT_NE(fit, nullptr);
    // ASSERT, because the loop indexes the reference by the table's row number.
    ASSERT_EQ(fit->rows.size(), ref["fitgrid"].size());
    for (size_t r = 0; r < fit->rows.size(); r++) {
      const json& p = ref["fitgrid"][r];
      const std::string at = std::string(c.name) + " grid row " + std::to_string(r);
      ExpectClose(Cell(*fit, r, "_XCONT1"), p["dose"], at + " dose");
      ExpectClose(Cell(*fit, r, "_Predicted_FIT"), p["predicted"], at);
      ExpectClose(Cell(*fit, r, "_LCLM_FIT"), p["lclm"], at + " lclm");
      ExpectClose(Cell(*fit, r, "_UCLM_FIT"), p["uclm"], at + " uclm");
      ExpectClose(Cell(*fit, r, "_LCL_FIT"), p["lcl"], at + " lcl");
      ExpectClose(Cell(*fit, r, "_UCL_FIT"), p["ucl"], at + " ucl");
      // Grid rows carry a group just where the reference has one; the text is compared without its
      // trailing blanks.
      if (p.contains("group")) {
        EXPECT_EQ(CellText(*fit, r, "_GROUP_FIT"), p["group"].get<std::string>()) << at;
        EXPECT_EQ(Cell(*fit, r, "_INDEX_FIT"), p["index"].get<double>()) << at;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Driver,
    ::testing::Values(Case{"toothgrowth_dose", {"toothgrowth", "", "len = dose", "", ""}, 0, 199},
                      Case{"mtcars_weighted", {"mtcars", "", "mpg = wt hp", "drat", ""}, 2, 0},
                      Case{"warpbreaks_twoway", {"warpbreaks", "wool tension", "breaks = wool tension wool*tension", "", ""},
                           6, 0},
                      Case{"toothgrowth_ancova", {"toothgrowth", "supp", "len = supp dose supp*dose", "", ""}, 3, 199}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
