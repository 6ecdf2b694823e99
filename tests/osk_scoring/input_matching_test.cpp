// The model's variables found in scoring data sets of several kinds: an
// effect variable of another type or absent gives rows with missing
// statistics (and one warning per statement); a response of another type
// ends the statement; after each failure the model reads its variables as
// before, so a following statement on good data scores them right.
#include "scoring_fixture.h"

namespace {

using namespace scoretest;

TEST(InputMatching, MismatchesAndAbsentVariables) {
  const std::string dir = freshDir("match");
  const struct {
    const char* name;
    const char* csv;
  } variants[] = {
      {"numsupp", "len,supp,dose\n4.2,1,0.5\n11.5,2,1\n"},     // CLASS variable numeric
      {"chardose", "len,supp,dose\n4.2,VC,a\n11.5,OJ,b\n"},    // covariate character
      {"nodose", "len,supp\n4.2,VC\n11.5,OJ\n"},               // covariate absent
      {"charlen", "len,supp,dose\nx,VC,0.5\ny,OJ,1\n"},        // response character
  };
  for (const auto& v : variants) std::ofstream(dir + "/" + v.name + ".csv") << v.csv;
  ProgramRun r = run(dir,
                     "libname dd '@DIR@';\n"
                     "proc norva data=toothgrowth; class supp; model len = supp dose; store work.tg; run;\n"
                     "proc dru restore=work.tg noinfo;\n"
                     "  score data=dd.numsupp out=a predicted residual;\n"
                     "  score data=dd.chardose out=b predicted;\n"
                     "  score data=dd.nodose out=d predicted;\n"
                     "  score data=toothgrowth out=e predicted stderr;\n"
                     "run;\n"
                     "proc dru restore=work.tg noinfo; score data=dd.charlen out=c predicted residual; run;\n");
  for (const char* out : {"a", "b", "d"}) {
    const Table t = readTable(dir + "/" + out + ".csv");
    ASSERT_EQ(t.rows.size(), 2u) << out << "\n" << r.log;
    for (size_t i = 0; i < 2; i++) EXPECT_TRUE(std::isnan(t.number(i, "Predicted"))) << out;
  }
  EXPECT_EQ(count(r.log, messagePart(505, 728)), 3) << r.log;
  EXPECT_NE(r.log.find(messageStem(183, 291) + "supp"), std::string::npos);
  EXPECT_NE(r.log.find(messageStem(183, 291) + "dose"), std::string::npos);
  // The statement after the failures scores like the reference.
  const Table e = readTable(dir + "/e.csv");
  const nlohmann::json rows = reference("score.json")["toothgrowth"]["rows"];
  ASSERT_EQ(e.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_TRUE(near(e.number(i, "Predicted"), rows[i]["predicted"], 1e-9)) << i;
    EXPECT_TRUE(near(e.number(i, "StdErr"), rows[i]["stderr"], 1e-9)) << i;
  }
  // A response of another type ends the statement with an error.
  EXPECT_NE(r.log.find(messageStem(183, 291) + "len"), std::string::npos);
  EXPECT_TRUE(qortest::readFile(dir + "/c.csv").empty());
  EXPECT_EQ(r.exitCode, 2);
}

}  // namespace
