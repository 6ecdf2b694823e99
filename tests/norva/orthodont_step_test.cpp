// A whole Norva step over the orthodont data: statements read, two BY groups
// reached, the first stage not built reported once, the step an error.
#include <string>

#include "driver/nrv_driver.h"
#include "qor_test.h"

namespace {

int64_t runProgram(const std::string& statements, const std::string& options = "") {
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") + "'" + options + "; " + statements;
  qortest::clearLog();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
}

int countOf(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

TEST(OrthodontStep, ByGroupsFitTheSingularFactorOfOneSubject) {
  // FA0 below full rank where the whole data set is one subject, by
  // MIVQUE0: each BY group fits and no stage is missing; the only warnings
  // say that the two loadings of each group are no estimates (their
  // derivatives vanish at G = 0).
  EXPECT_EQ(runProgram("by notsorted Sex; class Subject; model distance = age; "
                       "random intercept age / type=fa0(1);",
                       " method=mivque0"),
            4);
  EXPECT_EQ(countOf(1, 200), 0);
  EXPECT_EQ(countOf(337, 1195), 4);
  for (const auto& e : qortest::logEntries())
    if (!(e.catalog == 337 && e.number == 1195)) {
      EXPECT_NE(e.kind, qor::host::LogEntry::Warning) << e.text;
    }
  for (int g = 0; g < 2; g++) EXPECT_NE(qor::host::currentDocument().findTable("CovParms", g), nullptr) << g;
}

TEST(OrthodontStep, RandomBeforeModel) {
  EXPECT_EQ(runProgram("class Subject; random intercept / subject=Subject; model distance = age;"), 2000);
  const qor::host::LogEntry* m = qortest::findMessage(337, 322);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"RANDOM"}));
  EXPECT_EQ(countOf(1, 200), 0);
}

}  // namespace
