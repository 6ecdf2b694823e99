// Generalized linear mixed models fitted end to end through ./qor, read back
// from the JSON document: cbpp's binomial model with a random herd intercept
// by residual and by maximum pseudo-likelihood against the reference's
// criterion, the generalized chi-square and CovB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "output/document.h"
#include "output/renderers.h"
#include "fit_program.h"
#include "qor_test.h"

namespace tarnvel_fit_glmm_fit_test {

namespace {

using nlohmann::json;

using tarnvelfit::runProgram;

// ConvergenceStatus 0, the criterion and the generalized chi-square rows of
// FitStatistics, and CovB over the estimated columns with the aliased last
// period row and column 0.
void checkFit(const qor::host::Document& doc, const json& c) {
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);

  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  const int value = fit->columnIndex("Value");
  ASSERT_GE(value, 0);
  ASSERT_GE(fit->rows.size(), 2u);
  const double objective = c["objective"].get<double>(), chisq = c["generalized_chisq"].get<double>();
  EXPECT_NEAR(fit->rows[0][(size_t)value].number, objective, 1e-6 * objective);
  EXPECT_NEAR(fit->rows[1][(size_t)value].number, chisq, 1e-5 * chisq);

  const qor::host::OutputTable* covb = doc.findTable("CovB");
  ASSERT_NE(covb, nullptr);
  const json& want = c["covb"]["rows"];
  ASSERT_EQ(covb->rows.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want.size(); j++) {
      const int col = covb->columnIndex("Col" + std::to_string(j + 1));
      ASSERT_GE(col, 0);
      const double w = want[i][j].get<double>();
      EXPECT_NEAR(covb->rows[i][(size_t)col].number, w, 1e-4 * std::fabs(w)) << i << "," << j;
    }
  const int last = covb->columnIndex("Col" + std::to_string(want.size() + 1));
  ASSERT_GE(last, 0);
  for (size_t i = 0; i <= want.size(); i++) EXPECT_EQ(covb->rows[i][(size_t)last].number, 0.0) << i;
}

// The reference's programs with NOTHREADS.
TEST(TarnvelGlmmFit, PseudoLikelihoodFitsOfCbppGiveTheReferenceCriterionAndCovB) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  for (const char* method : {"rspl", "mspl"}) {
    SCOPED_TRACE(method);
    const json& c = all[std::string("cbpp_") + method];
    const qor::host::Document doc = runProgram(
        std::string("cbpp_") + method,
        std::string("proc tarnvel data=cbpp method=") + method +
            " nothreads; class herd period; model incidence/size = period / dist=binomial solution covb; "
            "random intercept / subject=herd; run;");
    checkFit(doc, c);
  }
}

}  // namespace

}  // namespace tarnvel_fit_glmm_fit_test
