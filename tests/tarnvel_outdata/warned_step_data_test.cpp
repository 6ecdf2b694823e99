// A fit stopped at its iteration limit is a warning: the step keeps its
// OUTPUT data set, every row there with its statistics missing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "outdata_run.h"

namespace tarnvel_outdata_warned_step_data_test {

TEST(WarnedStepData, AFitThatStoppedShortKeepsItsOutputRows) {
  const tvloutdata::Run r = tvloutdata::runProgram(
      "stopped_short",
      "proc tarnvel data=cbpp nothreads maxopt=2; class herd period; model incidence/size = period / "
      "dist=binomial; random intercept / subject=herd; output out=stopped pred=p; run;");
  SKIP_WHILE_STAND_IN(r);
  EXPECT_EQ(r.exitStatus, 1) << r.log;
  EXPECT_NE(r.log.find("WARNING: The step ended with return code 4."), std::string::npos) << r.log;
  const tvloutdata::Csv out = tvloutdata::readCsv(r.dir + "/stopped.csv");
  ASSERT_EQ(out.rows.size(), 56u) << r.log;
  for (size_t i = 0; i < out.rows.size(); i++) EXPECT_TRUE(std::isnan(out.number(i, "p"))) << i;
}

}  // namespace tarnvel_outdata_warned_step_data_test
