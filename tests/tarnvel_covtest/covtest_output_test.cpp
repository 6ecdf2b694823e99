// COVTEST in a step with an OUTPUT statement: the output pass reads the data
// set to its end before COVTEST refits, and the refits' program runs read
// the records' own values (they stopped the step with 1012, status 3).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_covtest_covtest_output_test {

namespace {

TEST(TarnvelCovtestOutput, RefitsAfterAnOutputPassGiveTheReferenceRow) {
  const nlohmann::json ref = nlohmann::json::parse(
      qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/covtest.json")))["cbpp_rspl"];
  const std::string model =
      "; class herd period; model incidence/size = period / dist=binomial; random intercept / subject=herd; ";
  for (const char* method : {"", " method=laplace"}) {
    SCOPED_TRACE(method);
    const std::string program = std::string("proc tarnvel data=cbpp") + method + model;
    int status = -1;
    const qor::host::Document doc = tarnvelfit::runProgram(
        "covtest_output", program + "covtest 'herd' zerog; output out=predicted pred=p; run;", &status);
    EXPECT_EQ(status, 0);
    const std::string with = qortest::readFile(tarnvelfit::runDirectory() + "/predicted.csv");
    tarnvelfit::runProgram("covtest_output_plain", program + "output out=predicted pred=p; run;");
    EXPECT_FALSE(with.empty());
    EXPECT_EQ(with, qortest::readFile(tarnvelfit::runDirectory() + "/predicted.csv"));
    const qor::host::OutputTable* t = doc.findTable("Covtests");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 1u);
    if (*method) continue;
    const double want = ref["objective"].get<double>();
    EXPECT_NEAR(t->rows[0][(size_t)t->columnIndex("Objective")].number, want, 1e-6 * want);
  }
}

}  // namespace

}  // namespace tarnvel_covtest_covtest_output_test
