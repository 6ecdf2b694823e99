// The fit without random effects runs in centered and scaled design columns
// unless NOCENTER is given; the solution, its covariance, the fit statistics
// and the tests that follow the fit are read back in the columns' own units,
// so every table equals the one of the uncentered fit. The models put the
// centering where a faulty back-transform shows: a continuous covariate far
// from 0 beside an aliased CLASS column, the scale-only form of a model
// without an intercept, a scale parameter in the point, the sandwich
// computed from the rows after the fit and BY groups (one centering each).
// The fits with covariance parameters follow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "output/document.h"

namespace tarnvel_fit_centering_test {

namespace {

using tarnvelfit::runProgram;

// Every number cell of the n-th table called name equals the other run's
// (relative to the larger of 1 and its size); missing cells stay missing.
void expectSameNumbers(const qor::host::Document& centered, const qor::host::Document& raw, const char* name,
                       int nth, double tolerance) {
  const qor::host::OutputTable* a = centered.findTable(name, nth);
  const qor::host::OutputTable* b = raw.findTable(name, nth);
  ASSERT_NE(a, nullptr) << name << " " << nth;
  ASSERT_NE(b, nullptr) << name << " " << nth;
  ASSERT_EQ(a->rows.size(), b->rows.size()) << name;
  for (size_t i = 0; i < a->rows.size(); i++) {
    ASSERT_EQ(a->rows[i].size(), b->rows[i].size()) << name;
    for (size_t j = 0; j < a->rows[i].size(); j++) {
      const auto& x = a->rows[i][j];
      const auto& y = b->rows[i][j];
      if (y.missing()) {
        EXPECT_TRUE(x.missing()) << name << " row " << i << " column " << j;
        continue;
      }
      const double scale = std::fmax(1.0, std::fabs(y.number));
      EXPECT_NEAR(x.number, y.number, tolerance * scale) << name << " row " << i << " column " << j;
    }
  }
}

}  // namespace

TEST(TarnvelCentering, FitWithoutRandomEffectsEqualsTheUncenteredFit) {
  const struct {
    const char* name;
    const char* head;
    const char* model;
    int groups;
    double tolerance;  // the tables' numbers; FitStatistics at a hundredth of it
  } cases[] = {
      {"aliased class column and covariate", "proc tarnvel data=cbpp; class period;",
       "model incidence/size = period size / dist=binomial solution covb", 1, 1e-7},
      {"no intercept (columns only scaled)", "proc tarnvel data=cbpp; class period;",
       "model incidence/size = period size / dist=binomial noint solution covb", 1, 1e-7},
      {"normal scale in the point", "proc tarnvel data=sleepstudy;", "model Reaction = Days / solution covb", 1, 1e-7},
      {"gamma scale and log link", "proc tarnvel data=sleepstudy;",
       "model Reaction = Days / dist=gamma link=log solution covb", 1, 1e-7},
      {"sandwich from the rows", "proc tarnvel data=cbpp empirical=classical; class period;",
       "model incidence/size = period size / dist=binomial solution covb", 1, 1e-7},
      // Ten observations a group: the two runs stop at points 1e-7 apart.
      {"BY groups", "proc tarnvel data=sleepstudy; by Subject; nloptions gconv=1e-14;",
       "model Reaction = Days / dist=gamma link=log solution covb", 18, 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = std::string(c.head) + " " + c.model;
    int rcCentered = -1, rcRaw = -1;
    const qor::host::Document centered = runProgram("centering", program + "; run;", &rcCentered);
    const qor::host::Document raw = runProgram("centering_raw", program + " nocenter; run;", &rcRaw);
    EXPECT_EQ(rcCentered, 0);
    EXPECT_EQ(rcRaw, 0);
    for (int g = 0; g < c.groups; g++) {
      expectSameNumbers(centered, raw, "FitStatistics", g, c.tolerance / 100);
      expectSameNumbers(centered, raw, "ParameterEstimates", g, c.tolerance);
      expectSameNumbers(centered, raw, "CovB", g, c.tolerance);
      expectSameNumbers(centered, raw, "Tests3", g, c.tolerance);
    }
  }
}

// The fits with covariance parameters: pseudo-likelihood and composite
// likelihood run on centered columns (their convergence test sees the
// fixed effects in that form, so the fits are run to a tight PCONV=), the
// Laplace and quadrature methods never center. Each fixture has a
// covariate far from 0 beside an aliased CLASS column: a solution, swept
// (X'V^-1 X)^- or restricted criterion left in the centered form differs
// from the uncentered fit's by far more than the tolerance.
TEST(TarnvelCentering, FitsWithCovarianceParametersEqualTheUncenteredFits) {
  const char* cbpp = "class herd period; model incidence/size = period size / dist=binomial solution covb";
  const char* herd = "; random intercept / subject=herd";
  const struct {
    const char* name;
    const char* head;
    const char* model;
    const char* random;
  } cases[] = {
      {"residual pseudo-likelihood with a sandwich", "proc tarnvel data=cbpp pconv=1e-11 empirical=classical;", cbpp,
       herd},
      {"marginal pseudo-likelihood", "proc tarnvel data=cbpp method=mmpl pconv=1e-11;", cbpp, herd},
      {"normal REML, unstructured G, Kenward-Roger", "proc tarnvel data=sleepstudy; class Subject;",
       "model Reaction = Days / solution covb ddfm=kr", "; random intercept Days / subject=Subject type=un"},
      {"no intercept (columns only scaled)", "proc tarnvel data=sleepstudy; class Subject;",
       "model Reaction = Days / noint solution covb", "; random intercept / subject=Subject"},
      {"composite likelihood", "proc tarnvel data=cbpp method=composite pconv=1e-11;", cbpp, herd},
      {"Laplace", "proc tarnvel data=cbpp method=laplace;", cbpp, herd},
      {"adaptive quadrature", "proc tarnvel data=cbpp method=quad(qpoints=3);", cbpp, herd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = std::string(c.head) + " " + c.model;
    int rcCentered = -1, rcRaw = -1;
    const qor::host::Document centered = runProgram("centering_cov", head + c.random + "; run;", &rcCentered);
    const qor::host::Document raw = runProgram("centering_cov_raw", head + " nocenter" + c.random + "; run;", &rcRaw);
    EXPECT_EQ(rcCentered, 0);
    EXPECT_EQ(rcRaw, 0);
    expectSameNumbers(centered, raw, "FitStatistics", 0, 1e-9);
    for (const char* table : {"ParameterEstimates", "CovParms", "CovB", "Tests3"})
      expectSameNumbers(centered, raw, table, 0, 1e-7);
  }
}

}  // namespace tarnvel_fit_centering_test
