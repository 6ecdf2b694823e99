// How a fit that does not end at an optimum reports itself, by stopping
// reason: the ConvergenceStatus row, the numbered warning and the step's
// return code (4 or more, so that the program exits with 1; 108 when the
// likelihood cannot be evaluated at all, so that it exits with 2).
#include <unistd.h>

#include <fstream>
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_fit_stopping_reasons_test {

namespace {

using qor::host::OutputTable;

std::string DuplicatedPositions() {
  const std::string path = ::testing::TempDir() + "stopping_duplicated_" + std::to_string(getpid()) + ".csv";
  std::ofstream out(path);
  out << "s,t,y,x\n";
  const double y[] = {9.1, 10.4, 11.2, 8.7, 12.3, 9.9, 10.8, 11.5, 7.6, 10.1, 9.4, 12.0};
  for (int s = 0; s < 3; ++s) {
    const int t[] = {1, 2, 2, 3};
    for (int k = 0; k < 4; ++k) out << s + 1 << "," << t[k] << "," << y[s * 4 + k] << "," << t[k] << "\n";
  }
  return path;
}

struct Case {
  const char* label;
  std::string data, options, statements;
  int rc;           // the step's return code
  int exitStatus;   // the program's exit status after this step
  int status;       // ConvergenceStatus Status, -1 when the table is absent
  int warning;      // catalog-337 warning logged, 0 none
  bool estimates;   // tests of fixed effects printed
  const char* reason = "";  // a part of the ConvergenceStatus reason
};

TEST(StoppingReasons, EachReasonReportsItself) {
  const std::string bodyweight = qortest::sharedPath("data/bodyweight_tc.csv");
  const std::string arh =
      "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; repeated Tc / subject=Rat type=arh(1);";
  const std::string machines = qortest::sharedPath("data/machines_unbalanced.csv");
  const std::string workers = "class Worker Machine; model score = Machine; random Worker Worker*Machine;";
  const Case cases[] = {
      {"converged", qortest::sharedPath("data/sleepstudy.csv"), "",
       "class Subject; model Reaction = Days; random intercept Days / subject=Subject;", 0, 0, 0, 0, true,
       "Convergence criteria met."},
      {"objective change", machines, " convf", workers, 0, 0, 0, 0, true, "Convergence criteria met."},
      {"gradient", machines, " convg=1e-5", workers, 0, 0, 0, 0, true, "Convergence criteria met."},
      // Below what the line search resolves: the closing steps end where the
      // objective is flat to rounding, converged.
      {"flat to rounding", machines, " convh=1e-12", workers, 0, 0, 0, 0, true, "flat to rounding"},
      {"iteration limit", bodyweight, " maxiter=3", arh, 4, 1, 1, 73, false, "iteration limit"},
      {"evaluation limit", bodyweight, " maxfunc=3", arh, 4, 1, 1, 73, false, "evaluation limit"},
      {"likelihood not evaluable", DuplicatedPositions(), "",
       "class s t; model y = x; repeated t / subject=s type=ar(1);", 108, 2, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + c.data + "'" + c.options + "; " + c.statements;
    const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(qorExitStatusOf(rc), c.exitStatus);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* status = doc.findTable("ConvergenceStatus");
    if (c.status < 0) {
      EXPECT_EQ(status, nullptr);
    } else {
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, c.status);
      const std::string reason = status->rows[0][status->columnIndex("Reason")].text;
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    if (c.warning) { EXPECT_NE(qortest::findMessage(337, c.warning), nullptr); }
    EXPECT_EQ(qortest::findMessage(337, 73) != nullptr, c.warning == 73);
    EXPECT_EQ(doc.findTable("Tests3") != nullptr, c.estimates);
  }
}

}  // namespace

}  // namespace norva_fit_stopping_reasons_test
