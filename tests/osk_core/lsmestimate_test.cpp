// The LSMESTIMATE statement through the qor program, in a NORVA step and in the
// Dru procedure on the stored fit: the estimates, the joint test and the
// coefficient table against the reference, and the rows it refuses.
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_cells.h"
#include "osk_program.h"

namespace {

using oskprog::ProgramRun;
using oskprog::readFile;
using oskprog::columnOf;
using oskprog::number;
using oskprog::runProgram;
using oskprog::text;

const nlohmann::json* tableNamed(const nlohmann::json& doc, const std::string& name) {
  for (const auto& t : doc["tables"])
    if (t["name"] == name) return &t;
  return nullptr;
}

void expectClose(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, std::max(1e-12, rel * std::fabs(want))) << what;
}

const char kWarpbreaksFit[] =
    "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;\n";
const char kRows[] = "lsmestimate tension 'L-M' 0 1 -1, 'M-H' -1 0 1 / cl joint elsm;\n";

// The estimates and the joint test against the reference `key`, to `rel`
// for estimates (and, least squares, standard errors and df), `relTests` for
// the rest.
void checkRows(const nlohmann::json& doc, const std::string& key, double rel, double relSe, double relTests) {
  const nlohmann::json ref =
      nlohmann::json::parse(readFile(qortest::sharedPath("reference/osk-post/lsmestimate.json")))[key];
  const nlohmann::json* est = tableNamed(doc, "LSMEstimates");
  ASSERT_NE(est, nullptr) << doc.dump().substr(0, 2000);
  ASSERT_EQ((*est)["rows"].size(), 2u);
  struct Col {
    const char* column;
    const char* key;
    double rel;
  };
  const Col cols[] = {{"Estimate", "estimate", rel},  {"StdErr", "stderr", relSe}, {"DF", "df", relSe},
                      {"tValue", "t", relTests},       {"Probt", "p", relTests},    {"Lower", "lower", relTests},
                      {"Upper", "upper", relTests}};
  const int label = columnOf(*est, "Label");
  ASSERT_GE(label, 0);
  EXPECT_GE(columnOf(*est, "Effect"), 0);
  for (int r = 0; r < 2; r++) {
    const auto& cells = (*est)["rows"][r];
    const auto& want = ref["rows"][r];
    EXPECT_EQ(text(cells[label]), want["label"].get<std::string>());
    for (const Col& c : cols) {
      const int k = columnOf(*est, c.column);
      ASSERT_GE(k, 0) << c.column;
      expectClose(number(cells[k]), want[c.key].get<double>(), c.rel, std::string(c.column) + " row " + std::to_string(r));
    }
  }
  const nlohmann::json* joint = tableNamed(doc, "Contrasts");
  ASSERT_NE(joint, nullptr);
  ASSERT_EQ((*joint)["rows"].size(), 1u);
  const Col tests[] = {{"NumDF", "numdf", 1e-12}, {"DenDF", "dendf", relSe}, {"FValue", "F", relTests}, {"ProbF", "p", relTests}};
  for (const Col& c : tests) {
    const int k = columnOf(*joint, c.column);
    ASSERT_GE(k, 0) << c.column;
    expectClose(number((*joint)["rows"][0][k]), ref["joint"][c.key].get<double>(), c.rel, c.column);
  }
  EXPECT_GE(columnOf(*joint, "Effect"), 0);
}

// The warpbreaks statement: its estimates, its joint test and the K table.
void checkWarpbreaks(const nlohmann::json& doc) {
  checkRows(doc, "warpbreaks", 1e-9, 1e-9, 1e-8);
  const nlohmann::json ref =
      nlohmann::json::parse(readFile(qortest::sharedPath("reference/osk-post/lsmestimate.json")))["warpbreaks"];
  const nlohmann::json* coef = tableNamed(doc, "Coef");
  ASSERT_NE(coef, nullptr);
  ASSERT_EQ((*coef)["rows"].size(), 3u);  // one row per level H, L, M
  const int row1 = columnOf(*coef, "Row1"), row2 = columnOf(*coef, "Row2");
  ASSERT_GE(row1, 0);
  ASSERT_GE(row2, 0);
  for (int l = 0; l < 3; l++) {
    EXPECT_EQ(number((*coef)["rows"][l][row1]), ref["K"]["L-M"][l].get<double>()) << l;
    EXPECT_EQ(number((*coef)["rows"][l][row2]), ref["K"]["M-H"][l].get<double>()) << l;
  }
}

