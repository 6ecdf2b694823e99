// COVTEST end to end through ./qor, read back from the JSON document: the
// Covtests rows of the reference programs (restricted objectives by refit,
// by evaluation and by the fit without random effects; the plain chi-square,
// the 0.5/0.5 mixtures and the binomial mixture), and every table printed
// before the tests unchanged by them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_covtest_covtest_program_test {

namespace {

using nlohmann::json;
using tarnvelfit::runProgram;

struct Expected {
  std::string label;
  const json* row;
};

std::string trimmed(const std::string& s) {
  const size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

void checkRow(const qor::host::OutputTable& t, const std::string& label, const json& want) {
  SCOPED_TRACE(label);
  const int lab = t.columnIndex("Label");
  ASSERT_GE(lab, 0);
  const std::vector<qor::host::OutputCell>* row = nullptr;
  for (const auto& r : t.rows)
    if (trimmed(r[(size_t)lab].text) == label) row = &r;
  ASSERT_NE(row, nullptr);
  auto cell = [&](const char* name) {
    const int c = t.columnIndex(name);
    EXPECT_GE(c, 0) << name;
    return c >= 0 ? (*row)[(size_t)c] : qor::host::OutputCell{};
  };
  EXPECT_EQ(cell("DF").number, want["df"].get<double>());
  const double objective = want["objective"].get<double>();
  EXPECT_NEAR(cell("Objective").number, objective, 1e-6 * objective);
  EXPECT_NEAR(cell("ChiSq").number, want["chisq"].get<double>(), 1e-3);
  const double p = want["p"].get<double>();
  EXPECT_NEAR(cell("ProbChiSq").number, p, 1e-3 * p);
  EXPECT_EQ(cell("Note").text, want["note"].get<std::string>());
}

// The program without its COVTEST statements.
std::string withoutCovtest(const std::string& program) {
  return std::regex_replace(program, std::regex("covtest[^;]*;\\s*"), "");
}

// Every table of the fit, in order, equal cell for cell in the columns it
// has without COVTEST (the limits add columns to CovParms).
void checkTablesUnchanged(const qor::host::Document& with, const qor::host::Document& without) {
  std::vector<const qor::host::OutputTable*> a, b;
  for (const auto& t : with.tables)
    if (t.name != "Covtests") a.push_back(&t);
  for (const auto& t : without.tables) b.push_back(&t);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    SCOPED_TRACE(a[i]->name);
    ASSERT_EQ(a[i]->name, b[i]->name);
    ASSERT_EQ(a[i]->rows.size(), b[i]->rows.size());
    for (size_t c = 0; c < b[i]->columns.size(); c++) {
      const int at = a[i]->columnIndex(b[i]->columns[c].name);
      ASSERT_GE(at, 0) << b[i]->columns[c].name;
      for (size_t r = 0; r < a[i]->rows.size(); r++)
        EXPECT_TRUE(a[i]->rows[r][(size_t)at] == b[i]->rows[r][c]) << b[i]->columns[c].name << " row " << r;
    }
  }
}

TEST(TarnvelCovtestProgram, CovtestsRowsEqualTheReferenceAndTheFitTablesStayAsTheyWere) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")));
  struct Case {
    const char* key;
    std::vector<Expected> rows;
  } cases[] = {
      {"cbpp_laplace", {{"herd", &all["cbpp_laplace"]["zerog"]}}},
      {"cbpp_rspl", {{"herd", &all["cbpp_rspl"]}}},
      {"sleepstudy_un", {{"diagonal", &all["sleepstudy_un"]["diagg"]}, {"no slope", &all["sleepstudy_un"]["no_slope"]}}},
      {"sleepstudy_vc", {{"zero G", &all["sleepstudy_vc"]["zerog"]}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string program = all[c.key]["program"].get<std::string>();
    const qor::host::Document doc = runProgram(std::string("covtest_") + c.key, program);
    const qor::host::OutputTable* t = doc.findTable("Covtests");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rows.size(), c.rows.size());
    for (const Expected& e : c.rows) checkRow(*t, e.label, *e.row);
    checkTablesUnchanged(doc, runProgram(std::string("plain_") + c.key, withoutCovtest(program)));
  }
}

// Profile limits (the fixed effects refitted at every trial variance) and
// estimated limits (at the fitted fixed effects) of cbpp's herd variance.
TEST(TarnvelCovtestProgram, LikelihoodRatioLimitsOfTheLaplaceFitEqualTheReference) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")));
  const std::string program = all["cbpp_laplace"]["program"].get<std::string>();
  for (const char* type : {"plr", "elr"}) {
    SCOPED_TRACE(type);
    const std::string text = std::regex_replace(program, std::regex("type=plr"), std::string("type=") + type);
    const qor::host::Document doc = runProgram(std::string("covtest_limits_") + type, text);
    const qor::host::OutputTable* t = doc.findTable("CovParms");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 1u);
    const json& want = all["cbpp_laplace"][type];
    auto value = [&](const char* name) {
      const int c = t->columnIndex(name);
      EXPECT_GE(c, 0) << name;
      return c >= 0 ? t->rows[0][(size_t)c].number : 0.0;
    };
    EXPECT_NEAR(value("LowerLRCL"), want["lower"].get<double>(), 1e-4 * want["lower"].get<double>());
    EXPECT_NEAR(value("UpperLRCL"), want["upper"].get<double>(), 1e-4 * want["upper"].get<double>());
    EXPECT_NEAR(value("probLRLower"), want["p_lower"].get<double>(), 1e-4);
    EXPECT_NEAR(value("probLRUpper"), want["p_upper"].get<double>(), 1e-4);
    EXPECT_EQ(value("Alpha"), 0.05);
  }
}

