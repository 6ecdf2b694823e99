// The containment df of a fixed effect inside a smoother random effect is
// the smoother's residual df, N less the trace of the smoother matrix: with
// the smoother's variance at 0 the smoother matrix is the projection on X,
// so the df is N - rank X (it was the rank the smoother's columns add, here
// 0, which left the tests without a p-value).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_inference_smoother_df_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

double cell(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0 || row >= t.rows.size()) return std::nan("");
  const qor::host::OutputCell& x = t.rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}

TEST(TarnvelSmootherDf, AVanishingSmootherLeavesTheResidualDfOfX) {
  for (const char* type : {"rsmooth", "pspline"}) {
    SCOPED_TRACE(type);
    int status = -1;
    const Document doc = tarnvelfit::runProgram(
        "smoother_df",
        std::string("proc tarnvel data=sleepstudy; model Reaction = Days / solution; random Days / type=") + type +
            "; run;",
        &status);
    EXPECT_EQ(status, 0);
    const OutputTable* cov = doc.findTable("CovParms");
    ASSERT_NE(cov, nullptr);
    ASSERT_EQ(cell(*cov, 0, "Estimate"), 0.0);  // the fixture's premise
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    EXPECT_NEAR(cell(*t, 0, "DenDF"), 180 - 2, 1e-8);
    EXPECT_FALSE(std::isnan(cell(*t, 0, "ProbF")));
    const OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    EXPECT_NEAR(cell(*pe, 1, "DF"), 178, 1e-8);
  }
}

}  // namespace

}  // namespace tarnvel_inference_smoother_df_test
