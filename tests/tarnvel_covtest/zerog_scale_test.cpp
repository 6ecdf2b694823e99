// COVTEST ZEROG of a Laplace fit whose distribution has a scale: the
// restricted model is the fit without random effects over the fixed effects
// and the scale (its parameter block had no room for the scale, and the
// Hessian pass wrote past it).
#include <gtest/gtest.h>

#include <string>

#include "fit_program.h"
#include "output/document.h"

namespace tarnvel_covtest_zerog_scale_test {

namespace {

double value(const qor::host::Document& doc, const char* table, size_t row, const char* column) {
  const qor::host::OutputTable* t = doc.findTable(table);
  if (!t || row >= t->rows.size() || t->columnIndex(column) < 0) {
    ADD_FAILURE() << table << " " << column;
    return 0;
  }
  return t->rows[row][(size_t)t->columnIndex(column)].number;
}

}  // namespace

TEST(TarnvelCovtestZerog, TheRestrictedGammaModelIsTheFitWithoutRandomEffects) {
  int status = -1, glmStatus = -1;
  const qor::host::Document doc = tarnvelfit::runProgram(
      "zerog_gamma",
      "proc tarnvel data=sleepstudy method=laplace nothreads; class Subject; model Reaction = Days / dist=gamma; "
      "random intercept / subject=Subject; covtest zerog; run;",
      &status);
  const qor::host::Document glm = tarnvelfit::runProgram(
      "zerog_gamma_glm", "proc tarnvel data=sleepstudy nothreads; model Reaction = Days / dist=gamma; run;", &glmStatus);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(glmStatus, 0);
  const double restricted = value(doc, "Covtests", 0, "Objective");
  const double want = value(glm, "FitStatistics", 0, "Value");
  EXPECT_NEAR(restricted, want, 1e-6 * want);
  EXPECT_NEAR(value(doc, "Covtests", 0, "ChiSq"), restricted - value(doc, "FitStatistics", 0, "Value"), 1e-6);
}

}  // namespace tarnvel_covtest_zerog_scale_test
