// SCORE of a stored binary or binomial TARNVEL fit with a continuous
// covariate gives the fit's own OUTPUT probabilities row by row: the stored
// model takes the covariate as read (the fit never standardizes it). The
// reference probabilities are R's predict(glm(..., binomial), type =
// "response"), of the first ordered level for a CLASS or 0/1 response.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outdata_run.h"

namespace tarnvel_outdata_stored_binary_score_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

const char* kBinary = "x,y,c\n1,0,no\n2,0,no\n3,1,yes\n4,0,no\n5,1,yes\n6,1,yes\n7,0,no\n8,1,yes\n";
const char* kTrials = "x,e,n\n1,1,10\n2,3,9\n3,2,8\n4,6,11\n5,7,10\n6,8,9\n";

// 1 - P(y = 1) of glm(y ~ x, binomial): the probability that y is '0' ('no').
const std::vector<double> kFirstLevel = {0.819978992455036, 0.747061983127106, 0.656965890889454,
                                         0.553939464509599, 0.446060535490401, 0.343034109110545,
                                         0.252938016872894, 0.180021007544964};
// glm(cbind(e, n - e) ~ x, binomial).
const std::vector<double> kEvents = {0.117554335113663, 0.218618610849724, 0.370126830569943,
                                     0.552404132653320, 0.721607840167515, 0.844816738421628};

struct Case {
  const char* name;
  const char* data;
  const char* model;
  const std::vector<double>* want;
};

TEST(StoredBinaryScore, ScoredProbabilitiesAreTheFitsOwn) {
  const Case cases[] = {
      {"numeric", kBinary, "model y = x / dist=binary;", &kFirstLevel},
      {"character", kBinary, "class c; model c = x / dist=binary;", &kFirstLevel},
      {"trials", kTrials, "model e/n = x / dist=binomial;", &kEvents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = tvloutdata::fixtureDir("d", c.data);
    const tvloutdata::Run r = runProgram(
        std::string("stored_binary_") + c.name,
        std::string("proc tarnvel data=d; ") + c.model +
            " output out=fit pred(ilink)=p; store work.m; run;\n"
            "proc dru restore=work.m noinfo; score data=d out=sc predicted ilink; score data=d out=lp predicted; run;",
        data);
    SKIP_WHILE_STAND_IN(r);
    const Csv fit = readCsv(r.dir + "/fit.csv"), scored = readCsv(r.dir + "/sc.csv"), lp = readCsv(r.dir + "/lp.csv");
    const size_t n = c.want->size();
    ASSERT_EQ(fit.rows.size(), n) << r.log;
    ASSERT_EQ(scored.rows.size(), n) << r.log;
    ASSERT_EQ(lp.rows.size(), n) << r.log;
    for (size_t i = 0; i < n; i++) {
      const double p = scored.number(i, "Predicted");
      EXPECT_NEAR(p, fit.number(i, "p"), 1e-12) << "row " << i;
      EXPECT_NEAR(p, (*c.want)[i], 1e-5) << "row " << i;
      // The linear predictor is the logit of the probability.
      EXPECT_NEAR(lp.number(i, "Predicted"), std::log(p / (1 - p)), 1e-9) << "row " << i;
    }
  }
}

// A cumulative fit of a CLASS response: SCORE gives one row per ordered
// level with the fit's own cumulative probabilities, and the scoring program
// of a CLASS response names a probability per level.
TEST(StoredBinaryScore, CumulativeFitScoresItsLevelsAndCodes) {
  const std::string data = tvloutdata::fixtureDir(
      "mn", "x,r\n1,a\n2,b\n3,a\n4,c\n5,b\n6,c\n7,b\n8,c\n9,a\n10,c\n");
  const tvloutdata::Run r = runProgram(
      "stored_cumulative",
      "proc tarnvel data=mn; class r; model r = x / dist=multinomial; output out=fit pred(ilink)=p;\n"
      "  store work.m; code; run;\n"
      "proc dru restore=work.m noinfo; score data=mn out=sc predicted ilink; run;",
      data);
  SKIP_WHILE_STAND_IN(r);
  const Csv fit = readCsv(r.dir + "/fit.csv"), scored = readCsv(r.dir + "/sc.csv");
  ASSERT_EQ(fit.rows.size(), 20u) << r.log;
  ASSERT_EQ(scored.rows.size(), 20u) << r.log;
  const int level = scored.column("_LEVEL_");
  ASSERT_GE(level, 0);
  for (size_t i = 0; i < 20; i++) {
    EXPECT_EQ(scored.rows[i][level], fit.rows[i][fit.column("_LEVEL_")]) << "row " << i;
    EXPECT_NEAR(scored.number(i, "Predicted"), fit.number(i, "p"), 1e-12) << "row " << i;
  }
  EXPECT_NE(scored.number(0, "Predicted"), scored.number(2, "Predicted"));
  EXPECT_EQ(r.log.find("ERROR"), std::string::npos) << r.log;
  for (const char* name : {"P_a = ", "P_b = ", "P_c = "}) EXPECT_NE(r.log.find(name), std::string::npos) << name;
}

}  // namespace tarnvel_outdata_stored_binary_score_test