// LOWER and UPPER search one side only; the dynamics name the first and
// last limit columns and which headers print.
TEST(TarnvelCovtestProgram, OneSidedLimitRequestsFillTheirSideAndSetTheHeaderDynamics) {
  const std::string model =
      "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period / dist=binomial; "
      "random intercept / subject=herd; ";
  struct Case {
    const char* options;
    bool lower, upper;
    const char *start, *end;
  } cases[] = {
      {"cl(type=plr)", true, true, "LowerLRCL", "probLRUpper"},
      {"cl(type=plr lower)", true, false, "LowerLRCL", "probLRLower"},
      {"cl(type=plr upper)", false, true, "UpperLRCL", "probLRUpper"},
      {"cl(type=plr lower upper)", true, true, "LowerLRCL", "probLRUpper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const qor::host::Document doc =
        runProgram("covtest_sides", model + "covtest / " + c.options + "; run;");
    const qor::host::OutputTable* t = doc.findTable("CovParms");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 1u);
    EXPECT_EQ(!t->rows[0][(size_t)t->columnIndex("LowerLRCL")].missing(), c.lower);
    EXPECT_EQ(!t->rows[0][(size_t)t->columnIndex("UpperLRCL")].missing(), c.upper);
    auto dynamic = [&](const char* name) {
      for (const auto& d : t->dynamics)
        if (d.name == name) return d.value;
      ADD_FAILURE() << name;
      return qor::host::DynamicValue{};
    };
    EXPECT_EQ(dynamic("lrstart").text, c.start);
    EXPECT_EQ(dynamic("lrend").text, c.end);
    EXPECT_EQ(dynamic("prtLRHead").integer, 1);
    EXPECT_EQ(dynamic("prtLRLHead").integer, c.lower ? 1 : 0);
    EXPECT_EQ(dynamic("prtLRUHead").integer, c.upper ? 1 : 0);
    EXPECT_EQ(dynamic("prtWHead").integer, 0);
  }
}

