// A file that appears at its path only when it is complete: the text goes to a
// temporary file in the same directory, renamed over the path by commit().
// A file that is never committed (a failed write, an error, an exception)
// leaves nothing behind.
#pragma once
#include <cstdio>
#include <string>

namespace qor::host {

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile() { discard(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates the temporary file for path; false with the reason in *error.
  bool open(const std::string& path, std::string* error);
  bool isOpen() const { return stream_ != nullptr; }
  const std::string& path() const { return path_; }

  // Appends; a failed write is remembered and makes commit() fail.
  bool write(const char* data, size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  bool failed() const { return failed_; }

  // Flushes, closes and renames into place; on any failure removes the
  // temporary file and returns false with the reason in *error.
  bool commit(std::string* error);
  // Removes the temporary file; the path is left as it was.
  void discard();

 private:
  std::string path_, temp_;
  std::FILE* stream_ = nullptr;
  bool failed_ = false;
  int errno_ = 0;
};

}  // namespace qor::host
