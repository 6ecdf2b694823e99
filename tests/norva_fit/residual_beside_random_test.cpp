// REPEATED structures beside a random intercept on orthodont. TOEPH runs to
// a singular R, the intercept keeping V positive definite, until the
// evaluation limit; UNR's first ML step leaves the feasible region: each
// ends as a fit that stops short, with its numbered message and return code,
// and prints the parameters it reached (its last values, not estimates).
// CSH, which used to stop short the same way, reaches an interior optimum
// (-2 Res Log Likelihood 431.693393, positive definite G and Hessian) since
// the fit works on the response less its first value. None is refused as a
// form.
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

TEST(ResidualBesideRandom, FitsThatStopShortSaySo) {
  const struct {
    const char* type;
    const char* method;
    int rc;
    int message;  // of catalog 337
    bool solution;  // SolutionF printed
  } cases[] = {
      {"csh", "reml", 0, 0, true},
      {"toeph", "reml", 4, 73, false},
      {"unr", "ml", 108, 0, false},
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
  }
}

}  // namespace