// Wald tests and limits of sleepstudy's unstructured G and the profiled
// scale: one-sided for the variances (chi-square limits), two-sided for the
// covariance.
TEST(TarnvelCovtestProgram, WaldTestsAndLimitsOfTheCovarianceParametersEqualTheReference) {
  const json ref =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")))["sleepstudy_un"];
  const qor::host::Document doc = runProgram(
      "covtest_wald", "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / "
                      "subject=Subject type=un; covtest / wald cl(type=wald); run;");
  const qor::host::OutputTable* t = doc.findTable("CovParms");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), ref["covparms"].size());
  for (size_t i = 0; i < t->rows.size(); i++) {
    const json& r = ref["covparms"][i];
    SCOPED_TRACE(r["covparm"].get<std::string>());
    for (const auto& [column, key] : std::vector<std::pair<std::string, std::string>>{
             {"Estimate", "estimate"}, {"StdErr", "stderr"}, {"ZValue", "zvalue"}, {"ProbZ", "probz"},
             {"LowerWaldCL", "lower_wald"}, {"UpperWaldCL", "upper_wald"}}) {
      const int c = t->columnIndex(column);
      ASSERT_GE(c, 0) << column;
      const double want = r[key].get<double>();
      EXPECT_NEAR(t->rows[i][(size_t)c].number, want, 1e-4 * std::fabs(want)) << column;
    }
  }
  // Both kinds of p-value: the mixed label; no likelihood-ratio columns.
  EXPECT_EQ(t->columns[(size_t)t->columnIndex("ProbZ")].label, "Pr Z");
  EXPECT_LT(t->columnIndex("LowerLRCL"), 0);
  // Variances only: the one-sided label.
  const qor::host::Document vc = runProgram(
      "covtest_wald_vc", "proc tarnvel data=cbpp; class herd period; model incidence/size = period / dist=binomial; "
                         "random intercept / subject=herd; covtest / wald; run;");
  const qor::host::OutputTable* v = vc.findTable("CovParms");
  ASSERT_NE(v, nullptr);
  ASSERT_GE(v->columnIndex("ProbZ"), 0);
  EXPECT_EQ(v->columns[(size_t)v->columnIndex("ProbZ")].label, "Pr > Z");
  EXPECT_LT(v->columnIndex("LowerWaldCL"), 0);
  // Without bounds no parameter is one-sided: the two-sided label and p-value.
  const qor::host::Document nb = runProgram(
      "covtest_wald_nobound", "proc tarnvel data=cbpp; class herd period; model incidence/size = period / "
                              "dist=binomial; random intercept / subject=herd; parms (0.4) / nobound; covtest / wald; run;");
  const qor::host::OutputTable* u = nb.findTable("CovParms");
  ASSERT_NE(u, nullptr);
  const int probZ = u->columnIndex("ProbZ"), zValue = u->columnIndex("ZValue");
  ASSERT_GE(probZ, 0);
  ASSERT_GE(zValue, 0);
  EXPECT_EQ(u->columns[(size_t)probZ].label, "Pr > |Z|");
  const double z = u->rows[0][(size_t)zValue].number;
  EXPECT_NEAR(u->rows[0][(size_t)probZ].number, std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-12);
}

// A set that cannot be tested is rejected with its message and an empty row;
// the profile-limit refits of a profiled-scale fit leave every table of the
// fit as it was.
TEST(TarnvelCovtestProgram, ARejectedSetGivesAnEmptyRowAndLimitRefitsLeaveTheFitAsItWas) {
  const std::string model =
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days / solution covb; random intercept Days / "
      "subject=Subject type=un; ";
  std::string log;
  const qor::host::Document doc = tarnvelfit::runProgramIn(
      "covtest_rejected", model + "covtest 'negative' -1 0 30; covtest / cl(type=plr); run;", QOR_SHARED_DIR "/data",
      nullptr, &log);
  // The variances are in units of the profiled scale: nonzero held values are refused.
  EXPECT_NE(log.find("With the residual scale profiled, a parameter proportional to it can be held only at 0"),
            std::string::npos)
      << log;
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 1u);
  for (const char* c : {"DF", "Objective", "ChiSq", "ProbChiSq"})
    EXPECT_TRUE(t->rows[0][(size_t)t->columnIndex(c)].missing()) << c;
  EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("Note")].text, "");  // blank
  // Limits for the three G parameters (in units of the scale), none for it.
  const qor::host::OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  ASSERT_EQ(cov->rows.size(), 4u);
  const int lower = cov->columnIndex("LowerLRCL"), upper = cov->columnIndex("UpperLRCL");
  ASSERT_GE(std::min(lower, upper), 0);
  for (size_t i = 0; i < 3; i++) EXPECT_LT(cov->rows[i][(size_t)lower].number, cov->rows[i][(size_t)upper].number) << i;
  EXPECT_TRUE(cov->rows[3][(size_t)lower].missing());
  checkTablesUnchanged(doc, runProgram("plain_rejected", model + "run;"));
  // A parameter that HOLD= keeps cannot be tested.
  const qor::host::Document held = tarnvelfit::runProgramIn(
      "covtest_hold",
      "proc tarnvel data=cbpp; class herd period; model incidence/size = period / dist=binomial; random intercept / "
      "subject=herd; parms (0.4) / hold=1; covtest 'herd' zerog; run;",
      QOR_SHARED_DIR "/data", nullptr, &log);
  EXPECT_NE(log.find("A parameter held by HOLD= of the PARMS statement cannot be restricted"), std::string::npos) << log;
  const qor::host::OutputTable* h = held.findTable("Covtests");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->rows.size(), 1u);
  EXPECT_TRUE(h->rows[0][(size_t)h->columnIndex("Objective")].missing());
}

