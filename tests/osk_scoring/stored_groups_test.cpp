// Stored models scored by the Dru procedure: a random-coefficients fit scored
// on its data (marginal predictions), and BY-group fits whose rows are each
// scored with their own group's model; a scoring data set without the BY
// variables is scored with the current group, one with only some of them is
// refused once for the step.
#include "program_evaluator.h"
#include "scoring_fixture.h"

namespace {

using namespace scoretest;

TEST(StoredModels, RandomCoefficientsFitScoredOnItsData) {
  const std::string dir = freshDir("sleep");
  ProgramRun r = run(dir,
                     "proc norva data=sleepstudy; class Subject; model Reaction = Days;\n"
                     "  random intercept Days / subject=Subject type=un; store work.ss; run;\n"
                     "proc dru restore=work.ss; score data=sleepstudy out=ssc predicted stderr residual; run;");
  const Table t = readTable(dir + "/ssc.csv");
  const nlohmann::json want = reference("score.json")["sleepstudy"];
  ASSERT_EQ(t.rows.size(), want["predicted"].size()) << r.log;
  for (size_t i = 0; i < t.rows.size(); i++) {
    EXPECT_TRUE(near(t.number(i, "Predicted"), want["predicted"][i], 1e-6)) << i;
    EXPECT_TRUE(near(t.number(i, "StdErr"), want["stderr"][i], 1e-5)) << i;
    EXPECT_TRUE(near(t.number(i, "Residual"), want["residual"][i], 1e-6)) << i;
  }
}

TEST(StoredModels, EachRowScoredWithItsOwnByGroup) {
  const std::string dir = freshDir("wb");
  // warpbreaks without its BY variable, and with only one of two.
  std::vector<std::vector<std::string>> rows = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
  std::ofstream nowool(dir + "/nowool.csv");
  for (auto& row : rows) {
    for (auto& f : row)
      while (!f.empty() && f.back() == '\r') f.pop_back();
    nowool << row[0] << "," << row[2] << "\n";
  }
  nowool.close();
  ProgramRun r = run(dir,
                     "libname d '@DIR@';\n"
                     "proc norva data=warpbreaks; by wool; class tension; model breaks = tension; store work.wb; run;\n"
                     "proc dru restore=work.wb; score data=warpbreaks out=wbs predicted;\n"
                     "  score data=d.nowool out=nb predicted; run;\n"
                     "proc norva data=warpbreaks; by wool tension; model breaks = ; store work.wt; run;\n"
                     "proc dru restore=work.wt; score data=d.nowool out=part predicted; run;");
  const Table t = readTable(dir + "/wbs.csv");
  const nlohmann::json fitted = reference("code.json")["warpbreaks_cells"]["fitted"];
  ASSERT_EQ(t.rows.size(), fitted.size()) << r.log;
  for (size_t i = 0; i < t.rows.size(); i++) EXPECT_TRUE(near(t.number(i, "Predicted"), fitted[i], 1e-9)) << i;
  // Without the BY variable every observation is scored with each group in turn.
  EXPECT_GE(count(r.log, messagePart(505, 422)), 1);
  const Table nb = readTable(dir + "/nb.csv");
  ASSERT_EQ(nb.rows.size(), 2 * fitted.size());
  // ... with the group's BY value in front, the first group's rows first.
  ASSERT_EQ(nb.names.front(), "wool");
  EXPECT_EQ(nb.rows.front()[0], "A");
  EXPECT_EQ(nb.rows.back()[0], "B");
  EXPECT_TRUE(near(nb.number(0, "Predicted"), fitted[0], 1e-9));
  // With one of two BY variables: refused, once for the step.
  EXPECT_EQ(count(r.log, messagePart(505, 423)), 1) << r.log;
  EXPECT_NE(r.log.find(messageStem(505, 421) + "wool"), std::string::npos);
}

}  // namespace

namespace {

// The scoring program of a restored model predicts as SCORE does.
TEST(StoredModels, ProgramOfARestoredModel) {
  const std::string dir = scoretest::freshDir("druc");
  scoretest::ProgramRun r =
      scoretest::run(dir,
                     "proc norva data=toothgrowth; class supp; model len = supp dose; store work.tg; run;\n"
                     "proc dru restore=work.tg noinfo; code file='@DIR@/dru.txt'; run;");
  const std::string text = qortest::readFile(dir + "/dru.txt");
  ASSERT_NE(text.find("** QOR Scoring Code for PROC DRU;"), std::string::npos) << r.log;
  const scoreeval::Program program(text);
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/toothgrowth.csv"));
  const nlohmann::json want = scoretest::reference("score.json")["toothgrowth"]["rows"];
  ASSERT_EQ(rows.size() - 1, want.size());
  for (size_t i = 1; i < rows.size(); i++) {
    std::map<std::string, scoreeval::Value> row = {{"supp", scoreeval::Value::of(rows[i][1])},
                                                   {"dose", scoreeval::Value::of(std::atof(rows[i][2].c_str()))}};
    program.run(row);
    EXPECT_TRUE(scoretest::near(row["P_LEN"].number, want[i - 1]["predicted"], 1e-9)) << i;
  }
}

}  // namespace
