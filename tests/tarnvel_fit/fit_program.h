// Runs a TARNVEL program through ./qor on the shared data and reads its JSON
// document back (the files in a temporary directory of the test).
#pragma once

#include <string>

#include "output/document.h"

namespace tarnvelfit {

// The document of the run; exitStatus, when given, gets the exit status (-1
// for a run ended by a signal, which is also a test failure).
qor::host::Document runProgram(const std::string& name, const std::string& program, int* exitStatus = nullptr);
// The same on the data sets of dataDir (a test's fixtures).
qor::host::Document runProgramOn(const std::string& dataDir, const std::string& name, const std::string& program,
                                 int* exitStatus = nullptr);

// The same with the arguments in this order; log, when given, gets the
// log's text.
qor::host::Document runProgramIn(const std::string& name, const std::string& program, const std::string& dataDir,
                                 int* exitStatus = nullptr, std::string* log = nullptr);

// The test's temporary directory of these runs.
std::string runDirectory();

// cbpp as binary rows, y = a for a case and b for the others: with their
// counts as the frequency f (empty rows left out), or a row per animal.
std::string cbppBinaryRows(bool expanded);

// Four subjects g with the same rows of x (0 to 2) and a response y of three
// categories (1 to 3) with their counts f: no variation between subjects.
std::string identicalSubjectRows();

}  // namespace tarnvelfit
