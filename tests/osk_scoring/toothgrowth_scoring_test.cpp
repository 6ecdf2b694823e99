// End to end on ToothGrowth: a stored least-squares fit scored on its own data
// and on new rows (unknown level, missing dose, missing responses), and the
// scoring program of the interaction model, whose coefficients read back to
// the fit's estimates and which, run by the test's evaluator, gives the fitted
// values.
#include <regex>

#include "program_evaluator.h"
#include "scoring_fixture.h"
#include "table_rows.h"

namespace {

using namespace scoretest;

// The two fits serve different tests: the additive model goes through the store to the two score
// data sets, while the interaction model only writes tg.txt. The interaction fit has to stay the
// last one that prints a solution, because the coefficient test takes the final four nonzero
// estimates in the document.
const char* kProgram =
    "proc norva data=toothgrowth; class supp; model len = supp dose; store work.tg; run;\n"
    "proc dru restore=work.tg;\n"
    "  score data=toothgrowth out=sc predicted stderr residual lclm uclm ucl;\n"
    "  score data=toothgrowth_new out=scn predicted stderr residual lclm uclm lcl ucl;\n"
    "run;\n"
    "proc norva data=toothgrowth; class supp; model len = supp dose supp*dose / solution; code file='@DIR@/tg.txt'; run;\n";

class ToothGrowth : public ::testing::Test {
 protected:
  // The program runs once for the suite, and every test reads the same log, document and output
  // files, so a test must not change them.
  static void SetUpTestSuite() { result = new ProgramRun(run(freshDir("tg"), kProgram)); }
  static void TearDownTestSuite() { delete result; }
  static ProgramRun* result;
};
ProgramRun* ToothGrowth::result = nullptr;

// A failed ASSERT here leaves only this helper and not the calling test, but it does keep the loop
// from indexing past the shorter side.
void expectRows(const Table& t, const nlohmann::json& rows) {
  ASSERT_EQ(t.rows.size(), rows.size());
  const struct {
    const char* column;
    const char* key;
    double tolerance;
  } stats[] = {{"Predicted", "predicted", 1e-9}, {"StdErr", "stderr", 1e-9}, {"Residual", "residual", 1e-9},
               {"LCLM", "lclm", 1e-8},           {"UCLM", "uclm", 1e-8}};
  // Rows are paired by position, so the scored output has to keep the order of the reference rows.
  for (size_t i = 0; i < rows.size(); i++)
    for (const auto& s : stats)
      EXPECT_TRUE(near(t.number(i, s.column), rows[i][s.key], s.tolerance))
          << "row " << i + 1 << " " << s.column << ": " << t.number(i, s.column) << " vs " << rows[i][s.key];
}

TEST_F(ToothGrowth, ScoresItsOwnDataLikeTheReference) {
  const Table sc = readTable(result->dir + "/sc.csv");
  const std::vector<std::string> columns = {"len", "supp", "dose", "Predicted", "StdErr", "Residual", "LCLM", "UCLM"};
  // Comparing the whole list also shows that the UCL requested by the first score statement adds
  // no column.
  EXPECT_EQ(sc.names, columns);
  expectRows(sc, reference("score.json")["toothgrowth"]["rows"]);
}

TEST_F(ToothGrowth, NewRowsWithUnknownLevelAndMissingValuesAndNoIndividualLimits) {
  const Table scn = readTable(result->dir + "/scn.csv");
  EXPECT_LT(scn.column("LCLM"), (int)scn.names.size());
  EXPECT_EQ(scn.column("LCL"), -1);
  EXPECT_EQ(scn.column("UCL"), -1);
  expectRows(scn, reference("score.json")["toothgrowth_new"]["rows"]);
  // Asked for by both statements, refused once for the model.
  EXPECT_EQ(count(result->log, messageStem(505, 482)), 1) << result->log;
}

// The numbers of the "_LP0 = _LP0 + (c) ..." statements, in order, and the intercept.
std::vector<double> programCoefficients(const std::string& program, double* intercept) {
  std::vector<double> out;
  // Only a number directly enclosed in parentheses matches: "_LP0 = _LP0 + (-1.5)" yields -1.5,
  // while the unparenthesised intercept is passed over.
  const std::regex term(R"(_LP0 = _LP0 \+ \(([-+0-9.eE]+)\))");
  for (std::sregex_iterator it(program.begin(), program.end(), term), end; it != end; ++it)
    out.push_back(std::strtod((*it)[1].str().c_str(), nullptr));
  std::smatch m;
  // The semicolon right after the number singles out the intercept, as in "_LP0 = _LP0 + 7.5;".
  // Without such a statement the result is NAN, which equals nothing and so fails the exact
  // comparison with the estimate.
  const std::regex add(R"(_LP0 = _LP0 \+ ([-+0-9.eE]+);)");
  *intercept = std::regex_search(program, m, add) ? std::strtod(m[1].str().c_str(), nullptr) : NAN;
  return out;
}

TEST_F(ToothGrowth, ProgramCoefficientsAreTheFitsEstimates) {
  const std::string program = qortest::readFile(result->dir + "/tg.txt");
  ASSERT_FALSE(program.empty()) << result->log;
  double intercept = NAN;
  const std::vector<double> coef = programCoefficients(program, &intercept);
  const nlohmann::json want = reference("code.json")["toothgrowth_interaction"]["coefficients"];
  ASSERT_EQ(coef.size(), 3u) << program;
  EXPECT_TRUE(near(intercept, want["Intercept"], 1e-9));
  // The coefficients have no names here. Their indexes follow the order of the statements in the
  // program: supp OJ, dose, then the interaction.
  EXPECT_TRUE(near(coef[0], want["supp_OJ"], 1e-9));
  EXPECT_TRUE(near(coef[1], want["dose"], 1e-9));
  EXPECT_TRUE(near(coef[2], want["dose_supp_OJ"], 1e-9));
  // Exactly the estimates of the fit's solution table (the last NORVA step).
  std::vector<double> nonzero;
  // Zero and non-numeric estimates are dropped because the program has no term for them; what is
  // left lines up one to one with the intercept and the three coefficients.
  for (const auto& r : qortest::tableRows(result->doc, "SolutionF"))
    if (r.at("Estimate").is_number() && r.at("Estimate").get<double>() != 0)
      nonzero.push_back(r.at("Estimate").get<double>());
  // Stepping back four from the end of a shorter vector would be undefined, hence ASSERT and not
  // EXPECT.
  ASSERT_GE(nonzero.size(), 4u);
  const std::vector<double> last(nonzero.end() - 4, nonzero.end());
  // Equality is exact from here on, unlike the 1e-9 allowed against the reference: the number
  // printed in the program must read back as the very same double.
  EXPECT_EQ(intercept, last[0]);
  EXPECT_EQ(coef[0], last[1]);
  EXPECT_EQ(coef[1], last[2]);
  EXPECT_EQ(coef[2], last[3]);
  EXPECT_NE(result->log.find(messageStem(505, 914)), std::string::npos);
}

TEST_F(ToothGrowth, ProgramRunOnTheDataGivesTheFittedValues) {
  const scoreeval::Program program(qortest::readFile(result->dir + "/tg.txt"));
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/toothgrowth.csv"));
  const nlohmann::json fitted = reference("code.json")["toothgrowth_interaction"]["fitted"];
  // The first CSV row is the header, which the fitted values lack, so data row i belongs to
  // fitted[i - 1].
  ASSERT_EQ(rows.size() - 1, fitted.size());
  for (size_t i = 1; i < rows.size(); i++) {
    // A fresh map for each row keeps a prediction from carrying over to the next one.
    std::map<std::string, scoreeval::Value> row = {{"len", scoreeval::Value::of(std::atof(rows[i][0].c_str()))},
                                                   {"supp", scoreeval::Value::of(rows[i][1])},
                                                   {"dose", scoreeval::Value::of(std::atof(rows[i][2].c_str()))}};
    program.run(row);
    EXPECT_TRUE(near(row["P_LEN"].number, fitted[i - 1], 1e-9)) << "row " << i;
  }
  // An unknown level and a missing dose take the program's bad path.
  for (const auto& [supp, dose] : std::vector<std::pair<std::string, double>>{{"XX", 1.0}, {"OJ", NAN}}) {
    // The response len is left out, since a prediction needs only the effects.
    std::map<std::string, scoreeval::Value> row = {{"supp", scoreeval::Value::of(supp)},
                                                   {"dose", scoreeval::Value::of(dose)}};
    program.run(row);
    EXPECT_TRUE(row["P_LEN"].isMissing()) << supp;
  }
}

}  // namespace
