// The log's lines to a file or a pipe: gathered, yet each out within a moment
// of its logging, in order, whole at a flush and at the writer's end; on a
// terminal each at once.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/log_writer.h"
#include "pseudo_terminal.h"
#include "qor_test.h"

namespace {

using qor::host::LogWriter;

// The read end of a pipe whose write end is a stream for the writer.
struct Pipe {
  int fds[2] = {-1, -1};
  std::FILE* stream = nullptr;
  Pipe() {
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    stream = ::fdopen(fds[1], "w");
  }
  ~Pipe() {
    if (stream) std::fclose(stream);
    ::close(fds[0]);
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
  }
  // What arrives until `text` is all there, or two seconds pass.
  std::string until(const std::string& text) {
    std::string seen;
    for (int i = 0; i < 200 && seen.find(text) == std::string::npos; i++) {
      seen += drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }
};

TEST(LogWriter, ToAPipeLinesAreGatheredAndStillComeOutSoonInOrder) {
  Pipe p;
  ASSERT_NE(p.stream, nullptr);
  LogWriter w;
  w.setStream(p.stream);
  std::string expected;
  for (int i = 0; i < 1000; i++) {
    std::string line = "NOTE: line " + std::to_string(i) + "\n";
    w.write(line);
    expected += line;
  }
  // Nobody flushes: the writer's own thread sends them within its delay.
  EXPECT_EQ(p.until("NOTE: line 999\n"), expected);

  // A flush sends what waits at once; so does the writer's end.
  w.write("NOTE: one more\n");
  w.flush();
  EXPECT_EQ(p.drain(), "NOTE: one more\n");
  {
    LogWriter last;
    last.setStream(p.stream);
    last.write("NOTE: the last\n");
  }
  EXPECT_EQ(p.drain(), "NOTE: the last\n");
}

TEST(LogWriter, AChangeOfStreamSendsTheOldStreamsLinesFirst) {
  Pipe a, b;
  ASSERT_NE(a.stream, nullptr);
  ASSERT_NE(b.stream, nullptr);
  LogWriter w;
  w.setStream(a.stream);
  w.write("to a\n");
  w.setStream(b.stream);
  EXPECT_EQ(a.drain(), "to a\n");
  w.write("to b\n");
  w.setStream(nullptr);
  EXPECT_EQ(b.drain(), "to b\n");
  w.write("to nobody\n");
  EXPECT_EQ(a.drain() + b.drain(), "");
}

TEST(LogWriter, AFaultHandlerWritesWhatWaits) {
  Pipe p;
  ASSERT_NE(p.stream, nullptr);
  LogWriter w;
  w.setStream(p.stream);
  w.write("ERROR: before the fault\n");
  w.flushForFault();
  EXPECT_EQ(p.drain().substr(0, 24), "ERROR: before the fault\n");
}

TEST(LogWriter, OnATerminalEachLineGoesAtOnce) {
  qortest::PseudoTerminal tty(80);
  ASSERT_TRUE(tty.ok());
  std::FILE* stream = ::fdopen(::dup(tty.slave), "w");
  ASSERT_NE(stream, nullptr);
  {
    LogWriter w;
    w.setStream(stream);
    w.write("NOTE: at once\n");
    EXPECT_NE(tty.drain().find("NOTE: at once"), std::string::npos);
  }
  std::fclose(stream);
}

}  // namespace
