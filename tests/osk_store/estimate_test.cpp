// ESTIMATE on restored stores: the oats split plot and sleepstudy models are
// fitted and stored by Norva in a first run and restored by the Dru procedure
// in a second; the Estimates rows are checked against lmerTest, pbkrtest,
// emmeans and closed forms of the unadjusted rows.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store_fixture.h"
#include "table_rows.h"

namespace {

using Row = qortest::TableRow;
using qortest::tableRows;

// Parses each reference file on first use and keeps it for the whole run. Callers hold references
// into the parsed document, which stay valid when another file is added because a std::map does
// not move its elements.
const nlohmann::json& refFile(const std::string& name) {
  static std::map<std::string, nlohmann::json> files;
  auto it = files.find(name);
  if (it == files.end())
    it = files.emplace(name, nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/osk/" + name))))
             .first;
  return it->second;
}
const nlohmann::json& estimatesRef() { return refFile("estimates.json")["results"]; }
// Finds an oats reference row by its label. An unknown label is reported as a failure here, with
// the label in the message, and the static null value gives the caller something to refer to.
const nlohmann::json& singleRow(const std::string& label) {
  for (const auto& r : refFile("linear_functions.json")["models"]["oats_splitplot"]["single"])
    if (r["label"] == label) return r;
  static const nlohmann::json none;
  ADD_FAILURE() << "no reference row " << label;
  return none;
}

// Anything that is not a number becomes NaN, which compares equal or near to nothing. A missing
// cell therefore fails a numeric check instead of passing as zero.
double num(const nlohmann::json& c) { return c.is_number() ? c.get<double>() : std::nan(""); }
// A missing cell is an object such as {"missing": ".M"}, which is how it differs from a number or
// a text.
bool missing(const nlohmann::json& c) { return c.is_object() && c.contains("missing"); }
// Drops trailing blanks, so a padded label equals its reference. A cell that is not a string is
// returned as its JSON text.
std::string text(const nlohmann::json& c) {
  std::string s = c.is_string() ? c.get<std::string>() : c.dump();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
// The tolerance is relative for values above 1 in size and absolute below that. With rel 1e-7, a
// wanted 200 allows 2e-5, while 0.5 or 0 allows 1e-7, so a wanted zero can still be checked.
void near(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}
// P-values are small, so the absolute tolerance of near would let wrong ones pass. Here the
// tolerance stays relative down to a floor: 0.001 allows 1e-8, and below 1e-5 the floor of 1e-10
// takes over.
void nearP(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, std::max(1e-10, 1e-5 * std::fabs(want))) << what;
}

// Both models are fitted once, and each test restores a store in a run of its own. The tests only
// read the stores, so their order does not matter.
class Estimate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("estimate"));
    // The log is streamed into the assertion because the fit happens in a separate run, and its
    // messages would otherwise not show up in the test output.
    const oskstore::Run oats = oskstore::run(*dir_, oskstore::kOatsFit);
    ASSERT_EQ(oats.exitCode, 0) << oats.log;
    const oskstore::Run sleep = oskstore::run(
        *dir_, "proc norva data=sleepstudy; class Subject; model Reaction = Days / ddfm=kr; "
               "random intercept Days / subject=Subject type=un; store fits.sleep; run;");
    ASSERT_EQ(sleep.exitCode, 0) << sleep.log;
  }
  static void TearDownTestSuite() { delete dir_; }
  // Wraps the statements in a Dru step on the named store, oatsfit or sleep. Callers check
  // exitCode themselves, since the step's result is returned unexamined.
  static oskstore::Run restore(const std::string& store, const std::string& statements) {
    return oskstore::run(*dir_, "proc dru restore=fits." + store + " noinfo;\n" + statements + "\nrun;");
  }
  static std::string* dir_;
};
std::string* Estimate::dir_ = nullptr;

