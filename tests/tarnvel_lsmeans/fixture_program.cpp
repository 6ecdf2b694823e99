/*
 * Writes a program and its CSV data to a directory, runs the qor binary on them through the shell
 * and reads the log and the JSON document back into a Run. Tests then take values from that
 * document by column name. An absent table or column is recorded as a failure and yields NaN or an
 * empty string, so the test can go on.
 */
#include "fixture_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "output/renderers.h"
#include "qor_test.h"

namespace tarnvellsm {

Run runOnData(const std::string& name, const std::string& program, const std::string& dataName,
              const std::string& csv, const std::string& extraArgs) {
  // The process id keeps parallel test processes apart. A name used again in one process reuses
  // the directory and overwrites its files.
  const std::string dir = ::testing::TempDir() + "/tarnvel_lsmeans_" + std::to_string(getpid()) + "_" + name;
  mkdir(dir.c_str(), 0700);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command starts.
  std::ofstream(dir + "/" + dataName + ".csv") << csv;
  const std::string base = dir + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " + dir +
                          " --out " + dir + " --log " + base + ".log --json " + base + ".json " + extraArgs + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << name;
  Run r;
  r.dir = dir;
  r.log = qortest::readFile(base + ".log");
  std::string error;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &r.doc, &error)) << name << error;
  return r;
}

int countInLog(const std::string& log, const std::string& text) {
  int n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

double cell(const qor::host::OutputTable* t, size_t row, const std::string& column) {
  const int c = t ? t->columnIndex(column) : -1;
  EXPECT_GE(c, 0) << (t ? t->name : "no table") << " has no column " << column;
  if (c < 0 || row >= t->rows.size()) return NAN;
  const qor::host::OutputCell& x = t->rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}

std::string text(const qor::host::OutputTable* t, size_t row, const std::string& column) {
  const int c = t ? t->columnIndex(column) : -1;
  EXPECT_GE(c, 0) << (t ? t->name : "no table") << " has no column " << column;
  if (c < 0 || row >= t->rows.size()) return "";
  std::string s = t->rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

}  // namespace tarnvellsm
