// Maximum likelihood fits of models with a scale parameter under the Laplace
// approximation and adaptive quadrature: the scale joins the point after the
// covariance parameters and starts at the starting fit's. References are
// independent: lme4's lmer (ML) for the normal model, where the Laplace
// approximation is exact, and short R code of the Laplace and 7-point
// adaptive Gauss-Hermite marginal likelihoods optimized by optim for the
// gamma and negative binomial models.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "table_cells.h"

namespace tarnvel_fit_scale_marginal_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

TEST(TarnvelScaleMarginalFit, ModelsWithAScaleFitToIndependentReferences) {
  const struct {
    const char* name;
    const char* program;
    double m2ll, intercept, slope, variance;
    double seIntercept = 0, seSlope = 0;  // lmer's, for the normal model
  } cases[] = {
      {"normal_laplace",
       "proc tarnvel data=sleepstudy method=laplace nothreads; class Subject; model Reaction = Days / solution; "
       "random intercept / subject=Subject; run;",
       1794.078643, 251.40510485, 10.46728596, 1296.8700455, 9.50618519, 0.80173542},
      {"gamma_laplace",
       "proc tarnvel data=sleepstudy method=laplace nothreads; class Subject; model Reaction = Days / dist=gamma "
       "solution; random intercept / subject=Subject; run;",
       1767.156521, 5.5339718740, 0.0338450894, 0.0155227731},
      {"negbin_laplace",
       "proc tarnvel data=grouseticks method=laplace nothreads; class LOCATION; model TICKS = cHEIGHT / "
       "dist=negbin solution; random intercept / subject=LOCATION; run;",
       1954.102874, 0.918987051, -0.026969899, 1.103833286},
      {"negbin_quad7",
       "proc tarnvel data=grouseticks method=quad(qpoints=7) nothreads; class LOCATION; model TICKS = cHEIGHT / "
       "dist=negbin solution; random intercept / subject=LOCATION; run;",
       1952.903313, 0.916351104, -0.026981352, 1.134164826},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Document doc = tarnvelfit::runProgram(k.name, k.program);
    EXPECT_EQ(qortest::cellNumber(doc, "ConvergenceStatus", 0, "Status"), 0);
    EXPECT_EQ(qortest::cellNumber(doc, "ConvergenceStatus", 0, "pdG"), 1);
    EXPECT_NEAR(qortest::cellNumber(doc, "FitStatistics", 0, "Value"), k.m2ll, 1e-6 * k.m2ll);
    EXPECT_NEAR(qortest::cellNumber(doc, "ParameterEstimates", 0, "Estimate"), k.intercept, 1e-4 * std::fabs(k.intercept));
    EXPECT_NEAR(qortest::cellNumber(doc, "ParameterEstimates", 1, "Estimate"), k.slope, 1e-4 * std::fabs(k.slope));
    EXPECT_NEAR(qortest::cellNumber(doc, "CovParms", 0, "Estimate"), k.variance, 1e-4 * k.variance);
    if (k.seIntercept > 0) {
      EXPECT_NEAR(qortest::cellNumber(doc, "ParameterEstimates", 0, "StdErr"), k.seIntercept, 1e-3 * k.seIntercept);
      EXPECT_NEAR(qortest::cellNumber(doc, "ParameterEstimates", 1, "StdErr"), k.seSlope, 1e-3 * k.seSlope);
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_scale_marginal_test