// The Kenward-Roger columns of a row against a reference row of linear_functions.json.
void checkKr(const Row& r, const nlohmann::json& want, bool limits) {
  // The row's own label goes into each failure message, because the same checks run for several
  // rows.
  const std::string what = text(r.at("Label"));
  near(num(r.at("Estimate")), want["estimate"].get<double>(), 1e-9, what + " Estimate");
  near(num(r.at("StdErr")), want["stderr_kr"].get<double>(), 1e-7, what + " StdErr");
  near(num(r.at("DF")), want["df_kr"].get<double>(), 1e-6, what + " DF");
  near(num(r.at("tValue")), want["t_kr"].get<double>(), 1e-7, what + " tValue");
  nearP(num(r.at("Probt")), want["p_kr"].get<double>(), what + " Probt");
  if (!limits) return;
  // Alpha is compared exactly: it is the default carried through, not a computed result.
  EXPECT_EQ(num(r.at("Alpha")), 0.05);
  near(num(r.at("Lower")), want["lower_kr"].get<double>(), 1e-7, what + " Lower");
  near(num(r.at("Upper")), want["upper_kr"].get<double>(), 1e-7, what + " Upper");
}

TEST_F(Estimate, ReferenceStatementsGiveTheKenwardRogerRows) {
  const std::vector<std::string> statements = estimatesRef()["oats_estimate_statements"]["statements"];
  std::string program;
  // Cuts the closing semicolon and adds CL to the options. A statement that already has " / " gets
  // " cl;" after its last option, and one without gets " / cl;", since a second slash would not
  // belong there.
  for (const std::string& s : statements) program += s.substr(0, s.size() - 1) + (s.find(" / ") == std::string::npos ? " / cl;\n" : " cl;\n");
  const oskstore::Run run = restore("oatsfit", program);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  std::string templ;
  const std::vector<Row> rows = tableRows(run.doc, "Estimates", &templ);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(templ, "Anvo.DRU.Estimates");
  // Both DIVISOR forms of "nitro 0.6 - 0" give the same row.
  for (size_t i = 0; i < rows.size(); i++) {
    // Each statement has one row here, so StmtNo runs 1, 2, 3. The reference is looked up by the
    // printed label, which lets two statements with the same label share one reference row.
    EXPECT_EQ(num(rows[i].at("StmtNo")), (double)(i + 1));
    checkKr(rows[i], singleRow(text(rows[i].at("Label"))), true);
  }
}

TEST_F(Estimate, PolynomialRowsWithEachAdjustment) {
  std::string statement = estimatesRef()["oats_nitro_polynomial_statement"].get<std::string>();
  // Keeps the rows of the reference statement and drops its options, so that each case can add its
  // own adjustment.
  statement = statement.substr(0, statement.find(" / adjust="));
  // pTolerance serves two purposes: it is the tolerance itself, and its size tells the closed-form
  // adjustments (1e-5) from the simulated one (2e-3).
  const struct {
    const char* option;
    const char* reference;
    double pTolerance;
    const char* name;
  } cases[] = {{"bon", "bonferroni", 1e-5, "Bonferroni"},
               {"sidak", "sidak", 1e-5, "Sidak"},
               {"scheffe", "scheffe", 1e-5, "Scheffe"},
               {"simulate(seed=20261219)", "mvt", 2e-3, "Simulated"}};
  for (const auto& c : cases) {
    const oskstore::Run run = restore("oatsfit", statement + " / cl adjust=" + c.option + ";");
    ASSERT_EQ(run.exitCode, 0) << c.option << run.log;
    const std::vector<Row> rows = tableRows(run.doc, "Estimates");
    // The unadjusted columns are held to the same reference in all four cases, because an
    // adjustment may change only Adjp, AdjLower and AdjUpper.
    const nlohmann::json& none = estimatesRef()["oats_nitro_polynomial_none"];
    const nlohmann::json& adjusted = estimatesRef()[std::string("oats_nitro_polynomial_") + c.reference];
    ASSERT_EQ(rows.size(), 3u) << c.option;
    for (size_t i = 0; i < 3; i++) {
      const std::string what = std::string(c.option) + " " + text(rows[i].at("Label"));
      EXPECT_EQ(text(rows[i].at("Label")), adjusted[i]["contrast"].get<std::string>());
      near(num(rows[i].at("Estimate")), none[i]["estimate"].get<double>(), 1e-9, what);
      near(num(rows[i].at("StdErr")), none[i]["SE"].get<double>(), 1e-7, what);
      near(num(rows[i].at("Lower")), none[i]["lower.CL"].get<double>(), 1e-7, what + " Lower");
      nearP(num(rows[i].at("Probt")), none[i]["p.value"].get<double>(), what + " Probt");
      EXPECT_EQ(text(rows[i].at("Adjustment")), c.name);
      const double adjp = adjusted[i]["p.value"].get<double>();
      // For the closed forms the tolerance is relative: an adjusted p of 0.02 allows 2e-7. For the
      // simulation the factor is 1, so 2e-3 is an absolute error, whatever the size of p.
      EXPECT_NEAR(num(rows[i].at("Adjp")), adjp, std::max(1e-10, c.pTolerance * (c.pTolerance < 1e-3 ? adjp : 1)))
          << what << " Adjp";
      if (c.pTolerance < 1e-3) {
        near(num(rows[i].at("AdjLower")), adjusted[i]["lower.CL"].get<double>(), 1e-7, what + " AdjLower");
        near(num(rows[i].at("AdjUpper")), adjusted[i]["upper.CL"].get<double>(), 1e-7, what + " AdjUpper");
        continue;
      }
      // The simulated critical value carries the Monte Carlo error of its quantile.
      const double se = none[i]["SE"].get<double>(), e = none[i]["estimate"].get<double>();
      // Dividing the half-width by the standard error leaves the critical value, the one part that
      // is simulated. It may be off by 1 percent, so 2.5 would allow 0.025, and both limits must
      // give the same value.
      const double want = (adjusted[i]["upper.CL"].get<double>() - e) / se;
      EXPECT_NEAR((num(rows[i].at("AdjUpper")) - e) / se, want, 1e-2 * want) << what << " AdjUpper";
      EXPECT_NEAR((e - num(rows[i].at("AdjLower"))) / se, want, 1e-2 * want) << what << " AdjLower";
    }
  }
}

