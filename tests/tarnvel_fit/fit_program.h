// Runs a TARNVEL program through ./qor on the shared data and reads its JSON
// document back (the files in a temporary directory of the test).
#pragma once

#include <string>

#include "output/document.h"

namespace tarnvelfit {

// The document of the run; exitStatus, when given, gets the exit status (-1
// for a run ended by a signal, which is also a test failure).
qor::host::Document runProgram(const std::string& name, const std::string& program, int* exitStatus = nullptr);
// The same on the data sets of dataDir; log, when given, gets the log's text.
qor::host::Document runProgramOn(const std::string& name, const std::string& program, const std::string& dataDir,
                                 int* exitStatus = nullptr, std::string* log = nullptr);

}  // namespace tarnvelfit
