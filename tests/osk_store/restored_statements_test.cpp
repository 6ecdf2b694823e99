// A KTL, a Norva and a Tarnvel fit, each with post-fit statements, stored by
// the fitting step and restored by the Dru procedure with the same
// statements: every restored table holds the fitting step's numbers, the df
// exactly, the rest to the README's stated tolerance (the fitting step's
// tables come from the procedure's own statements, the restored ones from the
// post-fit service, the same formulas summed in another order).
#include <cmath>
#include <sstream>
#include <tuple>

#include "store_fixture.h"
#include "table_rows.h"

namespace {

// One table of a document: column names and rows.
struct Table {
  std::vector<std::string> columns;
  std::vector<nlohmann::json> rows;
};

// The k-th table (from 0) of that name made by that procedure.
Table tableOf(const nlohmann::json& doc, const std::string& procedure, const std::string& name, int k = 0) {
  Table t;
  if (!doc.is_object() || !doc.contains("tables")) return t;
  for (const auto& x : doc["tables"]) {
    if (x["name"] != name || x["procedure"] != procedure || k-- > 0) continue;
    for (const auto& c : x["columns"]) t.columns.push_back(c["name"]);
    for (const auto& r : x["rows"]) t.rows.push_back(r);
    break;
  }
  return t;
}

const nlohmann::json* cell(const Table& t, size_t row, const std::string& column) {
  for (size_t c = 0; c < t.columns.size(); c++)
    if (t.columns[c] == column && row < t.rows.size()) return &t.rows[row][c];
  return nullptr;
}

double number(const nlohmann::json* v) { return v && v->is_number() ? v->get<double>() : std::nan(""); }

// A level as the fitting step shows it: its text, or its value marked as a
// number (a restored level must keep the kind of the fitting step's).
std::string levelText(const nlohmann::json* v) {
  if (!v) return "<none>";
  if (v->is_string()) return v->get<std::string>();
  char text[32];
  std::snprintf(text, sizeof text, "number %g", v->get<double>());
  return text;
}

constexpr double kTolerance = 1e-12;  // relative, as the README states

struct Pair {
  const char* fitTable;
  const char* restoredTable;
  std::vector<std::pair<const char*, const char*>> numbers;  // fitting column, restored column
  std::vector<const char*> levels;                            // level columns of both
  int fitIndex = 0;                                           // which table of the name
  bool nonEstimableRows = false;  // a missing value of the fit's must be missing in the restore
};

void expectSameTables(const nlohmann::json& doc, const char* procedure, const std::vector<Pair>& pairs,
                      double df) {
  for (const Pair& p : pairs) {
    const Table fit = tableOf(doc, procedure, p.fitTable, p.fitIndex);
    const Table restored = tableOf(doc, "DRU", p.restoredTable);
    ASSERT_FALSE(fit.rows.empty()) << procedure << " " << p.fitTable;
    ASSERT_EQ(restored.rows.size(), fit.rows.size()) << procedure << " " << p.restoredTable;
    for (size_t r = 0; r < fit.rows.size(); r++) {
      for (const char* level : p.levels)
        EXPECT_EQ(levelText(cell(restored, r, level)), levelText(cell(fit, r, level)))
            << procedure << " " << p.restoredTable << " row " << r << " " << level;
      for (const auto& [from, to] : p.numbers) {
        const double a = number(cell(fit, r, from)), b = number(cell(restored, r, to));
        if (p.nonEstimableRows && std::isnan(a)) {
          EXPECT_TRUE(std::isnan(b)) << procedure << " " << p.restoredTable << " row " << r << " " << to;
          continue;
        }
        ASSERT_FALSE(std::isnan(a)) << procedure << " " << p.fitTable << " " << from;
        EXPECT_LE(std::fabs(a - b), kTolerance * std::max(std::fabs(a), std::fabs(b)))
            << procedure << " " << p.restoredTable << " row " << r << " " << to << ": " << a << " vs " << b;
      }
      // A NaN df: the columns compared with the fit's hold the df.
      for (const char* column : {"DF", "DenDF"}) {
        if (!std::isnan(df) && cell(restored, r, column)) {
          EXPECT_EQ(number(cell(restored, r, column)), df) << p.restoredTable << " row " << r << " " << column;
        }
      }
    }
  }
}

TEST(RestoredStatements, KtlStoreServesEveryStatementWithTheFitsNumbers) {
  const std::string dir = oskstore::freshDir("ktl_post");
  const oskstore::Run run = oskstore::run(
      dir,
      "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;"
      " lsmeans tension / stderr cl pdiff; estimate 'a' tension 1 -1; store fits.kw; run;"
      " proc dru restore=fits.kw; lsmeans tension / diff cl; estimate 'a' tension 1 -1;"
      " test wool tension wool*tension; lsmestimate tension 'a' 1 -1 0;"
      " score data=warpbreaks out=fits.sc predicted lcl ucl lclm uclm stderr; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const double errorDf = 48;  // 54 observations, rank 6
  expectSameTables(run.doc, "KTL",
                   {{"LSMeans", "LSMeans", {{"LSMean", "Estimate"}, {"StdErr", "StdErr"}, {"Probt", "Probt"}}, {"tension"}},
                    {"LSMeanCL", "LSMeans", {{"LowerCL", "Lower"}, {"UpperCL", "Upper"}}, {"tension"}},
                    {"LSMeanDiffCL", "Diffs", {{"Difference", "Estimate"}, {"LowerCL", "Lower"}, {"UpperCL", "Upper"}},
                     {"tension", "_tension"}},
                    {"Estimates", "Estimates", {{"Estimate", "Estimate"}, {"StdErr", "StdErr"}, {"tValue", "tValue"},
                                                {"Probt", "Probt"}}, {}},
                    {"ModelANOVA", "Tests3", {{"DF", "NumDF"}, {"FValue", "FValue"}, {"ProbF", "ProbF"}}, {}, 1}},
                   errorDf);
  // LSMESTIMATE is ESTIMATE's contrast of the LS-means.
  const Table lsme = tableOf(run.doc, "DRU", "LSMEstimates"), est = tableOf(run.doc, "KTL", "Estimates");
  ASSERT_EQ(lsme.rows.size(), 1u);
  EXPECT_NEAR(number(cell(lsme, 0, "StdErr")), number(cell(est, 0, "StdErr")), 1e-12);
  EXPECT_EQ(number(cell(lsme, 0, "DF")), errorDf);
  // SCORE: the limits for an individual response widen the mean's by the error mean square.
  const std::string scored = qortest::readFile(dir + "/sc.csv");
  ASSERT_FALSE(scored.empty());
  std::istringstream lines(scored);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  for (std::string* line : {&header, &first})
    if (!line->empty() && line->back() == '\r') line->pop_back();
  EXPECT_EQ(header, "breaks,wool,tension,Predicted,StdErr,LCL,UCL,LCLM,UCLM");
  std::vector<double> v;
  std::stringstream fields(first.substr(first.find(',', first.find(',', first.find(',') + 1) + 1) + 1));
  for (std::string f; std::getline(fields, f, ',');) v.push_back(std::stod(f));
  ASSERT_EQ(v.size(), 6u);
  const double mse = 5745.111111111111 / 48, t = 2.0106347576242318;  // t(0.975, 48), from R's qt
  EXPECT_NEAR(v[2] - v[0], -t * std::sqrt(mse + v[1] * v[1]), 1e-9);
  EXPECT_NEAR(v[5] - v[0], t * v[1], 1e-9);
}

TEST(RestoredStatements, NorvaAndTarnvelStoresServeTheirStatementsWithTheFitsDf) {
  const std::string dir = oskstore::freshDir("mixed_post");
  const oskstore::Run run = oskstore::run(
      dir,
      "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension;"
      " lsmeans tension / diff cl; estimate 'a' tension 1 -1; store fits.nv; run;"
      " proc dru restore=fits.nv; lsmeans tension / diff cl; estimate 'a' tension 1 -1; run;"
      " proc tarnvel data=cbpp method=laplace; class herd period;"
      " model incidence/size = period / dist=binomial; random intercept / subject=herd;"
      " lsmeans period / diff cl; store fits.tv; run;"
      " proc dru restore=fits.tv; lsmeans period / diff cl; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<std::pair<const char*, const char*>> columns = {
      {"Estimate", "Estimate"}, {"StdErr", "StdErr"}, {"DF", "DF"}, {"tValue", "tValue"},
      {"Probt", "Probt"},       {"Lower", "Lower"},   {"Upper", "Upper"}};
  expectSameTables(run.doc, "NORVA",
                   {{"LSMeans", "LSMeans", columns, {"tension"}},
                    {"Diffs", "Diffs", columns, {"tension", "_tension"}},
                    {"Estimates", "Estimates", {{"Estimate", "Estimate"}, {"StdErr", "StdErr"}, {"DF", "DF"},
                                                {"Probt", "Probt"}}, {}}},
                   48);
  // The restored tables come after the Norva ones: take the Tarnvel pair by
  // its own step (the second Dru step's tables).
  nlohmann::json tarnvelDoc = run.doc;
  auto& tables = tarnvelDoc["tables"];
  bool seenFirstDru = false, inSecond = false;
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& t : tables) {
    if (t["procedure"] == "TARNVEL") inSecond = true;
    if (t["procedure"] == "DRU" && !inSecond) seenFirstDru = true;
    if (inSecond) kept.push_back(t);
  }
  ASSERT_TRUE(seenFirstDru);
  tables = kept;
  // Containment df of period: 56 observations less the rank of [X Z], 4 period
  // columns and 15 herds with one of them aliased.
  expectSameTables(tarnvelDoc, "TARNVEL",
                   {{"LSMeans", "LSMeans", columns, {"period"}}, {"Diffs", "Diffs", columns, {"period", "_period"}}},
                   38);
}

// A generalized linear fit without random effects: the restored statements
// have the residual df of the fit's own tests, 56 observations less the rank
// 4 of X (the store held the observation count).
TEST(RestoredStatements, ATarnvelFitWithoutRandomEffectsKeepsItsResidualDf) {
  const std::string dir = oskstore::freshDir("glm_post");
  const oskstore::Run run = oskstore::run(
      dir,
      "proc tarnvel data=cbpp; class period; model incidence/size = period / dist=binomial;"
      " lsmeans period / diff cl; store fits.glm; run;"
      " proc dru restore=fits.glm; lsmeans period / diff cl; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<std::pair<const char*, const char*>> columns = {
      {"Estimate", "Estimate"}, {"StdErr", "StdErr"}, {"DF", "DF"}, {"tValue", "tValue"},
      {"Probt", "Probt"},       {"Lower", "Lower"},   {"Upper", "Upper"}};
  expectSameTables(run.doc, "TARNVEL",
                   {{"LSMeans", "LSMeans", columns, {"period"}}, {"Diffs", "Diffs", columns, {"period", "_period"}}},
                   52);
}

// The last column of every line after the header of a CSV file, as numbers.
std::vector<double> lastColumn(const std::string& text) {
  std::vector<double> v;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) v.push_back(std::stod(line.substr(line.rfind(',') + 1)));
  }
  return v;
}

