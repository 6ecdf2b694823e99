// The columns that say how LS-means of a stored fit were formed: "Margins"
// (OM=), "ByLevel" (BYLEVEL) and one column per covariate under AT, through
// the Dru procedure, with the LS-means against lm fits in R.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_cells.h"
#include "osk_program.h"

namespace osk_core_lsm_margins_test {
namespace {

using oskprog::columnOf;
using oskprog::number;
using oskprog::runProgram;
using oskprog::tablesNamed;

const nlohmann::json& cell(const nlohmann::json& t, size_t row, const std::string& column) {
  static const nlohmann::json none;
  const int c = columnOf(t, column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? none : t["rows"][row][(size_t)c];
}

// Trailing blanks of a fixed-width text dropped.
std::string trimmed(const nlohmann::json& c) {
  std::string s = oskprog::text(c);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(LsmMargins, ObservedMarginsAndByLevelColumns) {
  const auto run = runProgram(
      "proc norva data=warpbreaks_unbalanced; class wool tension; model breaks = wool tension;"
      " store work.wb; run;\n"
      "proc dru restore=work.wb noinfo;\n"
      "  lsmeans tension / om=warpbreaks_unbalanced diff;\n"
      "  lsmeans tension / om=warpbreaks_unbalanced bylevel;\n"
      "  lsmeans tension;\n"
      "  lsmestimate tension 'H-L' 1 -1 0 / om=warpbreaks_unbalanced;\n"
      "run;\n");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  const auto lsm = tablesNamed(doc, "LSMeans");
  ASSERT_EQ(lsm.size(), 3u);
  // lm(breaks ~ wool + tension): wool B is 24 of the 47 rows, 8 of the 17 at H.
  EXPECT_EQ(trimmed(cell(*lsm[0], 0, "Margins")), "WORK.WARPBREAKS_UNBALANCED");
  EXPECT_EQ(columnOf(*lsm[0], "ByLevel"), -1);
  EXPECT_NEAR(number(cell(*lsm[0], 0, "Estimate")), 21.4934280766658, 1e-8);
  EXPECT_NEAR(number(cell(*lsm[0], 1, "Estimate")), 38.7629790525086, 1e-8);
  EXPECT_EQ(trimmed(cell(*lsm[1], 0, "Margins")), "WORK.WARPBREAKS_UNBALANCED");
  EXPECT_EQ(trimmed(cell(*lsm[1], 0, "ByLevel")), "Yes");
  EXPECT_NEAR(number(cell(*lsm[1], 0, "Estimate")), 21.7058823529412, 1e-8);
  // Without OM= the table says nothing of margins.
  EXPECT_EQ(columnOf(*lsm[2], "Margins"), -1);
  const auto diffs = tablesNamed(doc, "Diffs");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(trimmed(cell(*diffs[0], 0, "Margins")), "WORK.WARPBREAKS_UNBALANCED");
  const auto est = tablesNamed(doc, "LSMEstimates");
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(trimmed(cell(*est[0], 0, "Margins")), "WORK.WARPBREAKS_UNBALANCED");
  EXPECT_NEAR(number(cell(*est[0], 0, "Estimate")), 21.4934280766658 - 38.7629790525086, 1e-8);
}

TEST(LsmMargins, AtValuesColumn) {
  const auto run = runProgram(
      "proc norva data=orthodont; class Subject Sex; model distance = age Sex; store work.od; run;\n"
      "proc dru restore=work.od noinfo; lsmeans Sex / at age=8; lsmeans Sex; run;\n");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  const auto lsm = tablesNamed(doc, "LSMeans");
  ASSERT_EQ(lsm.size(), 2u);
  // predict(lm(distance ~ age + Sex), age = 8).
  EXPECT_EQ(number(cell(*lsm[0], 0, "age")), 8);
  EXPECT_NEAR(number(cell(*lsm[0], 0, "Estimate")), 20.6671717171717, 1e-8);
  EXPECT_NEAR(number(cell(*lsm[0], 1, "Estimate")), 22.9881944444444, 1e-8);
  EXPECT_EQ(columnOf(*lsm[1], "age"), -1);
}

}  // namespace osk_core_lsm_margins_test
