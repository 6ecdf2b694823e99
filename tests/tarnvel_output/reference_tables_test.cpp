// The fit-result tables of three programs as qor prints them, read back from
// the JSON document and held to R's values (glm, glmer's Laplace fit with
// the prediction variances of its modes, lmer's REML fit): the solutions,
// the covariance tables, the fit statistics, the random-effect solutions
// and the G and V matrices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "output/document.h"
#include "program_run.h"
#include "qor_test.h"

namespace tarnvel_output_reference_tables_test {

namespace {

using json = nlohmann::json;
using qor::host::OutputCell;
using qor::host::OutputTable;

const json& reference() {
  static json j = json::parse(qortest::readFile(QOR_SHARED_DIR "/reference/tarnvel-output/tables.json"));
  return j;
}

qor::host::Document run(const std::string& name) {
  return tvlout::runProgram(name, reference()[name]["program"].get<std::string>());
}

bool isMissing(const OutputCell& c) { return c.missing(); }

double value(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " has no column " << column;
  if (c < 0 || row >= t.rows.size()) return NAN;
  const OutputCell& x = t.rows[row][(size_t)c];
  if (x.kind == OutputCell::Integer) return (double)x.integer;
  return x.kind == OutputCell::Number ? x.number : NAN;  // missing values are NaN
}

std::string text(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return "<none>";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Relative, and absolute near 0.
void expectClose(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(std::fabs(want), 0.1)) << what;
}

const OutputTable& table(const qor::host::Document& doc, const std::string& name) {
  const OutputTable* t = doc.findTable(name);
  static const OutputTable none{};
  EXPECT_NE(t, nullptr) << name << " was not printed";
  return t ? *t : none;
}

// A square matrix table (columns Col1 ..) against the reference rows.
void expectMatrix(const qor::host::Document& doc, const std::string& name, const json& want, double rel) {
  const OutputTable& t = table(doc, name);
  ASSERT_EQ(t.rows.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want[i].size(); j++)
      expectClose(value(t, i, "Col" + std::to_string(j + 1)), want[i][j].get<double>(), rel,
                  name + "(" + std::to_string(i + 1) + "," + std::to_string(j + 1) + ")");
}

// ParameterEstimates against the reference rows; aliased rows (null
// stderr) show an estimate of 0 and missing statistics. Every Probt is the
// p-value of its own t and DF (normal when DF is infinite).
void expectEstimates(const qor::host::Document& doc, const json& want, double rel) {
  const OutputTable& t = table(doc, "ParameterEstimates");
  ASSERT_EQ(t.rows.size(), want.size());
  const int df = t.columnIndex("DF"), stderrColumn = t.columnIndex("StdErr");
  for (size_t i = 0; i < want.size(); i++) {
    const json& w = want[i];
    const std::string row = "row " + std::to_string(i + 1);
    expectClose(value(t, i, "Estimate"), w["estimate"].get<double>(), rel, row + " Estimate");
    if (w["stderr"].is_null()) {
      EXPECT_TRUE(isMissing(t.rows[i][(size_t)stderrColumn])) << row;
      EXPECT_TRUE(isMissing(t.rows[i][(size_t)df])) << row;
      continue;
    }
    expectClose(value(t, i, "StdErr"), w["stderr"].get<double>(), rel, row + " StdErr");
    if (w.contains("tvalue")) expectClose(value(t, i, "tValue"), w["tvalue"].get<double>(), rel, row + " tValue");
    if (w.contains("probt")) expectClose(value(t, i, "Probt"), w["probt"].get<double>(), rel * 10, row + " Probt");
  }
}

void expectCriteria(const OutputTable& t, const json& fit, size_t first) {
  const char* keys[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic"};
  ASSERT_GE(t.rows.size(), first + 6);
  for (size_t k = 0; k < 6; k++) EXPECT_NEAR(value(t, first + k, "Value"), fit[keys[k]].get<double>(), 1e-5) << keys[k];
}

}  // namespace

TEST(TvlReferenceTables, BinomialModelWithoutRandomEffects) {
  const json& ref = reference()["cbpp_glm"];
  const auto doc = run("cbpp_glm");
  // The default GCONV=1e-8 leaves the estimates within 5e-6 of the optimum.
  const double rel = 5e-6;
  expectEstimates(doc, ref["parameter_estimates"], rel);
  const OutputTable& pe = table(doc, "ParameterEstimates");
  EXPECT_EQ(value(pe, 0, "DF"), 38);
  for (const char* name : {"CovB", "CorrB", "CovBI"}) {
    std::string key = name;
    for (char& c : key) c = (char)std::tolower(c);
    expectMatrix(doc, name, ref[key], rel);
  }
  // The aliased herd 15 (row 16) has a correlation of 1 with itself only.
  const OutputTable& corrb = table(doc, "CorrB");
  EXPECT_EQ(value(corrb, 15, "Col16"), 1);
  EXPECT_EQ(value(corrb, 15, "Col1"), 0);
  expectCriteria(table(doc, "FitStatistics"), ref["fit"], 0);
}

TEST(TvlReferenceTables, LaplaceFitWithModesAndTheirPredictionErrors) {
  const json& ref = reference()["cbpp_laplace"];
  const auto doc = run("cbpp_laplace");
  // Converged with a positive definite G (the herd variance 0.41).
  const OutputTable& status = table(doc, "ConvergenceStatus");
  EXPECT_EQ(value(status, 0, "Status"), 0);
  EXPECT_EQ(value(status, 0, "pdG"), 1);
  expectEstimates(doc, ref["parameter_estimates"], 1e-4);
  expectMatrix(doc, "CovB", ref["covb"], 1e-4);
  expectMatrix(doc, "CorrB", ref["corrb"], 1e-4);
  expectMatrix(doc, "G", ref["g"], 1e-4);
  const OutputTable& asy = table(doc, "AsyCov");
  expectClose(value(asy, 0, "CovP1"), ref["asycov"][0][0].get<double>(), 1e-3, "AsyCov");
  expectCriteria(table(doc, "FitStatistics"), ref["fit"], 0);
  // The conditional distribution at the modes (with the binomial constants).
  const OutputTable& cond = table(doc, "CondFitStatistics");
  ASSERT_EQ(cond.rows.size(), 3u);
  expectClose(value(cond, 0, "Value"), ref["cond_fit"]["cond_m2ll"].get<double>(), 1e-4, "conditional -2 log L");
  expectClose(value(cond, 1, "Value"), ref["cond_fit"]["pearson_chisq"].get<double>(), 1e-4, "Pearson");
  expectClose(value(cond, 2, "Value"), ref["cond_fit"]["pearson_per_df"].get<double>(), 1e-4, "Pearson / 56");
  // SolutionR: the modes, and StdErrPred with the variation of the estimates
  // (without it the errors are those of pev_conditional, 10% smaller).
  const OutputTable& sr = table(doc, "SolutionR");
  const json& want = ref["solution_r"];
  ASSERT_EQ(sr.rows.size(), 15u);
  for (size_t i = 0; i < want.size(); i++) {
    const std::string row = "herd " + std::to_string(i + 1);
    EXPECT_EQ(text(sr, i, "Subject"), std::to_string(want[i]["herd"].get<int>())) << row;
    EXPECT_EQ(text(sr, i, "Effect"), "Intercept") << row;
    expectClose(value(sr, i, "Estimate"), want[i]["estimate"].get<double>(), 1e-4, row);
    expectClose(value(sr, i, "StdErrPred"), want[i]["stderr_pred"].get<double>(), 1e-4, row);
    expectClose(value(sr, i, "tValue"), want[i]["tvalue"].get<double>(), 1e-3, row);
    expectClose(value(sr, i, "Probt"), want[i]["probt"].get<double>(), 1e-3, row);
    EXPECT_TRUE(std::isinf(value(sr, i, "DF")) || isMissing(sr.rows[i][(size_t)sr.columnIndex("DF")])) << row;
  }
}

TEST(TvlReferenceTables, RestrictedFitWithUnstructuredG) {
  const json& ref = reference()["sleepstudy_un"];
  const auto doc = run("sleepstudy_un");
  expectEstimates(doc, ref["parameter_estimates"], 1e-4);
  expectMatrix(doc, "CovB", ref["covb"], 1e-4);
  // G and the V tables of subject 308 on the scale of the data (the fit
  // holds the parameters divided by the profiled residual variance).
  expectMatrix(doc, "G", ref["g"], 1e-4);
  expectMatrix(doc, "V", ref["v_subject_308"], 1e-4);
  expectMatrix(doc, "VCorr", ref["vcorr_subject_308"], 1e-4);
  expectMatrix(doc, "InvV", ref["invv_subject_308"], 1e-4);
  expectMatrix(doc, "CholV", ref["cholv_subject_308"], 1e-4);
  EXPECT_EQ(text(table(doc, "V"), 0, "Subject"), "308");
  // The five criteria with k = 4 and n = 178, then the generalized
  // chi-square of the data's scale and its value per residual df.
  const OutputTable& fit = table(doc, "FitStatistics");
  expectCriteria(fit, ref["fit"], 0);
  expectClose(value(fit, 6, "Value"), ref["fit"]["gen_chisq"].get<double>(), 1e-6, "generalized chi-square");
  expectClose(value(fit, 7, "Value"), ref["fit"]["gen_chisq_per_df"].get<double>(), 1e-6, "per df");
  const OutputTable& sr = table(doc, "SolutionR");
  const json& want = ref["solution_r"];
  ASSERT_EQ(sr.rows.size(), 36u);
  for (size_t i = 0; i < want.size(); i++) {
    const std::string row = "row " + std::to_string(i + 1);
    EXPECT_EQ(text(sr, i, "Subject"), want[i]["subject"].get<std::string>()) << row;
    EXPECT_EQ(text(sr, i, "Effect"), want[i]["effect"].get<std::string>()) << row;
    expectClose(value(sr, i, "Estimate"), want[i]["estimate"].get<double>(), 1e-4, row);
    expectClose(value(sr, i, "StdErrPred"), want[i]["stderr_pred"].get<double>(), 1e-4, row);
    expectClose(value(sr, i, "tValue"), want[i]["tvalue"].get<double>(), 1e-4, row);
  }
}

// A model without random effects whose distribution has a scale: the
// fixed-effect rows, then one "Scale" row with its estimate and standard
// error and no test statistics (glm's fits with the scale's maximum
// likelihood estimate).
TEST(TvlReferenceTables, ScaleRowOfAModelWithoutRandomEffects) {
  const json fits = json::parse(qortest::readFile(QOR_SHARED_DIR "/reference/tarnvel-fit/fixed.json"));
  for (const char* name : {"trees_gamma", "grouseticks_negbin"}) {
    std::string program = fits[name]["program"].get<std::string>();
    // The optimum to the reference's precision (the default GCONV leaves the
    // negative binomial's scale 2e-5 off).
    program.insert(program.rfind(" run;"), " nloptions gconv=1e-14;");
    program.insert(program.rfind("; nloptions"), " solution cl");
    const auto doc = tvlout::runProgram(name, program);
    const OutputTable& t = table(doc, "ParameterEstimates");
    const json& fit = fits[name]["fit"];
    std::vector<size_t> estimable;  // the rows of the optimization parameters
    for (size_t i = 0; i < t.rows.size(); i++)
      if (!std::isnan(value(t, i, "StdErr"))) estimable.push_back(i);
    ASSERT_EQ(estimable.size(), fit["estimate"].size()) << name;
    for (size_t k = 0; k < estimable.size(); k++) {
      const std::string what = std::string(name) + " parameter " + std::to_string(k);
      expectClose(value(t, estimable[k], "Estimate"), fit["estimate"][k].get<double>(), 1e-6, what);
      expectClose(value(t, estimable[k], "StdErr"), fit["stderr"][k].get<double>(), 1e-5, what);
    }
    // CL without ALPHA=: alpha 0.05.
    EXPECT_EQ(value(t, 0, "Alpha"), 0.05) << name;
    const size_t last = t.rows.size() - 1;
    EXPECT_EQ(text(t, last, "Effect"), "Scale") << name;
    for (const char* column : {"DF", "tValue", "Probt", "Alpha", "Lower", "Upper"})
      EXPECT_TRUE(isMissing(t.rows[last][(size_t)t.columnIndex(column)])) << name << " " << column;
  }
}

// A cumulative logit model: one intercept row per category but the last,
// with the category, holding the thresholds (the optimizer moves their
// increments), then the slope; CovB of the thresholds and the slope (polr's
// fit).
TEST(TvlReferenceTables, CumulativeModelPrintsItsThresholds) {
  const json& ref = reference()["multinomial"]["cumulative"];
  const auto doc = tvlout::runProgram(
      "cumulative", "proc tarnvel data=mtcars; model gear = mpg / dist=multinomial link=cumlogit solution covb; run;");
  const OutputTable& t = table(doc, "ParameterEstimates");
  ASSERT_EQ(t.rows.size(), 3u);
  const double want[3] = {ref["thresholds"][0].get<double>(), ref["thresholds"][1].get<double>(),
                          ref["slope"].get<double>()};
  const char* effects[3] = {"Intercept", "Intercept", "mpg"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(text(t, i, "Effect"), effects[i]) << i;
    expectClose(value(t, i, "Estimate"), want[i], 1e-5, "estimate " + std::to_string(i));
    expectClose(value(t, i, "StdErr"), std::sqrt(ref["covariance"][i][i].get<double>()), 1e-4,
                "stderr " + std::to_string(i));
  }
  EXPECT_EQ(value(t, 0, "NumVarID"), 3);
  EXPECT_EQ(value(t, 1, "NumVarID"), 4);
  expectMatrix(doc, "CovB", ref["covariance"], 1e-4);
  const OutputTable& covb = table(doc, "CovB");
  EXPECT_EQ(value(covb, 1, "NumVarID"), 4);
  EXPECT_TRUE(std::isnan(value(covb, 2, "NumVarID")));
}

// The Gradient column of the binomial fit: minus the derivative of the log
// likelihood at the printed estimates, -sum x (incidence - size mu),
// computed here from the data; aliased columns show none.
TEST(TvlReferenceTables, GradientColumnIsTheObjectivesDerivativeAtTheSolution) {
  const auto doc = tvlout::runProgram("gradient", "proc tarnvel data=cbpp gradient; class herd period;"
                                                  " model incidence/size = herd period / dist=binomial solution; run;");
  const OutputTable& t = table(doc, "ParameterEstimates");
  ASSERT_EQ(t.rows.size(), 20u);
  std::vector<double> b(20), want(20, 0.0);
  for (size_t j = 0; j < 20; j++) b[j] = value(t, j, "Estimate");
  const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/data/cbpp.csv");
  for (size_t r = 1; r < rows.size(); r++) {
    // herd 1..15 and period 1..4 in columns 1..15 and 16..19.
    const int herd = std::stoi(rows[r][0]), period = std::stoi(rows[r][3]);
    const double y = std::stod(rows[r][1]), n = std::stod(rows[r][2]);
    const size_t x[3] = {0, (size_t)herd, (size_t)(15 + period)};
    const double mu = 1 / (1 + std::exp(-(b[x[0]] + b[x[1]] + b[x[2]])));
    for (size_t j : x) want[j] -= y - n * mu;
  }
  for (size_t j = 0; j < 20; j++) {
    if (j == 15 || j == 19) {
      EXPECT_TRUE(std::isnan(value(t, j, "Gradient"))) << j;
      continue;
    }
    EXPECT_NEAR(value(t, j, "Gradient"), want[j], 1e-9 + 1e-6 * std::fabs(want[j])) << j;
  }
}

// A generalized logit (iris species coded 1 to 3, the last the reference):
// ParameterEstimates, CovB and CorrB list the parameters X column by X
// column, the categories but the reference within each, from the fit's
// solution and matrix that hold one category after the other
// (nnet::multinom's coefficients and covariance, category by category).
TEST(TvlReferenceTables, GeneralizedLogitTables) {
  const json& ref = reference()["multinomial"]["glogit"];
  const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/data/iris_mv.csv");
  const std::string dir = tvlout::programDir() + "/coded";
  mkdir(dir.c_str(), 0700);
  {
    std::ofstream out(dir + "/iris_mv.csv");
    out << "Sepal_Length,Species\n";
    for (size_t r = 1; r < rows.size(); r++)
      out << rows[r][0] << "," << (rows[r][4] == "setosa" ? 1 : rows[r][4] == "versicolor" ? 2 : 3) << "\n";
  }
  const auto doc = tvlout::runProgram("glogit",
                                      "proc tarnvel data=iris_mv; model Species = Sepal_Length / dist=multinomial"
                                      " link=glogit solution covb corrb; nloptions gconv=1e-12; run;",
                                      dir);
  const OutputTable& covb = table(doc, "CovB");
  const OutputTable& corrb = table(doc, "CorrB");
  ASSERT_EQ(covb.rows.size(), 4u);
  ASSERT_EQ(corrb.rows.size(), 4u);
  const json& c = ref["covariance"];
  auto at = [](size_t i) { return (i % 2) * 2 + i / 2; };  // table row -> the reference's order
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 4; j++) {
      const std::string what = "(" + std::to_string(i + 1) + "," + std::to_string(j + 1) + ")";
      const double v = c[at(i)][at(j)].get<double>();
      expectClose(value(covb, i, "Col" + std::to_string(j + 1)), v, 1e-5, "CovB" + what);
      const double r = v / std::sqrt(c[at(i)][at(i)].get<double>() * c[at(j)][at(j)].get<double>());
      EXPECT_NEAR(value(corrb, i, "Col" + std::to_string(j + 1)), r, 1e-5) << "CorrB" << what;
    }
  EXPECT_EQ(text(covb, 1, "Effect"), "Intercept");
  EXPECT_EQ(text(covb, 2, "Effect"), "Sepal_Length");
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(value(covb, i, "NumVarID"), (double)(i % 2 + 1)) << i;
  const OutputTable& pe = table(doc, "ParameterEstimates");
  ASSERT_EQ(pe.rows.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    const std::string what = "row " + std::to_string(i + 1);
    EXPECT_EQ(value(pe, i, "NumVarID"), (double)(i % 2 + 1)) << what;
    expectClose(value(pe, i, "Estimate"), ref["coefficients"][i % 2][i / 2].get<double>(), 1e-5, what);
    expectClose(value(pe, i, "StdErr"), std::sqrt(c[at(i)][at(i)].get<double>()), 1e-5, what);
  }
}

}  // namespace tarnvel_output_reference_tables_test
