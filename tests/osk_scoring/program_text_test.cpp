// The text of scoring programs: the binary tree of comparisons over five
// levels (LOOKUP=AUTO from five levels), the SELECT lookup with residual and
// error variables, the LINEAR lookup's chain of comparisons, and what the evaluator computes from them: the group means
// of a one-way fit, the residuals and squared residuals, and missing values
// for an unknown level.
#include "program_evaluator.h"
#include "scoring_fixture.h"

namespace {

using namespace scoretest;

// Runs a fitting program, reads back the scoring text it writes, and checks that text two ways:
// fragments against golden strings, and results by running it through scoreeval::Program on
// hand-built rows. The four FiveLevels tests share one run, made once in SetUpTestSuite and held
// through the static result pointer, and they just read its three files. EmptyCells and Impute
// make their own directory and run. Evaluator rows are maps updated in place, so an input row also
// holds the outputs after run().
const char* kFive = "y,g\n1,A\n2,A\n3,B\n5,B\n4,C\n8,C\n6,D\n7,D\n9,E\n11,E\n";

class FiveLevels : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so result is set by the time a test body reads
  // result->dir. A test that changed the files there would affect the others.
  static void SetUpTestSuite() {
    const std::string dir = freshDir("five");
    // The stream is a temporary, destroyed at the end of this statement, so the data are flushed
    // and closed before the program below opens the file.
    std::ofstream(dir + "/five.csv") << kFive;
    result = new ProgramRun(run(dir,
                                "libname dd '@DIR@';\n"
                                "proc norva data=dd.five; class g; model y = g;\n"
                                "  code file='@DIR@/tree.txt';\n"
                                "  code file='@DIR@/select.txt' lookup=select residual error;\n"
                                "  code file='@DIR@/linear.txt' lookup=linear;\n"
                                "run;"));
  }
  static void TearDownTestSuite() { delete result; }
  static ProgramRun* result;
};
ProgramRun* FiveLevels::result = nullptr;

// The lines from the first one starting with `from` up to the first starting with `to`.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  // Both searches match anywhere in the text. The second starts at a, so an earlier occurrence of
  // `to` is passed over.
  const size_t a = text.find(from);
  const size_t b = text.find(to, a == std::string::npos ? 0 : a);
  // The range is half open: the text of `to` is left out. When either marker is absent the result
  // is empty, which makes a comparison with a golden text fail.
  return a == std::string::npos || b == std::string::npos ? "" : text.substr(a, b - a);
}

TEST_F(FiveLevels, AutoLookupWritesTheBinaryTreeOverTheSortedLevels) {
  const std::string tree = section(qortest::readFile(result->dir + "/tree.txt"), "_dm_find = 0;", "if not _dm_find");
  // Five levels split at the third, 'C', and the left three again at 'B'; a group of two is told
  // apart by equality alone. 'D' fails <= 'C' and matches the next test. A value such as 'BB'
  // passes <= 'C', fails <= 'B' and = 'C', and leaves _dm_find at 0.
  const std::string golden =
      "_dm_find = 0; drop _dm_find;\n"
      "if _st0 <= 'C'  then do;\n"
      "   if _st0 <= 'B'  then do;\n"
      "      if _st0 = 'A'  then do;\n"
      "         _0_0 = 1;\n"
      "         _dm_find = 1;\n"
      "      end;\n"
      "      else do;\n"
      "         if _st0 = 'B'  then do;\n"
      "            _0_1 = 1;\n"
      "            _dm_find = 1;\n"
      "         end;\n"
      "      end;\n"
      "   end;\n"
      "   else do;\n"
      "      if _st0 = 'C'  then do;\n"
      "         _0_2 = 1;\n"
      "         _dm_find = 1;\n"
      "      end;\n"
      "   end;\n"
      "end;\n"
      "else do;\n"
      "   if _st0 = 'D'  then do;\n"
      "      _0_3 = 1;\n"
      "      _dm_find = 1;\n"
      "   end;\n"
      "   else do;\n"
      "      if _st0 = 'E'  then do;\n"
      "         _0_4 = 1;\n"
      "         _dm_find = 1;\n"
      "      end;\n"
      "   end;\n"
      "end;\n";
  EXPECT_EQ(tree, golden);
}

