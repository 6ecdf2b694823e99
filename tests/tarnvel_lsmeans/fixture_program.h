// Runs a TARNVEL program through ./qor on a small data set written by the
// test (CSV text) and reads back its JSON document and its log.
#pragma once

#include <string>

#include "output/document.h"

namespace tarnvellsm {

struct Run {
  qor::host::Document doc;
  std::string log;
};

Run runOnData(const std::string& name, const std::string& program, const std::string& dataName,
              const std::string& csv);

// Times the log holds the text.
int countInLog(const std::string& log, const std::string& text);

}  // namespace tarnvellsm
