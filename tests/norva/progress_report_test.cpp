// The status line of a NORVA step on a terminal: the driver reports its
// stages and BY groups, the iteration loop each iteration with its -2 log
// likelihood, and the line is erased when the step ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/progress_line.h"
#include "driver/nrv_driver.h"
#include "output/document.h"
#include "pseudo_terminal.h"
#include "qor_test.h"

namespace {

TEST(ProgressReport, StagesGroupsAndIterationsOfTheFit) {
  qortest::WithoutCi noCi;
  qortest::PseudoTerminal tty(200);
  ASSERT_TRUE(tty.ok());
  // Every report is past the first two seconds and a quarter second after the last.
  double now = 0;
  qor::host::progressLine().setClock([&] { return now += 2.5; });
  qortest::clearLog();
  qor::host::currentDocument().clear();
  std::fflush(stderr);
  const int savedStderr = dup(STDERR_FILENO);
  dup2(tty.slave, STDERR_FILENO);
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/machines.csv") +
                           "'; by Machine; class Worker; model score = ; random Worker;";
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  qor::host::progressLine().setClock(nullptr);
  ASSERT_EQ(rc, 0);
  const std::string shown = tty.drain();

  for (const char* part : {"NORVA, BY group 1, reading the data", "NORVA, BY group 2, fitting, iteration 0",
                           "NORVA, BY group 3, tests"})
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  // The last iteration of the last group, as its history ends.
  const qor::host::OutputTable* iter = qor::host::currentDocument().findTable("IterHistory", 2);
  ASSERT_NE(iter, nullptr);
  const auto& last = iter->rows.back();
  auto value = [&](const char* column) {
    const qor::host::OutputCell& c = last[iter->columnIndex(column)];
    return c.kind == qor::host::OutputCell::Integer ? (double)c.integer : c.number;
  };
  char want[128];
  std::snprintf(want, sizeof want, "NORVA, BY group 3, fitting, iteration %.0f, -2 log L %.4f", value("Iteration"),
                value("M2ResLogLike"));
  EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  // Erased at the end of the step.
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
}

}  // namespace
