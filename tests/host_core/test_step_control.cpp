// Step control: xexit unwinds to the step boundary, end-of-task handlers run once.
#include <gtest/gtest-spi.h>

#include "core/session_impl.h"
#include "qor/runtime/step_output.h"
#include "qor/status.h"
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

// A step that logged an ERROR line and returned 0 failed, one that logged a
// WARNING ends with a warning's code; a code of its own stands, and a later
// step inherits neither.
TEST(StepControl, AnErrorInTheLogFailsTheStep) {
  struct Case {
    const char* name;
    const char* line;
    int64_t exitCode;  // -1: the body returns
    int64_t rc;
  } cases[] = {
      {"error, normal return", "ERROR: refused.", -1, 1012},
      {"error, warning code", "ERROR: refused.", 4, 4},
      {"error, syntax code", "ERROR: refused.", 2000, 2000},
      {"warning, normal return", "WARNING: odd.", -1, 4},
      {"warning, error code", "WARNING: odd.", 1012, 1012},
      {"note, warning code", "NOTE: fine.", 4, 4},
  };
  for (const Case& c : cases) {
    int64_t rc = qortest::runInStep([&] {
      xpslog(c.line);
      if (c.exitCode >= 0) xexit(c.exitCode, 0);
    });
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(qortest::runInStep([] {}), 0) << c.name;
  }
}

// The test support checks every step the tests run: a line that says
// WARNING or ERROR while the step would end with code 0 fails the test
// that ran it (here, a line logged without its kind).
TEST(StepControl, TheTestsCatchAStepThatSaysAFailureAndEndsWithZero) {
  using qor::host::LogEntry;
  EXPECT_NONFATAL_FAILURE(qortest::runInStep([] { qor::host::logLine(LogEntry::Plain, -1, -1, "WARNING: plain."); }),
                          "logged a WARNING and ends with return code 0");
  EXPECT_NONFATAL_FAILURE(qortest::runInStep([] { qor::host::logLine(LogEntry::Note, -1, -1, "ERROR: a note."); }),
                          "logged an ERROR and ends with return code 0");
}

TEST(StepControl, AnyCodeIsReportedAsGiven) {
  EXPECT_EQ(qortest::runInStep([] { xexit((int64_t)0x8001F836u, 0); }), (int64_t)0x8001F836u);
  EXPECT_EQ(qortest::runInStep([] { xexit(0, 206); }), 0);
}

// The failure codes below 1000 (a likelihood that cannot be evaluated, the
// post-fit service's, a procedure's with a second code, the output layer's)
// are errors like 1000 and above; the other codes below 1000 are warnings.
TEST(StepControl, ExitStatusOfTheHighestReturnCode) {
  const struct {
    int64_t rc;
    int exitStatus;
  } cases[] = {{0, 0}, {4, 1}, {8, 1}, {107, 1}, {108, 2}, {112, 2}, {116, 2}, {120, 2},
               {124, 1}, {999, 1}, {1012, 2}, {2000, 2}, {-1, 2}};
  for (const auto& c : cases) EXPECT_EQ(qorExitStatusOf(c.rc), c.exitStatus) << c.rc;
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
