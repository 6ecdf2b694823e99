// LSMEANS and SLICE on restored stores: the oats split plot and machines
// models are fitted and stored by Norva, then restored by the Dru procedure;
// the LS-means, slices, tests, differences and lines are checked against
// emmeans, pbkrtest and closed forms of the unadjusted rows, and the restored
// slices against those of the fitting run itself.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/distributions/chisq_f_t.h"
#include "store_fixture.h"
#include "table_rows.h"

namespace osk_store_lsmeans_test {

namespace {

using Row = qortest::TableRow;
using qortest::tableRows;

const nlohmann::json& refFile(const std::string& name) {
  static std::map<std::string, nlohmann::json> files;
  auto it = files.find(name);
  if (it == files.end())
    it = files.emplace(name, nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/" + name)))).first;
  return it->second;
}
const nlohmann::json& lsmRef() { return refFile("osk/lsmeans.json")["results"]; }
const nlohmann::json& oatsKr() { return lsmRef()["oats_kenward_roger"]; }

double num(const nlohmann::json& c) { return c.is_number() ? c.get<double>() : std::nan(""); }
std::string text(const nlohmann::json& c) {
  if (!c.is_string()) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", num(c));
    return b;
  }
  std::string s = c.get<std::string>();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}
void near(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}
void nearP(double got, double want, const std::string& what) {
  EXPECT_TRUE(std::fabs(got - want) <= 1e-10 || std::fabs(got - want) <= 1e-5 * std::fabs(want))
      << what << ": " << got << " vs " << want;
}

// One LS-means row against an emmeans row (Estimate, StdErr, DF, t, p and limits).
void checkMean(const Row& r, const nlohmann::json& want, bool limits, const std::string& what) {
  near(num(r.at("Estimate")), want["emmean"].get<double>(), 1e-9, what + " Estimate");
  near(num(r.at("StdErr")), want["SE"].get<double>(), 1e-7, what + " StdErr");
  near(num(r.at("DF")), want["df"].get<double>(), 1e-6, what + " DF");
  near(num(r.at("tValue")), want["t.ratio"].get<double>(), 1e-7, what + " tValue");
  nearP(num(r.at("Probt")), want["p.value"].get<double>(), what + " Probt");
  EXPECT_EQ(r.count("Lower"), limits ? 1u : 0u) << what;
  if (!limits) return;
  near(num(r.at("Lower")), want["lower.CL"].get<double>(), 1e-7, what + " Lower");
  near(num(r.at("Upper")), want["upper.CL"].get<double>(), 1e-7, what + " Upper");
}

// The LS-means rows of an effect against the reference rows, matched by levels.
void checkMeans(const std::vector<Row>& rows, const nlohmann::json& ref, const std::vector<std::string>& vars,
                bool limits) {
  ASSERT_EQ(rows.size(), ref.size());
  for (const auto& want : ref) {
    const Row* got = nullptr;
    std::string what;
    for (const std::string& v : vars) what += want[v].get<std::string>() + " ";
    for (const Row& r : rows) {
      bool same = true;
      for (const std::string& v : vars) same = same && text(r.at(v)) == want[v].get<std::string>();
      if (same) got = &r;
    }
    ASSERT_TRUE(got) << "no row for " << what;
    checkMean(*got, want, limits, what);
  }
}

// A difference row's contrast as the reference writes it ("A - B" of levels,
// prefixed by the variable's name when `prefix` is set).
std::string contrastOf(const Row& r, const std::string& var, bool prefix) {
  const std::string p = prefix ? var : "";
  return p + text(r.at(var)) + " - " + p + text(r.at("_" + var));
}

class Lsmeans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("lsmeans"));
    fit_ = new oskstore::Run(oskstore::run(
        *dir_, "proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro / ddfm=kr; "
               "random Block Block*Variety; slice Variety*nitro / sliceby=Variety diff; "
               "slice Variety*nitro / sliceby=nitro; store fits.oatsfit; run;"));
    ASSERT_EQ(fit_->exitCode, 0) << fit_->log;
    const oskstore::Run machines = oskstore::run(
        *dir_, "proc norva data=machines; class Worker Machine; model score = Machine / ddfm=kr; "
               "random Worker Worker*Machine; store fits.machines; run;");
    ASSERT_EQ(machines.exitCode, 0) << machines.log;
    const oskstore::Run sleep = oskstore::run(
        *dir_, "proc norva data=sleepstudy; class Subject; model Reaction = Days / ddfm=kr; "
               "random intercept Days / subject=Subject type=un; store fits.sleep; run;");
    ASSERT_EQ(sleep.exitCode, 0) << sleep.log;
    const oskstore::Run empty = oskstore::run(
        *dir_, "proc norva data=warpbreaks_emptycell; class wool tension; model breaks = wool tension wool*tension; "
               "store fits.emptycell; run;");
    ASSERT_EQ(empty.exitCode, 0) << empty.log;
  }
  static void TearDownTestSuite() {
    delete fit_;
    delete dir_;
  }
  static oskstore::Run restore(const std::string& store, const std::string& statements) {
    return oskstore::run(*dir_, "proc dru restore=fits." + store + " noinfo;\n" + statements + "\nrun;");
  }
  static std::string* dir_;
  static oskstore::Run* fit_;
};
std::string* Lsmeans::dir_ = nullptr;
oskstore::Run* Lsmeans::fit_ = nullptr;

