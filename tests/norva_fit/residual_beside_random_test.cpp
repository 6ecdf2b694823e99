// REPEATED structures beside a random intercept on orthodont. TOEPH runs to a
// singular R, the intercept keeping V positive definite, until the
// evaluation limit; UNR's first ML step leaves the feasible region: each ends
// as a fit that stops short, with its numbered message and return code, and
// prints the parameters it reached (its last values, not estimates). CSH has
// an interior optimum, which an independent fit (random intercept,
// compound-symmetric correlation and a variance per age) puts at -2 Res Log
// Likelihood 431.693393264. None is refused as a form.
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace {

TEST(ResidualBesideRandom, FitsThatStopShortSaySo) {
  const struct {
    const char* type;
    const char* method;
    int rc;
    int message;  // of catalog 337
    bool solution;  // SolutionF printed
    double m2;      // -2 Res Log Likelihood of a converged fit
  } cases[] = {
      {"csh", "reml", 0, 0, true, 431.693393264},
      {"toeph", "reml", 4, 73, false, 0},
      {"unr", "ml", 108, 0, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.type) + " " + k.method);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") + "' method=" + k.method +
                             "; class Subject Sex; model distance = age Sex age*Sex / solution; "
                             "random intercept / subject=Subject; repeated / subject=Subject type=" + k.type + ";";
    EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), k.rc);
    EXPECT_EQ(qortest::findMessage(1, 200), nullptr) << "refused as a form";
    if (k.message) { EXPECT_NE(qortest::findMessage(337, k.message), nullptr); }
    const qor::host::Document& doc = qor::host::currentDocument();
    EXPECT_NE(doc.findTable("IterHistory"), nullptr);
    EXPECT_EQ(doc.findTable("SolutionF") != nullptr, k.solution);
    if (k.m2 != 0) {
      const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
      ASSERT_NE(fit, nullptr);
      EXPECT_NEAR(fitdense::Cell(*fit, 0, "Value"), k.m2, 1e-6);
    }
  }
}

}  // namespace

namespace {

// FA0(2) over four ages is Lambda Lambda' of rank 2: R is singular from the
// start, alone and beside a random intercept, and the fit says so (the R
// matrix of the first subject, 337/340), then ends as one whose likelihood
// cannot be evaluated (337/71, code 108), printing no estimates.
TEST(ResidualBesideRandom, FactorsBelowFullRankLeaveRSingular) {
  for (const char* random : {"", "random intercept / subject=Subject; "}) {
    for (const char* method : {"reml", "ml"}) {
      SCOPED_TRACE(std::string(random) + method);
      qortest::clearLog();
      qor::host::currentDocument().clear();
      const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") + "' method=" + method +
                               "; class Subject Sex; model distance = age Sex age*Sex / solution; " + random +
                               "repeated / subject=Subject type=fa0(2);";
      EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 108);
      EXPECT_EQ(qortest::findMessage(1, 200), nullptr) << "refused as a form";
      const qor::host::LogEntry* r = qortest::findMessage(337, 340);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->args[0], "0");
      EXPECT_EQ(r->args[1], "R");
      EXPECT_NE(qortest::findMessage(337, 71), nullptr);
      const qor::host::Document& doc = qor::host::currentDocument();
      for (const char* t : {"CovParms", "SolutionF", "Tests3"}) EXPECT_EQ(doc.findTable(t), nullptr) << t;
    }
  }
}

}  // namespace
