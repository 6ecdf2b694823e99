// The scale of a pseudo-likelihood fit kept in the optimization (NOPROFILE):
// sleepstudy's independent random intercept and slope fitted with the
// residual variance as a parameter of the point gives the profiled fit's
// REML estimates (the restricted likelihood does not depend on how it is
// parameterized), lmer's variances, and a standard error on the Residual
// row equal to the profiled fit's.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_unprofiled_scale_test {

namespace {

using nlohmann::json;
using tarnvelfit::runProgram;

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

qor::host::Document sleepstudy(const std::string& name, const std::string& options, const std::string& nlo,
                               int* rc, const std::string& statements = "") {
  return runProgram(name,
                    "proc tarnvel data=sleepstudy nothreads " + options +
                        "; class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject;" +
                        statements + " nloptions " + nlo + "; run;",
                    rc);
}

TEST(TarnvelUnprofiledScale, NoprofileGivesTheProfiledRemlFitWithAResidualStdErr) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/models/sleepstudy_vc.json")));
  int rcFree = -1, rcProfiled = -1;
  const qor::host::Document free = sleepstudy("unprofiled_scale_free", "noprofile", "absgconv=1e-12 gconv=0", &rcFree);
  const qor::host::Document profiled = sleepstudy("unprofiled_scale_profiled", "", "gconv=1e-14", &rcProfiled);
  EXPECT_EQ(rcFree, 0);
  EXPECT_EQ(rcProfiled, 0);
  const qor::host::OutputTable* status = free.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  const qor::host::OutputTable* fs = free.findTable("FitStatistics");
  ASSERT_NE(fs, nullptr);
  const double m2ll = ref["neg2loglik"].get<double>();
  EXPECT_NEAR(cell(fs, 0, "Value"), m2ll, 1e-8 * m2ll);

  const qor::host::OutputTable* cp = free.findTable("CovParms");
  const qor::host::OutputTable* cpProfiled = profiled.findTable("CovParms");
  ASSERT_NE(cp, nullptr);
  ASSERT_NE(cpProfiled, nullptr);
  ASSERT_EQ(cp->rows.size(), 3u);
  ASSERT_EQ(cpProfiled->rows.size(), 3u);
  EXPECT_EQ(cp->rows[2][(size_t)cp->columnIndex("CovParm")].text, "Residual");
  for (size_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const double want = ref["covparms"][k]["estimate"].get<double>();
    EXPECT_NEAR(cell(cp, k, "Estimate"), want, 1e-6 * want);
    EXPECT_NEAR(cell(cp, k, "Estimate"), cell(cpProfiled, k, "Estimate"), 1e-6 * want);
    // Every row has its standard error, the Residual's too.
    const double se = cell(cpProfiled, k, "StdErr");
    ASSERT_FALSE(std::isnan(se));
    EXPECT_NEAR(cell(cp, k, "StdErr"), se, 1e-6 * se);
  }
  const qor::host::OutputTable* pe = free.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  ASSERT_EQ(pe->rows.size(), 2u);
  for (size_t k = 0; k < 2; k++) {
    const double est = ref["fixed"][k]["estimate"].get<double>(), se = ref["fixed"][k]["se"].get<double>();
    EXPECT_NEAR(cell(pe, k, "Estimate"), est, 1e-7 * std::fabs(est)) << k;
    EXPECT_NEAR(cell(pe, k, "StdErr"), se, 1e-6 * se) << k;
  }
}

// "random _residual_;" names the residual variance the model has anyway:
// profiled or not, one Residual row (lmer's variance), the information
// criteria of three parameters, and the fit of the model without it.
TEST(TarnvelUnprofiledScale, AResidualStatementWithoutSubjectIsTheOneResidualVariance) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/models/sleepstudy_vc.json")));
  const struct {
    const char* options;
    const char* nlo;
  } cases[] = {{"noprofile", "absgconv=1e-10 gconv=0"}, {"", "gconv=1e-14"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.options);
    int rc = -1, rcWithout = -1;
    const std::string name = std::string("residual_statement_") + (*k.options ? k.options : "profiled");
    const qor::host::Document with = sleepstudy(name, k.options, k.nlo, &rc, " random _residual_;");
    const qor::host::Document without = sleepstudy(name + "_without", k.options, k.nlo, &rcWithout);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rcWithout, 0);
    const qor::host::OutputTable* cp = with.findTable("CovParms");
    const qor::host::OutputTable* want = without.findTable("CovParms");
    ASSERT_NE(cp, nullptr);
    ASSERT_NE(want, nullptr);
    ASSERT_EQ(cp->rows.size(), 3u);
    ASSERT_EQ(want->rows.size(), 3u);
    EXPECT_EQ(cp->rows[2][(size_t)cp->columnIndex("CovParm")].text.rfind("Residual", 0), 0u);
    const double residual = ref["covparms"][2]["estimate"].get<double>();
    EXPECT_NEAR(cell(cp, 2, "Estimate"), residual, 1e-6 * residual);
    for (size_t r = 0; r < 3; r++)
      for (const char* column : {"Estimate", "StdErr"}) {
        const double w = cell(want, r, column);
        EXPECT_NEAR(cell(cp, r, column), w, 1e-6 * w) << r << column;
      }
    const qor::host::OutputTable* fs = with.findTable("FitStatistics");
    ASSERT_NE(fs, nullptr);
    const double aic = ref["aic"].get<double>();
    EXPECT_NEAR(cell(fs, 1, "Value"), aic, 1e-8 * aic);
  }
}

// A gamma model is linearized again at every outer iteration: the scale in
// the point goes through each inner run and ends at the profiled fit's.
TEST(TarnvelUnprofiledScale, GammaNoprofileConvergesToTheProfiledPseudoLikelihoodFit) {
  const std::string model =
      "; class Subject; model Reaction = Days / dist=gamma link=log; random intercept / subject=Subject; run;";
  int rcFree = -1, rcProfiled = -1;
  const qor::host::Document free =
      runProgram("unprofiled_scale_gamma_free", "proc tarnvel data=sleepstudy nothreads noprofile" + model, &rcFree);
  const qor::host::Document profiled =
      runProgram("unprofiled_scale_gamma_profiled", "proc tarnvel data=sleepstudy nothreads" + model, &rcProfiled);
  EXPECT_EQ(rcFree, 0);
  EXPECT_EQ(rcProfiled, 0);
  const qor::host::OutputTable* cp = free.findTable("CovParms");
  const qor::host::OutputTable* want = profiled.findTable("CovParms");
  ASSERT_NE(cp, nullptr);
  ASSERT_NE(want, nullptr);
  ASSERT_EQ(cp->rows.size(), 2u);
  ASSERT_EQ(want->rows.size(), 2u);
  for (size_t k = 0; k < 2; k++)
    for (const char* column : {"Estimate", "StdErr"}) {
      const double w = cell(want, k, column);
      EXPECT_NEAR(cell(cp, k, column), w, 1e-4 * w) << k << column;
    }
}

}  // namespace

}  // namespace tarnvel_fit_unprofiled_scale_test
