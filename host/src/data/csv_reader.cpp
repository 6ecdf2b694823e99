// Reading a CSV file: the chunked reader on the session's threads, and the
// line reader for whatever the chunked reader leaves to it.
#include "data/csv_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/session_impl.h"
#include "data/csv_chunked_reader.h"
#include "data/csv_line_reader.h"
#include "data/data_messages.h"

namespace qor::host {

// THREADS set to "0" wins over CPUCOUNT, and without a session the answer is 1. A CPUCOUNT of "8"
// gives 8; text that atoi reads as 0 gives 1, so the result is at least 1.
int csvReadThreads() {
  Session::Impl* s = currentImpl();
  if (!s) return 1;
  auto threads = s->systemOptions.find("THREADS");
  if (threads != s->systemOptions.end() && threads->second == "0") return 1;
  auto cpus = s->systemOptions.find("CPUCOUNT");
  int n = cpus == s->systemOptions.end() ? 1 : std::atoi(cpus->second.c_str());
  return n < 1 ? 1 : n;
}

bool readCsvText(const char* data, size_t size, const std::string& name, Table* table,
                 CsvError* error, CsvNaming* naming, const CsvReadOptions* options) {
  // Only text and bytes step past the byte-order mark. data and size stay whole, because the line
  // reader skips the mark itself.
  const char* text = data;
  size_t bytes = size;
  if (bytes >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3, bytes -= 3;
  int threads = options && options->threads > 0 ? options->threads : csvReadThreads();
  // A false here is not yet an error for the caller: error is filled only by the second read,
  // which starts again from the first byte.
  if (readCsvTextInChunks(text, bytes, table, naming, threads, options ? options->chunkBytes : 0)) return true;
  // A fault (or a field near the longest value): the line reader names its line.
  return readCsvTextByLines(data, size, name, table, error, naming);
}

bool readCsvFile(const std::string& path, Table* table, CsvError* error, CsvNaming* naming,
                 const CsvReadOptions* options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved at once, since close may change errno before the message is built. After a failed open
    // fd is negative and there is nothing to close.
    int err = errno;
    if (fd >= 0) ::close(fd);
    error->number = 1;
    error->line = 0;
    error->text = dataMessageText(1, path.c_str(), std::strerror(err));
    return false;
  }
  // mmap refuses a length of zero, and a pipe has no size to map, so empty and non-regular files
  // take the read loop below.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // Mapped: the text is read in place.
    void* p = ::mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // A failed mapping is not reported; control falls through and the same descriptor is read into
    // memory.
    if (p != MAP_FAILED) {
      ::madvise(p, (size_t)st.st_size, MADV_SEQUENTIAL);
      bool ok = readCsvText(static_cast<const char*>(p), (size_t)st.st_size, path, table, error, naming, options);
      ::munmap(p, (size_t)st.st_size);
      ::close(fd);
      return ok;
    }
  }
  std::string buf;
  char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) buf.append(chunk, (size_t)n);
  int err = errno;
  ::close(fd);
  // The loop ends with 0 at the end of the file and -1 on a failure, so a partly filled buffer is
  // never parsed as if it were the whole file.
  if (n < 0) {
    error->number = 9;
    error->line = 0;
    error->text = dataMessageText(9, path.c_str(), std::strerror(err));
    return false;
  }
  return readCsvText(buf.data(), buf.size(), path, table, error, naming, options);
}


}  // namespace qor::host
