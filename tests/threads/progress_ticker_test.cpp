// The status line's own thread: it shows the line once the step has run two
// seconds although the procedure reports nothing, goes on with the time and
// stops, the line erased, when the step ends.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/progress_line.h"
#include "pseudo_terminal.h"
#include "qor_test.h"

namespace {

// What arrives on the terminal until it contains `part` (or five seconds pass).
std::string ReadUntil(qortest::PseudoTerminal& tty, const std::string& part, std::string* seen) {
  for (int i = 0; i < 500 && seen->find(part) == std::string::npos; i++) {
    *seen += tty.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *seen;
}

TEST(ProgressTicker, ShowsTheLineWhileTheStepReportsNothing) {
  qortest::WithoutCi noCi;
  qortest::PseudoTerminal tty(80);
  ASSERT_TRUE(tty.ok());
  std::atomic<double> now{0};
  qor::host::ProgressLine line(tty.slave, [&] { return now.load(); }, true);
  line.beginStep("NORVA");
  line.report("fitting", 0, 0, 100.0);
  now = 2.5;
  std::string seen;
  EXPECT_NE(ReadUntil(tty, "NORVA, fitting, iteration 0, -2 log L 100.0000, 0:02", &seen).find("0:02"),
            std::string::npos) << seen;
  now = 63.0;
  EXPECT_NE(ReadUntil(tty, "1:03", &seen).find("1:03"), std::string::npos) << seen;
  line.endStep();
  seen += tty.drain();
  EXPECT_EQ(seen.substr(seen.size() - 4), "\r\033[K");
  now = 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(tty.drain(), "");  // the thread has ended with the step
}

}  // namespace
