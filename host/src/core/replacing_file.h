// A file that appears at its path only when it is complete: the text goes to a
// temporary file in the same directory, renamed over the path by commit().
// A file that is never committed (a failed write, an error, an exception)
// leaves nothing behind.
//
// A path that names a symbolic link replaces the file the link ends at and keeps
// the link. An existing target that is not a regular file (a device, a FIFO) is
// written directly, since renaming over it would put a regular file in its place;
// such a write cannot be taken back. "-" is standard output, written directly too.
// A directory is refused.
//
// The replacement gets the old file's mode bits (and its group, when the
// process may set it); a new file gets what open() gives under the umask.
// A file with other hard links is replaced as one name: the other names keep
// the old text (the price of replacing atomically).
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

  // Creates the temporary file for path (or opens a device, FIFO or standard
  // output there); false with the reason in *error.
  bool open(const std::string& path, std::string* error);
  bool isOpen() const { return stream_ != nullptr; }
  const std::string& path() const { return path_; }
  // The path as messages show it ("standard output" for "-").
  std::string displayName() const;
  // True when the target is written in place (a device, FIFO or standard output).
  bool direct() const { return direct_; }

  // Appends; a failed write is remembered and makes commit() fail.
  bool write(const char* data, size_t size);
  bool write(const std::string& text) { return write(text.data(), text.size()); }
  bool failed() const { return failed_; }

  // Flushes, closes and renames into place; on any failure removes the
  // temporary file and returns false with the reason in *error.
  bool commit(std::string* error);
  // Removes the temporary file; the path is left as it was (a direct target
  // keeps what was written to it already).
  void discard();

  // Removes the temporary files of every open ReplacingFile. Only
  // async-signal-safe calls: for a handler of a signal that ends the process.
  static void removeTemporariesFromSignal();

 private:
  std::string path_, target_, temp_;
  std::FILE* stream_ = nullptr;
  int slot_ = -1;  // entry in the table of temporaries a signal handler removes
  bool direct_ = false;
  bool stdout_ = false;
  bool failed_ = false;
  int errno_ = 0;
};

}  // namespace qor::host
