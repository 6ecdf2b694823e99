// Where the log's lines go as they come. On a terminal each line is written at
// once. To a file or a pipe, lines are gathered and written together, at the
// latest kMaxDelaySeconds after the first of them, when a good amount is
// waiting, and whenever flush() is called (a program's end, a change of
// stream): a program of many short steps then costs a write now and then
// instead of one per line, and a reader of the file still sees each line
// within a moment of its logging.
#pragma once
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qor::host {

class LogWriter {
 public:
  static constexpr double kMaxDelaySeconds = 0.05;
  static constexpr size_t kBatchBytes = 1 << 16;

  LogWriter() = default;
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // What was gathered for the previous stream goes out first.
  void setStream(std::FILE* stream);
  std::FILE* stream() const { return stream_; }
  // One line, its newline included.
  void write(const std::string& line);
  void flush();
  // For a handler of a fatal signal: writes what is waiting with write(2),
  // taking no lock (the interrupted thread may hold it).
  void flushForFault() noexcept;

 private:
  void writeOutLocked();
  void run();
  std::FILE* stream_ = nullptr;
  bool gathering_ = false;  // the stream is not a terminal
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread flusher_;
  bool stop_ = false;
  std::string pending_;
};

// The writer of the current session's log, for fault handlers; null when none.
LogWriter* currentLogWriter();

}  // namespace qor::host
