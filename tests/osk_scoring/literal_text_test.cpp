// String literals and labels of a scoring program: a quote inside a level is
// doubled, a level with an unprintable byte is a hexadecimal literal, a level
// longer than the line continues with "||" at line size 78, and a label over
// half a line is written from column 1 without continuation. The evaluator
// finds every level again from the literals as written.
#include "program_evaluator.h"
#include "scoring_fixture.h"

namespace {

using namespace scoretest;

TEST(ProgramLiterals, QuotesHexAndContinuation) {
  const std::string dir = freshDir("lit");
  const std::string longLevel = "L" + std::string(78, 'x') + "Z";
  const std::vector<std::string> levels = {"O'J", "A\tB", longLevel};
  {
    std::ofstream csv(dir + "/q.csv");
    csv << "a_rather_long_response_name_xyz,g\n";
    for (int i = 0; i < 6; i++) csv << i + 1 << ",\"" << levels[(size_t)i % 3] << "\"\n";
  }
  ProgramRun r = run(dir,
                     "libname dd '@DIR@';\n"
                     "proc norva data=dd.q; class g; model a_rather_long_response_name_xyz = g;\n"
                     "  code file='@DIR@/q.txt'; run;");
  const std::string text = qortest::readFile(dir + "/q.txt");
  ASSERT_FALSE(text.empty()) << r.log;
  EXPECT_NE(text.find("if _st0 = '410942'x  then do;"), std::string::npos) << text;
  EXPECT_NE(text.find("else if _st0 = 'O''J'  then do;"), std::string::npos);
  EXPECT_NE(text.find("\n        || 'x"), std::string::npos);
  EXPECT_NE(text.find("label P_a_rather_long_response_name_xy =\n'Predicted: a_rather_long_response_name_xyz' ;"),
            std::string::npos);
  for (const std::string& line : {std::string("if _st0 = 'L"), std::string("        || '")}) {
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(text.find('\n', at) - text.rfind('\n', at) - 1, 78u) << line;
  }
  // Level means: 2.5, 3.5 and 4.5 for O'J, A<tab>B and the long level.
  const scoreeval::Program program(text);
  const double means[] = {2.5, 3.5, 4.5};
  for (size_t k = 0; k < 3; k++) {
    std::map<std::string, scoreeval::Value> row = {{"g", scoreeval::Value::of(levels[k])}};
    program.run(row);
    EXPECT_NEAR(row["P_A_RATHER_LONG_RESPONSE_NAME_XY"].number, means[k], 1e-12) << k;
  }
}

}  // namespace