TEST_F(Lsmeans, RestoredSlicesEqualTheFittingRunAndTheReference) {
  const oskstore::Run run = restore("oatsfit", "slice Variety*nitro / sliceby=Variety diff;\n"
                                               "lsmeans nitro / diff adjust=tukey cl;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  // The slices by Variety of the fitting run (its first statement), bit for bit.
  const std::vector<Row> fitted = tableRows(fit_->doc, "Slices");
  std::string templ;
  const std::vector<Row> slices = tableRows(run.doc, "Slices", &templ);
  ASSERT_EQ(fitted.size(), 24u);
  ASSERT_EQ(slices.size(), 12u);
  EXPECT_EQ(templ, "Anvo.DRU.LSMeans");
  for (const char* table : {"Slices", "SliceTests", "SliceDiffs"}) {
    const std::vector<Row> a = tableRows(fit_->doc, table), b = tableRows(run.doc, table);
    ASSERT_GE(a.size(), b.size()) << table;
    for (size_t i = 0; i < b.size(); i++)
      for (const auto& [column, cell] : b[i]) EXPECT_EQ(cell, a[i].at(column)) << table << " row " << i << " " << column;
  }
  for (const Row& r : slices) {
    const std::string variety = text(r.at("Slice")).substr(8), nitro = text(r.at("nitro"));
    for (const auto& c : oatsKr()["lsmeans_cells"])
      if (c["Variety"] == variety && c["nitro"] == nitro) checkMean(r, c, false, variety + " " + nitro);
  }
  const std::vector<Row> tests = tableRows(run.doc, "SliceTests");
  const auto& exact = lsmRef()["oats_slices_exact_kr"]["by_variety"];
  ASSERT_EQ(tests.size(), exact.size());
  for (size_t i = 0; i < tests.size(); i++) {
    EXPECT_EQ(num(tests[i].at("NumDF")), exact[i]["numdf"].get<double>());
    near(num(tests[i].at("DenDF")), exact[i]["dendf"], 1e-6, "DenDF");
    near(num(tests[i].at("FValue")), exact[i]["F"], 1e-7, "F");
    nearP(num(tests[i].at("ProbF")), exact[i]["p"], "ProbF");
  }
  const std::vector<Row> sliceDiffs = tableRows(run.doc, "SliceDiffs");
  EXPECT_EQ(sliceDiffs.size(), oatsKr()["slicediffs_by_variety_none"].size());

  checkMeans(tableRows(run.doc, "LSMeans"), oatsKr()["lsmeans_nitro"], {"nitro"}, true);
  const std::vector<Row> diffs = tableRows(run.doc, "Diffs", &templ);
  EXPECT_EQ(templ, "Anvo.DRU.Diffs");
  const auto& tukey = oatsKr()["diffs_nitro_tukey"];
  ASSERT_EQ(diffs.size(), tukey.size());
  for (size_t i = 0; i < diffs.size(); i++) {
    const std::string c = contrastOf(diffs[i], "nitro", true);
    EXPECT_EQ(c, tukey[i]["contrast"].get<std::string>());
    near(num(diffs[i].at("Estimate")), tukey[i]["estimate"], 1e-9, c);
    near(num(diffs[i].at("StdErr")), tukey[i]["SE"], 1e-7, c + " StdErr");
    EXPECT_NEAR(num(diffs[i].at("Adjp")), tukey[i]["p.value"].get<double>(), 1e-6) << c;
    near(num(diffs[i].at("AdjLower")), tukey[i]["lower.CL"], 1e-7, c + " AdjLower");
    near(num(diffs[i].at("AdjUpper")), tukey[i]["upper.CL"], 1e-7, c + " AdjUpper");
  }
}

TEST_F(Lsmeans, EffectsWithLimitsAndComparisonsWithTheControl) {
  const oskstore::Run run = restore("oatsfit", "lsmeans Variety nitro Variety*nitro / cl;\n"
                                               "lsmeans nitro / diff=control('0') adjust=dunnett;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> rows = tableRows(run.doc, "LSMeans");
  ASSERT_EQ(rows.size(), 3u + 4u + 12u + 4u);
  checkMeans({rows.begin(), rows.begin() + 3}, oatsKr()["lsmeans_variety"], {"Variety"}, true);
  checkMeans({rows.begin() + 3, rows.begin() + 7}, oatsKr()["lsmeans_nitro"], {"nitro"}, true);
  checkMeans({rows.begin() + 7, rows.begin() + 19}, oatsKr()["lsmeans_cells"], {"Variety", "nitro"}, true);
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(num(rows[i].at("StmtNo")), i < 19 ? 1.0 : 2.0);
  const std::vector<Row> diffs = tableRows(run.doc, "Diffs");
  const auto& control = oatsKr()["diffs_nitro_control"];
  ASSERT_EQ(diffs.size(), control.size());
  // The references integrate the multivariate t by Monte Carlo: the first p
  // of diffs_nitro_control (2.278e-4) is even above the Bonferroni bound
  // 1.997e-4. The two-sided Dunnett p of the first row by quadrature (over
  // the shared normal and the chi distribution of the scale, 15 digits) is
  // 1.93954471662e-4; the second reference holds 1.989e-4.
  const auto& second = refFile("inference/lsmeans.json")["oats"]["dunnett_two_sided"];
  EXPECT_NEAR(num(diffs[0].at("Adjp")), 1.93954471662e-4, 1e-12);
  for (size_t i = 0; i < diffs.size(); i++) {
    const std::string c = contrastOf(diffs[i], "nitro", true);
    EXPECT_EQ(c, control[i]["contrast"].get<std::string>());
    near(num(diffs[i].at("Estimate")), control[i]["estimate"], 1e-9, c);
    near(num(diffs[i].at("StdErr")), control[i]["SE"], 1e-7, c + " StdErr");
    EXPECT_NEAR(num(diffs[i].at("Adjp")), second[i]["p.value"].get<double>(), 1e-5) << c;
    if (i > 0) { EXPECT_NEAR(num(diffs[i].at("Adjp")), control[i]["p.value"].get<double>(), 1e-5) << c; }
  }
}

// BON, SIDAK and SCHEFFE against closed forms of the unadjusted rows: six
// pairs of four nitro LS-means, Scheffe on the rank 3 of the family.
TEST_F(Lsmeans, AdjustmentsAreClosedFormsOfTheUnadjustedRows) {
  const oskstore::Run run =
      restore("oatsfit", "lsmeans nitro / diff cl nomeans;\nlsmeans nitro / diff adjust=bon cl nomeans;\n"
                         "lsmeans nitro / diff adjust=sidak cl nomeans;\nlsmeans nitro / diff adjust=scheffe cl nomeans;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  EXPECT_TRUE(tableRows(run.doc, "LSMeans").empty());
  const std::vector<Row> diffs = tableRows(run.doc, "Diffs");
  ASSERT_EQ(diffs.size(), 24u);
  for (size_t i = 0; i < 6; i++) {
    const Row& raw = diffs[i];
    const double p = num(raw.at("Probt")), t = num(raw.at("tValue")), df = num(raw.at("DF"));
    const double se = num(raw.at("StdErr")), est = num(raw.at("Estimate"));
    const std::string c = contrastOf(raw, "nitro", true);
    EXPECT_NEAR(num(diffs[6 + i].at("Adjp")), std::min(1.0, 6 * p), 1e-10) << c << " BON";
    EXPECT_NEAR(num(diffs[12 + i].at("Adjp")), 1 - std::pow(1 - p, 6), 1e-10) << c << " SIDAK";
    const double scheffe = zprbf(t * t / 3, 3, df);
    EXPECT_NEAR(num(diffs[18 + i].at("Adjp")), scheffe, 1e-9) << c << " SCHEFFE";
    double bonT = 0;
    ASSERT_EQ(zqt(&bonT, 1 - 0.05 / 12, df), 0);
    near(num(diffs[6 + i].at("AdjLower")), est - bonT * se, 1e-7, c + " BON lower");
    near(num(diffs[6 + i].at("AdjUpper")), est + bonT * se, 1e-7, c + " BON upper");
  }
}

TEST_F(Lsmeans, CovarianceAndCorrelationOfTheNitroMeans) {
  const oskstore::Run run = restore("oatsfit", "lsmeans nitro / cov corr;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> rows = tableRows(run.doc, "LSMeans");
  ASSERT_EQ(rows.size(), 4u);
  // The reference fit is itself about 1e-7 from ours.
  const auto& cov = refFile("inference/lsmeans.json")["oats"]["cov"];
  ASSERT_EQ(cov.size(), 4u);
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 4; j++) {
      const std::string col = std::to_string(j + 1);
      near(num(rows[i].at("Cov" + col)), cov[i][j].get<double>(), 1e-6, "Cov " + std::to_string(i) + col);
      const double corr = cov[i][j].get<double>() / std::sqrt(cov[i][i].get<double>() * cov[j][j].get<double>());
      EXPECT_NEAR(num(rows[i].at("Corr" + col)), corr, 1e-6);
    }
}

TEST_F(Lsmeans, MachinesWithTukeyDifferences) {
  const oskstore::Run run = restore("machines", "lsmeans Machine / diff adjust=tukey cl;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const auto& ref = lsmRef()["machines_kenward_roger"];
  checkMeans(tableRows(run.doc, "LSMeans"), ref["lsmeans"], {"Machine"}, true);
  const std::vector<Row> diffs = tableRows(run.doc, "Diffs");
  ASSERT_EQ(diffs.size(), ref["diffs_tukey"].size());
  for (size_t i = 0; i < diffs.size(); i++) {
    const auto& d = ref["diffs_tukey"][i];
    const std::string c = contrastOf(diffs[i], "Machine", false);
    EXPECT_EQ(c, d["contrast"].get<std::string>());
    near(num(diffs[i].at("Estimate")), d["estimate"], 1e-9, c);
    near(num(diffs[i].at("DF")), d["df"], 1e-6, c + " DF");
    EXPECT_NEAR(num(diffs[i].at("Adjp")), d["p.value"].get<double>(), 1e-6) << c;
    near(num(diffs[i].at("AdjLower")), d["lower.CL"], 1e-7, c + " AdjLower");
  }
}

// The joint test of a main effect's LS-means is its Type 3 test; CHISQ gives
// the Wald chi-square, NumDF times F. Of the cells it tests the equality of
// all twelve (11 df), not the interaction contrasts of the reference's third
// row.
TEST_F(Lsmeans, JointTestsOfTheLsmeans) {
  const oskstore::Run run = restore("oatsfit", "lsmeans Variety nitro Variety*nitro / joint nomeans;\n"
                                               "lsmeans nitro / joint chisq nomeans;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> tests = tableRows(run.doc, "LSMeansTests");
  const auto& ref = oatsKr()["lsmeans_tests"];
  ASSERT_EQ(tests.size(), ref.size() + 1);
  EXPECT_EQ(num(tests[2].at("NumDF")), 11.0);
  for (size_t i = 0; i < 2; i++) {
    const std::string what = ref[i]["model term"].get<std::string>();
    EXPECT_EQ(num(tests[i].at("NumDF")), ref[i]["df1"].get<double>()) << what;
    near(num(tests[i].at("DenDF")), ref[i]["df2"], 1e-6, what + " DenDF");
    EXPECT_NEAR(num(tests[i].at("FValue")), ref[i]["F.ratio"].get<double>(), 5e-4) << what;
    nearP(num(tests[i].at("ProbF")), ref[i]["p.value"], what + " ProbF");
  }
  const Row& chi = tests.back();
  near(num(chi.at("ChiSq")), 3 * num(tests[1].at("FValue")), 1e-9, "ChiSq");
  nearP(num(chi.at("ProbChiSq")), zpgx2(3, num(chi.at("ChiSq"))), "ProbChiSq");
}

TEST_F(Lsmeans, LinesOfTheTukeyComparisons) {
  const oskstore::Run run = restore("oatsfit", "lsmeans nitro / lines adjust=tukey;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  std::string templ;
  std::vector<Row> lines = tableRows(run.doc, "LSMLines", &templ);
  EXPECT_EQ(templ, "Anvo.DRU.LSMLines");
  // The lines show every comparison exactly: the title says nothing else.
  for (const auto& t : run.doc["tables"])
    if (t["name"] == "LSMLines") { EXPECT_EQ(t["title"], "Tukey-Kramer Grouping of Least Squares Means"); }
  // The rows between the LS-means only continue their lines.
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const Row& r) { return text(r.at("Effect")).empty(); }),
              lines.end());
  ASSERT_EQ(lines.size(), 4u);
  // Only 0.4 and 0.6 share a line (their Tukey p is 0.18; every other pair is below 0.05).
  std::map<std::string, std::string> marks;
  for (const Row& r : lines) {
    std::string m;
    for (const auto& [column, cell] : r)
      if (column.rfind("Line", 0) == 0) m += text(cell).empty() ? "." : text(cell);
    marks[text(r.at("nitro"))] = m;
  }
  EXPECT_EQ(marks["0.4"], marks["0.6"]);
  EXPECT_NE(marks["0"], marks["0.2"]);
  EXPECT_NE(marks["0.2"], marks["0.4"]);
  EXPECT_NE(marks["0"], marks["0.4"]);
}

TEST_F(Lsmeans, RefusalsAndStatementsThatGoOn) {
  const struct {
    const char* statement;
    const char* message;
    bool tables;  // the statement still gives its LS-means
  } cases[] = {
      {"lsmeans Block*nitro;", "is not in the model", false},
      {"lsmeans nitro / at x=1;", "AT names no covariate", true},
      {"lsmeans nitro / bylevel;", "no data set holds them", false},
      {"lsmeans nitro / om;", "asks for observed margins, but no data set holds them", false},
      {"slice nitro;", "does not qualify for LS-means", false},
      {"slice Variety*nitro / sliceby=Block;", "is not contained in the effect being sliced", false},
      {"slice Variety*nitro / sliceby=x;", "cannot slice LS-means", false},
  };
  for (const auto& c : cases) {
    const oskstore::Run run = restore("oatsfit", c.statement);
    EXPECT_TRUE(oskstore::logHas(run.log, c.message)) << c.statement << "\n" << run.log;
    EXPECT_EQ(tableRows(run.doc, "LSMeans").size() + tableRows(run.doc, "Slices").size(), c.tables ? 4u : 0u)
        << c.statement;
  }
}

// Two statements of one step each get their own differences.
TEST_F(Lsmeans, RepeatedStatementsKeepTheirOwnDifferences) {
  const oskstore::Run run = restore("oatsfit", "lsmeans nitro / diff;\nlsmeans Variety / diff;\nlsmeans nitro / diff;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> diffs = tableRows(run.doc, "Diffs");
  ASSERT_EQ(diffs.size(), 6u + 3u + 6u);
  for (size_t i = 0; i < 6; i++)
    for (const auto& [column, cell] : diffs[i]) {
      if (column != "StmtNo") { EXPECT_EQ(cell, diffs[9 + i].at(column)) << column; }
    }
  EXPECT_EQ(text(diffs[6].at("Effect")), "Variety");
}

// A model without CLASS effects has the one LS-mean of its intercept, at the
// mean of Days or at the AT value; an AT name that is no covariate ends the
// statement.
TEST_F(Lsmeans, TheInterceptAtTheCovariateMeanAndAtAValue) {
  const oskstore::Run run = restore("sleep", "lsmeans intercept / cl;\nlsmeans intercept / at Days=5 cl;\n"
                                             "lsmeans intercept / at x=1;");
  const std::vector<Row> rows = tableRows(run.doc, "LSMeans");
  ASSERT_EQ(rows.size(), 2u) << run.log;
  const auto& ref = lsmRef()["sleepstudy_kenward_roger"];
  checkMean(rows[0], ref["lsmean_mean_days"][0], true, "mean of Days");
  checkMean(rows[1], ref["lsmean_at_days_5"][0], true, "Days 5");
  EXPECT_TRUE(oskstore::logHas(run.log, "The AT variable x of the LSMEANS statement is not a covariate")) << run.log;
  EXPECT_EQ(run.exitCode, 1);
}

// Observed margins of an OM= data set on a restored model (warpbreaks
// without rows 1, 6, 11, ...): by level they are the wool cell means; over
// the data set they weigh tension by its margins and the interaction's cells
// within each wool level, which on this unbalanced fixture is not estimable,
// as in the fitting procedure. Plain OM has no data set to read.
TEST_F(Lsmeans, ObservedMarginsOfAnOmDataSet) {
  {
    std::ifstream in(qortest::sharedPath("data/warpbreaks.csv"));
    std::ofstream out(*dir_ + "/wb43.csv");
    std::string line;
    for (int i = 0; std::getline(in, line); i++)
      if (i == 0 || (i - 1) % 5 != 0) out << line << "\n";
  }
  const oskstore::Run fit = oskstore::run(
      *dir_, "proc norva data=fits.wb43; class wool tension; model breaks = wool tension wool*tension; "
             "store fits.wb43fit; run;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const oskstore::Run run = restore("wb43fit", "lsmeans wool / om=fits.wb43 bylevel cl;\nlsmeans wool / om=fits.wb43 cl;\n"
                                               "lsmeans wool / om;\nlsmeans wool / cl;");
  const std::vector<Row> rows = tableRows(run.doc, "LSMeans");
  ASSERT_EQ(rows.size(), 6u) << run.log;
  const auto& ref = refFile("inference/lsmeans.json")["om_warpbreaks"];
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(text(rows[i].at("wool")), ref["cells"][i]["wool"].get<std::string>());
    checkMean(rows[i], ref["cells"][i], true, "by level");
    EXPECT_TRUE(rows[2 + i].at("Estimate").is_object()) << rows[2 + i].at("Estimate");
    checkMean(rows[4 + i], ref["equal"][i], true, "equal weights");
  }
  EXPECT_TRUE(oskstore::logHas(run.log, "asks for observed margins, but no data set holds them")) << run.log;
  EXPECT_FALSE(oskstore::logHas(run.log, "cannot read the margins for a restored model")) << run.log;
  EXPECT_EQ(run.exitCode, 1);

  // The additive model: over the data set each wool's LS-mean moves from its
  // balanced one by the tension LS-means weighed by the tension shares of
  // the OM= data set less the equal shares.
  const oskstore::Run additive = oskstore::run(
      *dir_, "proc norva data=fits.wb43; class wool tension; model breaks = wool tension; store fits.wb43add; run;");
  ASSERT_EQ(additive.exitCode, 0) << additive.log;
  const oskstore::Run om = restore("wb43add", "lsmeans wool / om=fits.wb43;\nlsmeans wool;\nlsmeans tension;");
  ASSERT_EQ(om.exitCode, 0) << om.log;
  std::map<std::string, double> share;
  {
    std::ifstream in(*dir_ + "/wb43.csv");
    std::string line;
    std::getline(in, line);
    double n = 0;
    while (std::getline(in, line)) {
      share[line.substr(line.rfind(',') + 1)] += 1;
      n++;
    }
    for (auto& [t, c] : share) c /= n;
  }
  const std::vector<Row> means = tableRows(om.doc, "LSMeans");
  ASSERT_EQ(means.size(), 2u + 2u + 3u);
  double shift = 0;
  for (size_t k = 4; k < 7; k++)
    shift += (share.at("\"" + text(means[k].at("tension")) + "\"") - 1.0 / 3.0) * num(means[k].at("Estimate"));
  EXPECT_GT(std::fabs(shift), 0.05);  // the margins differ from balanced ones
  for (size_t i = 0; i < 2; i++)
    near(num(means[i].at("Estimate")), num(means[2 + i].at("Estimate")) + shift, 1e-12, "OM " + text(means[i].at("wool")));
}

// warpbreaks without wool B at tension H: the B mean over tension is not
// estimable and its differences are missing; the slice at H holds one
// LS-mean and its test has no rows.
TEST_F(Lsmeans, AnEmptyCell) {
  const oskstore::Run run = restore("emptycell", "lsmeans wool / diff;\nslice wool*tension / sliceby=tension;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> means = tableRows(run.doc, "LSMeans");
  ASSERT_EQ(means.size(), 2u);
  EXPECT_TRUE(num(means[0].at("Estimate")) > 0);
  EXPECT_TRUE(means[1].at("Estimate").is_object()) << means[1].at("Estimate");
  const std::vector<Row> diffs = tableRows(run.doc, "Diffs");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_TRUE(diffs[0].at("Estimate").is_object());
  const std::vector<Row> slices = tableRows(run.doc, "Slices");
  ASSERT_EQ(slices.size(), 5u);
  EXPECT_EQ(text(slices[0].at("Slice")), "tension H");
  const std::vector<Row> tests = tableRows(run.doc, "SliceTests");
  ASSERT_EQ(tests.size(), 3u);
  EXPECT_EQ(num(tests[0].at("NumDF")), 0.0);
  EXPECT_TRUE(tests[0].at("FValue").is_object());
  EXPECT_EQ(num(tests[1].at("NumDF")), 1.0);
}

// A store that records LSMEANS as refused by its model: the statement says
// so and does not run; SLICE, which the model accepts, still runs.
TEST_F(Lsmeans, AStoreThatRefusesLsmeans) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(*dir_ + "/oatsfit.qis"));
  ASSERT_EQ(s.status, 0u);
  qor::host::ItemNode* flags = oskstore::find(s.root.get(), "Environment/Flags");
  ASSERT_TRUE(flags);
  ASSERT_GE(flags->bytes.size(), 28u);
  oskstore::put<int64_t>(&flags->bytes, 20, (int64_t)1 << 2);
  oskstore::writeBytes(*dir_ + "/refuses.qis", qor::host::encodeItemStore(*s.root, s.tag));
  const oskstore::Run run = restore("refuses", "lsmeans nitro;\nslice Variety*nitro / sliceby=Variety;");
  EXPECT_TRUE(oskstore::logHas(run.log, "The LSMEANS statement is not available for this model")) << run.log;
  EXPECT_TRUE(tableRows(run.doc, "LSMeans").empty());
  EXPECT_EQ(tableRows(run.doc, "Slices").size(), 12u);
  EXPECT_EQ(run.exitCode, 1);
}

// 64 means one step apart, each pair of neighbours not different (t = 1.5)
// and every pair two apart different (t = 3): the lines form a chain of 63,
// more than the display holds. The note follows the LS-means table and the
// step ends with 1012.
TEST_F(Lsmeans, LinesThatCannotBeFormed) {
  {
    std::ofstream csv(*dir_ + "/chain.csv");
    csv << "g,y\n";
    char line[64];
    for (int i = 0; i < 64; i++)
      for (int s : {1, -1}) {
        std::snprintf(line, sizeof line, "L%02d,%.6f\n", i, i + s * 0.4714);
        csv << line;
      }
  }
  const oskstore::Run fit = oskstore::run(*dir_, "proc norva data=fits.chain; class g; model y = g; store fits.chain; run;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const oskstore::Run run = restore("chain", "lsmeans g / lines;");
  EXPECT_EQ(run.exitCode, 2) << run.log;
  EXPECT_TRUE(oskstore::logHas(run.log, "The means need more than 60 lines")) << run.log;
  EXPECT_TRUE(oskstore::logHas(run.log, "return code 1012")) << run.log;
  EXPECT_TRUE(tableRows(run.doc, "LSMLines").empty());
  ASSERT_EQ(tableRows(run.doc, "LSMeans").size(), 64u);
  ASSERT_EQ(run.doc["notes"].size(), 1u);
  EXPECT_EQ(run.doc["notes"][0]["text"], "The means need more than 60 lines; the lines display of this method is not shown.");
  EXPECT_EQ(run.doc["items"].back(), nlohmann::json({"note", 0}));
}

// ADJUST=SIMULATE over all pairs estimates Tukey's p; a pinned seed gives
// the same draws in a second run.
TEST_F(Lsmeans, SimulatedAdjustmentWithAPinnedSeed) {
  const std::string statements = "lsmeans nitro / diff adjust=simulate(seed=4711) nomeans;\n"
                                 "lsmeans nitro / diff adjust=tukey nomeans;";
  const oskstore::Run first = restore("oatsfit", statements), second = restore("oatsfit", statements);
  ASSERT_EQ(first.exitCode, 0) << first.log;
  const std::vector<Row> a = tableRows(first.doc, "Diffs"), b = tableRows(second.doc, "Diffs");
  ASSERT_EQ(a.size(), 12u);
  ASSERT_EQ(b.size(), 12u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(a[i].at("Adjp"), b[i].at("Adjp")) << i;
    EXPECT_NEAR(num(a[i].at("Adjp")), num(a[6 + i].at("Adjp")), 2e-3) << i;
  }
}

// The oats store with its link recorded as the logit: the odds ratios of
// the differences are the exponentials of the differences and of their
// limits, and ILINK gives the inverse logit of each LS-mean. On the identity
// link ODDSRATIO is refused.
TEST_F(Lsmeans, OddsRatiosAndTheMeanScaleOnALogitLink) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(*dir_ + "/oatsfit.qis"));
  ASSERT_EQ(s.status, 0u);
  qor::host::ItemNode* global = oskstore::find(s.root.get(), "Environment/Global");
  ASSERT_TRUE(global);
  ASSERT_EQ(oskstore::at<int32_t>(global->bytes, 8), 1);  // identity
  oskstore::put<int32_t>(&global->bytes, 8, 2);
  oskstore::writeBytes(*dir_ + "/logit.qis", qor::host::encodeItemStore(*s.root, s.tag));
  const oskstore::Run run = restore("logit", "slice Variety*nitro / sliceby=Variety diff oddsratio cl ilink adjust=bon;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> slices = tableRows(run.doc, "Slices");
  ASSERT_EQ(slices.size(), 12u);
  for (const Row& r : slices) {
    const double mu = 1 / (1 + std::exp(-num(r.at("Estimate"))));
    EXPECT_NEAR(num(r.at("Mu")), mu, 1e-12);
  }
  const std::vector<Row> diffs = tableRows(run.doc, "SliceDiffs");
  ASSERT_EQ(diffs.size(), 18u);
  for (const Row& d : diffs) {
    near(num(d.at("OddsRatio")), std::exp(num(d.at("Estimate"))), 1e-12, "OddsRatio");
    near(num(d.at("LowerOR")), std::exp(num(d.at("Lower"))), 1e-12, "LowerOR");
    near(num(d.at("UpperOR")), std::exp(num(d.at("Upper"))), 1e-12, "UpperOR");
    near(num(d.at("AdjLowerOR")), std::exp(num(d.at("AdjLower"))), 1e-12, "AdjLowerOR");
    near(num(d.at("AdjUpperOR")), std::exp(num(d.at("AdjUpper"))), 1e-12, "AdjUpperOR");
  }
  const oskstore::Run identity = restore("oatsfit", "slice Variety*nitro / sliceby=Variety diff oddsratio;");
  EXPECT_TRUE(oskstore::logHas(identity.log, "Odds ratios are formed only on a logit link")) << identity.log;
  ASSERT_FALSE(tableRows(identity.doc, "SliceDiffs").empty());
  EXPECT_EQ(tableRows(identity.doc, "SliceDiffs")[0].count("OddsRatio"), 0u);
}

// SLICEBY= effect = (values): only the slices of those levels; a value that
// is no level is an error and leaves the variable unrestricted.
TEST_F(Lsmeans, SliceByLevelValues) {
  const oskstore::Run run = restore("oatsfit", "slice Variety*nitro / sliceby=nitro = ('0', '0.6');");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> tests = tableRows(run.doc, "SliceTests");
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(text(tests[0].at("Slice")), "nitro 0");
  EXPECT_EQ(text(tests[1].at("Slice")), "nitro 0.6");
  EXPECT_EQ(tableRows(run.doc, "Slices").size(), 6u);
  const oskstore::Run bad = restore("oatsfit", "slice Variety*nitro / sliceby=nitro = ('0.3');");
  EXPECT_EQ(bad.exitCode, 2) << bad.log;
  EXPECT_TRUE(oskstore::logHas(bad.log, "The value 0.3 names no level of the slicing variable")) << bad.log;
  EXPECT_EQ(tableRows(bad.doc, "SliceTests").size(), 4u);
}

// The options of SLICE carry the same codes in both grammars: one statement
// in the fitting Norva step and in a Dru step on its store gives the same
// tables, cell for cell.
TEST_F(Lsmeans, SliceOptionsMeanTheSameInNorvaAndDru) {
  const std::string statement =
      "slice Variety*nitro / sliceby=nitro diff=control('Marvellous' '0.2') adjust=sidak cl "
      "alpha=0.1 df=30 chisq e exp cov corr;";
  const oskstore::Run fit = oskstore::run(
      *dir_, "proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro / ddfm=kr; "
             "random Block Block*Variety; " + statement + " store fits.both; run;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const oskstore::Run run = restore("both", statement);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  for (const char* table : {"Slices", "SliceTests", "SliceDiffs", "Coef"}) {
    const std::vector<Row> a = tableRows(fit.doc, table), b = tableRows(run.doc, table);
    ASSERT_FALSE(a.empty()) << table;
    ASSERT_EQ(a.size(), b.size()) << table;
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].size(), b[i].size()) << table;
      for (const auto& [column, cell] : a[i]) EXPECT_EQ(cell, b[i].at(column)) << table << " row " << i << " " << column;
    }
  }
  const Row d = tableRows(run.doc, "SliceDiffs")[0];
  EXPECT_EQ(num(d.at("Alpha")), 0.1);
  EXPECT_EQ(num(d.at("DF")), 30.0);
  EXPECT_EQ(tableRows(run.doc, "SliceTests")[0].count("ChiSq"), 1u);
}

