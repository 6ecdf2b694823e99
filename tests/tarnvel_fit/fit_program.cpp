#include "fit_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "output/renderers.h"
#include "qor_test.h"

namespace tarnvelfit {

std::string runDirectory() {
  const std::string dir = ::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  return dir;
}

qor::host::Document runProgramOn(const std::string& dataDir, const std::string& name, const std::string& program,
                                 int* exitStatus) {
  return runProgramIn(name, program, dataDir, exitStatus, nullptr);
}

qor::host::Document runProgramIn(const std::string& name, const std::string& program, const std::string& dataDir,
                                 int* exitStatus, std::string* log) {
  const std::string dir = runDirectory();
  const std::string base = dir + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  // One BLAS thread: OpenBLAS's threads cost a tenth of a second to start.
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " +
                          dataDir + " --out " + dir + " --log " + base + ".log --json " + base + ".json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  // The step may end with the note of a stage still to come, never by a signal.
  EXPECT_TRUE(WIFEXITED(status)) << name;
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (log) *log = qortest::readFile(base + ".log");
  qor::host::Document doc;
  std::string error;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << name << error;
  return doc;
}

qor::host::Document runProgram(const std::string& name, const std::string& program, int* exitStatus) {
  return runProgramOn(QOR_SHARED_DIR "/data", name, program, exitStatus);
}

}  // namespace tarnvelfit
