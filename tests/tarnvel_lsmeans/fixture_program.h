// Runs a TARNVEL program through ./qor on a small data set written by the
// test (CSV text) and reads back its JSON document and its log.
#pragma once

#include <string>

#include "output/document.h"

namespace tarnvellsm {

struct Run {
  qor::host::Document doc;
  std::string log;
  std::string dir;  // the run's directory: its data and output data sets
};

// extraArgs: further options of the run (e.g. "--no-graphics").
Run runOnData(const std::string& name, const std::string& program, const std::string& dataName,
              const std::string& csv, const std::string& extraArgs = "");

// Times the log holds the text.
int countInLog(const std::string& log, const std::string& text);

// A number or integer cell (missing when the row or column is absent, which is also a
// test failure) and a text cell without its trailing blanks.
double cell(const qor::host::OutputTable* t, size_t row, const std::string& column);
std::string text(const qor::host::OutputTable* t, size_t row, const std::string& column);

}  // namespace tarnvellsm