TEST_F(FiveLevels, SelectLookupWithResidualAndError) {
  const std::string text = qortest::readFile(result->dir + "/select.txt");
  EXPECT_NE(text.find("select ( _st0 );\n   when ('A' ) do;\n      _0_0 = 1;\n   end;\n"), std::string::npos) << text;
  // An unknown level sets the indicator to missing rather than 0, since a 0 would give it the
  // prediction of the last group.
  EXPECT_NE(text.find("   otherwise do;\n      _0_0 = .;\n"), std::string::npos);
  EXPECT_NE(text.find("label R_y = 'Residual: y' ;\nlabel E_y = 'Error: y' ;\ndrop _Y;\n_Y = y ;\n"),
            std::string::npos);
  // The aliased last level writes no statement; the intercept is the last group's mean.
  EXPECT_EQ(text.find("* _0_4;"), std::string::npos);
  // E has mean (9 + 11) / 2 = 10. The other levels add their difference from it, so A contributes
  // 1.5 - 10 = -8.5.
  EXPECT_NE(text.find("_LP0 = _LP0 + 10;"), std::string::npos);
}

TEST_F(FiveLevels, LinearLookupComparesTheLevelsInOrder) {
  const std::string text = qortest::readFile(result->dir + "/linear.txt");
  const std::string golden =
      "if _st0 = 'A'  then do;\n"
      "   _0_0 = 1;\n"
      "end;\n"
      "else if _st0 = 'B'  then do;\n"
      "   _0_1 = 1;\n"
      "end;\n"
      "else if _st0 = 'C'  then do;\n"
      "   _0_2 = 1;\n"
      "end;\n"
      "else if _st0 = 'D'  then do;\n"
      "   _0_3 = 1;\n"
      "end;\n"
      "else if _st0 = 'E'  then do;\n"
      "   _0_4 = 1;\n"
      "end;\n"
      "else do;\n";
  // section() stops before the closing else, so it is appended again to compare the whole chain.
  // If the chain were not found, the left side would be just that one line and still differ from
  // golden.
  EXPECT_EQ(section(text, "if _st0 = 'A'", "else do;\n") + "else do;\n", golden) << text;
  // The final else of the chain catches unknown levels, so no found flag is needed here.
  EXPECT_EQ(text.find("_dm_find"), std::string::npos);
}

TEST_F(FiveLevels, ProgramsGiveTheGroupMeansResidualsAndErrors) {
  // Averages of the two y values of each group in kFive, for example D: (6 + 7) / 2 = 6.5.
  const std::map<std::string, double> means = {{"A", 1.5}, {"B", 4}, {"C", 6}, {"D", 6.5}, {"E", 10}};
  for (const char* file : {"/tree.txt", "/select.txt", "/linear.txt"}) {
    const scoreeval::Program program(qortest::readFile(result->dir + file));
    for (const auto& [level, mean] : means) {
      // y lies 0.5 above the group mean, so the residual must be 0.5 and its square 0.25 at every
      // level.
      std::map<std::string, scoreeval::Value> row = {{"g", scoreeval::Value::of(level)},
                                                     {"y", scoreeval::Value::of(mean + 0.5)}};
      program.run(row);
      // Results are read under upper-case names although the text spells R_y and E_y. operator[]
      // would insert a number of 0 for an absent name, which no group mean equals, so a missing
      // output fails here.
      EXPECT_NEAR(row["P_Y"].number, mean, 1e-12) << file << " " << level;
      if (std::string(file) == "/select.txt") {
        EXPECT_NEAR(row["R_Y"].number, 0.5, 1e-12);
        EXPECT_NEAR(row["E_Y"].number, 0.25, 1e-12);
      }
    }
    // 'F' sorts after 'E', so in the tree it takes the right branch and fails both equality tests
    // there.
    std::map<std::string, scoreeval::Value> unknown = {{"g", scoreeval::Value::of("F")}};
    program.run(unknown);
    EXPECT_TRUE(unknown["P_Y"].isMissing()) << file;
  }
}

}  // namespace