// HOMOGENEITY without GROUP= effects is skipped with the note for one or
// several structures; a step whose statements give no row says so.
TEST(TarnvelCovtestProgram, HomogeneityWithoutGroupsIsSkippedWithItsNote) {
  const std::string model =
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept / subject=Subject; ";
  std::string log;
  qor::host::Document doc = tarnvelfit::runProgramIn(
      "covtest_homogeneity1", model + "covtest homogeneity; covtest 'zero' zerog; run;", QOR_SHARED_DIR "/data",
      nullptr, &log);
  EXPECT_NE(log.find("HOMOGENEITY needs a GROUP= effect in the RANDOM statement;"), std::string::npos) << log;
  ASSERT_NE(doc.findTable("Covtests"), nullptr);
  EXPECT_EQ(doc.findTable("Covtests")->rows.size(), 1u);
  doc = tarnvelfit::runProgramIn("covtest_homogeneity2",
                                 model + "random Days / subject=Subject; covtest homogeneity; run;",
                                 QOR_SHARED_DIR "/data", nullptr, &log);
  EXPECT_NE(log.find("HOMOGENEITY needs GROUP= effects in the RANDOM statements;"), std::string::npos) << log;
  EXPECT_NE(log.find("None of the 1 COVTEST statements gave a test."), std::string::npos) << log;
  EXPECT_EQ(doc.findTable("Covtests"), nullptr);
}

// TESTDATA=: one set from a variable Estimate (observation k holds
// parameter k), one set per observation from CovP1 to CovPn; a missing value
// leaves its parameter free. The sets equal the reference's DIAGG and the
// slope test.
TEST(TarnvelCovtestProgram, TestDataSetsInBothLayoutsGiveOneRowPerSet) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")));
  const std::string data = ::testing::TempDir() + "/covtest_data_" + std::to_string(getpid());
  mkdir(data.c_str(), 0700);
  std::ofstream(data + "/sleepstudy.csv") << qortest::readFile(qortest::sharedPath("data/sleepstudy.csv"));
  std::ofstream(data + "/byrow.csv") << "Estimate\n.\n0\n";
  std::ofstream(data + "/bycolumn.csv") << "CovP1,CovP2,CovP3\n.,0,.\n.,0,0\n0,0,0\n";
  std::ofstream(data + "/text.csv") << "CovP2\nabc\n";
  std::string log;
  const qor::host::Document doc = tarnvelfit::runProgramIn(
      "covtest_testdata",
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / "
      "subject=Subject type=un; covtest testdata=byrow; covtest testdata=bycolumn; covtest testdata=text; run;",
      data, nullptr, &log);
  EXPECT_NE(log.find("must be numeric; the COVTEST statement is skipped"), std::string::npos) << log;
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 4u);
  const int label = t->columnIndex("Label"), df = t->columnIndex("DF"), obj = t->columnIndex("Objective");
  const json& un = all["sleepstudy_un"];
  const double want[4][2] = {{1, un["diagg"]["objective"].get<double>()},
                             {1, un["diagg"]["objective"].get<double>()},
                             {2, un["no_slope"]["objective"].get<double>()},
                             {3, all["sleepstudy_vc"]["zerog"]["objective"].get<double>()}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(trimmed(t->rows[i][(size_t)label].text), i == 0 ? "WORK.BYROW" : "WORK.BYCOLUMN") << i;
    EXPECT_EQ(t->rows[i][(size_t)df].number, want[i][0]) << i;
    EXPECT_NEAR(t->rows[i][(size_t)obj].number, want[i][1], 1e-6 * want[i][1]) << i;
  }
}

