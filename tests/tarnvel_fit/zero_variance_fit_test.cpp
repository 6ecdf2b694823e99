// Laplace and quadrature fits with a variance on its lower bound 0: a random
// effect the fixed effects already span (one subject, or a SUBJECT= effect
// that is also a fixed effect) has its maximum likelihood variance at 0, and
// the starting values put it there; those fits could not start. At 0 the
// effect is left out (the objective is its limit), the variance's slope is
// one-sided, and a variance that ends there has no standard error, with the
// rest of the fit that of the model without the effect.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_zero_variance_fit_test {

namespace {

using qor::host::Document;

double value(const Document& doc, const char* table, size_t row, const char* column) {
  const qor::host::OutputTable* t = doc.findTable(table);
  if (!t || row >= t->rows.size() || t->columnIndex(column) < 0) {
    ADD_FAILURE() << table << " " << column << " row " << row;
    return NAN;
  }
  const qor::host::OutputCell& c = t->rows[row][(size_t)t->columnIndex(column)];
  return c.missing() ? NAN : c.number;
}

}  // namespace

TEST(TarnvelZeroVarianceFit, AVarianceTheFixedEffectsSpanEndsAtZero) {
  // The normal models against least squares (the fit without random effects
  // reports the residual variance over n - p: the maximum likelihood one is
  // over n, and so are the standard errors); the binomial ones against the
  // fit without random effects (converged to GCONV=1e-14: with the default
  // it stops some 5e-6 standard errors short of R's glm).
  const char* const kLeastSquares = "data=sleepstudy; model Reaction = Days / solution;";
  const struct {
    const char* name;
    const char* program;  // the model with the random effect
    const char* without;  // the same model without it
    bool normal;
  } cases[] = {
      {"one subject, normal", "data=sleepstudy method=laplace; model Reaction = Days / solution; random intercept;",
       kLeastSquares, true},
      {"one subject, random slope", "data=sleepstudy method=laplace; model Reaction = Days / solution; random Days;",
       kLeastSquares, true},
      {"one subject, binomial",
       "data=cbpp method=laplace; model incidence/size = / dist=binomial solution; random intercept;",
       "data=cbpp; model incidence/size = / dist=binomial solution; nloptions gconv=1e-14;", false},
      {"subject is a fixed effect, quadrature",
       "data=cbpp method=quad(qpoints=5); class period; model incidence/size = period / dist=binomial solution; "
       "random intercept / subject=period;",
       "data=cbpp; class period; model incidence/size = period / dist=binomial solution; nloptions gconv=1e-14;",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1, plainStatus = -1;
    const Document doc =
        tarnvelfit::runProgram("zero_variance", std::string("proc tarnvel ") + c.program + " run;", &status);
    const Document plain =
        tarnvelfit::runProgram("zero_variance_plain", std::string("proc tarnvel ") + c.without + " run;", &plainStatus);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(plainStatus, 0);
    EXPECT_EQ(value(doc, "ConvergenceStatus", 0, "Status"), 0);
    EXPECT_EQ(value(doc, "CovParms", 0, "Estimate"), 0.0);
    EXPECT_TRUE(std::isnan(value(doc, "CovParms", 0, "StdErr")));
    const qor::host::OutputTable* pe = plain.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    const double n = 180, p = 2;
    double m2ll, seFactor = 1;
    if (c.normal) {
      // The residual variance is the last row of the least-squares fit.
      const size_t last = pe->rows.size() - 1;
      const double variance = value(plain, "ParameterEstimates", last, "Estimate") * (n - p) / n;
      m2ll = n * (std::log(2 * M_PI * variance) + 1);
      seFactor = std::sqrt((n - p) / n);
      EXPECT_NEAR(value(doc, "CovParms", 1, "Estimate"), variance, 1e-6 * variance);
    } else {
      m2ll = value(plain, "FitStatistics", 0, "Value");
    }
    EXPECT_NEAR(value(doc, "FitStatistics", 0, "Value"), m2ll, 1e-7 * m2ll);
    const size_t rows = c.normal ? pe->rows.size() - 1 : pe->rows.size();
    for (size_t j = 0; j < rows; j++) {
      const double b = value(plain, "ParameterEstimates", j, "Estimate"),
                   se = value(plain, "ParameterEstimates", j, "StdErr") * seFactor;
      EXPECT_NEAR(value(doc, "ParameterEstimates", j, "Estimate"), b, 1e-6 * std::max(1.0, std::fabs(b))) << j;
      if (!std::isnan(se)) {
        EXPECT_NEAR(value(doc, "ParameterEstimates", j, "StdErr"), se, 1e-5 * se) << j;
      }
    }
  }
}

TEST(TarnvelZeroVarianceFit, AFitStartedAtZeroMovesInward) {
  // The slope at 0 points inward: the fit reaches the interior optimum.
  const nlohmann::json ref =
      nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  int status = -1;
  const Document doc = tarnvelfit::runProgram(
      "zero_start", "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period / "
                    "dist=binomial; random intercept / subject=herd; parms (0); run;",
      &status);
  EXPECT_EQ(status, 0);
  const double want = ref["cbpp_laplace"]["m2ll"].get<double>();
  EXPECT_NEAR(value(doc, "FitStatistics", 0, "Value"), want, 1e-7 * want);
  const double variance = ref["cbpp_laplace"]["covparms"][0]["estimate"].get<double>();
  EXPECT_NEAR(value(doc, "CovParms", 0, "Estimate"), variance, 1e-4 * variance);
}

}  // namespace tarnvel_fit_zero_variance_fit_test
