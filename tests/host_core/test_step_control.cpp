// Step control: xexit unwinds to the step boundary, end-of-task handlers run once.
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

int gHandlerRuns = 0;
int gDepthReached = 0;
void countingHandler() { gHandlerRuns++; }

void nested(int depth) {
  gDepthReached = depth;
  if (depth == 20) xexit(1016, 0);
  if (depth < 100) nested(depth + 1);
  gDepthReached = -1;  // never reached
}

TEST(StepControl, XexitFromDeepInsideReturnsToTheHostWithItsCode) {
  gHandlerRuns = 0;
  int64_t rc = qortest::runInStep([] {
    xytexit(&countingHandler, nullptr, nullptr, nullptr, nullptr);
    nested(0);
  });
  EXPECT_EQ(rc, 1016);
  EXPECT_EQ(gDepthReached, 20);
  EXPECT_EQ(gHandlerRuns, 1);
}

TEST(StepControl, HandlersRunOnceWhenTheEntryReturnsNormally) {
  gHandlerRuns = 0;
  int64_t rc = qortest::runInStep([] { xytexit(&countingHandler, nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(gHandlerRuns, 1);
}

TEST(StepControl, XebugLogsAndReturns) {
  qortest::clearLog();
  bool after = false;
  int64_t rc = qortest::runInStep([&] {
    xebug("sweep: invalid k: %i", 7);
    after = true;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(after);
  ASSERT_FALSE(qortest::logEntries().empty());
  const auto& e = qortest::logEntries().back();
  EXPECT_EQ(e.kind, qor::host::LogEntry::InternalError);
  EXPECT_NE(e.text.find("sweep: invalid k: 7"), std::string::npos);
}

TEST(StepControl, AnyCodeIsReportedAsGiven) {
  EXPECT_EQ(qortest::runInStep([] { xexit((int64_t)0x8001F836u, 0); }), (int64_t)0x8001F836u);
  EXPECT_EQ(qortest::runInStep([] { xexit(0, 206); }), 0);
}

TEST(StepControl, ZvepexitReturnsOnlyForTheUserStop) {
  bool returned = false;
  int64_t rc = qortest::runInStep([&] {
    zvepexit(0x8001F835u);
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(rc, 0);
  returned = false;
  rc = qortest::runInStep([&] {
    zvepexit(0x8001F836u);
    returned = true;
  });
  EXPECT_FALSE(returned);
  EXPECT_EQ(rc, 120);
}

}  // namespace