// Polynomial effects, their terms separated (the default) and kept together
// and standardized: the restored model lists them, holds the fit's estimates,
// and its SCORE computes their columns from the stored terms, centres and
// scales: the fitting step's predictions, and for the standardized one the
// closed form from the estimates.
TEST(RestoredStatements, PolynomialEffectsRestoreWithTheirTermsAndScaling) {
  const std::string dir = oskstore::freshDir("poly_post");
  const oskstore::Run run = oskstore::run(
      dir,
      "proc tarnvel data=sleepstudy; effect pd = poly(Days / degree=2);"
      " model Reaction = pd / solution; output out=fits.fo pred=p; store fits.sep; run;"
      " proc dru restore=fits.sep noinfo; show effects parms; score data=sleepstudy out=fits.so predicted; run;"
      " proc tarnvel data=cbpp; class period; effect pp = poly(size / degree=2 noseparate standardize);"
      " model incidence/size = period pp / dist=binomial solution; store fits.std; run;"
      " proc dru restore=fits.std noinfo; show effects parms; score data=cbpp out=fits.ss predicted; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<double> fitted = lastColumn(qortest::readFile(dir + "/fo.csv"));
  const std::vector<double> scored = lastColumn(qortest::readFile(dir + "/so.csv"));
  ASSERT_EQ(fitted.size(), 180u);
  ASSERT_EQ(scored.size(), fitted.size());
  for (size_t i = 0; i < fitted.size(); i++) EXPECT_NEAR(scored[i], fitted[i], 1e-9 * std::fabs(fitted[i])) << i;
  // The fixed effects' rows (the normal fit lists its scale after them).
  for (int k = 0; k < 2; k++) {
    const Table fit = tableOf(run.doc, "TARNVEL", "ParameterEstimates", k);
    const Table restored = tableOf(run.doc, "DRU", "ParameterEstimates", k);
    ASSERT_EQ(restored.rows.size(), k == 0 ? 3u : 7u) << k;
    ASSERT_GE(fit.rows.size(), restored.rows.size()) << k;
    for (size_t r = 0; r < restored.rows.size(); r++) {
      EXPECT_EQ(number(cell(restored, r, "Estimate")), number(cell(fit, r, "Estimate"))) << k << " row " << r;
      EXPECT_EQ(levelText(cell(restored, r, "Effect")), levelText(cell(fit, r, "Effect"))) << k << " row " << r;
    }
  }
  // SHOW EFFECTS: the first polynomial's details, the scaling of the second.
  const auto details = oskstore::rowsOf(run.doc, "PolynomialDetails");
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[1], (std::vector<std::string>{"Degree", "2"}));
  const auto scaling = oskstore::rowsOf(run.doc, "PolynomialScaling");
  ASSERT_EQ(scaling.size(), 1u);
  EXPECT_EQ(scaling[0][0], "size");
  // The standardized fit: range scaling of size (2 to 34) about 18 by 16;
  // cbpp's first row is herd 1, size 14, period 1.
  const Table est = tableOf(run.doc, "TARNVEL", "ParameterEstimates", 1);
  ASSERT_EQ(est.rows.size(), 7u);
  const double z = (14.0 - 18.0) / 16.0;
  const double eta = number(cell(est, 0, "Estimate")) + number(cell(est, 1, "Estimate")) +
                     number(cell(est, 5, "Estimate")) * z + number(cell(est, 6, "Estimate")) * z * z;
  const std::vector<double> standardized = lastColumn(qortest::readFile(dir + "/ss.csv"));
  ASSERT_EQ(standardized.size(), 56u);
  EXPECT_NEAR(standardized[0], eta, 1e-12);
}

