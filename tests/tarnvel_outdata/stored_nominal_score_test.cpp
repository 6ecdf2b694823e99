// SCORE of a stored generalized-logit (nominal multinomial) TARNVEL fit gives
// the fit's own OUTPUT values row by row and category by category: the
// probabilities and their standard errors, and on the link scale the
// category predictors against the reference with theirs. The fit holds its
// parameters category by category; the stored model must hold them in the
// service's order (X column by X column), or every category's predictor is
// made of the wrong coefficients. The reference probabilities are R's
// predict(nnet::multinom(r ~ x), type = "probs") with 'c' the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "outdata_run.h"

namespace tarnvel_outdata_stored_nominal_score_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

const char* kThreeCategories =
    "x,r\n1,a\n2,b\n3,a\n4,c\n5,b\n6,c\n7,b\n8,c\n9,a\n10,c\n1.5,b\n2.5,a\n3.5,c\n4.5,a\n5.5,b\n";

struct Reference {
  size_t row;     // observation of the fixture
  double p[3];    // P(a), P(b), P(c)
};
const Reference kMultinom[] = {
    {0, {0.469752457289, 0.419722216500, 0.110525326211}},
    {1, {0.442200079251, 0.409725768902, 0.148074151847}},
    {14, {0.312127706744, 0.328429579743, 0.359442713513}},
    {9, {0.126975079442, 0.157342295628, 0.715682624930}},
};

TEST(StoredNominalScore, ScoredCategoriesAreTheFitsOwn) {
  const std::string data = tvloutdata::fixtureDir("d", kThreeCategories);
  const tvloutdata::Run r = runProgram(
      "stored_nominal",
      "proc tarnvel data=d; class r; model r = x / dist=multinomial link=glogit;\n"
      "  output out=fit pred(ilink)=p stderr(ilink)=sep pred=eta stderr=se; store work.m; run;\n"
      "proc dru restore=work.m noinfo; score data=d out=sc predicted stderr lclm uclm ilink;\n"
      "  score data=d out=lp predicted stderr; run;",
      data);
  SKIP_WHILE_STAND_IN(r);
  const Csv fit = readCsv(r.dir + "/fit.csv"), scored = readCsv(r.dir + "/sc.csv"), lp = readCsv(r.dir + "/lp.csv");
  ASSERT_EQ(fit.rows.size(), 45u) << r.log;
  ASSERT_EQ(scored.rows.size(), 45u) << r.log;
  ASSERT_EQ(lp.rows.size(), 45u) << r.log;
  EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << r.log;
  const int level = scored.column("_LEVEL_");
  ASSERT_GE(level, 0);
  for (size_t i = 0; i < 45; i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(scored.rows[i][level], fit.rows[i][fit.column("_LEVEL_")]);
    const double p = scored.number(i, "Predicted");
    EXPECT_NEAR(p, fit.number(i, "p"), 1e-12);
    EXPECT_NEAR(scored.number(i, "StdErr"), fit.number(i, "sep"), 1e-10);
    EXPECT_GE(scored.number(i, "LCLM"), 0.0);
    EXPECT_LE(scored.number(i, "UCLM"), 1.0);
    EXPECT_NEAR(lp.number(i, "Predicted"), fit.number(i, "eta"), 1e-10);
    // The reference category ('c', every third row) has no spread.
    if (i % 3 == 2) EXPECT_TRUE(std::isnan(lp.number(i, "StdErr")));
    else EXPECT_NEAR(lp.number(i, "StdErr"), fit.number(i, "se"), 1e-10);
  }
  for (const Reference& ref : kMultinom) {
    double sum = 0;
    for (size_t c = 0; c < 3; c++) {
      const double p = scored.number(3 * ref.row + c, "Predicted");
      EXPECT_NEAR(p, ref.p[c], 1e-5) << "observation " << ref.row << " category " << c;
      sum += p;
    }
    EXPECT_NEAR(sum, 1.0, 1e-14) << "observation " << ref.row;
  }
}

}  // namespace tarnvel_outdata_stored_nominal_score_test
