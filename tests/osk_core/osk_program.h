// Runs a program through the qor executable on the shared data and gives back
// its exit code, log and JSON document.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "qor_test.h"

namespace oskprog {

using qortest::readFile;

struct ProgramRun {
  int exitCode = -1;
  std::string log, json;
};

inline ProgramRun runProgram(const std::string& program) {
  // A directory of its own, so that no file of an earlier run is read back.
  std::string dir = ::testing::TempDir() + "/osk_core_XXXXXX";
  if (!mkdtemp(dir.data())) ADD_FAILURE() << "no temporary directory";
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
