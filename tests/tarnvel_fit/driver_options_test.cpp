// The fit driver through ./qor: NLOPTIONS TECHNIQUE=NONE keeps the
// covariance parameters at their start while the pseudo-likelihood loop
// still updates the fixed effects, and a restricted fit with a profiled
// scale and no residual degrees of freedom stops before the optimizer;
// MAXOPT= ends the outer loop with a warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_driver_options_test {

namespace {

using tarnvelfit::runProgram;

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? 0 : t->rows[row][(size_t)c].number;
}

// cbpp's pseudo-likelihood fit with the options and further statements.
qor::host::Document cbpp(const std::string& name, const std::string& options, const std::string& statements = "") {
  return runProgram(name, "proc tarnvel data=cbpp nothreads " + options +
                              "; class herd period; model incidence/size = period / dist=binomial; random "
                              "intercept / subject=herd; " + statements + " run;");
}

std::string logOf(const std::string& name) {
  return qortest::readFile(::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid()) + "/" + name + ".log");
}

TEST(TarnvelFitDriverOptions, TechniqueNoneHoldsTheCovarianceParametersAtTheirStart) {
  const qor::host::Document doc = cbpp("cbpp_technique_none", "itdetails", "nloptions technique=none;");
  const qor::host::OutputTable* h = doc.findTable("IterHistory");
  const qor::host::OutputTable* cp = doc.findTable("CovParms");
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_TRUE(h && cp && status);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  ASSERT_GE(h->rows.size(), 2u);
  const double start = cell(h, 0, "Parm1");
  EXPECT_GT(start, 0);
  for (size_t i = 0; i < h->rows.size(); i++) {
    EXPECT_EQ(cell(h, i, "Parm1"), start) << i;
    EXPECT_EQ(h->rows[i][(size_t)h->columnIndex("Subiter")].integer, 0) << i;
  }
  EXPECT_EQ(cell(cp, 0, "Estimate"), start);
  // The fixed effects moved: the objective of the first and last rows differ.
  EXPECT_GT(std::fabs(cell(h, h->rows.size() - 1, "Objective") - cell(h, 0, "Objective")), 1.0);
}

TEST(TarnvelFitDriverOptions, NoResidualDegreesOfFreedomStopsBeforeTheOptimizer) {
  const qor::host::Document doc = runProgram(
      "sleepstudy_no_df",
      "proc tarnvel data=sleepstudy(where=(Subject=308)) nothreads; class Days Subject; model Reaction = Days; "
      "random intercept / subject=Subject; run;");
  const std::string log = logOf("sleepstudy_no_df");
  EXPECT_NE(log.find("ERROR: The model has no residual degrees of freedom for a restricted fit with a profiled "
                     "scale."),
            std::string::npos)
      << log;
  EXPECT_EQ(doc.findTable("IterHistory"), nullptr);
  EXPECT_EQ(doc.findTable("ConvergenceStatus"), nullptr);
  EXPECT_NE(doc.findTable("Dimensions"), nullptr);
}

// MAXOPT= limits the outer pseudo-likelihood iterations; a fit stopped there
// is a warning (it ended with a note and return code 0).
TEST(TarnvelFitDriverOptions, MaxoptStopsTheOuterLoopWithAWarning) {
  const qor::host::Document doc = cbpp("cbpp_maxopt", "maxopt=2");
  const qor::host::OutputTable* h = doc.findTable("IterHistory");
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_TRUE(h && status);
  EXPECT_EQ(h->rows.size(), 2u);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 1);
  EXPECT_EQ(doc.findTable("FitStatistics"), nullptr);
  const std::string log = logOf("cbpp_maxopt");
  EXPECT_NE(log.find("WARNING: The fit did not converge: The iterations did not converge within the iteration "
                     "limit."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING: The step ended with return code 4."), std::string::npos) << log;
}

// ABSPCONV=: the outer loop also ends once the absolute changes of the
// fixed effects and covariance parameters fall below it.
TEST(TarnvelFitDriverOptions, AbspconvEndsTheOuterLoopOnTheAbsoluteChange) {
  const qor::host::Document plain = cbpp("cbpp_pconv", ""), loose = cbpp("cbpp_abspconv", "abspconv=0.01");
  const qor::host::OutputTable* a = plain.findTable("IterHistory");
  const qor::host::OutputTable* b = loose.findTable("IterHistory");
  const qor::host::OutputTable* status = loose.findTable("ConvergenceStatus");
  ASSERT_TRUE(a && b && status);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  EXPECT_LT(b->rows.size(), a->rows.size());
  const size_t n = b->rows.size();
  EXPECT_LT(cell(b, n - 1, "Change"), 0.01);
  for (size_t i = 0; i + 1 < n; i++) EXPECT_GE(cell(b, i, "Change"), 0.01) << i;
}

}  // namespace

}  // namespace tarnvel_fit_driver_options_test