// ADJDFE=ROW: each difference of the twelve cells is adjusted on its own
// Kenward-Roger df (45 within a variety, 30.2 across); Scheffe's p on rank 11
// is then P(F(11, df) > t^2 / 11) row by row. Without it one df serves all.
TEST_F(Lsmeans, RowWiseDfOfTheAdjustment) {
  const oskstore::Run run = restore("oatsfit", "lsmeans Variety*nitro / diff adjust=scheffe adjdfe=row nomeans;\n"
                                               "lsmeans Variety*nitro / diff adjust=scheffe nomeans;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> diffs = tableRows(run.doc, "Diffs");
  ASSERT_EQ(diffs.size(), 2u * 66u);
  int across = 0;
  double largest = 0;
  for (size_t i = 0; i < 66; i++) {
    const double t = num(diffs[i].at("tValue")), df = num(diffs[i].at("DF"));
    EXPECT_NEAR(num(diffs[i].at("Adjp")), zprbf(t * t / 11, 11, df), 1e-9) << i;
    if (df < 40) {
      across++;
      largest = std::max(largest, std::fabs(num(diffs[66 + i].at("Adjp")) - num(diffs[i].at("Adjp"))));
    }
  }
  EXPECT_EQ(across, 48);
  EXPECT_GT(largest, 1e-3);
}

}  // namespace

}  // namespace osk_store_lsmeans_test
