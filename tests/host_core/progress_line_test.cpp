// The status line of a running step: shown on a terminal only, after the
// step's first two seconds, rewritten at most four times a second, cut to the
// terminal's width and erased when the step ends or other output comes.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "core/progress_line.h"
#include "pseudo_terminal.h"
#include "qor_test.h"

namespace {

using qor::host::ProgressLine;
using qor::host::ProgressState;

const std::string kErase = "\r\033[K";

TEST(ProgressLine, OnATerminalAfterTwoSecondsAtMostFourTimesASecond) {
  qortest::WithoutCi noCi;
  qortest::PseudoTerminal tty(80);
  ASSERT_TRUE(tty.ok());
  double now = 100;
  ProgressLine line(tty.slave, [&] { return now; });
  line.beginStep("NORVA");
  line.report("fitting", 0, 1, 1800.5);
  now = 101.9;
  line.report(nullptr, 0, 2, 1750.25);
  EXPECT_EQ(tty.drain(), "");  // a short step shows nothing

  now = 102.0;
  line.report(nullptr, 0, 3, 1743.62827);
  EXPECT_EQ(tty.drain(), "\rNORVA, fitting, iteration 3, -2 log L 1743.6283, 0:02\033[K");
  now = 102.2;
  line.report(nullptr, 0, 4, 1743.6);
  EXPECT_EQ(tty.drain(), "");  // within a quarter second of the last rewrite
  now = 102.45;
  line.tick();  // what was held back shows at the next tick
  EXPECT_EQ(tty.drain(), "\rNORVA, fitting, iteration 4, -2 log L 1743.6000, 0:02\033[K");
  now = 102.8;
  line.tick();  // nothing new
  EXPECT_EQ(tty.drain(), "");
  now = 103.0;
  line.tick();  // the time goes on
  EXPECT_EQ(tty.drain(), "\rNORVA, fitting, iteration 4, -2 log L 1743.6000, 0:03\033[K");
  now = 103.3;
  line.report("tests", 0, -1, NAN);  // a new stage drops the iteration
  EXPECT_EQ(tty.drain(), "\rNORVA, tests, 0:03\033[K");

  line.clear();  // other output to the terminal
  EXPECT_EQ(tty.drain(), kErase);
  line.clear();
  EXPECT_EQ(tty.drain(), "");
  now = 200;
  line.report(nullptr, 0, -1, NAN);
  EXPECT_EQ(tty.drain(), "\rNORVA, tests, 1:40\033[K");
  line.endStep();
  EXPECT_EQ(tty.drain(), kErase);
  line.report("fitting", 0, 1, 1.0);  // after the step: nothing
  EXPECT_EQ(tty.drain(), "");
}

TEST(ProgressLine, NothingOnAPipeAFileOrWhenCiIsSet) {
  double now = 0;
  auto run = [&](ProgressLine& line) {
    now = 0;
    line.beginStep("NORVA");
    now = 5;
    line.report("fitting", 2, 7, 12.5);
    line.clear();
    now = 10;
    line.report(nullptr, 2, 8, 12.0);
    line.endStep();
  };
  qortest::WithoutCi noCi;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ProgressLine toPipe(fds[1], [&] { return now; });
  run(toPipe);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), -1);
  close(fds[0]);
  close(fds[1]);

  std::string path = ::testing::TempDir() + "/progress_" + std::to_string(getpid());
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ProgressLine toFile(fd, [&] { return now; });
  run(toFile);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
  close(fd);
  unlink(path.c_str());

  qortest::PseudoTerminal tty;
  ASSERT_TRUE(tty.ok());
  ProgressLine toTerminal(tty.slave, [&] { return now; });
  setenv("CI", "true", 1);
  run(toTerminal);
  unsetenv("CI");
  EXPECT_EQ(tty.drain(), "");
  run(toTerminal);  // the same line once CI is gone
  EXPECT_NE(tty.drain().find("NORVA, BY group 2, fitting, iteration 7"), std::string::npos);
}

TEST(ProgressLine, TextOfTheLine) {
  struct Case {
    ProgressState state;
    double elapsed;
    int width;
    const char* text;
  } cases[] = {
      {{"NORVA", "fitting", 3, 12, 1743.628271}, 65, 80, "NORVA, BY group 3, fitting, iteration 12, -2 log L 1743.6283, 1:05"},
      {{"NORVA", "reading the data", 0, -1, NAN}, 3725, 80, "NORVA, reading the data, 1:02:05"},
      {{"NORVA", "", 0, 0, NAN}, 2.9, 80, "NORVA, iteration 0, 0:02"},
      // Cut to one less than the width, on a character boundary.
      {{"NORVA", "fitting", 0, -1, NAN}, 2, 12, "NORVA, fitt"},
      {{"NORVA", "d\xc3\xa9j\xc3\xa0", 0, -1, NAN}, 2, 11, "NORVA, d\xc3\xa9j"},
  };
  for (const Case& c : cases) EXPECT_EQ(qor::host::progressText(c.state, c.elapsed, c.width), c.text);
}

TEST(ProgressLine, CutToTheWidthOfTheTerminal) {
  qortest::WithoutCi noCi;
  qortest::PseudoTerminal tty(20);
  ASSERT_TRUE(tty.ok());
  double now = 0;
  ProgressLine line(tty.slave, [&] { return now; });
  line.beginStep("NORVA");
  now = 3;
  line.report("fitting", 0, 4, 10.0);
  EXPECT_EQ(tty.drain(), "\rNORVA, fitting, ite\033[K");
  line.endStep();
}

}  // namespace
