// One-sided limits of the service's statements on a restored fit: the open
// end of each interval is the infinity it stands for (.I above, .M below) in
// the document, as the JSON file gives it back, and the closed end is the
// estimate less (or plus) the one-sided t quantile times the standard error.
#include <cmath>
#include <string>
#include <vector>

#include "osk_program.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/status.h"

namespace {

using qor::host::Document;
using qor::host::OutputTable;

double cellOf(const OutputTable* t, size_t row, const std::string& column) {
  for (size_t j = 0; j < t->columns.size(); j++)
    if (qor::host::sameName(t->columns[j].name, column) && row < t->rows.size()) return t->rows[row][j].number;
  ADD_FAILURE() << t->name << " has no cell " << column << " in row " << row;
  return 0;
}

// The letter of a special missing value, or 0 for a number.
char letterOf(double v) { return qorIsMissing(v) ? qorMissingLetter(v) : 0; }

TEST(OskOpenLimits, OneSidedIntervalsShowTheirOpenEndAsInfinity) {
  const oskprog::ProgramRun run = oskprog::runProgram(
      "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;"
      "store work.wbopen; run;\n"
      "proc dru restore=work.wbopen;\n"
      "lsmeans tension / diff=controlu('H') cl adjust=dunnett;\n"
      "lsmeans tension / diff=controll('H') cl;\n"
      "lsmestimate tension 'L-H' -1 1 0 / upper cl exp;\n"
      "lsmestimate tension 'L-H' -1 1 0 / lower cl adjust=bon;\n"
      "estimate 'L-H' tension -1 1 0 / upper cl;\n"
      "run;\n");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  Document d;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(run.json, &d, &error)) << error;
  double t95 = 0;
  ASSERT_EQ(zqt(&t95, 0.95, 48), 0);

  struct Case {
    const char* table;
    int nth;
    const char* open;    // the open end's column
    char letter;         // 'I' or 'M'
    const char* closed;  // the closed end's column, -1 below or +1 above the estimate
    int side;
  };
  const std::vector<Case> cases = {
      {"Diffs", 0, "Upper", 'I', "Lower", -1},        {"Diffs", 0, "AdjUpper", 'I', "", 0},
      {"Diffs", 1, "Upper", 'I', "Lower", -1},        {"LSMEstimates", 0, "Upper", 'I', "Lower", -1},
      {"LSMEstimates", 0, "UpperExp", 'I', "", 0},    {"LSMEstimates", 1, "Lower", 'M', "Upper", 1},
      {"LSMEstimates", 1, "AdjLower", 'M', "", 0},    {"Estimates", 0, "Upper", 'I', "Lower", -1},
  };
  for (const Case& c : cases) {
    const std::string at = std::string(c.table) + " " + std::to_string(c.nth) + " " + c.open;
    const OutputTable* t = d.findTable(c.table, c.nth);
    ASSERT_NE(t, nullptr) << at;
    ASSERT_FALSE(t->rows.empty()) << at;
    for (size_t i = 0; i < t->rows.size(); i++) {
      EXPECT_EQ(letterOf(cellOf(t, i, c.open)), c.letter) << at << " row " << i;
      if (!c.side) continue;
      const double want = cellOf(t, i, "Estimate") + c.side * t95 * cellOf(t, i, "StdErr");
      EXPECT_NEAR(cellOf(t, i, c.closed), want, 1e-9 * std::fabs(want)) << at << " row " << i;
    }
  }
  // The exponentiated closed end follows its limit; no cell holds the
  // largest double.
  const OutputTable* e = d.findTable("LSMEstimates", 0);
  EXPECT_NEAR(cellOf(e, 0, "LowerExp"), std::exp(cellOf(e, 0, "Lower")), 1e-9 * cellOf(e, 0, "LowerExp"));
  EXPECT_EQ(run.json.find("1.7976931348623157e+308"), std::string::npos);
}

}  // namespace
