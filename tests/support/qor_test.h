// Test support: a host session for the test program, with the module-side
// anchors of the program pointing at it, and helpers to run code inside a step.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/session.h"

namespace qortest {

// The session of this test program, created on first use. Its log is kept in
// memory (not echoed) so tests can read it.
qor::host::Session& session();

// Runs body inside one step of the session (task record, step pool, end-of-task
// handlers, the xexit boundary). Returns the step's return code.
int64_t runInStep(const std::function<void()>& body, const std::string& procName = "TEST");

// The log lines recorded since the last clearLog().
const std::vector<qor::host::LogEntry>& logEntries();
void clearLog();

// The first log entry with this catalog and number, or null.
const qor::host::LogEntry* findMessage(int32_t catalog, int32_t number);

// Path of a file under the shared data or reference folders.
std::string sharedPath(const std::string& relative);

// The whole text of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// Processor seconds spent so far by the calling thread, and by the finished
// child processes this program waited for (std::system's). Timing tests
// compare these, not the wall clock, so that a loaded machine cannot fail them.
double threadCpuSeconds();
double childCpuSeconds();

// The rows of a simple CSV file (no commas inside fields), header included,
// with the quotes around a field removed; a line ending in a comma has an
// empty last field.
std::vector<std::vector<std::string>> readCsvRows(const std::string& path);

}  // namespace qortest
