// ESTIMATE statements that reproduce the reference-coded coefficients of the
// reference fits, through whole steps. They need every
// stage of the fit; while a stage is missing the step ends with 1012 and the
// cases are skipped.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "output/document.h"
#include "qor_test.h"
#include "step_tables.h"
#include "reference_estimates.h"

namespace norva_inf_estimate_end_to_end_test {

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {


double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

}  // namespace

TEST(EstimateEndToEnd, ReferenceCodedCoefficients) {
  int ran = 0;
  for (const ReferenceEstimates& k : referenceEstimates()) {
    // The default criterion: the closing Newton steps end every fit at the
    // optimum, where the reference sits.
    const char* options = "";
    const Json ref = readJson(qortest::sharedPath(std::string("reference/models/") + k.model + ".json"));
    for (const char* ddfm : {"satterthwaite", "kr"}) {
      char statements[1024];
      std::snprintf(statements, sizeof statements, k.statements, ddfm);
      SCOPED_TRACE(statements);
      int64_t rc = runProgram(k.data, options, statements);
      if (rc == 1012) continue;  // that form of the fit is not built yet
      ++ran;
      ASSERT_EQ(rc, 0);
      const OutputTable* est = currentDocument().findTable("Estimates");
      ASSERT_NE(est, nullptr);
      ASSERT_EQ(est->rows.size(), k.terms.size());
      for (size_t r = 0; r < k.terms.size(); ++r) {
        const Json& want = ref["fixed"].find("term", k.terms[r]);
        EXPECT_LT(rel(cell(est, r, "Estimate"), want["estimate"].number), 1e-6) << k.terms[r];
        // The Kenward-Roger adjustment changes the standard errors.
        if (std::string(ddfm) == "satterthwaite") {
          EXPECT_LT(rel(cell(est, r, "StdErr"), want["se"].number), 1e-5) << k.terms[r];
        }
      }
    }
  }
  if (ran == 0) GTEST_SKIP() << "the fit stages are not all built";
}

// ESTIMATE rows with a random part beside a REPEATED structure. The SUBJECT
// coefficients pick the children's random intercepts; they were dropped for
// the average over the children. With the plain REPEATED residual the model
// is the one without REPEATED, whose equations are laid out subject by
// subject: the rows are the same. Under AR(1) each prediction is the fixed
// part plus the child's EBLUP of SolutionR.
TEST(EstimateEndToEnd, SubjectCoefficientsBesideRepeatedStructure) {
  const std::string estimates =
      "estimate 'first child' intercept 1 age 10 | intercept 1 / subject 1; "
      "estimate 'second child' intercept 1 age 10 | intercept 1 / subject 0 1; "
      "estimate 'average child' intercept 1 age 10 | intercept 1;";
  const std::string model = "class Subject; model distance = age / solution; random intercept / subject=Subject solution; ";
  ASSERT_EQ(runProgram("orthodont.csv", model + estimates), 0);
  const OutputTable plain = *currentDocument().findTable("Estimates");
  ASSERT_EQ(runProgram("orthodont.csv", model + "repeated / subject=Subject; " + estimates), 0);
  const OutputTable* est = currentDocument().findTable("Estimates");
  ASSERT_NE(est, nullptr);
  ASSERT_EQ(est->rows.size(), 3u);
  for (long r = 0; r < 3; ++r)
    for (const char* c : {"Estimate", "StdErr", "DF"}) EXPECT_LT(rel(cell(est, r, c), cell(&plain, r, c)), 1e-8) << r << c;

  ASSERT_EQ(runProgram("orthodont.csv", model + "repeated / subject=Subject type=ar(1); " + estimates), 0);
  est = currentDocument().findTable("Estimates");
  const OutputTable* f = currentDocument().findTable("SolutionF");
  const OutputTable* u = currentDocument().findTable("SolutionR");
  ASSERT_TRUE(est && f && u);
  const double fixed = cell(f, 0, "Estimate") + 10 * cell(f, 1, "Estimate");
  double mean = 0;
  for (long s = 0; s < (long)u->rows.size(); ++s) mean += cell(u, s, "Estimate") / (double)u->rows.size();
  EXPECT_LT(rel(cell(est, 0, "Estimate"), fixed + cell(u, 0, "Estimate")), 1e-8);
  EXPECT_LT(rel(cell(est, 1, "Estimate"), fixed + cell(u, 1, "Estimate")), 1e-8);
  EXPECT_LT(rel(cell(est, 2, "Estimate"), fixed + mean), 1e-8);
  // A child's prediction is less certain than the average child's.
  EXPECT_GT(cell(est, 0, "StdErr"), 2 * cell(est, 2, "StdErr"));
}

}  // namespace norva_inf_estimate_end_to_end_test