// Away from the optimum (PARMS with NOITER holds the herd variance) the
// Gradient column is the derivative of -2 log L, the central difference of
// two fits held beside it.
TEST(TarnvelCovtestProgram, TheGradientColumnIsTheObjectivesDerivativeAwayFromTheOptimum) {
  auto run = [](const std::string& name, const std::string& value) {
    return runProgram(name, "proc tarnvel data=cbpp method=laplace gradient; class herd period; model "
                            "incidence/size = period / dist=binomial; random intercept / subject=herd; parms (" +
                                value + ") / noiter; run;");
  };
  auto objective = [](const qor::host::Document& d) {
    const qor::host::OutputTable* t = d.findTable("FitStatistics");
    EXPECT_NE(t, nullptr);
    return t ? t->rows[0][(size_t)t->columnIndex("Value")].number : std::nan("");
  };
  const qor::host::Document at = run("gradient_at", "0.6");
  const qor::host::OutputTable* t = at.findTable("CovParms");
  ASSERT_NE(t, nullptr);
  const int g = t->columnIndex("Gradient");
  ASSERT_GE(g, 0);
  const double h = 1e-4;
  const double difference = (objective(run("gradient_up", "0.6001")) - objective(run("gradient_down", "0.5999"))) / (2 * h);
  const double gradient = t->rows[0][(size_t)g].number;
  EXPECT_GT(std::fabs(gradient), 1);  // far from zero here
  EXPECT_NEAR(gradient, difference, 1e-4 * std::fabs(difference));
}

// GRADIENT adds the column last: at the REML optimum of a profiled-scale
// fit every entry, the scale's included, vanishes; at the Laplace optimum
// it is the optimizer's own (below its convergence criterion), with or
// without the limit searches that evaluate elsewhere first.
TEST(TarnvelCovtestProgram, TheGradientColumnIsLastAndVanishesAtTheOptimum) {
  const qor::host::Document un = runProgram(
      "covtest_gradient_un", "proc tarnvel data=sleepstudy gradient; class Subject; model Reaction = Days; random "
                             "intercept Days / subject=Subject type=un; run;");
  const qor::host::OutputTable* t = un.findTable("CovParms");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 4u);
  ASSERT_EQ(t->columns.back().name, "Gradient");
  const int g = t->columnIndex("Gradient");
  for (size_t i = 0; i < 4; i++) EXPECT_LT(std::fabs(t->rows[i][(size_t)g].number), 1e-6) << i;
  const std::string laplace =
      "proc tarnvel data=cbpp method=laplace gradient; class herd period; model incidence/size = period / "
      "dist=binomial; random intercept / subject=herd; ";
  const qor::host::Document plain = runProgram("covtest_gradient_plain", laplace + "run;");
  const qor::host::Document limits = runProgram("covtest_gradient_limits", laplace + "covtest / cl(type=plr); run;");
  const qor::host::OutputTable* a = plain.findTable("CovParms");
  const qor::host::OutputTable* b = limits.findTable("CovParms");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->columns.back().name, "Gradient");
  const double ga = a->rows[0][(size_t)a->columnIndex("Gradient")].number;
  EXPECT_LT(std::fabs(ga), 1e-2);
  EXPECT_EQ(b->rows[0][(size_t)b->columnIndex("Gradient")].number, ga);
}