namespace {

// A two-way model with one empty cell (R, Y): the program checks the cell of
// each observation and sends the empty one to the bad path; the others get
// their cell means.
TEST(EmptyCells, EmptyCellOfAnInteractionIsBad) {
  const std::string dir = scoretest::freshDir("cells");
  std::ofstream(dir + "/ec.csv") << "y,a,b\n1,P,X\n2,P,X\n3,P,Y\n4,Q,X\n5,Q,X\n7,Q,Y\n8,R,X\n9,R,X\n";
  scoretest::ProgramRun r = scoretest::run(dir,
                                           "libname dd '@DIR@';\n"
                                           "proc norva data=dd.ec; class a b; model y = a b a*b;\n"
                                           "  code file='@DIR@/e.txt'; run;");
  const std::string text = qortest::readFile(dir + "/e.txt");
  ASSERT_FALSE(text.empty()) << r.log;
  EXPECT_NE(text.find("drop _foo __0 __1;\n*** Empty Cells for a*b;\n"), std::string::npos) << text;
  // Three levels of a by two of b make six cells. Counted from 0, the empty one (R, Y) is 5, so
  // the five filled cells are the accepted list.
  EXPECT_NE(text.find("   if not (_foo in (0,1,2,3,4)) then do;\n"), std::string::npos);
  const scoreeval::Program program(text);
  // Main effects plus the interaction fit each filled cell exactly, so predictions are plain cell
  // averages, such as (8 + 9) / 2 = 8.5 for (R, X). NAN marks the cell that must come out missing.
  const struct {
    const char *a, *b;
    double mean;
  } cells[] = {{"P", "X", 1.5}, {"P", "Y", 3}, {"Q", "X", 4.5}, {"Q", "Y", 7}, {"R", "X", 8.5}, {"R", "Y", NAN}};
  for (const auto& c : cells) {
    std::map<std::string, scoreeval::Value> row = {{"a", scoreeval::Value::of(c.a)}, {"b", scoreeval::Value::of(c.b)}};
    program.run(row);
    if (std::isnan(c.mean)) EXPECT_TRUE(row["P_Y"].isMissing()) << c.a << c.b;
    else EXPECT_NEAR(row["P_Y"].number, c.mean, 1e-12) << c.a << c.b;
  }
}

}  // namespace

namespace {

// IMPUTE: an observation with a missing or unknown input gets the response's
// mean and says which in _WARN_; the others are predicted as usual.
TEST(Impute, MissingAndUnknownInputsGetTheResponseMean) {
  const std::string dir = scoretest::freshDir("impute");
  scoretest::ProgramRun r = scoretest::run(
      dir, "proc norva data=toothgrowth; class supp; model len = supp dose; code file='@DIR@/i.txt' impute; run;");
  const scoreeval::Program program(qortest::readFile(dir + "/i.txt"));
  double mean = 0;
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/toothgrowth.csv"));
  // Row 0 is the header, so the sum starts at 1 and divides by one less than the row count.
  for (size_t i = 1; i < rows.size(); i++) mean += std::atof(rows[i][0].c_str()) / (double)(rows.size() - 1);
  const struct {
    const char* supp;
    double dose;
    const char* warn;
  } cases[] = {{"XX", 1.0, " U"}, {"OJ", NAN, "M"}, {"", 1.0, "M"}};
  for (const auto& c : cases) {
    std::map<std::string, scoreeval::Value> row = {{"supp", scoreeval::Value::of(c.supp)},
                                                   {"dose", scoreeval::Value::of(c.dose)}};
    program.run(row);
    EXPECT_NEAR(row["P_LEN"].number, mean, 1e-9) << c.supp << "\n" << r.log;
    // Trailing blanks go, but a leading one is kept, because the position counts: M stands first
    // and U second, after a blank.
    std::string warn = row["_WARN_"].chars;
    while (!warn.empty() && warn.back() == ' ') warn.pop_back();
    EXPECT_EQ(warn, c.warn) << c.supp;
  }
  std::map<std::string, scoreeval::Value> known = {{"supp", scoreeval::Value::of("OJ")},
                                                   {"dose", scoreeval::Value::of(1.0)}};
  program.run(known);
  // Intercept, the OJ effect and the dose slope times 1.0, about 19.036.
  EXPECT_NEAR(known["P_LEN"].number, 5.5725 + 3.7 + 9.76357142857143, 1e-9);
}

}  // namespace
