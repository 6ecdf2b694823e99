#include "core/replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qor::host {

namespace {

// The path a chain of symbolic links ends at (the path itself when it is no
// link); a relative link is read from the directory of the link. The last
// target need not exist: writing through a dangling link creates it.
bool followLinks(const std::string& path, std::string* target, int* err) {
  std::string p = path;
  std::vector<char> buf(PATH_MAX + 1);
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0 || (size_t)n >= buf.size()) {
      *err = n == 0 ? ENOENT : ENAMETOOLONG;
      return false;
    }
    std::string link(buf.data(), (size_t)n);
    if (link[0] != '/') {
      size_t slash = p.rfind('/');
      if (slash != std::string::npos) link = p.substr(0, slash + 1) + link;
    }
    p = link;
  }
  *err = ELOOP;
  return false;
}

bool fail(std::string* error, int err) {
  if (error) *error = std::strerror(err ? err : EIO);
  return false;
}

}  // namespace

bool ReplacingFile::open(const std::string& path, std::string* error) {
  discard();
  std::string target;
  int err = 0;
  if (!followLinks(path, &target, &err)) return fail(error, err);
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(error, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO: renaming over it would replace it with a regular file.
    int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(error, errno);
    struct stat now;
    if (::fstat(fd, &now) == 0 && !S_ISREG(now.st_mode) && !S_ISDIR(now.st_mode)) {
      stream_ = ::fdopen(fd, "wb");
      if (!stream_) {
        err = errno;
        ::close(fd);
        return fail(error, err);
      }
      path_ = path;
      target_ = target;
      direct_ = true;
      failed_ = false;
      errno_ = 0;
      return true;
    }
    // Replaced by a regular file since the stat: that one is replaced whole.
    ::close(fd);
  }
  std::vector<char> name(target.begin(), target.end());
  const char suffix[] = ".tmp-XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the terminating NUL
  int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(error, errno);
  ::fchmod(fd, 0644);
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    err = errno;
    ::close(fd);
    ::unlink(name.data());
    return fail(error, err);
  }
  path_ = path;
  target_ = target;
  temp_ = name.data();
  direct_ = false;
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
  if (!direct_ && ok && std::rename(temp_.c_str(), target_.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    if (!direct_) ::unlink(temp_.c_str());
    fail(error, err);
  }
  temp_.clear();
  direct_ = false;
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
  direct_ = false;
}

}  // namespace qor::host
