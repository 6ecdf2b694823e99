// HOLD= of the PARMS statement on cbpp's pseudo-likelihood fit through
// ./qor: numbers outside 1 .. the parameter count are passed over, and a
// parameter named twice is held once.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_hold_test {

namespace {

using nlohmann::json;
using tarnvelfit::runProgram;

struct Variance {
  double estimate, stdErr;
};

Variance fitWithHold(const std::string& name, const std::string& hold) {
  const qor::host::Document doc = runProgram(
      name, "proc tarnvel data=cbpp nothreads; class herd period; model incidence/size = period / dist=binomial; "
            "random intercept / subject=herd; parms (0.5) / hold=" + hold + "; run;");
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  const qor::host::OutputTable* cp = doc.findTable("CovParms");
  EXPECT_TRUE(status && cp) << name;
  if (!status || !cp) return {NAN, NAN};
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0) << name;
  return {cp->rows[0][(size_t)cp->columnIndex("Estimate")].number, cp->rows[0][(size_t)cp->columnIndex("StdErr")].number};
}

TEST(TarnvelHold, NumbersOutsideTheParametersAreIgnoredAndARepeatHoldsOnce) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& ref = all["cbpp_rspl"]["covparms"][0];
  // 0 and 2 name no parameter of this model: the variance is estimated.
  const Variance free = fitWithHold("cbpp_hold_outside", "0,2");
  const double want = ref["estimate"].get<double>();
  EXPECT_NEAR(free.estimate, want, 1e-4 * want);
  EXPECT_FALSE(std::isnan(free.stdErr));
  // Held once or twice: the same fit, the variance without a standard error.
  const Variance once = fitWithHold("cbpp_hold_once", "1"), twice = fitWithHold("cbpp_hold_twice", "1,1");
  EXPECT_TRUE(std::isnan(once.stdErr));
  EXPECT_TRUE(std::isnan(twice.stdErr));
  EXPECT_EQ(twice.estimate, once.estimate);
}

}  // namespace

}  // namespace tarnvel_fit_hold_test
