// What the Tarnvel benchmarks share: a timed step of the qor program over a
// generated data set "big" and the host's CSV read of it, the fastest of
// several runs each.
#pragma once
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "data/csv_reader.h"

namespace tvlbench {

using Clock = std::chrono::steady_clock;
inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The wall time of "proc tarnvel data=big options; statements run;"; -1 when
// it did not end with the return code.
inline double timeStep(const std::string& dir, const std::string& options, const std::string& statements, int code,
                       int runs) {
  const std::string program = dir + "/step.qor", log = dir + "/step.log";
  std::ofstream(program) << "proc tarnvel data=big " << options << "; " << statements << " run;\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + program + " --data " + dir + " --log " + log +
                          " --listing " + dir + "/step.lst >/dev/null 2>&1";
  double best = -1;
  for (int k = 0; k < runs; k++) {
    auto t0 = Clock::now();
    const int status = std::system(cmd.c_str());
    const double t = since(t0);
    if (!WIFEXITED(status)) return -1;
    best = best < 0 ? t : std::min(best, t);
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A step that ends with 0 logs no return code.
  const std::string want = "return code " + std::to_string(code) + ".";
  const bool ok = code == 0 ? text.find("ended with return code") == std::string::npos : text.find(want) != std::string::npos;
  if (!ok) {
    std::fprintf(stderr, "the step did not end with %s:\n%s\n", want.c_str(), text.c_str());
    return -1;
  }
  return best;
}

// The host's read of the CSV file; -1 when it fails.
inline double csvRead(const std::string& csv, int runs) {
  double best = -1;
  for (int k = 0; k < runs; k++) {
    auto t0 = Clock::now();
    qor::host::Table table;
    qor::host::CsvError error;
    if (!qor::host::readCsvFile(csv, &table, &error)) {
      std::fprintf(stderr, "read failed: %s\n", error.text.c_str());
      return -1;
    }
    const double t = since(t0);
    best = best < 0 ? t : std::min(best, t);
  }
  return best;
}

}  // namespace tvlbench
