/*
 * Launches the command-line program as a child process and hands its results back through files. A
 * run gets its own directory for the program text, the log and the output, and callers pass paths
 * under that directory to the CSV reader. Cells stay text until a caller asks for a number, so one
 * parsed table serves both name and value checks.
 */
#include "outdata_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qor_test.h"

namespace tvloutdata {

namespace {

// The process id separates test processes that share the temporary directory, and the counter
// separates calls within one process, so a repeated name still gets its own directory.
std::string newDir(const std::string& name) {
  static std::atomic<int> counter{0};
  const std::string dir =
      ::testing::TempDir() + "/tvloutdata_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + name;
  mkdir(dir.c_str(), 0700);
  return dir;
}

// A quote only toggles the state and is dropped, so 1,"x,y", gives three fields: 1, then x,y and
// an empty one.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

Run runProgram(const std::string& name, const std::string& program, const std::string& dataDir,
               const std::string& extra) {
  Run r;
  r.dir = newDir(name);
  const std::string base = r.dir + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  const std::string data = dataDir.empty() ? std::string(QOR_SHARED_DIR) + "/data" : dataDir;
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " +
                          data + " --out " + r.dir + " --log " + base + ".log " + extra + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << name;
  // system() returns a wait status, not the exit code; -1 marks a child that did not exit
  // normally.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = qortest::readFile(base + ".log");
  return r;
}

int Csv::column(const std::string& name) const {
  for (size_t k = 0; k < header.size(); k++)
    if (header[k] == name) return (int)k;
  return -1;
}

// An absent column, a row too short for it and the texts "", "." and "NA" all give NaN.
double Csv::number(size_t row, const std::string& name) const {
  const int k = column(name);
  if (k < 0 || row >= rows.size() || (size_t)k >= rows[row].size()) return NAN;
  const std::string& t = rows[row][(size_t)k];
  if (t.empty() || t == "." || t == "NA") return NAN;
  return std::strtod(t.c_str(), nullptr);
}

Csv readCsv(const std::string& path) {
  Csv c;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return c;
  c.header = split(line);
  while (std::getline(in, line))
    if (!line.empty() && line != "\r") c.rows.push_back(split(line));
  return c;
}

// The name is also the file's stem, so a program run on this directory refers to it as data=name.
std::string fixtureDir(const std::string& name, const std::string& text) {
  const std::string dir = newDir("data_" + name);
  std::ofstream(dir + "/" + name + ".csv") << text;
  return dir;
}

bool endedByStandIn(const Run& r) { return r.log.find("is not available in this release") != std::string::npos; }

}  // namespace tvloutdata
