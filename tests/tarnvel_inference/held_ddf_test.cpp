// Satterthwaite and Kenward-Roger df when every covariance parameter is held
// (PARMS ... / HOLD=), end to end through ./qor on cbpp's pseudo-likelihood
// fit: W is then 0, the covariance of the fixed effects has no variance of
// its own, and the df are infinite, which the clamp makes the largest df (the
// 56 observations used). The Kenward-Roger adjustment is 0 and F is not
// scaled: the F values are the Wald F values of DDFM=RESIDUAL on the same fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "table_cells.h"

namespace tarnvel_inference_held_ddf_test {

namespace {

using qor::host::Document;
using qortest::cellNumber;

Document heldFit(const std::string& name, const std::string& ddfm) {
  return tarnvelfit::runProgram(
      name, "proc tarnvel data=cbpp; class herd period; model incidence/size = period / dist=binomial solution ddfm=" +
                ddfm +
                "; random intercept / subject=herd; parms (0.4) / hold=1; "
                "estimate 'herd 1, period 1' intercept 1 period 1 0 0 0 | intercept 1 / subject 1; "
                "lsmestimate period 1 -1 0 0, 1 0 -1 0 / joint; run;");
}

TEST(TarnvelHeldDdf, EveryParameterHeldGivesTheLargestDfAndUnscaledF) {
  const Document wald = heldFit("cbpp_held_residual", "residual");
  for (const char* ddfm : {"kr", "kr2", "satterth"}) {
    const Document d = heldFit(std::string("cbpp_held_") + ddfm, ddfm);
    const qor::host::OutputTable* pe = d.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr) << ddfm;
    for (size_t row = 0; row < 4; row++) EXPECT_EQ(cellNumber(*pe, row, "DF"), 56) << ddfm << " row " << row;
    EXPECT_EQ(cellNumber(d, "Tests3", 0, "DenDF"), 56) << ddfm;
    EXPECT_NEAR(cellNumber(d, "Tests3", 0, "FValue"), cellNumber(wald, "Tests3", 0, "FValue"), 1e-9) << ddfm;
    EXPECT_EQ(cellNumber(d, "LSMEstimates", 0, "DF"), 56) << ddfm;
    EXPECT_EQ(cellNumber(d, "LSMFTest", 0, "DenDF"), 56) << ddfm;
    EXPECT_NEAR(cellNumber(d, "LSMFTest", 0, "FValue"), cellNumber(wald, "LSMFTest", 0, "FValue"), 1e-9) << ddfm;
    // A row with a random-effect coefficient.
    EXPECT_EQ(cellNumber(d, "Estimates", 0, "DF"), 56) << ddfm;
  }
}

}  // namespace

}  // namespace tarnvel_inference_held_ddf_test