// Spline effects (a natural truncated-power spline at percentiles, a
// multiscale B-spline in pieces) and a lag effect keep their control records: the
// restored model lists them, its LS-means and differences are the fitting
// step's (the first period's, which the lag leaves without a lagged level,
// not estimable in both), and its SCORE computes their columns as the fit
// did (the fitting step's predictions).
TEST(RestoredStatements, SplineAndLagEffectsRestoreWithTheirControlRecords) {
  const std::string dir = oskstore::freshDir("spline_lag_post");
  const oskstore::Run run = oskstore::run(
      dir,
      "proc tarnvel data=sleepstudy; class Subject;"
      " effect tp = spline(Days / basis=tpf natural knotmethod=percentilelist(25 50 75));"
      " model Reaction = Subject tp; lsmeans Subject / diff cl; output out=fits.fs pred=p; store fits.sp; run;"
      " proc dru restore=fits.sp noinfo; show effects; lsmeans Subject / diff cl;"
      " score data=sleepstudy out=fits.ss predicted; run;"
      " proc tarnvel data=sleepstudy; effect ms = spline(Days / knotmethod=multiscale(startlevel=1 endscale=2));"
      " model Reaction = ms; output out=fits.fm pred=p; store fits.ms; run;"
      " proc dru restore=fits.ms noinfo; show effects; score data=sleepstudy out=fits.sm predicted; run;"
      " proc tarnvel data=orthodont; class Subject Sex age;"
      " effect ls = lag(Sex / period=age within=(Sex Subject));"
      " model distance = age ls; lsmeans age / diff cl; output out=fits.fl pred=p; store fits.lg; run;"
      " proc dru restore=fits.lg noinfo; show effects; lsmeans age / diff cl;"
      " score data=orthodont out=fits.sl predicted; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  for (const auto& [fit, scored, rows] : {std::make_tuple("fs", "ss", 180u), std::make_tuple("fm", "sm", 180u),
                                      std::make_tuple("fl", "sl", 108u)}) {
    const std::vector<double> a = lastColumn(qortest::readFile(dir + "/" + fit + ".csv"));
    const std::vector<double> b = lastColumn(qortest::readFile(dir + "/" + scored + ".csv"));
    ASSERT_EQ(a.size(), rows) << fit;
    ASSERT_EQ(b.size(), a.size()) << scored;
    for (size_t i = 0; i < a.size(); i++) EXPECT_NEAR(b[i], a[i], 1e-9 * std::fabs(a[i])) << scored << " row " << i;
  }
  // The two fits' tables, each against its own restore.
  const std::vector<std::pair<const char*, const char*>> columns = {
      {"Estimate", "Estimate"}, {"StdErr", "StdErr"}, {"DF", "DF"},
      {"Probt", "Probt"},       {"Lower", "Lower"},   {"Upper", "Upper"}};
  nlohmann::json first = run.doc, second = run.doc;
  nlohmann::json a = nlohmann::json::array(), b = nlohmann::json::array();
  // The first fit and its restore, then the lag fit and its restore.
  int part = 0;
  for (const auto& t : run.doc["tables"]) {
    if (t["procedure"] == "TARNVEL" && part % 2 == 1) part++;
    if (t["procedure"] == "DRU" && part % 2 == 0) part++;
    if (part <= 1) a.push_back(t);
    if (part >= 4) b.push_back(t);
  }
  first["tables"] = a;
  second["tables"] = b;
  expectSameTables(first, "TARNVEL",
                   {{"LSMeans", "LSMeans", columns, {"Subject"}}, {"Diffs", "Diffs", columns, {"Subject", "_Subject"}}},
                   std::nan(""));
  expectSameTables(second, "TARNVEL",
                   {{"LSMeans", "LSMeans", columns, {"age"}, 0, true},
                    {"Diffs", "Diffs", columns, {"age", "_age"}, 0, true}},
                   std::nan(""));
  // SHOW EFFECTS: the knots of both splines, the lag's parameters and design.
  EXPECT_FALSE(oskstore::rowsOf(first, "SplineKnots").empty());
  EXPECT_FALSE(oskstore::rowsOf(run.doc, "BSplineDetails").empty());
  const auto lag = oskstore::rowsOf(second, "LagInfo");
  ASSERT_FALSE(lag.empty());
  EXPECT_EQ(lag[0], (std::vector<std::string>{"Lag", "1"}));
  EXPECT_EQ(oskstore::rowsOf(second, "LagDesign").size(), 27u);
}