// A variance held at a nonzero value under Laplace refits the fixed
// effects (the restricted model is not the one without random effects): at
// the reference's profile-likelihood limit the statistic is the chi-square
// quantile. START holds every parameter at the fit's starting values.
TEST(TarnvelCovtestProgram, AVarianceHeldAtItsProfileLimitGivesTheQuantileAndStartHoldsAll) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")));
  const double lower = all["cbpp_laplace"]["plr"]["lower"].get<double>();
  char value[64];
  std::snprintf(value, sizeof value, "%.15g", lower);
  const qor::host::Document doc = runProgram(
      "covtest_held_value", std::string("proc tarnvel data=cbpp method=laplace; class herd period; model "
                                        "incidence/size = period / dist=binomial; random intercept / subject=herd; "
                                        "covtest 'limit' ") + value + "; covtest 'restart' " + value +
                                " / restart; covtest start; run;");
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  const int df = t->columnIndex("DF"), x = t->columnIndex("ChiSq"), p = t->columnIndex("ProbChiSq"),
            note = t->columnIndex("Note");
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(t->rows[i][(size_t)df].number, 1.0);
    EXPECT_NEAR(t->rows[i][(size_t)x].number, 3.841458820694124, 2e-3) << i;
    EXPECT_NEAR(t->rows[i][(size_t)p].number, 0.05, 1e-4) << i;
    EXPECT_EQ(t->rows[i][(size_t)note].text, "DF");
  }
  EXPECT_EQ(t->rows[2][(size_t)df].number, 1.0);
  EXPECT_GE(t->rows[2][(size_t)x].number, 0.0);
  EXPECT_EQ(t->rows[2][(size_t)note].text, "DF");
}

// A GENERAL row that combines parameters is a linear constraint of the
// refit: equal intercept and slope variances is the TOEP(1) model, fitted
// directly as a second method.
TEST(TarnvelCovtestProgram, AConstraintAcrossParametersEqualsTheModelItDefines) {
  const std::string model = "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept "
                            "Days / subject=Subject ";
  const qor::host::Document doc = runProgram("covtest_general", model + "type=vc; covtest 'equal' general 1 -1; run;");
  const qor::host::Document toep = runProgram("covtest_toep", model + "type=toep(1); run;");
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  const qor::host::OutputTable* fit = toep.findTable("FitStatistics");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(fit, nullptr);
  ASSERT_EQ(t->rows.size(), 1u);
  const double want = fit->rows[0][(size_t)fit->columnIndex("Value")].number;
  EXPECT_NEAR(t->rows[0][(size_t)t->columnIndex("Objective")].number, want, 1e-6 * want);
  EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("DF")].number, 1.0);
  EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("Note")].text, "DF");
}

// HOMOGENEITY: the worker variances of the three machines made equal is the
// model with one variance for every worker and machine, fitted directly.
TEST(TarnvelCovtestProgram, HomogeneityAcrossGroupLevelsEqualsTheModelWithOneVariance) {
  const std::string model = "proc tarnvel data=machines_unbalanced; class Worker Machine; model score = Machine; ";
  const qor::host::Document doc = runProgram(
      "covtest_homogeneity", model + "random intercept / subject=Worker group=Machine; covtest homogeneity; run;");
  const qor::host::Document one = runProgram("covtest_one_variance", model + "random intercept / subject=Worker*Machine; run;");
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  const qor::host::OutputTable* fit = one.findTable("FitStatistics");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(fit, nullptr);
  ASSERT_EQ(t->rows.size(), 1u);
  const double want = fit->rows[0][(size_t)fit->columnIndex("Value")].number;
  EXPECT_NEAR(t->rows[0][(size_t)t->columnIndex("Objective")].number, want, 1e-6 * want);
  EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("DF")].number, 2.0);
  EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("Note")].text, "DF");
}

