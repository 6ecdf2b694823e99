// The subjects' records of SUBGRADIENT= through the utility member UTSUBG,
// read back at the write phase: one per subject in subject order, the
// gradient values then the subject's number; a member the host cannot
// create ends the step with 1020 after 839/798.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/session_impl.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "outdata/tvl_outdata_run.h"
#include "outdata_run.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "qor/utility_file.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_subgradient_member_test {

// Points at a vector local to the running test, so it must be null again before that test returns;
// while null, readBack only forwards to the default stage.
std::vector<std::vector<double>>* gRecords = nullptr;

// Runs the default stage first and returns its code unchanged. The records are read only on the
// call with open equal to 0, and only if the run holds a member.
int32_t readBack(TvlProcState* s, int32_t open, int32_t status) {
  const int32_t rc = tvlDefaultStages().subg(s, open, status);
  const TvlOutdataRun* R = s->outdataRun;
  if (!open && gRecords && R && R->utsubg) {
    const int32_t n = R->gradCount;
    EXPECT_GE(xcpntd(R->utsubg, 0.0), 0);
    for (int64_t k = 0; k < R->utsubgCount; k++) {
      // A record is n gradients plus the subject's number, all doubles: with n = 1 that is 2
      // values, 16 bytes.
      std::vector<double> r((size_t)n + 1);
      EXPECT_GE(xcread(R->utsubg, r.data(), 8 * ((int64_t)n + 1)), 0);
      gRecords->push_back(r);
    }
  }
  return rc;
}

// The step's services with the creation of UTSUBG failing.
QorServiceTable gPatched{};
const QorServiceTable* gHost = nullptr;
Gcb* gPatchedGcb = nullptr;
bool gFailMember = false;

// Refuses only the member whose name starts with the six bytes UTSUBG; every other open goes on to
// the host's own service.
QorStatus failingOpen(void** file, const void* request) {
  const auto* r = static_cast<const UtilityOpenRequest*>(request);
  if (r && std::memcmp(r->member, "UTSUBG", 6) == 0) return 1;
  return gHost->xcopen(file, request);
}

void patchServices() {
  // The last test keeps the table from being patched twice: gHost would then point at gPatched,
  // and failingOpen would call itself without end.
  if (!gFailMember || !qorGcb() || qorGcb()->services == &gPatched) return;
  gPatchedGcb = qorGcb();
  gHost = gPatchedGcb->services;
  gPatched = *gHost;
  gPatched.xcopen = failingOpen;
  gPatchedGcb->services = &gPatched;
}
// Registered during static initialization, not by a test, so gFailMember has to keep the hook idle
// for other steps.
qor::host::StepStartHookRegistrar gPatchHook{&patchServices};

const char* kStatements = " SUBGRADIENT=sg; class Subject; model Reaction = Days; random intercept / subject=Subject; run;";

TEST(TarnvelSubgradientMember, RecordsReadBackInSubjectOrder) {
  std::vector<std::vector<double>> records;
  gRecords = &records;
  tvlStages = tvlDefaultStages();
  tvlStages.subg = readBack;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + qortest::sharedPath("data/sleepstudy.csv") + "'" + kStatements, 1);
  // Restored ahead of the assertions, because a failing ASSERT leaves the test at once.
  tvlStages = tvlDefaultStages();
  gRecords = nullptr;
  ASSERT_EQ(records.size(), 18u);
  double sum = 0, size = 0;
  for (size_t i = 0; i < records.size(); i++) {
    ASSERT_EQ(records[i].size(), 2u);
    // Subject numbers count from 0, so the 18 records carry 0 to 17.
    EXPECT_EQ(records[i][1], (double)i);
    ASSERT_FALSE(qorIsMissing(records[i][0])) << i;
    sum += records[i][0];
    size += std::fabs(records[i][0]);
  }
  // The bound is relative to the summed magnitudes, since the shares cancel only up to rounding
  // and convergence.
  EXPECT_LE(std::fabs(sum), 1e-6 * size);  // the shares of the optimum's flat gradient
}

TEST(TarnvelSubgradientMember, MemberTheHostCannotCreateEndsTheStep) {
  gFailMember = true;
  qortest::clearLog();
  const int64_t rc = qortest::session().runStep(
      "TARNVEL", [] { tvlmain(nullptr); },
      "TARNVEL DATA='" + qortest::sharedPath("data/sleepstudy.csv") + "'" + kStatements, 1);
  gFailMember = false;
  // Puts the host's table back only if the patched one is still installed; if the hook never
  // patched, the pointer is null and nothing is undone.
  if (gPatchedGcb && gPatchedGcb->services == &gPatched) gPatchedGcb->services = gHost;
  gPatchedGcb = nullptr;
  EXPECT_EQ(rc, 1020);
  EXPECT_NE(qortest::findMessage(839, 798), nullptr);
}

}  // namespace tarnvel_outdata_subgradient_member_test
