// A pseudo-terminal for tests of what goes to a terminal only: the test writes
// to `slave` (a terminal in raw mode, of the given width) and reads what
// arrived from `master`.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace qortest {

struct PseudoTerminal {
  int master = -1, slave = -1;

  explicit PseudoTerminal(int columns = 80) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name) slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    struct termios t {};
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
    struct winsize ws {};
    ws.ws_col = (unsigned short)columns;
    ws.ws_row = 24;
    ioctl(slave, TIOCSWINSZ, &ws);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return master >= 0 && slave >= 0; }

  // Everything written to the terminal since the last call.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
    return out;
  }
};

// Unsets CI for the life of the object (CI itself sets it) and restores it.
struct WithoutCi {
  std::string saved;
  bool had;
  WithoutCi() : had(getenv("CI") != nullptr) {
    if (had) saved = getenv("CI");
    unsetenv("CI");
  }
  ~WithoutCi() {
    if (had) setenv("CI", saved.c_str(), 1);
  }
};

}  // namespace qortest