// PARMS and EST add the restricted values and the restricted estimates:
// DIAGG of the unstructured G refits the diagonal model, whose estimates the
// VC fit gives directly; a rejected set has no estimates.
TEST(TarnvelCovtestProgram, RestrictedValueAndEstimateColumns) {
  const std::string model = "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept "
                            "Days / subject=Subject ";
  const qor::host::Document doc = runProgram(
      "covtest_columns", model + "type=un; covtest 'diagonal' diagg / est parms; covtest 'neg' -1 0 30; run;");
  const qor::host::Document vc = runProgram("covtest_columns_vc", model + "type=vc; run;");
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  const qor::host::OutputTable* fitted = doc.findTable("CovParms");
  const qor::host::OutputTable* direct = vc.findTable("CovParms");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(fitted, nullptr);
  ASSERT_NE(direct, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  auto cell = [&](size_t row, const std::string& name) {
    const int c = t->columnIndex(name);
    EXPECT_GE(c, 0) << name;
    return c >= 0 ? t->rows[row][(size_t)c] : qor::host::OutputCell{};
  };
  const int est = fitted->columnIndex("Estimate");
  EXPECT_NEAR(cell(0, "CovP1").number, fitted->rows[0][(size_t)est].number, 1e-9 * fitted->rows[0][(size_t)est].number);
  EXPECT_EQ(cell(0, "CovP2").number, 0.0);
  EXPECT_NEAR(cell(0, "CovP3").number, fitted->rows[2][(size_t)est].number, 1e-9 * fitted->rows[2][(size_t)est].number);
  // Both optimizers stop on their own criteria (the objectives agree to
  // 1e-6; the flat REML surface leaves the variances some 1e-4 apart).
  const int dest = direct->columnIndex("Estimate");
  EXPECT_NEAR(cell(0, "Est1").number, direct->rows[0][(size_t)dest].number, 1e-3 * direct->rows[0][(size_t)dest].number);
  EXPECT_EQ(cell(0, "Est2").number, 0.0);
  EXPECT_NEAR(cell(0, "Est3").number, direct->rows[1][(size_t)dest].number, 1e-3 * direct->rows[1][(size_t)dest].number);
  // The restricted value is held relative to the profiled scale and
  // multiplied back for the table: equal up to that rounding.
  EXPECT_DOUBLE_EQ(cell(1, "CovP1").number, -1.0);
  for (const char* c : {"Est1", "Est2", "Est3"}) EXPECT_TRUE(cell(1, c).missing()) << c;
  EXPECT_LT(t->columnIndex("CovP4"), 0);
}

// WGHT= values that sum to 0 leave the statistic without a p-value (it was
// 0), with a warning.
TEST(TarnvelCovtestProgram, VanishingUserWeightsGiveNoPValue) {
  std::string log;
  const qor::host::Document doc = tarnvelfit::runProgramIn(
      "covtest_zero_weights",
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject "
      "type=un; covtest 'zero weights' zerog / df=1 2 wght=0 0; run;",
      QOR_SHARED_DIR "/data", nullptr, &log);
  EXPECT_NE(log.find("The WGHT= values of a COVTEST statement sum to 0"), std::string::npos) << log;
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 1u);
  EXPECT_GT(t->rows[0][(size_t)t->columnIndex("ChiSq")].number, 0.0);
  EXPECT_TRUE(t->rows[0][(size_t)t->columnIndex("ProbChiSq")].missing());
}

// Without a user label each test kind names its row by its catalog label;
// a rejected set keeps its row and label.
TEST(TarnvelCovtestProgram, EachTestKindLabelsItsRowFromTheCatalog) {
  const std::string catalog = qortest::readFile(std::string(QOR_SOURCE_DIR) + "/host/catalogs/839_covtest.txt");
  auto label = [&](int number) {
    const std::string key = "\n" + std::to_string(number) + " L ";
    const size_t at = catalog.find(key);
    if (at == std::string::npos) return std::string("<no label ") + std::to_string(number) + ">";
    const size_t start = at + key.size();
    return catalog.substr(start, catalog.find('\n', start) - start);
  };
  const std::string sleep =
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject "
      "type=un; ";
  const std::string machines = "proc tarnvel data=machines_unbalanced; class Worker Machine; model score = Machine; "
                               "random intercept / subject=Worker group=Machine; ";
  struct Case {
    const char* name;
    std::string program;
    std::vector<int> labels;
  } cases[] = {
      {"covtest_kinds",
       sleep + "covtest indep; covtest diagg; covtest 600 0 30 650; covtest start; covtest general 0 1 0 0; "
               "covtest diagr; covtest zerog; run;",
       {837, 838, 839, 1343, 846, 847, 848}},
      {"covtest_kind_homogeneity", machines + "covtest homogeneity; run;", {836}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qor::host::Document doc = runProgram(c.name, c.program);
    const qor::host::OutputTable* t = doc.findTable("Covtests");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), c.labels.size());
    const int at = t->columnIndex("Label");
    ASSERT_GE(at, 0);
    for (size_t r = 0; r < c.labels.size(); r++) EXPECT_EQ(t->rows[r][(size_t)at].text, label(c.labels[r])) << r;
  }
}

