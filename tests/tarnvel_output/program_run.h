// Runs a TARNVEL program through ./qor on the shared data and reads its JSON
// document back (the files in a temporary directory of the test).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace tvlout {

// The temporary directory the programs run in.
inline std::string programDir() {
  const std::string dir = ::testing::TempDir() + "/tarnvel_program_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  return dir;
}

// The data sets are those of dataDir, the shared data without one.
inline qor::host::Document runProgram(const std::string& name, const std::string& program,
                                      const std::string& dataDir = QOR_SHARED_DIR "/data") {
  const std::string base = programDir() + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data '" +
                          dataDir + "' --log " + base + ".log --json " + base + ".json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << name;
  qor::host::Document doc;
  std::string error;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << name << error;
  return doc;
}

}  // namespace tvlout
