// Limits of an OUTPUT row whose prediction variance is infinite: the
// linear-scale limits are the host's .M and .I, and the mean-scale ones
// follow them through the inverse link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outdata_run.h"

namespace tarnvel_outdata_output_limits_test {

using tvloutdata::readCsv;
using tvloutdata::runProgram;

// The last row is not used in the fit; at x = 1e200 its variance x'Cx
// overflows to infinity.
const char* const kData = "x,y\n1,2\n2,4\n3,5\n4,9\n5,10\n1e200,\n";

TEST(TarnvelOutputLimits, InfiniteVarianceGivesTheHostsUnboundedLimits) {
  const struct {
    const char* options;
    std::vector<std::string> limits;  // LCL, LCLMu, UCL, UCLMu
  } cases[] = {
      {"", {".M", ".M", ".I", ".I"}},
      {" / dist=poisson", {".M", "0", ".I", ".I"}},
  };
  const std::string data = tvloutdata::fixtureDir("e", kData);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const auto run = runProgram("limits",
                                std::string("proc tarnvel data=e; model y = x") + c.options +
                                    "; output out=o lcl lcl(ilink) ucl ucl(ilink); run;",
                                data);
    SKIP_WHILE_STAND_IN(run);
    const auto o = readCsv(run.dir + "/o.csv");
    ASSERT_EQ(o.rows.size(), 6u) << run.log;
    std::vector<std::string> got;
    for (const char* name : {"LCL", "LCLMu", "UCL", "UCLMu"}) {
      const int k = o.column(name);
      ASSERT_GE(k, 0) << name;
      got.push_back(o.rows[5][(size_t)k]);
    }
    EXPECT_EQ(got, c.limits);
  }
}

}  // namespace tarnvel_outdata_output_limits_test
