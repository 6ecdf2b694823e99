// SUBGRADIENT= of a model without random effects with an ID statement: the
// ID's input variables, then its symbols, then the gradients; an
// observation the fit did not use has missing gradients and its reserved
// symbols missing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outdata_run.h"

namespace tarnvel_outdata_subgradient_id_test {

using tvloutdata::readCsv;
using tvloutdata::runProgram;

TEST(TarnvelSubgradientId, IdVariablesAndSymbolsWithMissingReservedSymbolsOfUnusedRows) {
  const std::string data = tvloutdata::fixtureDir("f", "x,y\n1,2\n2,4\n3,\n4,9\n5,10\n");
  const auto run =
      runProgram("sgid", "proc tarnvel data=f subgradient=g; lp = _LINP_; model y = x / dist=poisson; id x lp; run;",
                 data);
  SKIP_WHILE_STAND_IN(run);
  const auto g = readCsv(run.dir + "/g.csv");
  ASSERT_EQ(g.header, (std::vector<std::string>{"x", "lp", "Gradient1", "Gradient2"})) << run.log;
  ASSERT_EQ(g.rows.size(), 5u);
  const double y[5] = {2, 4, NAN, 9, 10};
  for (size_t r = 0; r < 5; r++) {
    const double x = g.number(r, "x"), lp = g.number(r, "lp"), g1 = g.number(r, "Gradient1");
    EXPECT_EQ(x, (double)(r + 1));
    if (r == 2) {
      EXPECT_TRUE(std::isnan(lp) && std::isnan(g1) && std::isnan(g.number(r, "Gradient2"))) << run.log;
      continue;
    }
    // Poisson: the intercept's gradient of -log L is mu - y, mu = exp(_LINP_).
    EXPECT_NEAR(std::exp(lp), y[r] + g1, 1e-9) << r;
    EXPECT_NEAR(g.number(r, "Gradient2"), x * g1, 1e-9) << r;
  }
}

}  // namespace tarnvel_outdata_subgradient_id_test
