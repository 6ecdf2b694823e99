// The contraception program of the reference (a Laplace fit of a binary
// response with a random district intercept): LS-means of urban*livch at
// the mean age, their slices and Tukey slice differences within each urban
// level, and the Tukey differences of livch with their lines display.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_contraception_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::text;

// Estimates 1e-5 absolute; the rest 1e-4 relative (p-values also 1e-8 absolute).
void est(double got, const json& want, const std::string& what) { EXPECT_NEAR(got, want.get<double>(), 1e-5) << what; }
// The wider of the two bounds applies: a wanted 0.02 allows 2e-6, while below 1e-4 in size the
// floor of 1e-8 takes over, so a tiny p-value need not agree to four digits.
void rel(double got, const json& want, const std::string& what) {
  const double w = want.get<double>();
  EXPECT_NEAR(got, w, std::max(1e-4 * std::fabs(w), 1e-8)) << what;
}

// Parsed once, on the first call, and kept until the program ends, so callers may hold references
// into it. It is const, and nlohmann's const operator[] adds no absent key: each key looked up
// must exist in the file.
const json& reference() {
  static const json c =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/inference.json")))["contraception"];
  return c;
}

// 18 is the length of "data=contraception", so the option lands right after the data set's name.
// The reference program must hold that exact text.
std::string program() {
  std::string p = reference()["program"].get<std::string>();
  p.insert(p.find("data=contraception") + 18, " nothreads");
  return p;
}

// Both tests pass their document here, so both codings of the response must give the same numbers.
// A failed ASSERT returns from this function only and skips the tables after it; a failed EXPECT
// lets the comparison go on.
void checkTables(const Document& d) {
  const json& c = reference();

  const OutputTable* lsm = d.findTable("LSMeans");
  ASSERT_NE(lsm, nullptr);
  // Rows are matched by position, so the counts must agree before the loop indexes the reference
  // array with the table's row number.
  ASSERT_EQ(lsm->rows.size(), c["lsmeans"].size());
  for (size_t i = 0; i < lsm->rows.size(); i++) {
    const json& w = c["lsmeans"][i];
    const std::string at = w["urban"].get<std::string>() + " " + w["livch"].get<std::string>();
    EXPECT_EQ(text(lsm, i, "urban"), w["urban"].get<std::string>());
    EXPECT_EQ(text(lsm, i, "livch"), w["livch"].get<std::string>());
    est(cell(lsm, i, "Estimate"), w["estimate"], at);
    rel(cell(lsm, i, "StdErr"), w["stderr"], at);
    rel(cell(lsm, i, "Probt"), w["p"], at);
    est(cell(lsm, i, "Lower"), w["lower"], at);
    est(cell(lsm, i, "Upper"), w["upper"], at);
    est(cell(lsm, i, "Mu"), w["mu"], at);
    rel(cell(lsm, i, "StdErrMu"), w["stderr_mu"], at);
  }
  const OutputTable* sl = d.findTable("Slices");
  ASSERT_NE(sl, nullptr);
  ASSERT_EQ(sl->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const json& w = c["slices"][i];
    EXPECT_EQ(text(sl, i, "urban"), w["urban"].get<std::string>());
    EXPECT_EQ(cell(sl, i, "NumDF"), w["numdf"].get<double>());
    rel(cell(sl, i, "FValue"), w["F"], "slice F");
    rel(cell(sl, i, "ProbF"), w["p"], "slice p");
  }
  const OutputTable* sd = d.findTable("SliceDiffs");
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(sd->rows.size(), c["slicediffs"].size());
  for (size_t i = 0; i < sd->rows.size(); i++) {
    const json& w = c["slicediffs"][i];
    const std::string at = "slicediff " + std::to_string(i);
    // The label joins the slicing variable and its level, as "urban N" for the level N. The
    // columns livch and _livch hold the two levels compared within it.
    EXPECT_EQ(text(sd, i, "SimpleEffectLevel"), "urban " + w["urban"].get<std::string>());
    EXPECT_EQ(text(sd, i, "livch"), w["level"].get<std::string>());
    EXPECT_EQ(text(sd, i, "_livch"), w["level2"].get<std::string>());
    est(cell(sd, i, "Estimate"), w["estimate"], at);
    rel(cell(sd, i, "StdErr"), w["stderr"], at);
    rel(cell(sd, i, "Adjp"), w["adjp"], at);
    est(cell(sd, i, "AdjLower"), w["adjlower"], at);
    est(cell(sd, i, "AdjUpper"), w["adjupper"], at);
  }
  const OutputTable* df = d.findTable("Diffs");
  ASSERT_NE(df, nullptr);
  // These pairs of livch are taken over both urban levels, so the reference must list them in the
  // table's order; the level names go into the messages.
  ASSERT_EQ(df->rows.size(), c["diffs_livch"].size());
  for (size_t i = 0; i < df->rows.size(); i++) {
    const json& w = c["diffs_livch"][i];
    const std::string at = "livch " + w["level"].get<std::string>() + " " + w["level2"].get<std::string>();
    est(cell(df, i, "Estimate"), w["estimate"], at);
    rel(cell(df, i, "StdErr"), w["stderr"], at);
    rel(cell(df, i, "Adjp"), w["adjp"], at);
  }
  // The odds ratios: age for 10 units at its mean, urban N against Y and
  // livch 0, 1 and 2 against 3+, in this order.
  const OutputTable* orr = d.findTable("OddsRatios");
  ASSERT_NE(orr, nullptr);
  ASSERT_EQ(orr->rows.size(), c["oddsratios"].size());
  for (size_t i = 0; i < orr->rows.size(); i++) {
    const json& w = c["oddsratios"][i];
    const std::string effect = w["effect"].get<std::string>(), at = "odds ratio " + std::to_string(i);
    // The age row compares two values of a covariate instead of two levels: with units of 10, the
    // age cell holds the mean plus 10 and _age the mean itself.
    if (effect == "age") {
      est(cell(orr, i, "age"), json(c["age_mean"].get<double>() + w["units"].get<double>()), at);
      est(cell(orr, i, "_age"), c["age_mean"], at);
    } else {
      // For a CLASS effect the effect's name is also the column's name, so urban is read from the
      // columns urban and _urban.
      EXPECT_EQ(text(orr, i, effect), w["level"].get<std::string>()) << at;
      EXPECT_EQ(text(orr, i, "_" + effect), w["level2"].get<std::string>()) << at;
    }
    rel(cell(orr, i, "Estimate"), w["estimate"], at);
    rel(cell(orr, i, "Lower"), w["lower"], at);
    rel(cell(orr, i, "Upper"), w["upper"], at);
  }
  // The lines display: EqLS is 1 for each mean itself and for the pairs the
  // reference finds not different, 0 for every other pair.
  const OutputTable* ln = d.findTable("LSMLines");
  ASSERT_NE(ln, nullptr);
  const std::vector<std::string> levels = {"0", "1", "2", "3+"};
  // Each pair goes in both ways round, because the lookup below puts the row's level first
  // whichever way the reference lists it.
  std::set<std::pair<std::string, std::string>> same;
  for (const json& p : c["lines_livch_not_different"]) {
    same.insert({p[0].get<std::string>(), p[1].get<std::string>()});
    same.insert({p[1].get<std::string>(), p[0].get<std::string>()});
  }
  // Rows with a mean alternate with the rows drawn between them: four means take seven rows, and
  // the step of 2 visits 0, 2, 4 and 6.
  for (size_t row = 0; row < ln->rows.size(); row += 2) {
    const std::string level = text(ln, row, "livch");
    for (size_t j = 0; j < levels.size(); j++) {
      // EqLS columns are numbered by level, so EqLS4 belongs to 3+, whatever place that mean has
      // among the rows. Hence the row's own level is read from its livch cell and not derived from
      // the row number.
      const int want = level == levels[j] || same.count({level, levels[j]}) ? 1 : 0;
      EXPECT_EQ(ln->rows[row][(size_t)ln->columnIndex("EqLS" + std::to_string(j + 1))].integer, want)
          << level << " " << levels[j];
    }
  }
}

