// INITITER= bounds the fixed-effects pre-fit that gives a model with random
// effects its starting values: the covariance-parameter fit starts from
// another point and ends at the same optimum.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "table_cells.h"

namespace tarnvel_fit_prefit_limit_test {

TEST(TarnvelPrefitLimit, IniterBoundsThePrefitAndNotTheOptimum) {
  const char* const kStep =
      " class herd period; model incidence/size = period / dist=binomial; random intercept / subject=herd; run;";
  struct Run {
    double start, m2ll;
  };
  auto run = [&](const std::string& option) {
    int status = -1;
    const qor::host::Document doc = tarnvelfit::runProgram(
        "prefit_limit", "proc tarnvel data=cbpp method=laplace nothreads" + option + ";" + kStep, &status);
    EXPECT_EQ(status, 0) << option;
    return Run{qortest::cellNumber(doc, "IterHistory", 0, "Objective"),
               qortest::cellNumber(doc, "FitStatistics", 0, "Value")};
  };
  const Run none = run(" inititer=0"), one = run(" inititer=1"), byDefault = run(""), many = run(" inititer=100");
  // Without a pre-fit the fit starts from the starting fit's values; each
  // pre-fit iteration moves the start (cbpp's pre-fit converges within 4).
  EXPECT_GT(std::fabs(none.start - one.start), 1.0);
  EXPECT_GT(std::fabs(one.start - byDefault.start), 0.05);
  EXPECT_EQ(byDefault.start, many.start);
  for (const Run& r : {none, one, many}) EXPECT_NEAR(r.m2ll, byDefault.m2ll, 1e-8 * byDefault.m2ll);
}

}  // namespace tarnvel_fit_prefit_limit_test