TEST(LsmEstimate, WarpbreaksRowsJointTestAndCoefficientsInANorvaStep) {
  ProgramRun r = runProgram(std::string(kWarpbreaksFit) + kRows + "run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  EXPECT_EQ(r.log.find("not available"), std::string::npos) << r.log;
  checkWarpbreaks(nlohmann::json::parse(r.json));
}

TEST(LsmEstimate, WarpbreaksRowsJointTestAndCoefficientsInTheDruProcedure) {
  ProgramRun r = runProgram(std::string(kWarpbreaksFit) + "store work.wb; run;\nproc dru restore=work.wb;\n" + kRows +
                            "run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  checkWarpbreaks(doc);
}

// A mixed model: containment df and the REML covariance of the LS-means.
TEST(LsmEstimate, MachinesRowsAndJointTestOfAMixedModel) {
  ProgramRun r = runProgram(
      "proc norva data=machines; class Worker Machine; model score = Machine; random Worker Worker*Machine;\n"
      "lsmestimate Machine 'A-B' 1 -1 0, 'B-C' 0 1 -1 / cl joint;\nrun;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  checkRows(nlohmann::json::parse(r.json), "machines", 1e-6, 1e-5, 1e-5);
}

// JOINT(LABEL=) names the joint test, in NORVA and in Dru.
TEST(LsmEstimate, AJointLabelNamesTheJointTest) {
  const std::string rows = "lsmestimate tension 'L-M' 0 1 -1, 'M-H' -1 0 1 / joint(label='Tension pairs' chisq);\n";
  ProgramRun r = runProgram(std::string(kWarpbreaksFit) + rows + "store work.wb; run;\nproc dru restore=work.wb;\n" +
                            rows + "run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  int seen = 0;
  for (const auto& t : doc["tables"]) {
    if (t["name"] != "Contrasts") continue;
    seen++;
    const int label = columnOf(t, "Label");
    ASSERT_GE(label, 0);
    EXPECT_EQ(text(t["rows"][0][label]), "Tension pairs");
    EXPECT_GE(columnOf(t, "ChiSq"), 0);
  }
  EXPECT_EQ(seen, 2);
}

// JOINT(NOEST) prints the joint test alone, in NORVA and in Dru: the same
// test as the reference, and no estimates table.
TEST(LsmEstimate, JointNoestGivesTheJointTestWithoutEstimates) {
  const std::string rows = "lsmestimate tension 'L-M' 0 1 -1, 'M-H' -1 0 1 / joint(noest);\n";
  ProgramRun r = runProgram(std::string(kWarpbreaksFit) + rows + "store work.wb; run;\nproc dru restore=work.wb;\n" +
                            rows + "run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  EXPECT_EQ(tableNamed(doc, "LSMEstimates"), nullptr);
  const nlohmann::json ref =
      nlohmann::json::parse(readFile(qortest::sharedPath("reference/osk-post/lsmestimate.json")))["warpbreaks"];
  int seen = 0;
  for (const auto& t : doc["tables"]) {
    if (t["name"] != "Contrasts") continue;
    seen++;
    expectClose(number(t["rows"][0][columnOf(t, "FValue")]), ref["joint"]["F"].get<double>(), 1e-8, "FValue");
    expectClose(number(t["rows"][0][columnOf(t, "ProbF")]), ref["joint"]["p"].get<double>(), 1e-8, "ProbF");
  }
  EXPECT_EQ(seen, 2);
}

// Bracket rows, divisors and a row that runs past the levels give the same
// estimate as the plain row they stand for.
TEST(LsmEstimate, RowFormsGiveTheRowTheyStandFor) {
  const double lm = 10.0;  // L - M from the reference
  struct Case {
    const char* rows;
    double estimate;
    const char* note;  // a log text the statement must give, or empty
    int exitCode;
  };
  const Case cases[] = {
      {"lsmestimate tension 'x' [1, 2] [-1, 3];", lm, "", 0},
      {"lsmestimate tension 'x' 0 2 -2 / divisor=2;", lm, "", 0},
      {"lsmestimate tension 'x' 0 2 -2 (divisor=2);", lm, "", 0},
      {"lsmestimate tension 'x' 0 1 -1 0 0;", lm, "more coefficients than the effect has levels", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    ProgramRun r = runProgram(std::string(kWarpbreaksFit) + c.rows + "\nrun;\n");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.log;
    if (*c.note) {
      EXPECT_NE(r.log.find(c.note), std::string::npos) << r.log;
    }
    const nlohmann::json doc = nlohmann::json::parse(r.json);
    const nlohmann::json* est = tableNamed(doc, "LSMEstimates");
    ASSERT_NE(est, nullptr) << r.log;
    ASSERT_EQ((*est)["rows"].size(), 1u);
    expectClose(number((*est)["rows"][0][columnOf(*est, "Estimate")]), c.estimate, 1e-9, "Estimate");
  }
}

// Statements the service refuses: a message, return code 4 and no table.
TEST(LsmEstimate, RefusedStatementsPrintNothing) {
  struct Case {
    const char* rows;
    const char* message;
  };
  const Case cases[] = {
      {"lsmestimate tension 'x' 0 1 -1 (divisor=0);", "A divisor of the LSMESTIMATE statement is zero"},
      {"lsmestimate tension 'x' 0 1 -1 / divisor=0;", "A divisor of the LSMESTIMATE statement is zero"},
      {"lsmestimate tension 'x' [1, 7];", "tension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    ProgramRun r = runProgram(std::string(kWarpbreaksFit) + c.rows + "\nrun;\n");
    EXPECT_EQ(r.exitCode, 1) << r.log;  // return code 4
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    const nlohmann::json doc = nlohmann::json::parse(r.json);
    EXPECT_EQ(tableNamed(doc, "LSMEstimates"), nullptr);
  }
}

// Rows the NORVA grammar or the procedure refuse first reach the service
// from the Dru procedure: an empty row and an effect not in the model.
TEST(LsmEstimate, TheDruProcedureRefusesAnEmptyRowAndAnEffectNotInTheModel) {
  struct Case {
    const char* rows;
    const char* message;
  };
  const Case cases[] = {
      {"lsmestimate tension 'a' 0 1 -1, 'b';", "has no coefficients"},
      {"lsmestimate wool*tension 'x' 1 -1;", "The effect wool*tension of the LSMESTIMATE statement is not in the model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    ProgramRun r = runProgram(
        std::string("proc norva data=warpbreaks; class wool tension; model breaks = wool tension; store work.wb; "
                    "run;\nproc dru restore=work.wb; ") +
        c.rows + "\nrun;\n");
    EXPECT_EQ(r.exitCode, 1) << r.log;
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    EXPECT_EQ(tableNamed(nlohmann::json::parse(r.json), "LSMEstimates"), nullptr);
  }
}

}  // namespace

namespace {

// The L - M difference of the tension LS-means of the cell-means model on the
// unbalanced data, straight from the CSV: with wool weights w (by tension
// level when `byLevel`), sum_w weight(w) (mean(w, L) - mean(w, M)).
double marginDifference(const std::string& csv, bool byLevel, bool equalWeights) {
  std::map<std::pair<std::string, std::string>, std::pair<double, int>> cells;
  std::istringstream in(readFile(qortest::sharedPath("data/" + csv)));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string b, w, t;
    std::getline(ss, b, ',');
    std::getline(ss, w, ',');
    std::getline(ss, t, ',');
    auto& c = cells[{w, t}];
    c.first += std::stod(b);
    c.second++;
  }
  auto n = [&](const std::string& w, const std::string& t) {
    int k = 0;
    for (const auto& [key, c] : cells)
      if ((w.empty() || key.first == w) && (t.empty() || key.second == t)) k += c.second;
    return k;
  };
  auto mean = [&](const std::string& w, const std::string& t) {
    const auto& c = cells[{w, t}];
    return c.first / c.second;
  };
  double d = 0;
  for (const std::string w : {"\"A\"", "\"B\""}) {
    const double weightL = equalWeights ? 0.5 : byLevel ? (double)n(w, "\"L\"") / n("", "\"L\"") : (double)n(w, "") / n("", "");
    const double weightM = equalWeights ? 0.5 : byLevel ? (double)n(w, "\"M\"") / n("", "\"M\"") : (double)n(w, "") / n("", "");
    d += weightL * mean(w, "\"L\"") - weightM * mean(w, "\"M\"");
  }
  return d;
}

// AT moves the covariate the LS-means are taken at; OM and BYLEVEL weight the
// cells by the margins of the input data set or of the OM= data set.
TEST(LsmEstimate, AtOmAndBylevelChangeTheLsMeansTheRowsCombine) {
  // OJ - VC at dose 1 from the sweep-coded coefficients: supp OJ + dose*supp OJ.
  const nlohmann::json code =
      nlohmann::json::parse(readFile(qortest::sharedPath("reference/osk-post/code.json")))["toothgrowth_interaction"];
  const double atOne = code["coefficients"]["supp_OJ"].get<double>() + code["coefficients"]["dose_supp_OJ"].get<double>();
  struct Case {
    std::string program;
    double estimate;
  };
  const std::string unbalanced =
      "proc norva data=warpbreaks_unbalanced; class wool tension; model breaks = wool tension wool*tension;\n";
  const Case cases[] = {
      {"proc norva data=toothgrowth; class supp; model len = supp dose supp*dose;\n"
       "lsmestimate supp 'OJ-VC' 1 -1 / at dose=1;\n",
       atOne},
      {"proc norva data=toothgrowth; class supp; model len = supp dose supp*dose;\n"
       "lsmestimate supp 'OJ-VC' 1 -1 / at (dose) = (1);\n",
       atOne},
      {unbalanced + "lsmestimate tension 'L-M' 0 1 -1 / bylevel;\n",
       marginDifference("warpbreaks_unbalanced.csv", true, false)},
      {unbalanced + "lsmestimate tension 'L-M' 0 1 -1 / om=warpbreaks;\n",
       marginDifference("warpbreaks_unbalanced.csv", false, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramRun r = runProgram(c.program + "run;\n");
    EXPECT_EQ(r.exitCode, 0) << r.log;
    const nlohmann::json doc = nlohmann::json::parse(r.json);
    const nlohmann::json* est = tableNamed(doc, "LSMEstimates");
    ASSERT_NE(est, nullptr) << r.log;
    expectClose(number((*est)["rows"][0][columnOf(*est, "Estimate")]), c.estimate, 1e-9, "Estimate");
  }
  // OM without a data set takes the margins of the input data set.
  {
    const std::string additive =
        "proc norva data=warpbreaks_unbalanced; class wool tension; model breaks = wool tension;\n";
    auto estimateOf = [](const std::string& program) {
      ProgramRun r = runProgram(program + "run;\n");
      EXPECT_EQ(r.exitCode, 0) << r.log;
      const nlohmann::json doc = nlohmann::json::parse(r.json);
      const nlohmann::json* est = tableNamed(doc, "LSMEstimates");
      return est ? number((*est)["rows"][0][columnOf(*est, "Estimate")]) : NAN;
    };
    const double om = estimateOf(additive + "lsmestimate tension 'L' 0 1 0 / om;\n");
    EXPECT_NEAR(om, estimateOf(additive + "lsmestimate tension 'L' 0 1 0 / om=warpbreaks_unbalanced;\n"), 1e-12);
    EXPECT_GT(std::fabs(om - estimateOf(additive + "lsmestimate tension 'L' 0 1 0;\n")), 1e-3);
  }
  // The margins are not the default ones on these data.
  EXPECT_GT(std::fabs(marginDifference("warpbreaks_unbalanced.csv", true, false) -
                      marginDifference("warpbreaks_unbalanced.csv", false, true)),
            0.1);
}

// Options of AT that cannot apply end the statement or are dropped with a
// warning; a restored model has no observations for the margins.
TEST(LsmEstimate, AtAndMarginsTheStatementCannotUse) {
  struct Case {
    const char* program;
    const char* message;
    bool table;
  };
  const Case cases[] = {
      {"proc norva data=warpbreaks; class wool tension; model breaks = wool tension;\n"
       "lsmestimate tension 'L-M' 0 1 -1 / at breaks=1;\nrun;\n",
       "", true},
      {"proc norva data=toothgrowth; class supp; model len = supp dose;\n"
       "lsmestimate supp 'OJ-VC' 1 -1 / at dose=1 bylevel;\nrun;\n",
       "", true},
      {"proc norva data=warpbreaks; class wool tension; model breaks = wool tension; store work.wb; run;\n"
       "proc dru restore=work.wb; lsmestimate tension 'L-M' 0 1 -1 / om;\nrun;\n",
       "observed margins", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramRun r = runProgram(c.program);
    EXPECT_EQ(r.exitCode, 1) << r.log;  // return code 4
    if (*c.message) {
      EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    }
    EXPECT_EQ(tableNamed(nlohmann::json::parse(r.json), "LSMEstimates") != nullptr, c.table) << r.log;
  }
}

// Two rows longer than the levels: one note for the statement. A JOINT label
// gives the Label column and turns the Effect column's display off.
TEST(LsmEstimate, SurplusCoefficientsAreNotedOnceAndAJointLabelReplacesTheEffect) {
  ProgramRun r = runProgram(std::string(kWarpbreaksFit) +
                            "lsmestimate tension 'a' 0 1 -1 0, 'b' 0 1 -1 0 0 / joint(label='Pairs');\n"
                            "lsmestimate tension 'a' 0 1 -1, 'b' 1 0 -1 / joint;\nrun;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  size_t notes = 0;
  for (size_t at = r.log.find("more coefficients than the effect has levels"); at != std::string::npos;
       at = r.log.find("more coefficients than the effect has levels", at + 1))
    notes++;
  EXPECT_EQ(notes, 1u) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  std::vector<int> printEffect;
  for (const auto& t : doc["tables"]) {
    if (t["name"] != "Contrasts") continue;
    for (const auto& d : t["dynamics"])
      if (d["name"] == "printeffect") printEffect.push_back(d["integer"].get<int>());
  }
  EXPECT_EQ(printEffect, (std::vector<int>{0, 1}));
}

}  // namespace

// The constrained joint test of two rows, L-H and M-L of the tension
// LS-means (correlation -1/2, estimates 14.7 and -10), against the
// nonnegative quadrant: the closed form of the likelihood-ratio statistic
// (the second estimate leaves the quadrant, so the nearest point of it is
// on the face where the second mean is 0: T = y'V^-y - y2^2/V22) and of its
// chi-bar-square p-value, w1 P(chi2_1 >= T) + w2 P(chi2_2 >= T) with w1 =
// 1/2 and w2 = 1/4 + asin(rho)/(2 pi). UPPER and BOUNDS= of the largest
// values give the same box, and so does ESTIMATE with UPPER; a box holding
// the estimates gives T = y'V^-y. SEED= makes the draws those of every run.
TEST(LsmEstimate, BoundedJointTestOfTwoRowsIsTheChiBarSquareClosedForm) {
  const std::string rows = "'L-H' -1 1 0, 'M-L' 0 -1 1";
  const std::string program = std::string(kWarpbreaksFit) + "store work.wb; run;\nproc dru restore=work.wb noinfo;\n" +
                              "lsmestimate tension " + rows + " / cov upper joint(nsamp=100000) seed=5;\n" +
                              "lsmestimate tension " + rows + " / joint(bounds=(1e300 1e300) label='q');\n" +
                              "estimate 'L-H' tension -1 1 0, 'M-L' tension 0 -1 1 / joint upper;\n" +
                              "lsmestimate tension " + rows + " / joint(bounds=20, -20 acc=0.01);\n" +
                              "lsmestimate tension " + rows + " / joint(bounds=(1 1)) lower;\nrun;\n";
  const ProgramRun run = runProgram(program);
  ASSERT_EQ(run.exitCode, 1) << run.log;  // the last statement's warning
  EXPECT_NE(run.log.find("BOUNDS= is ignored in the one-sided LSMESTIMATE statement"), std::string::npos) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  // y and V from the first statement's estimates and covariance.
  const nlohmann::json* est = tableNamed(doc, "LSMEstimates");
  ASSERT_NE(est, nullptr);
  double y[2], V[2][2];
  for (int i = 0; i < 2; i++) {
    y[i] = number((*est)["rows"][i][(size_t)columnOf(*est, "Estimate")]);
    for (int j = 0; j < 2; j++) V[i][j] = number((*est)["rows"][i][(size_t)columnOf(*est, "Cov" + std::to_string(j + 1))]);
  }
  ASSERT_GT(y[0], 0);
  ASSERT_LT(y[1], 0);
  const double det = V[0][0] * V[1][1] - V[0][1] * V[0][1];
  const double quad = (V[1][1] * y[0] * y[0] - 2 * V[0][1] * y[0] * y[1] + V[0][0] * y[1] * y[1]) / det;
  // The nearest point (t, 0) has t = y1 - V12 y2 / V22 > 0 here.
  ASSERT_GT(y[0] - V[0][1] * y[1] / V[1][1], 0);
  const double T = quad - y[1] * y[1] / V[1][1];
  const double rho = V[0][1] / std::sqrt(V[0][0] * V[1][1]);
  const double w2 = 0.25 + std::asin(rho) / (2 * M_PI);
  const double p = 0.5 * std::erfc(std::sqrt(T / 2)) + w2 * std::exp(-T / 2);
  // The joint tests in statement order: LSMESTIMATE 1 and 2, ESTIMATE 1, LSMESTIMATE 3 and 4.
  std::map<std::string, const nlohmann::json*> byStatement;
  for (const auto& t : doc["tables"])
    if (t["name"] == "Contrasts")
      byStatement[text(t["rows"][0][0]) + std::to_string((int)number(t["rows"][0][1]))] = &t;
  std::vector<const nlohmann::json*> joint;
  for (const char* key : {"LSMESTIMATE1", "LSMESTIMATE2", "ESTIMATE1", "LSMESTIMATE3", "LSMESTIMATE4"}) {
    ASSERT_TRUE(byStatement.count(key)) << key;
    joint.push_back(byStatement[key]);
  }
  for (int k = 0; k < 3; k++) {
    const nlohmann::json& t = *joint[(size_t)k];
    ASSERT_GE(columnOf(t, "ChiBarSq"), 0) << k;
    expectClose(number(t["rows"][0][(size_t)columnOf(t, "ChiBarSq")]), T, 1e-9, "T " + std::to_string(k));
    // 100000 draws: the standard error of p is about 1.6e-4; the others
    // draw as many as ACC=0.005 asks.
    EXPECT_NEAR(number(t["rows"][0][(size_t)columnOf(t, "ProbChiBarSq")]), p, k == 0 ? 6e-4 : 5e-3) << k;
  }
  const nlohmann::json& inside = *joint[3];
  expectClose(number(inside["rows"][0][(size_t)columnOf(inside, "ChiBarSq")]), quad, 1e-9, "T inside the box");
  expectClose(quad, 2 * number(inside["rows"][0][(size_t)columnOf(inside, "FValue")]), 1e-9, "y'V^-y and F");
  // Bounds beside LOWER: the nonpositive quadrant, which the first estimate leaves.
  const nlohmann::json& lower = *joint[4];
  EXPECT_LT(number(lower["rows"][0][(size_t)columnOf(lower, "ChiBarSq")]), quad);
}
