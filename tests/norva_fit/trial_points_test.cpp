// Points the optimizer tries and rejects: under ITDETAILS each is a numbered
// note, never a warning, so that a fit that converges ends with 0. The
// growth-curve ARH(1) fit without the time trend tries correlations beyond 1
// (an R matrix that is not positive definite) on its way.
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace {

TEST(TrialPoints, RejectedPointsAreNotesUnderItdetails) {
  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "itdetails" : "default");
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + qortest::sharedPath("data/bodyweight_tc.csv") + "'" +
                             (details ? " ITDETAILS" : "") +
                             "; class Rat Diet Tc; model weight = Diet; repeated Tc / subject=Rat type=arh(1);";
    EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    EXPECT_EQ(qortest::findMessage(337, 340), nullptr);
    const qor::host::LogEntry* note = qortest::findMessage(337, 176);
    if (!details) {
      EXPECT_EQ(note, nullptr);
      continue;
    }
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->kind, qor::host::LogEntry::Note);
    ASSERT_EQ(note->args.size(), 3u);
    EXPECT_EQ(note->args[1], "R");
    EXPECT_EQ(note->args[2], "Subject 1");
    EXPECT_NE(note->text.find("trial point"), std::string::npos) << note->text;
    const qor::host::OutputTable* status = qor::host::currentDocument().findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(fitdense::Cell(*status, 0, "Status"), 0);
  }
}

}  // namespace
