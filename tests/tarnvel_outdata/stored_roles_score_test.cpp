// A stored TARNVEL fit keeps its response, offset and trials variables.
// SCORE of the restored model adds each row's own offset (a Poisson fit with
// a CLASS effect has the closed form exp(offset) * sum(y) / sum(exp(offset))
// per group), gives residuals (of the observed proportion for events/trials),
// equals the fit's own OUTPUT predictions for an events/trials fit with an
// offset, and names the role variables a scoring data set lacks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "outdata_run.h"

namespace tarnvel_outdata_stored_roles_score_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

const char* kPoisson =
    "g,y,off\na,2,0\na,3,0.1\na,5,0.2\na,4,0.3\nb,7,0\nb,6,0.1\nb,9,0.2\nb,8,0.3\n";
const char* kBinomial = "g,e,n,off\na,2,10,0\na,3,8,0.3\na,5,12,-0.2\nb,7,9,0.1\nb,6,10,0\nb,4,11,0.4\n";

TEST(StoredRolesScore, PoissonOffsetEntersEveryScoredRow) {
  const std::string data = tvloutdata::fixtureDir("pois", kPoisson);
  std::ofstream(data + "/pois_nooff.csv") << "g,y\na,2\nb,7\n";
  const tvloutdata::Run r = runProgram(
      "stored_offset",
      "proc tarnvel data=pois; class g; model y = g / dist=poisson offset=off; store work.pfit; code; run;\n"
      "proc dru restore=work.pfit noinfo; score data=pois out=pscore predicted residual ilink; run;\n"
      "proc dru restore=work.pfit noinfo; score data=pois_nooff out=pnooff predicted ilink; run;",
      data);
  SKIP_WHILE_STAND_IN(r);
  const Csv got = readCsv(r.dir + "/pscore.csv");
  ASSERT_EQ(got.rows.size(), 8u) << r.log;
  std::map<std::string, double> events, exposure;
  for (size_t i = 0; i < got.rows.size(); i++) {
    events[got.rows[i][0]] += got.number(i, "y");
    exposure[got.rows[i][0]] += std::exp(got.number(i, "off"));
  }
  for (size_t i = 0; i < got.rows.size(); i++) {
    const std::string& g = got.rows[i][0];
    const double want = std::exp(got.number(i, "off")) * events[g] / exposure[g];
    EXPECT_NEAR(got.number(i, "Predicted"), want, 1e-6 * want) << "row " << i;
    EXPECT_NEAR(got.number(i, "Residual"), got.number(i, "y") - got.number(i, "Predicted"), 1e-12) << "row " << i;
  }
  // The fit's scoring program starts its linear predictor at the offset.
  EXPECT_NE(r.log.find("_LP0 = off;"), std::string::npos) << r.log;
  // Rows of one group with offsets 0, 0.1, 0.2 differ by exp(0.1).
  EXPECT_NEAR(got.number(1, "Predicted") / got.number(0, "Predicted"), std::exp(0.1), 1e-9);
  EXPECT_NEAR(got.number(2, "Predicted") / got.number(1, "Predicted"), std::exp(0.1), 1e-9);
  // A scoring data set without the offset is refused, not scored without it.
  EXPECT_NE(r.log.find("The OFFSET variable off of the model is not in the scoring data set WORK.POIS_NOOFF"),
            std::string::npos)
      << r.log;
  EXPECT_TRUE(readCsv(r.dir + "/pnooff.csv").rows.empty());
}

TEST(StoredRolesScore, EventsTrialsFitScoresAsItsOwnOutput) {
  const std::string data = tvloutdata::fixtureDir("binoff", kBinomial);
  std::ofstream(data + "/notrials.csv") << "g,e\na,2\nb,7\n";
  const tvloutdata::Run r = runProgram(
      "stored_trials",
      "proc tarnvel data=binoff; class g; model e/n = g / dist=binomial offset=off;\n"
      "  output out=bout pred(ilink)=p; store work.bfit; run;\n"
      "proc dru restore=work.bfit noinfo; score data=binoff out=bscore predicted residual ilink;\n"
      "  score data=notrials out=bnotrials predicted ilink nooffset; run;",
      data);
  SKIP_WHILE_STAND_IN(r);
  const Csv fit = readCsv(r.dir + "/bout.csv"), scored = readCsv(r.dir + "/bscore.csv");
  ASSERT_EQ(fit.rows.size(), 6u) << r.log;
  ASSERT_EQ(scored.rows.size(), 6u) << r.log;
  for (size_t i = 0; i < 6; i++) {
    EXPECT_NEAR(scored.number(i, "Predicted"), fit.number(i, "p"), 1e-12) << i;
    // The residual is the observed proportion less the probability.
    EXPECT_NEAR(scored.number(i, "Residual"), scored.number(i, "e") / scored.number(i, "n") - fit.number(i, "p"), 1e-12)
        << i;
  }
  EXPECT_NE(scored.number(0, "Predicted"), scored.number(1, "Predicted"));
  // The stored model knows its trials variable: a data set without it is told.
  EXPECT_NE(r.log.find("The Trials variable is not in the scoring data set WORK.NOTRIALS"), std::string::npos)
      << r.log;
}

}  // namespace tarnvel_outdata_stored_roles_score_test
