#include "core/replacing_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qor::host {

bool ReplacingFile::open(const std::string& path, std::string* error) {
  discard();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (error) *error = std::strerror(EISDIR);
    return false;
  }
  std::vector<char> name(path.begin(), path.end());
  const char suffix[] = ".tmp-XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the terminating NUL
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0644);
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    if (error) *error = std::strerror(errno);
    ::close(fd);
    ::unlink(name.data());
    return false;
  }
  path_ = path;
  temp_ = name.data();
  failed_ = false;
  errno_ = 0;
  return true;
}

bool ReplacingFile::write(const char* data, size_t size) {
  if (!stream_ || failed_) return false;
  if (size > 0 && std::fwrite(data, 1, size, stream_) != size) {
    failed_ = true;
    errno_ = errno ? errno : EIO;
  }
  return !failed_;
}

bool ReplacingFile::commit(std::string* error) {
  if (!stream_) {
    if (error) *error = "the file was not opened";
    return false;
  }
  bool ok = !failed_;
  int err = errno_;
  if (ok && std::fflush(stream_) != 0) ok = false, err = errno;
  if (std::fclose(stream_) != 0 && ok) ok = false, err = errno;
  stream_ = nullptr;
  if (ok && std::rename(temp_.c_str(), path_.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(temp_.c_str());
    if (error) *error = std::strerror(err ? err : EIO);
  }
  temp_.clear();
  return ok;
}

void ReplacingFile::discard() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace qor::host
