// A fit whose likelihood cannot be evaluated at its start: two records of a
// subject at the same REPEATED position make every R block singular under
// UN, AR(1) and TOEP, so no covariance parameters can be fitted. The step must
// say so (the not-positive-definite warning, then the stop in the
// ConvergenceStatus table), print no estimates, and end with a non-zero code:
// 108, as a PARMS search without a usable point does. The UN start is the
// MIVQUE0 pass of the state machine, AR(1) and TOEP start in the optimizer;
// both paths end alike.
#include <unistd.h>

#include <fstream>
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_fit_unevaluable_fit_test {

namespace {

using qor::host::OutputTable;

std::string DuplicatedPositions() {
  const std::string path = ::testing::TempDir() + "duplicated_positions_" + std::to_string(getpid()) + ".csv";
  std::ofstream out(path);
  out << "s,t,y,x\n";
  const double y[] = {9.1, 10.4, 11.2, 8.7, 12.3, 9.9, 10.8, 11.5, 7.6, 10.1, 9.4, 12.0};
  for (int s = 0; s < 3; ++s) {
    const int t[] = {1, 2, 2, 3};  // the second and third records share position 2
    for (int k = 0; k < 4; ++k) out << s + 1 << "," << t[k] << "," << y[s * 4 + k] << "," << t[k] << "\n";
  }
  return path;
}

TEST(UnevaluableFit, SingularBlocksAtTheStartEndTheStepWith108) {
  const std::string data = DuplicatedPositions();
  for (const char* type : {"un", "ar(1)", "toep"}) {
    SCOPED_TRACE(type);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + data + "'; class s t; model y = x / solution; repeated t / subject=s type=" +
                             type + ";";
    EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 108);
    const qor::host::LogEntry* npd = qortest::findMessage(337, 340);
    ASSERT_NE(npd, nullptr);
    EXPECT_EQ(npd->kind, qor::host::LogEntry::Warning);
    ASSERT_GE(npd->args.size(), 2u);
    EXPECT_EQ(npd->args[0], "0");
    EXPECT_EQ(npd->args[1], "R");
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 2);
    EXPECT_NE(status->rows[0][status->columnIndex("Reason")].text.find("could not be evaluated"), std::string::npos);
    for (const char* t : {"CovParms", "FitStatistics", "SolutionF", "Tests3"}) EXPECT_EQ(doc.findTable(t), nullptr) << t;
  }
}

}  // namespace

}  // namespace norva_fit_unevaluable_fit_test
