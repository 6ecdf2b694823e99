// What the post-fit service's benchmarks share: a timed step of the qor
// program with the library FITS at the work directory, and the fastest of
// three runs.
#pragma once
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace oskbench {

using Clock = std::chrono::steady_clock;
inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Step {
  double seconds;
  int exit;
};

inline Step runStep(const std::string& dir, const std::string& name, const std::string& program) {
  const std::string file = dir + "/" + name + ".qor";
  std::ofstream(file) << "libname fits '" << dir << "';\n" << program << "\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + file + " --data " + dir + " --log " + dir + "/" + name +
                          ".log --out " + dir + " --no-graphics >/dev/null";
  const auto t0 = Clock::now();
  const int status = std::system(cmd.c_str());
  return Step{since(t0), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

inline void report(const char* what, const Step& s) { std::printf("%-44s %8.3f s  exit %d\n", what, s.seconds, s.exit); }

// Best of three runs.
inline Step best(const std::string& dir, const std::string& name, const std::string& program) {
  Step b{1e300, 0};
  for (int i = 0; i < 3; i++) {
    const Step s = runStep(dir, name, program);
    if (s.seconds < b.seconds) b = s;
  }
  return b;
}

}  // namespace oskbench
