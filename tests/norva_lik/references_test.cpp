// objective + nstar log(2 pi) at fixed parameter values against the
// independent gls values of the reference (orthodont, REPEATED only), both
// profiled at the ratios and unprofiled at the parameters.
#include <cmath>

#include <gtest/gtest.h>

#include "data_models.h"

using namespace liktest;

TEST(SubjectReferences, OrthodontGlsAtFixedParameters) {
  struct Kind {
    const char* caseName;
    covtest::Shape shape;
    const char* second;  // the structure's parameter after the variance
  };
  const Kind kinds[] = {{"orthodont_cs", {2, 4, 1, 1}, "CS"},
                        {"orthodont_ar1", {4, 4, 1, 1}, "AR(1)"},
                        {"orthodont_ar1neg", {4, 4, 1, 1}, "AR(1)"}};
  int checked = 0;
  for (const auto& row : readQuotedCsv("reference/covariance/gls_fixed.csv")) {
    for (const Kind& k : kinds) {
      if (row.at("case") != k.caseName) continue;
      int method = row.at("method") == "ML" ? 1 : 0;
      double want = std::stod(row.at("neg2loglik"));
      for (int profile : {2, 0}) {
        SCOPED_TRACE(::testing::Message() << k.caseName << " " << row.at("method") << (profile ? " profiled" : ""));
        auto parms = parmList(row.at(profile ? "our_ratios" : "our_parms"));
        auto fx = orthodont(k.shape, {parms.at("Residual"), parms.at(k.second)}, method, profile);
        double f = fx->objective();
        NrvContext* c = fx->ctx();
        EXPECT_NEAR(f + c->nstar * std::log(2 * M_PI), want, 1e-8 * want);
        if (profile) {
          EXPECT_NEAR(c->sigma2, std::stod(row.at("sigma2")), 1e-8 * c->sigma2);
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 12);
}

// Heterogeneous R-side structures that nlme lacks, against the dense base-R
// values (unprofiled, the parameters in the structure's order).
TEST(SubjectReferences, OrthodontDenseStructures) {
  struct Kind {
    const char* caseName;
    covtest::Shape shape;
  };
  const Kind kinds[] = {{"orthodont_hf", {16, 4}},
                        {"orthodont_ante1", {20, 4}},
                        {"orthodont_toeph", {18, 4, NRV_UNBANDED}},
                        {"orthodont_unr", {21, 4, NRV_UNBANDED}}};
  int checked = 0;
  for (const auto& row : readQuotedCsv("reference/covariance/dense_fixed.csv"))
    for (const Kind& k : kinds) {
      if (row.at("case") != k.caseName) continue;
      SCOPED_TRACE(::testing::Message() << k.caseName << " " << row.at("method"));
      int method = row.at("method") == "ML" ? 1 : 0;
      auto fx = orthodont(k.shape, parmValues(row.at("our_parms")), method, 0);
      double want = std::stod(row.at("neg2loglik"));
      double f = fx->objective();
      EXPECT_NEAR(f + fx->ctx()->nstar * std::log(2 * M_PI), want, 1e-8 * want);
      ++checked;
    }
  EXPECT_EQ(checked, 8);
}
