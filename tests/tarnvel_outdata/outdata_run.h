// Runs a TARNVEL program through ./qor and reads back the data sets it wrote
// to its --out directory (a temporary directory of the test).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tvloutdata {

struct Run {
  int exitStatus = -1;
  std::string dir;   // the --out directory
  std::string log;
};

// dataDir empty: the shared data. Extra arguments follow the CLI's own.
Run runProgram(const std::string& name, const std::string& program, const std::string& dataDir = "",
               const std::string& extra = "");

// A CSV data set: its header and its rows as texts ("" for a file that is absent).
struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int column(const std::string& name) const;
  double number(size_t row, const std::string& name) const;  // NaN for a missing value
};
Csv readCsv(const std::string& path);

// Writes text to file name in a new temporary directory; the directory.
std::string fixtureDir(const std::string& name, const std::string& text);

// True when the step was ended by a stage still to come: the data sets are
// then not written, and the test says so and skips.
bool endedByStandIn(const Run& r);

}  // namespace tvloutdata

#define SKIP_WHILE_STAND_IN(run)                                                                   \
  if (tvloutdata::endedByStandIn(run)) GTEST_SKIP() << "a stage still to come ends the step: " \
                                                    << (run).log.substr(0, 300)
