/*
 * Writes a program to a file, runs the qor binary on it through the shell and parses the JSON it
 * leaves; two further functions build CSV text for fixtures. The run functions narrow to one,
 * which does the work for the others. The program, log and JSON of a run share a base name in one
 * directory per process, so a second run under the same name overwrites them.
 */
#include "fit_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "output/renderers.h"
#include "qor_test.h"

namespace tarnvelfit {

std::string runDirectory() {
  // The process id keeps test processes running side by side apart. Some tests build this same
  // path by hand to read a log, so a change here must be made there too.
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
  // The temporary stream closes at the end of this statement, so the program is on disk before the
  // command starts.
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

std::string cbppBinaryRows(bool expanded) {
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/cbpp.csv")));
  std::string line, csv = expanded ? "herd,period,y\n" : "herd,period,y,f\n";
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
    // The split above ignores quotes, so a field must not hold a comma; here only the enclosing
    // quotes go.
    auto bare = [](std::string v) { return v.size() >= 2 && v[0] == '"' ? v.substr(1, v.size() - 2) : v; };
    const int cases = std::stoi(f[1]), size = std::stoi(f[2]);
    const std::string key = bare(f[0]) + "," + bare(f[3]) + ",";
    // With 2 cases of size 14 this gives a with 2 and b with 12: two rows with counts, or 14
    // single rows.
    for (const auto& [y, count] : {std::make_pair("a", cases), std::make_pair("b", size - cases)}) {
      if (count <= 0) continue;
      if (!expanded) csv += key + y + "," + std::to_string(count) + "\n";
      for (int k = 0; k < count && expanded; k++) csv += key + y + "\n";
    }
  }
  return csv;
}

std::string identicalSubjectRows() {
  std::ostringstream out;
  out << "g,x,y,f\n";
  // Each x has 10 observations, so a subject has 30 and the four have 120.
  const int counts[3][3] = {{5, 3, 2}, {3, 4, 3}, {2, 3, 5}};
  for (int g = 1; g <= 4; g++)
    for (int x = 0; x < 3; x++)
      for (int y = 0; y < 3; y++) out << g << "," << x << "," << y + 1 << "," << counts[x][y] << "\n";
  return out.str();
}

}  // namespace tarnvelfit