TEST_F(Estimate, SimulatedAdjustmentRepeatsWithItsSeed) {
  std::string statement = estimatesRef()["oats_nitro_polynomial_statement"].get<std::string>();
  statement = statement.substr(0, statement.find(" / adjust=")) + " / adjust=simulate(seed=77);";
  // Two separate runs with the same seed. The p-values are then compared without a tolerance,
  // since the same random stream has to give the same bits.
  const oskstore::Run a = restore("oatsfit", statement), b = restore("oatsfit", statement);
  const std::vector<Row> ra = tableRows(a.doc, "Estimates"), rb = tableRows(b.doc, "Estimates");
  ASSERT_EQ(ra.size(), 3u);
  ASSERT_EQ(rb.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(num(ra[i].at("Adjp")), num(rb[i].at("Adjp")));
}

// One-sided tests, the test value, DF= and ALPHA= against closed forms of the
// two-sided Kenward-Roger row; the E table; a row that is not estimable.
TEST_F(Estimate, TailsTestValueDfAlphaAndCoefficients) {
  // The interaction coefficients average over the four nitro levels: each variety's main
  // coefficient is spread evenly, so -1 becomes four times -0.25 and 1 becomes four times 0.25.
  // Both parts are needed for the difference of the variety means.
  const char* vgr = "'Victory - Golden Rain' Variety -1 0 1 Variety*nitro -0.25 -0.25 -0.25 -0.25 0 0 0 0 "
                    "0.25 0.25 0.25 0.25";
  // Four statements give five rows, because the last one has two: rows 0 and 1 are the one-sided
  // tests, row 2 the test value, row 3 the row that is not estimable and row 4 its neighbour.
  const oskstore::Run run = restore(
      "oatsfit", std::string("estimate ") + vgr + " / lower cl;\nestimate " + vgr + " / upper cl;\n" +
                     "estimate 'n' nitro -1 0 0 1 / testvalue=4 df=20 alpha=0.1 cl;\n" +
                     "estimate 'none' nitro 1 0 0 0, 'n' nitro -1 0 0 1 / e;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> rows = tableRows(run.doc, "Estimates");
  ASSERT_EQ(rows.size(), 5u);
  const nlohmann::json& vgrRef = singleRow("Victory - Golden Rain");
  // With a negative t the lower tail holds half of the two-sided p and the upper tail the rest. A
  // two-sided p of 0.3 would give 0.15 and 0.85.
  const double p = vgrRef["p_kr"].get<double>();  // t < 0
  // The open end of a one-sided interval is the infinity it stands for (.M,
  // .I), never the largest double.
  const nlohmann::json M = {{"missing", ".M"}}, H = {{"missing", ".I"}};
  EXPECT_EQ(text(rows[0].at("Tails")), "Lower");
  nearP(num(rows[0].at("Probt")), p / 2, "lower-tailed p");
  EXPECT_EQ(rows[0].at("Lower"), M);
  EXPECT_EQ(text(rows[1].at("Tails")), "Upper");
  nearP(num(rows[1].at("Probt")), 1 - p / 2, "upper-tailed p");
  EXPECT_EQ(rows[1].at("Upper"), H);
  // The one-sided limit is the two-sided limit at twice alpha: both lie on the
  // estimate's far side of the two-sided 95% ones.
  EXPECT_LT(num(rows[0].at("Upper")), vgrRef["upper_kr"].get<double>());
  // A one-sided 95% limit uses the 0.95 quantile of t and a two-sided one the larger 0.975
  // quantile. The one-sided limit therefore lies closer to the estimate, below the two-sided upper
  // limit or above the two-sided lower one.
  EXPECT_GT(num(rows[1].at("Lower")), vgrRef["lower_kr"].get<double>());
  near(num(rows[0].at("Upper")) - num(rows[0].at("Estimate")),
       num(rows[1].at("Estimate")) - num(rows[1].at("Lower")), 1e-12, "one-sided half-widths");
  // Test value 4 of "nitro 0.6 - 0": the estimate and limits of L beta, the t of L beta - 4.
  const nlohmann::json& n = singleRow("nitro 0.6 - 0");
  const Row& tv = rows[2];
  EXPECT_FALSE(rows[2].count("Tails") == 0) << "a one-sided statement of the step adds the Tails column";
  EXPECT_EQ(text(tv.at("Tails")), "Two");
  near(num(tv.at("Estimate")), n["estimate"].get<double>(), 1e-9, "test value estimate");
  EXPECT_EQ(num(tv.at("TestValue")), 4.0);
  EXPECT_EQ(num(tv.at("DF")), 20.0);
  // Only the numerator changes with the test value. The standard error stays that of the
  // Kenward-Roger row, although DF= replaces its degrees of freedom.
  near(num(tv.at("tValue")), (n["estimate"].get<double>() - 4) / n["stderr_kr"].get<double>(), 1e-7, "t of L beta - 4");
  EXPECT_EQ(num(tv.at("Alpha")), 0.1);
  near(num(tv.at("Upper")) - num(tv.at("Estimate")), num(tv.at("Estimate")) - num(tv.at("Lower")), 1e-12, "symmetric");
  // t(0.95, 20) = 1.724718243 (a closed-form table value).
  near(num(tv.at("Upper")) - num(tv.at("Estimate")), 1.7247182429207868 * n["stderr_kr"].get<double>(), 1e-7,
       "90% half-width on 20 df");
  // A row that is not estimable prints with every result missing.
  EXPECT_EQ(text(rows[3].at("Label")), "none");
  // A lone coefficient on one nitro level, with no intercept, is not a function the model can
  // estimate. The next row belongs to the same statement and must still be computed.
  EXPECT_TRUE(missing(rows[3].at("Estimate")));
  EXPECT_TRUE(missing(rows[3].at("StdErr")));
  near(num(rows[4].at("Estimate")), n["estimate"].get<double>(), 1e-9, "coefficients carried into Variety*nitro");
  // E: one column per row over the model's parameters.
  const std::vector<Row> coef = tableRows(run.doc, "Coef");
  // Only the last statement asks for E, so the table holds its two rows as columns, with one table
  // row per model parameter. Row2 is 'n', whose full coefficient vector is the reference L_full.
  ASSERT_EQ(coef.size(), n["L_full"].size());
  for (size_t j = 0; j < coef.size(); j++)
    near(num(coef[j].at("Row2")), n["L_full"][j].get<double>(), 1e-12, "Coef Row2");
}

TEST_F(Estimate, SleepstudyRowsWithExponentiatedResults) {
  const oskstore::Run run = restore("sleep", "estimate 'Day 5' intercept 1 Days 5, 'slope' Days 1 / cl exp;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> rows = tableRows(run.doc, "Estimates");
  // This reference is stored by column, so the index comes after the name, unlike the polynomial
  // references, which are lists of rows.
  const nlohmann::json& ref = estimatesRef()["sleepstudy_estimates"];
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const std::string what = ref["label"][i].get<std::string>();
    EXPECT_EQ(text(rows[i].at("Label")), what);
    near(num(rows[i].at("Estimate")), ref["estimate"][i].get<double>(), 1e-6, what);
    near(num(rows[i].at("StdErr")), ref["stderr_kr"][i].get<double>(), 1e-6, what);
    near(num(rows[i].at("DF")), ref["df_kr"][i].get<double>(), 1e-6, what);
    near(num(rows[i].at("Lower")), ref["lower_kr"][i].get<double>(), 1e-6, what);
    // The Day 5 estimate is near 300, so its exponential has more than a hundred digits and an
    // absolute tolerance would mean nothing. The ratio is checked instead: a small error in the
    // estimate turns into a relative error of about the same size.
    EXPECT_NEAR(num(rows[i].at("ExpEstimate")) / ref["exp_estimate"][i].get<double>(), 1, 1e-4) << what;
    EXPECT_NEAR(num(rows[i].at("LowerExp")) / ref["exp_lower"][i].get<double>(), 1, 1e-4) << what;
    EXPECT_NEAR(num(rows[i].at("UpperExp")) / ref["exp_upper"][i].get<double>(), 1, 1e-4) << what;
  }
}

// Statements that cannot be run say why, and the step goes on with the next one.
TEST_F(Estimate, RefusedStatementsAreReportedAndTheStepGoesOn) {
  // Each case pairs a statement with the message number it must give. The first two cover a
  // divisor of exactly zero and one that is so small that it counts as zero, the second given as
  // an option of the row and not of the statement.
  const struct {
    const char* statement;
    int32_t message;
  } cases[] = {{"estimate 'z' nitro 1 -1 0 0 / divisor=0;", 233},
               {"estimate 'z' nitro 1 -1 0 0 (divisor=1e-13);", 233},
               {"estimate 'z' nosuch 1 -1;", 74}};
  for (const auto& c : cases) {
    // The first two cases expect the same number, so without clearing, a message left from one
    // could satisfy the check of the next.
    qortest::clearLog();
    const int64_t rc = oskstore::runHere(*dir_, std::string("proc dru restore=fits.oatsfit noinfo; ") + c.statement +
                                                    " estimate 'ok' nitro -1 0 0 1; run;");
    // A refused statement shows in the return code, which is the same for all three cases. The
    // message number then separates a bad divisor from an unknown effect.
    EXPECT_EQ(rc, 4) << c.statement;
    EXPECT_NE(qortest::findMessage(505, c.message), nullptr) << c.statement;
  }
  // A divisor just above the zero tolerance is used.
  const oskstore::Run run = restore("oatsfit", "estimate 'tiny' nitro -1 0 0 1 / divisor=1e-11;");
  const std::vector<Row> rows = tableRows(run.doc, "Estimates");
  ASSERT_EQ(rows.size(), 1u);
  // Dividing by 1e-11 makes the estimate 1e11 times larger. Multiplying it back must give the
  // undivided reference, which shows that the divisor was applied. Together with the refused
  // 1e-13, this places the zero tolerance between the two values.
  near(num(rows[0].at("Estimate")) * 1e-11, singleRow("nitro 0.6 - 0")["estimate"].get<double>(), 1e-9, "divided");
}

}  // namespace

namespace {

// JOINT over the polynomial rows is the Type 3 test of nitro; CHISQ adds its Wald form.
TEST_F(Estimate, JointTestOfThePolynomialRowsIsTheType3NitroTest) {
  std::string statement = estimatesRef()["oats_nitro_polynomial_statement"].get<std::string>();
  // The option list is replaced as a whole, so no adjustment is mixed into the joint test.
  statement = statement.substr(0, statement.find(" / adjust=")) + " / joint chisq;";
  const oskstore::Run run = restore("oatsfit", statement);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  std::string templ;
  const std::vector<Row> rows = tableRows(run.doc, "Contrasts", &templ);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(templ, "Anvo.DRU.FTest");
  const nlohmann::json& type3 = refFile("linear_functions.json")["models"]["oats_splitplot"]["joint"][0];
  EXPECT_EQ(text(rows[0].at("StmtName")), "ESTIMATE");
  // Three independent contrasts among four nitro levels span all differences between the levels.
  // They test the same hypothesis as the effect itself, whatever the scaling of the rows, hence 3
  // numerator degrees of freedom.
  EXPECT_EQ(num(rows[0].at("NumDF")), 3.0);
  near(num(rows[0].at("DenDF")), type3["dendf_kr"].get<double>(), 1e-6, "DenDF");
  near(num(rows[0].at("FValue")), type3["F_kr"].get<double>(), 1e-7, "FValue");
  nearP(num(rows[0].at("ProbF")), type3["p_kr"].get<double>(), "ProbF");
  near(num(rows[0].at("ChiSq")), type3["chisq"].get<double>(), 1e-7, "ChiSq");
  nearP(num(rows[0].at("ProbChiSq")), type3["p_chisq"].get<double>(), "ProbChiSq");
  // Without JOINT there is no test.
  EXPECT_TRUE(tableRows(restore("oatsfit", "estimate 'n' nitro -1 0 0 1;").doc, "Contrasts").empty());
}

}  // namespace

namespace {

// COV and CORR: the orthogonal polynomial rows of the balanced design are
// uncorrelated, and each variance is the square of the emmeans standard error.
TEST_F(Estimate, CovarianceAndCorrelationOfThePolynomialRows) {
  std::string statement = estimatesRef()["oats_nitro_polynomial_statement"].get<std::string>();
  statement = statement.substr(0, statement.find(" / adjust=")) + " / cov corr;";
  const oskstore::Run run = restore("oatsfit", statement);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> rows = tableRows(run.doc, "Estimates");
  const nlohmann::json& none = estimatesRef()["oats_nitro_polynomial_none"];
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    for (size_t j = 0; j < 3; j++) {
      // The matrix is printed as columns of the Estimates table, one per row of the statement and
      // numbered from 1: row i with Cov2 is its covariance with the second row.
      const std::string c = std::to_string(j + 1);
      const double se = none[i]["SE"].get<double>();
      // A wanted zero gets an absolute tolerance from near, so the off-diagonal cells are checked
      // against 1e-7 for the covariance and 1e-9 for the correlation.
      near(num(rows[i].at("Cov" + c)), i == j ? se * se : 0.0, 1e-7, "Cov" + c);
      near(num(rows[i].at("Corr" + c)), i == j ? 1.0 : 0.0, 1e-9, "Corr" + c);
    }
}

}  // namespace

namespace {

// ILINK on the identity link of a mixed model: the mean scale is the linear scale.
TEST_F(Estimate, MeanScaleOfTheIdentityLinkIsTheEstimate) {
  const oskstore::Run run = restore("sleep", "estimate 'Day 5' intercept 1 Days 5 / cl ilink;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::vector<Row> rows = tableRows(run.doc, "Estimates");
  ASSERT_EQ(rows.size(), 1u);
  for (const char* c : {"Estimate", "StdErr", "Lower", "Upper"}) {
    // The mean-scale columns do not follow one pattern: Estimate becomes Mu, while the others take
    // Mu as a suffix, as in StdErrMu and LowerMu.
    const std::string mu = std::string(c) == "Estimate" ? "Mu" : std::string(c) == "StdErr" ? "StdErrMu"
                                                                                                : std::string(c) + "Mu";
    // The row is compared with itself, so no reference is needed. The identity link has derivative
    // 1, which leaves the standard error unchanged along with the estimate and the limits.
    near(num(rows[0].at(mu)), num(rows[0].at(c)), 1e-12, mu);
  }
}

}  // namespace
