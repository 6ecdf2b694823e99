// Gaussian mixed models through the pseudo-likelihood driver end to end
// with ./qor: sleepstudy's random intercept and slope (UN, by REML and by
// maximum likelihood, and VC) are fitted by one run on the data itself (the
// linear model needs no linearization) to lmer's criterion, covariance
// parameters and fixed effects.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_gaussian_pl_test {

namespace {

using nlohmann::json;
using tarnvelfit::runProgram;

json model(const std::string& name) {
  return json::parse(qortest::readFile(qortest::sharedPath("reference/models/" + name + ".json")));
}

double cell(const qor::host::OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[row][(size_t)c].number;
}

qor::host::Document fit(const std::string& name, const std::string& options, const std::string& type) {
  return runProgram(name, "proc tarnvel data=sleepstudy nothreads " + options +
                              "; class Subject; model Reaction = Days / solution; random intercept Days / "
                              "subject=Subject type=" + type + "; run;");
}

// Status 0 after a single run on the data (no outer iterations: the
// history lists the run's own iterations, without sub-iterations), and the
// criterion.
void checkRun(const qor::host::Document& doc, double objective) {
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  const qor::host::OutputTable* history = doc.findTable("IterHistory");
  ASSERT_NE(history, nullptr);
  EXPECT_LT(history->columnIndex("Subiter"), 0);
  ASSERT_FALSE(history->rows.empty());
  EXPECT_NEAR(cell(history, history->rows.size() - 1, "Objective"), objective, 1e-6 * objective);
  const qor::host::OutputTable* fs = doc.findTable("FitStatistics");
  ASSERT_NE(fs, nullptr);
  EXPECT_NEAR(cell(fs, 0, "Value"), objective, 1e-6 * objective);
}

TEST(TarnvelGaussianPseudoLikelihood, SleepstudyUnByRemlAndMlGivesLmersFits) {
  const struct {
    const char* reference;
    const char* options;
  } cases[] = {{"sleepstudy_un", ""}, {"sleepstudy_ml", "method=mspl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const json ref = model(c.reference);
    const qor::host::Document doc = fit(c.reference, c.options, "un");
    checkRun(doc, ref["neg2loglik"].get<double>());
    // UN(1,1), UN(2,1), UN(2,2): the intercept variance, the covariance and
    // the slope variance.
    const qor::host::OutputTable* cp = doc.findTable("CovParms");
    ASSERT_NE(cp, nullptr);
    ASSERT_GE(cp->rows.size(), 3u);
    const double want[] = {ref["covparms"][0]["estimate"].get<double>(), ref["covparms"][2]["estimate"].get<double>(),
                           ref["covparms"][1]["estimate"].get<double>()};
    for (size_t k = 0; k < 3; k++) EXPECT_NEAR(cell(cp, k, "Estimate"), want[k], 1e-5 * std::fabs(want[k])) << k;
    const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    ASSERT_EQ(pe->rows.size(), 2u);
    for (size_t k = 0; k < 2; k++) {
      const double est = ref["fixed"][k]["estimate"].get<double>(), se = ref["fixed"][k]["se"].get<double>();
      EXPECT_NEAR(cell(pe, k, "Estimate"), est, 1e-5 * std::fabs(est)) << k;
      EXPECT_NEAR(cell(pe, k, "StdErr"), se, 1e-5 * se) << k;
    }
  }
}

TEST(TarnvelGaussianPseudoLikelihood, SleepstudyVcGivesTheCovarianceTestsFullCriterion) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")));
  const qor::host::Document doc = fit("sleepstudy_vc", "", "vc");
  checkRun(doc, all["sleepstudy_vc"]["full"].get<double>());
}

}  // namespace

}  // namespace tarnvel_fit_gaussian_pl_test
