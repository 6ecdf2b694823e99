// The scoring program of a stored generalized-logit TARNVEL fit computes the
// category probabilities SCORE gives for the same store, and classifies each
// row into its most probable category.
#include "program_evaluator.h"
#include "scoring_fixture.h"

namespace osk_scoring_stored_nominal_code_test {

TEST(StoredModels, ProgramOfARestoredGeneralizedLogit) {
  const std::string dir = scoretest::freshDir("glogit");
  std::ofstream(dir + "/d.csv") << "x,r\n1,a\n2,b\n3,a\n4,c\n5,b\n6,c\n7,b\n8,c\n9,a\n10,c\n1.5,b\n2.5,a\n";
  scoretest::ProgramRun r = scoretest::run(
      dir,
      "libname dd '@DIR@';\n"
      "proc tarnvel data=dd.d; class r; model r = x / dist=multinomial link=glogit; store work.m; run;\n"
      "proc dru restore=work.m noinfo; code file='@DIR@/m.txt'; score data=dd.d out=sc predicted ilink; run;");
  const scoretest::Table sc = scoretest::readTable(dir + "/sc.csv");
  ASSERT_EQ(sc.rows.size(), 36u) << r.log;
  const scoreeval::Program program(qortest::readFile(dir + "/m.txt"));
  const char* names[] = {"P_A", "P_B", "P_C"};
  for (size_t obs = 0; obs < 12; obs++) {
    std::map<std::string, scoreeval::Value> row = {{"x", scoreeval::Value::of(sc.number(3 * obs, "x"))}};
    program.run(row);
    size_t best = 0;
    for (size_t c = 0; c < 3; c++) {
      EXPECT_NEAR(row[names[c]].number, sc.number(3 * obs + c, "Predicted"), 1e-12) << obs << " " << names[c];
      if (row[names[c]].number > row[names[best]].number) best = c;
    }
    EXPECT_EQ(row["I_R"].chars, std::string(1, (char)('a' + best))) << obs;
  }
}

}  // namespace osk_scoring_stored_nominal_code_test
