// A model form whose fit is not checked end to end ends its BY group with
// "stage not available" and 1012, after the data tables and before any table
// of estimates.
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

struct Form {
  const char* name;
  const char* statements;
  const char* data = "dyestuff";
};

TEST(FitForms, UncheckedFormsPrintNoEstimates) {
  const Form forms[] = {
      {"RANDOM with its solution and REPEATED ARH(1) under KR2",
       "class Subject; model distance = age / ddfm=kr2; random intercept / subject=Subject solution; "
       "repeated / subject=Subject type=arh(1);",
       "orthodont"},
      {"RANDOM with its solution and REPEATED SP(POW) under KR2",
       "class Subject; model distance = age / ddfm=kr2; random intercept / subject=Subject solution; "
       "repeated / subject=Subject type=sp(pow)(age);",
       "orthodont"},
      {"RANDOM of one subject and REPEATED under KR2",
       "class Batch; model Yield = / ddfm=kr2; random Batch; repeated / subject=Batch type=ar(1);"},
      {"RANDOM with its solution and REPEATED under KR2",
       "class Batch; model Yield = / ddfm=kr2; random intercept / subject=Batch solution; "
       "repeated / subject=Batch;"},
  };
  for (const Form& f : forms) {
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step =
        "NORVA DATA='" + qortest::sharedPath(std::string("data/") + f.data + ".csv") + "'; " + f.statements;
    int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
    EXPECT_EQ(rc, 1012) << f.name;
    const qor::host::LogEntry* m = qortest::findMessage(1, 200);
    ASSERT_NE(m, nullptr) << f.name;
    EXPECT_EQ(m->args, (std::vector<std::string>{"iteration"})) << f.name;
    const qor::host::Document& doc = qor::host::currentDocument();
    EXPECT_NE(doc.findTable("NObs"), nullptr) << f.name;
    for (const char* t : {"IterHistory", "ConvergenceStatus", "CovParms", "FitStatistics", "SolutionF", "Tests3"})
      EXPECT_EQ(doc.findTable(t), nullptr) << f.name << ": " << t;
  }
}

}  // namespace
