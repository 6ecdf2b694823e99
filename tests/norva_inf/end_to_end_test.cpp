// Whole steps over the reference data sets: the summary tables against the
// references. They need every stage of the fit; while a stage is missing
// the step ends with 1012 and the cases are skipped.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "output/document.h"
#include "qor_test.h"

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

int64_t runProgram(const std::string& data, const std::string& statements) {
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "'; " + statements;
  qortest::clearLog();
  currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
}

double cell(const OutputTable* t, size_t row, const std::string& column) {
  int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t->rows.size() ? std::nan("") : t->rows[row][(size_t)c].number;
}

}  // namespace

// -2 Res Log Likelihood and the null-model test of the REML fits, under
// both per-test df methods.
TEST(EndToEnd, FitStatisticsAndNullModelTest) {
  struct Case {
    const char* model;
    const char* data;
    const char* statements;
  } cases[] = {
      {"dyestuff", "dyestuff.csv", "class Batch; model Yield = / ddfm=kr; random Batch;"},
      {"machines", "machines.csv", "class Worker Machine; model score = Machine / ddfm=kr; random Worker Worker*Machine;"},
      {"machines", "machines.csv",
       "class Worker Machine; model score = Machine / ddfm=satterthwaite; random Worker Worker*Machine;"},
  };
  Json ref = readJson(referencePath("null_criteria.json"))["models"];
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    int64_t rc = runProgram(k.data, k.statements);
    if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
    ASSERT_EQ(rc, 0);
    const Json& r = ref.find("model", k.model);
    const OutputTable* fs = currentDocument().findTable("FitStatistics");
    ASSERT_NE(fs, nullptr);
    EXPECT_NEAR(cell(fs, 0, "Value"), r["neg2loglik"].number, 1e-6);
    const OutputTable* lrt = currentDocument().findTable("LRT");
    ASSERT_NE(lrt, nullptr);
    EXPECT_EQ(cell(lrt, 0, "DF"), r["lrt_df"].number);
    EXPECT_NEAR(cell(lrt, 0, "ChiSq"), r["null_neg2loglik"].number - r["neg2loglik"].number, 1e-6);
  }
}
