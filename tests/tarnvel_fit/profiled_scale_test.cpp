// Gaussian mixed models through the pseudo-likelihood driver, whose residual
// variance is profiled out of the optimization: the CovParms table reports
// the G-side variances and covariances on the data's scale (the profiled
// scale multiplied back in), as lmer's REML and ML fits give them.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_profiled_scale_test {

namespace {

using nlohmann::json;

TEST(TarnvelProfiledScale, CovParmsAreOnTheDataScale) {
  const struct {
    const char* reference;
    const char* program;
    const char* names[3];  // our rows, in the reference's order
  } cases[] = {
      {"sleepstudy_un",
       "proc tarnvel data=sleepstudy nothreads; class Subject; model Reaction = Days; "
       "random intercept Days / subject=Subject type=un; run;",
       {"UN(1,1)", "UN(2,2)", "UN(2,1)"}},
      {"sleepstudy_ml",
       "proc tarnvel data=sleepstudy nothreads method=mspl; class Subject; model Reaction = Days; "
       "random intercept Days / subject=Subject type=un; run;",
       {"UN(1,1)", "UN(2,2)", "UN(2,1)"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reference);
    const json ref = json::parse(qortest::readFile(qortest::sharedPath(std::string("reference/models/") + k.reference + ".json")));
    const qor::host::Document doc = tarnvelfit::runProgram(k.reference, k.program);
    const qor::host::OutputTable* cp = doc.findTable("CovParms");
    ASSERT_NE(cp, nullptr);
    const int name = cp->columnIndex("CovParm"), estimate = cp->columnIndex("Estimate");
    ASSERT_GE(name, 0);
    ASSERT_GE(estimate, 0);
    for (size_t i = 0; i < 3; i++) {
      const double want = ref["covparms"][i]["estimate"].get<double>();
      bool found = false;
      for (const auto& row : cp->rows)
        if (row[(size_t)name].text == k.names[i]) {
          found = true;
          EXPECT_NEAR(row[(size_t)estimate].number, want, 1e-5 * std::fabs(want)) << k.names[i];
        }
      EXPECT_TRUE(found) << k.names[i];
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_profiled_scale_test