// The footnote names the notes used; a statement without a test gives no row.
TEST(TarnvelCovtestProgram, FootnotesFollowTheNotesAndAStatementWithoutATestGivesNoRow) {
  const qor::host::Document doc = runProgram(
      "covtest_notes",
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject "
      "type=un; covtest 'diagonal' diagg; covtest 'zero G' zerog; covtest 'classical' zerog / classical; "
      "covtest 'user' zerog / df=0 1 2 wght=1 1 2; covtest / cl(type=plr); run;");
  const qor::host::OutputTable* t = doc.findTable("Covtests");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 4u);
  const int note = t->columnIndex("Note"), p = t->columnIndex("ProbChiSq"), x = t->columnIndex("ChiSq");
  ASSERT_GE(note, 0);
  EXPECT_EQ(t->rows[0][(size_t)note].text, "DF");
  EXPECT_EQ(t->rows[1][(size_t)note].text, "--");  // a held covariance off its bound: plain chi-square
  EXPECT_EQ(t->rows[2][(size_t)note].text, "--");
  EXPECT_EQ(t->rows[3][(size_t)note].text, "MI");
  // ZEROG of UN holds three parameters: the classical row refers to chi-square(3).
  const double chisq = t->rows[2][(size_t)x].number;
  EXPECT_EQ(t->rows[2][0 + (size_t)t->columnIndex("DF")].number, 3.0);
  // The user mixture 0.25 chi2_0 + 0.25 chi2_1 + 0.5 chi2_2.
  const double user = t->rows[3][(size_t)p].number;
  EXPECT_NEAR(user, 0.25 * std::erfc(std::sqrt(chisq / 2)) + 0.5 * std::exp(-chisq / 2), 1e-12 + 1e-9 * user);
  ASSERT_EQ(t->footnotes.size(), 1u);
  const std::string& f = t->footnotes[0];
  EXPECT_NE(f.find("DF:"), std::string::npos);
  EXPECT_NE(f.find("MI:"), std::string::npos);
  EXPECT_NE(f.find("--:"), std::string::npos);
}

// START under a profiled scale holds the start's ratios to its own scale
// and re-estimates the scale: the fit of PARMS with every value held (it
// held the natural start divided by the fitted scale, ratios no start had).
TEST(TarnvelCovtestProgram, StartOfAProfiledFitIsTheFitWithTheStartHeld) {
  const std::string model =
      "proc tarnvel data=sleepstudy nothreads; class Subject; model Reaction = Days; random intercept Days / "
      "subject=Subject type=un; parms (500)(0)(30)(600)";
  int status[2] = {-1, -1};
  const qor::host::Document start = runProgram("covtest_start", model + "; covtest start; run;", &status[0]);
  const qor::host::Document held = runProgram("covtest_start_held", model + " / hold=1,2,3,4; run;", &status[1]);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  const double want = qortest::cellNumber(held, "FitStatistics", 0, "Value");
  EXPECT_NEAR(qortest::cellNumber(start, "Covtests", 0, "Objective"), want, 1e-8 * want);
  EXPECT_EQ(qortest::cellNumber(start, "Covtests", 0, "DF"), 3);
}

}  // namespace

}  // namespace tarnvel_covtest_covtest_program_test
