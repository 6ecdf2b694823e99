// Runs a program through the qor executable on the shared data and gives back
// its exit code, log and JSON document.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qor_test.h"

namespace oskprog {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProgramRun {
  int exitCode = -1;
  std::string log, json;
};

inline ProgramRun runProgram(const std::string& program) {
  static int serial = 0;
  const std::string dir = ::testing::TempDir() + "/osk_core_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/p.qor") << program;
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/p.qor --data " + qortest::sharedPath("data") +
                          " --out " + dir + " --log " + dir + "/p.log --json " + dir + "/p.json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ProgramRun r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = readFile(dir + "/p.log");
  r.json = readFile(dir + "/p.json");
  return r;
}

}  // namespace oskprog
