// A character response outside the CLASS statement is levelled as a hidden
// classification variable: its levels, the event that EVENT= names and the
// fits that use it (a binary GLM on a fixture against R's glm, and the
// contraception Laplace fit against the reference).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_character_response_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;

// Ten observations of a binary character response; R's glm of y == "Y" on x
// gives the estimates below.
std::string fixtureDirectory() {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream(dir + "/chresp.csv") << "y,x\n\"Y\",1\n\"N\",2\n\"Y\",3\n\"N\",4\n\"Y\",5\n\"Y\",6\n\"Y\",2\n\"N\",1\n"
                                        "\"N\",3\n\"Y\",7\n";
  return dir;
}

const OutputTable& table(const Document& doc, const char* name) {
  const OutputTable* t = doc.findTable(name);
  if (!t) ADD_FAILURE() << "no table " << name;
  static const OutputTable none;
  return t ? *t : none;
}

double cell(const OutputTable& t, size_t row, const char* column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0 || row >= t.rows.size()) return NAN;
  const qor::host::OutputCell& x = t.rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}

std::string text(const OutputTable& t, size_t row, const char* column) {
  const int c = t.columnIndex(column);
  return c >= 0 && row < t.rows.size() ? t.rows[row][(size_t)c].text : std::string();
}

TEST(TarnvelCharacterResponse, EventLevelDecidesTheModelledProbability) {
  const std::string dir = fixtureDirectory();
  // glm(y == "Y" ~ x, binomial): intercept and slope; -2 log L 11.932759678.
  const double b0 = -1.054211165910, b1 = 0.457907593046, se0 = 1.402624437522, se1 = 0.411167043002;
  const struct {
    const char* name;
    const char* response;
    const char* classes;
    double sign;  // of the estimates against those of y == "Y"
    const char* event;
  } cases[] = {
      {"event_y", "y(event='Y')", "", 1, "Y"},
      {"event_n", "y(event='N')", "", -1, "N"},
      {"first_level", "y", "", -1, "N"},
      {"class_event_y", "y(event='Y')", "class y; ", 1, "Y"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Document doc = tarnvelfit::runProgramOn(
        dir, k.name,
        std::string("proc tarnvel data=chresp; ") + k.classes + "model " + k.response +
            " = x / dist=binary solution; nloptions gconv=1e-14; run;");
    const OutputTable& profile = table(doc, "ResponseProfile");
    ASSERT_EQ(profile.rows.size(), 2u);
    EXPECT_EQ(text(profile, 0, "y"), "N");
    EXPECT_EQ(text(profile, 1, "y"), "Y");
    EXPECT_EQ(cell(profile, 0, "Count"), 4);
    EXPECT_EQ(cell(profile, 1, "Count"), 6);
    const qor::host::DynamicVar* note = profile.dynamic("Footnote");
    ASSERT_NE(note, nullptr);
    EXPECT_NE(note->value.text.find(std::string("'") + k.event + "'"), std::string::npos) << note->value.text;
    const OutputTable& fit = table(doc, "FitStatistics");
    EXPECT_NEAR(cell(fit, 0, "Value"), 11.932759678, 1e-7);
    const OutputTable& pe = table(doc, "ParameterEstimates");
    ASSERT_EQ(pe.rows.size(), 2u);
    EXPECT_NEAR(cell(pe, 0, "Estimate"), k.sign * b0, 1e-6);
    EXPECT_NEAR(cell(pe, 1, "Estimate"), k.sign * b1, 1e-6);
    EXPECT_NEAR(cell(pe, 0, "StdErr"), se0, 1e-5);
    EXPECT_NEAR(cell(pe, 1, "StdErr"), se1, 1e-5);
    // The response is listed among the classification variables only when
    // the CLASS statement names it.
    const OutputTable* levels = doc.findTable("ClassLevels");
    if (*k.classes) {
      ASSERT_NE(levels, nullptr);
      EXPECT_EQ(text(*levels, 0, "Class"), "y");
    } else {
      EXPECT_EQ(levels, nullptr);
    }
  }
}

// The reference's contraception program: a character response with EVENT=,
// a random district intercept, the Laplace approximation.
TEST(TarnvelCharacterResponse, ContraceptionLaplaceFitGivesTheReference) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& c = all["contraception_laplace"];
  std::string program = c["program"].get<std::string>();
  program.insert(program.find("data=contraception") + 18, " nothreads");
  const Document doc = tarnvelfit::runProgram("contraception_laplace", program);
  EXPECT_EQ(cell(table(doc, "ConvergenceStatus"), 0, "Status"), 0);
  // G (a positive variance) was positive definite at its last factorization.
  EXPECT_EQ(cell(table(doc, "ConvergenceStatus"), 0, "pdG"), 1);
  const OutputTable& fit = table(doc, "FitStatistics");
  ASSERT_GE(fit.rows.size(), 6u);
  const char* keys[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic"};
  for (size_t i = 0; i < 6; i++) {
    const double want = c["fitstats"][keys[i]].get<double>();
    EXPECT_NEAR(cell(fit, i, "Value"), want, 1e-6 * want) << keys[i];
  }
  // Parameters by key: the effect and its level texts joined by blanks.
  const OutputTable& pe = table(doc, "ParameterEstimates");
  std::map<std::string, size_t> row;
  for (size_t i = 0; i < pe.rows.size(); i++) {
    std::string key = text(pe, i, "Effect");
    for (const char* v : {"urban", "livch"})
      if (!text(pe, i, v).empty()) key += " " + text(pe, i, v);
    row[key] = i;
  }
  ASSERT_EQ(row.size(), c["parameters"].size());
  for (const json& p : c["parameters"]) {
    const std::string key = p["name"].get<std::string>();
    SCOPED_TRACE(key);
    ASSERT_EQ(row.count(key), 1u);
    const double e = p["estimate"].get<double>();
    EXPECT_NEAR(cell(pe, row[key], "Estimate"), e, std::max(1e-5, 1e-4 * std::fabs(e)));
    const double se = cell(pe, row[key], "StdErr");
    if (p["stderr"].is_null()) EXPECT_TRUE(std::isnan(se));
    else EXPECT_NEAR(se, p["stderr"].get<double>(), 1e-3 * p["stderr"].get<double>());
  }
  const OutputTable& cp = table(doc, "CovParms");
  ASSERT_EQ(cp.rows.size(), 1u);
  const json& v = c["covparms"][0];
  EXPECT_NEAR(cell(cp, 0, "Estimate"), v["estimate"].get<double>(), 1e-4 * v["estimate"].get<double>());
  EXPECT_NEAR(cell(cp, 0, "StdErr"), v["stderr"].get<double>(), 1e-3 * v["stderr"].get<double>());
}

}  // namespace

}  // namespace tarnvel_fit_character_response_test