// The same model with the response coded 1 for 'Y' and 0 for 'N'.
TEST(TarnvelContraception, LsmeansSlicesSliceDifferencesAndLinesEqualTheReference) {
  const std::string csv = qortest::readFile(qortest::sharedPath("data/contraception.csv"));
  std::string coded;
  size_t line = 0, useColumn = 0;
  // A last line without a newline ends at the size of the text, and the next start then lies past
  // it, which stops the loop.
  for (size_t at = 0; at < csv.size();) {
    size_t end = csv.find('\n', at);
    if (end == std::string::npos) end = csv.size();
    std::string row = csv.substr(at, end - at), out;
    size_t column = 0;
    // The bound includes the row's size so that an empty last field survives: "1,2," gives three
    // fields. The split is at every comma, so no quoted field may contain one.
    for (size_t f = 0; f <= row.size();) {
      size_t comma = row.find(',', f);
      if (comma == std::string::npos) comma = row.size();
      std::string field = row.substr(f, comma - f);
      if (line == 0 && field == "\"use\"") useColumn = column;
      if (line > 0 && column == useColumn) field = field == "\"Y\"" ? "1" : "0";
      out += (column ? "," : "") + field;
      column++;
      f = comma + 1;
    }
    if (!row.empty()) coded += out + "\n";
    line++;
    at = end + 1;
  }
  std::string p = program();
  // 14 is the length of use(event='Y'). The modelled event has to follow the recoding, since the
  // data no longer contain a Y.
  p.replace(p.find("use(event='Y')"), 14, "use(event='1')");
  // The recoded text is written under the name contraception, so the program's data= option needs
  // no change.
  const auto r = tarnvellsm::runOnData("contraception01", p, "contraception", coded);
  checkTables(r.doc);
}

// The reference program itself, with its character response use(event='Y').
TEST(TarnvelContraception, CharacterResponseGivesTheReferenceTables) {
  checkTables(tarnvelfit::runProgram("contraception", program()));
}

}  // namespace

}  // namespace tarnvel_lsmeans_contraception_test
