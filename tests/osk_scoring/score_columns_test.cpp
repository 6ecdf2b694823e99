// The output columns of SCORE statements on one stored fit: the statistics
// asked for in slot order, user names in place of the defaults, Predicted
// alone when nothing is asked for, StdErr alone without a prediction; and a
// stored model that lacks the covariance the statistics need.
#include "scoring_fixture.h"

namespace {

using namespace scoretest;

TEST(ScoreColumns, StatisticsNamesAndDefaults) {
  const std::string dir = freshDir("cols");
  ProgramRun r = run(dir,
                     "proc norva data=toothgrowth; class supp; model len = supp dose; store work.tg; run;\n"
                     "proc dru restore=work.tg noinfo;\n"
                     "  score data=toothgrowth out=none;\n"
                     "  score data=toothgrowth out=se stderr;\n"
                     "  score data=toothgrowth out=named uclm=hi residual predicted=p lclm=lo novar;\n"
                     "  score data=toothgrowth out=again residual;\n"
                     "run;");
  const struct {
    const char* table;
    std::vector<std::string> columns;
  } cases[] = {
      {"none", {"len", "supp", "dose", "Predicted"}},
      {"se", {"len", "supp", "dose", "StdErr"}},
      {"named", {"p", "Residual", "lo", "hi"}},
      {"again", {"len", "supp", "dose", "Residual"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readTable(dir + "/" + c.table + ".csv").names, c.columns) << c.table;
  // The same statistic under another name has the same values.
  const Table named = readTable(dir + "/named.csv"), again = readTable(dir + "/again.csv");
  ASSERT_EQ(named.rows.size(), 60u);
  for (size_t i = 0; i < named.rows.size(); i++) EXPECT_EQ(named.number(i, "Residual"), again.number(i, "Residual"));
  EXPECT_EQ(r.exitCode, 0) << r.log;
}

TEST(ScoreColumns, StoredModelWithoutCovarianceIsNotScoredAndSaysSo) {
  const std::string dir = freshDir("nocov");
  ProgramRun r = run(dir,
                     "proc ktl data=toothgrowth; class supp; model len = supp dose; store work.k; run; quit;\n"
                     "proc dru restore=work.k noinfo; score data=toothgrowth out=k stderr; run;");
  EXPECT_NE(r.log.find(messageStem(505, 71)), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(messageStem(505, 378)), std::string::npos);
  EXPECT_TRUE(qortest::readFile(dir + "/k.csv").empty());
}

}  // namespace
