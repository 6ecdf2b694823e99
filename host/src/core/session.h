// The host session: one control block, service table, host-kernel handle, option
// and macro stores, catalogs and log for the life of a program run.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "qor/gcb.h"
#include "qor/services.h"

namespace qor::host {

// One line of the log as the host recorded it.
struct LogEntry {
  enum Kind { Plain, Note, Warning, Error, InternalError };
  Kind kind = Plain;
  int32_t catalog = -1;   // -1 for literal lines
  int32_t number = -1;
  std::string text;       // the final line, prefix included
  std::vector<std::string> args;  // each argument as the format consumed it
};

struct SessionOptions {
  std::string moduleDir;      // where the module libraries are; empty = beside the program
  std::string dataDir = ".";  // one-level data-set names
  std::string outDir = ".";   // output data sets
  std::string programDir = ".";
  bool echoLog = true;        // write log lines to the log stream as they come
};

class Session;

// A step in progress; reachable from the services through the control block.
struct StepState;

class Session {
 public:
  explicit Session(const SessionOptions& options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static Session* current();
  Gcb* gcb() { return gcb_; }
  const SessionOptions& options() const { return options_; }

  // Runs body as the body of one step named procName: task record, step pool,
  // end-of-task handlers and the step boundary that xexit unwinds to.
  // Returns the step's return code.
  int64_t runStep(const std::string& procName, const std::function<void()>& body,
                  const std::string& stepText = "", int64_t stepLine = 0);

  // Loads the module library lib<name>.so once per session; null on failure.
  struct LoadedModule* loadModule(const std::string& name, std::string* error);

  // Log.
  // What was logged to the previous stream is written out first.
  void setLogStream(std::FILE* f) { logWriter_.setStream(f); }
  void flushLog() { logWriter_.flush(); }
  LogWriter* logWriter() { return &logWriter_; }
  void setListingStream(std::FILE* f) { listingStream_ = f; }
  std::FILE* listingStream() const { return listingStream_; }
  void log(LogEntry entry);
  const std::vector<LogEntry>& logEntries() const { return logEntries_; }
  void clearLog() { logEntries_.clear(); }
  int64_t highestReturnCode() const { return highestRc_; }
  // The second code the last step's xexit gave (0 when it ended otherwise).
  int64_t lastSecondCode() const { return lastSecondCode_; }

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  SessionOptions options_;
  Gcb* gcb_ = nullptr;
  std::unique_ptr<Impl> impl_;
  LogWriter logWriter_;
  std::FILE* listingStream_ = nullptr;
  int64_t lastSecondCode_ = 0;
  std::vector<LogEntry> logEntries_;
  int64_t highestRc_ = 0;
};

}  // namespace qor::host
