// Gathered writes of the log (see log_writer.h).
#include "core/log_writer.h"

#include <unistd.h>

#include <chrono>

namespace qor::host {

LogWriter::~LogWriter() {
  {
    // The block ends before join(), because run() needs mutex_ to see stop_ and return; joining
    // with it held would hang.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    writeOutLocked();
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void LogWriter::setStream(std::FILE* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeOutLocked();
  stream_ = stream;
  gathering_ = stream && isatty(fileno(stream)) != 1;
}

void LogWriter::write(const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!stream_) return;
  if (!gathering_) {
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
    return;
  }
  // Only the line that ends an empty pending_ starts or wakes the flusher; later ones ride on its
  // delay. The thread starts with the first such line, so a session on a terminal has none.
  const bool first = pending_.empty();
  pending_ += line;
  if (pending_.size() >= kBatchBytes) {
    writeOutLocked();
    return;
  }
  if (!first) return;
  if (!flusher_.joinable()) {
    stop_ = false;
    flusher_ = std::thread([this] { run(); });
  }
  lock.unlock();
  wake_.notify_one();
}

void LogWriter::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeOutLocked();
}

void LogWriter::writeOutLocked() {
  if (!stream_) {
    pending_.clear();
    return;
  }
  if (!pending_.empty()) std::fwrite(pending_.data(), 1, pending_.size(), stream_);
  pending_.clear();
  // This also empties stdio's own buffer. flushForFault() writes past that buffer straight to the
  // descriptor, so text left there would come out late or not at all.
  std::fflush(stream_);
}

void LogWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (stop_) break;
    // Lines that come meanwhile join the ones waiting.
    wake_.wait_for(lock, std::chrono::duration<double>(kMaxDelaySeconds), [this] { return stop_; });
    // The wait gave up mutex_, so write() may have sent a full batch meanwhile; pending_ is then
    // empty and this only flushes.
    writeOutLocked();
  }
}

void LogWriter::flushForFault() noexcept {
  std::FILE* stream = stream_;
  if (!stream || pending_.empty()) return;
  const char* p = pending_.data();
  size_t left = pending_.size();
  const int fd = fileno(stream);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= (size_t)n;
  }
}

}  // namespace qor::host