// Observed margins: the fitting step's LSMEANS with OM and with OM BYLEVEL
// (margins of its input data set) and the restore's with OM= that data set
// give the same LS-means on an unbalanced layout, where margins matter.
TEST(RestoredStatements, ObservedMarginsOfTheFitsDataSetAreTheFittingSteps) {
  const std::string dir = oskstore::freshDir("om_post");
  const oskstore::Run run = oskstore::run(
      dir,
      "proc norva data=warpbreaks_unbalanced; class wool tension; model breaks = wool tension;"
      " lsmeans tension / om; lsmeans tension / om bylevel; store fits.om; run;"
      " proc dru restore=fits.om noinfo; lsmeans tension / om=warpbreaks_unbalanced;"
      " lsmeans tension / om=warpbreaks_unbalanced bylevel; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  std::vector<nlohmann::json> fit, restored;
  for (const auto& t : run.doc["tables"])
    if (t["name"] == "LSMeans")
      for (const auto& r : qortest::rowsOfTable(t)) (t["procedure"] == "NORVA" ? fit : restored).push_back(r);
  ASSERT_EQ(fit.size(), 6u);
  ASSERT_EQ(restored.size(), fit.size());
  for (size_t r = 0; r < fit.size(); r++) {
    EXPECT_EQ(restored[r]["tension"], fit[r]["tension"]) << r;
    EXPECT_EQ(restored[r]["Margins"], fit[r]["Margins"]) << r;
    EXPECT_EQ(restored[r]["DF"], fit[r]["DF"]) << r;
    for (const char* c : {"Estimate", "StdErr", "Probt"}) {
      const double a = fit[r][c].get<double>(), b = restored[r][c].get<double>();
      EXPECT_LE(std::fabs(a - b), kTolerance * std::fabs(a)) << r << " " << c << ": " << a << " vs " << b;
    }
  }
  // The margins are not the balanced ones: OM and BYLEVEL differ.
  EXPECT_GT(std::fabs(fit[0]["Estimate"].get<double>() - fit[3]["Estimate"].get<double>()), 1e-3);
}

}  // namespace
