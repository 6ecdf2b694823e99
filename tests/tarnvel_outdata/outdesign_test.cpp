// The OUTDESIGN= data set, end to end through ./qor: the subject number and
// the X and Z design rows of every observation, their names.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outdata_run.h"
#include "qor_test.h"

namespace tarnvel_outdata_outdesign_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

#define SKIP_WHILE_STAND_IN(run)                                                                   \
  if (tvloutdata::endedByStandIn(run)) GTEST_SKIP() << "a stage still to come ends the step: " \
                                                    << (run).log.substr(0, 300)

// The Laplace fit: the herd's index, the intercept and the four period
// indicators (the aliased one included) and the herd intercept.
TEST(TarnvelOutdesign, LaplaceFitRowsMatchTheReference) {
  const auto run = runProgram("od",
                              "proc tarnvel data=cbpp method=laplace outdesign=dsn; class herd period; model "
                              "incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / "
                              "subject=herd; run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/dsn.csv");
  const Csv want = readCsv(qortest::sharedPath("reference/tarnvel-output/design_cbpp_laplace.csv"));
  EXPECT_EQ(got.header, (std::vector<std::string>{"herd", "incidence", "size", "period", "_SubjectID_", "_X1", "_X2",
                                                  "_X3", "_X4", "_X5", "_Z1"}))
      << run.log;
  ASSERT_EQ(got.rows.size(), want.rows.size());
  for (size_t r = 0; r < want.rows.size(); r++)
    for (const char* name : {"herd", "period", "_SubjectID_", "_X1", "_X2", "_X3", "_X4", "_X5", "_Z1"})
      EXPECT_EQ(got.number(r, name), want.number(r, name)) << name << " row " << r;
}

// Without random effects: no subject and no Z variables; the X= prefix names
// the columns, NOMISS drops the observation the fit did not use, and an
// input variable holding a default name makes the design variable take
// another, with a note.
TEST(TarnvelOutdesign, NamesAndRowsWithoutRandomEffects) {
  const std::string data =
      tvloutdata::fixtureDir("d", "g,x,_X1,y\n1,1,0,2.1\n2,2,0,3.9\n1,3,0,6.2\n2,4,0,7.8\n1,5,0,10.1\n2,2,0,\n");
  struct Case {
    const char* options;
    std::vector<std::string> design;
    size_t rows;
  };
  const Case cases[] = {
      {"outdesign(x=col)=od", {"col1", "col2", "col3", "col4"}, 6},
      {"outdesign(nomiss z)=od", {}, 5},
      {"outdesign=od", {"_X12", "_X2", "_X3", "_X4"}, 6},
  };
  int k = 0;
  for (const Case& c : cases) {
    const auto run = runProgram("names" + std::to_string(k++),
                                std::string("proc tarnvel data=d ") + c.options + "; class g; model y = g x; run;", data);
    SKIP_WHILE_STAND_IN(run);
    const Csv got = readCsv(run.dir + "/od.csv");
    std::vector<std::string> header = {"g", "x", "_X1", "y"};
    header.insert(header.end(), c.design.begin(), c.design.end());
    EXPECT_EQ(got.header, header) << c.options << "\n" << run.log;
    ASSERT_EQ(got.rows.size(), c.rows) << c.options;
    if (c.design.empty()) continue;
    // Observation 2: intercept, g=2 (the second level), x = 2; observation 6,
    // not used, has the same design row.
    const std::vector<double> row2 = {1, 0, 1, 2};
    for (size_t j = 0; j < 4; j++) {
      EXPECT_EQ(got.number(1, c.design[j]), row2[j]) << c.options << " " << c.design[j];
      EXPECT_EQ(got.number(5, c.design[j]), row2[j]) << c.options << " " << c.design[j];
    }
  }
  const auto renamed = runProgram("renamed", "proc tarnvel data=d outdesign=od; class g; model y = g x; run;", data);
  EXPECT_NE(renamed.log.find("_X1 of the output data set is named _X12"), std::string::npos) << renamed.log;
}

}  // namespace tarnvel_outdata_outdesign_test
