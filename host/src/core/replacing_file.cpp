#include "core/replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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

// The temporary files open now, for a handler of a fatal signal: fixed storage,
// a name is written before its slot is marked in use.
struct TempSlot {
  std::atomic<bool> used{false};
  char name[PATH_MAX];
};
TempSlot gTempSlots[32];

int claimSlot(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  static std::atomic<bool> claiming{false};
  // A short spin: slots are claimed by the thread that opens an output file.
  while (claiming.exchange(true, std::memory_order_acquire)) {
  }
  int found = -1;
  for (int i = 0; i < (int)(sizeof gTempSlots / sizeof gTempSlots[0]); i++) {
    if (!gTempSlots[i].used.load(std::memory_order_relaxed)) {
      std::memcpy(gTempSlots[i].name, name.c_str(), name.size() + 1);
      gTempSlots[i].used.store(true, std::memory_order_release);
      found = i;
      break;
    }
  }
  claiming.store(false, std::memory_order_release);
  return found;
}

void releaseSlot(int* slot) {
  if (*slot >= 0) gTempSlots[*slot].used.store(false, std::memory_order_release);
  *slot = -1;
}

// A short name beside the target: a long target name must not push the
// temporary one past NAME_MAX. O_EXCL makes it the process's own.
int createTemporary(const std::string& target, mode_t mode, std::string* name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
      // No entropy yet: the clock, the process and a counter still differ per try.
      struct timespec ts;
      ::clock_gettime(CLOCK_REALTIME, &ts);
      unsigned long long x = (unsigned long long)ts.tv_nsec ^ ((unsigned long long)ts.tv_sec << 30) ^
                             ((unsigned long long)::getpid() << 16) ^ counter.fetch_add(1);
      for (unsigned char& b : bytes) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        b = (unsigned char)(x >> 56);
      }
    }
    std::string candidate = dir + ".qor-";
    for (unsigned char b : bytes) candidate += kLetters[b % (sizeof kLetters - 1)];
    candidate += ".tmp";
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string ReplacingFile::displayName() const { return path_ == "-" ? "standard output" : path_; }

bool ReplacingFile::open(const std::string& path, std::string* error) {
  discard();
  // The kernel's own view of the path: a link such as /dev/stdout may end at a
  // pipe or a terminal that has no name to follow to.
  struct stat seen, out;
  bool seenOk = path != "-" && ::stat(path.c_str(), &seen) == 0;
  // The file standard output writes to already (the listing's, as a rule) is
  // written through it: a rename would leave the listing in an unlinked file.
  bool isStdout = path == "-" || (seenOk && !S_ISDIR(seen.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 &&
                                  out.st_dev == seen.st_dev && out.st_ino == seen.st_ino);
  if (isStdout) {
    stream_ = stdout;
    path_ = target_ = path;
    direct_ = stdout_ = true;
    failed_ = false;
    errno_ = 0;
    return true;
  }
  std::string target;
  int err = 0;
  if (!followLinks(path, &target, &err)) return fail(error, err);
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  bool special = seenOk && !S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode);
  if (!special && exists && S_ISDIR(st.st_mode)) return fail(error, EISDIR);
  if (special || (exists && !S_ISREG(st.st_mode))) {
    // A device or FIFO: renaming over it would replace it with a regular file.
    int fd = ::open(special ? path.c_str() : target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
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
      stdout_ = false;
      failed_ = false;
      errno_ = 0;
      return true;
    }
    // Replaced by a regular file since the stat: that one is replaced whole.
    ::close(fd);
    exists = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  std::string name;
  int fd = createTemporary(target, 0666, &name);
  if (fd < 0) return fail(error, errno);
  if (exists) {
    // The group first: changing it clears the set-group-ID bit set below. A
    // group the process is not in is refused, and the file keeps its own.
    if (::fchown(fd, (uid_t)-1, st.st_gid) != 0) {
    }
    ::fchmod(fd, st.st_mode & 07777);
  }
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return fail(error, err);
  }
  path_ = path;
  target_ = target;
  temp_ = name;
  slot_ = claimSlot(temp_);
  direct_ = stdout_ = false;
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
  if (stdout_) {
    // Standard output stays open for the listing and whatever follows.
    if (ok && std::ferror(stream_)) ok = false, err = EIO;
  } else if (std::fclose(stream_) != 0 && ok) {
    ok = false, err = errno;
  }
  stream_ = nullptr;
  if (!direct_ && ok && std::rename(temp_.c_str(), target_.c_str()) != 0) ok = false, err = errno;
  if (!ok && !direct_) ::unlink(temp_.c_str());
  releaseSlot(&slot_);
  if (!ok) fail(error, err);
  temp_.clear();
  direct_ = stdout_ = false;
  return ok;
}

void ReplacingFile::discard() {
  if (stream_) {
    if (stdout_)
      std::fflush(stream_);
    else
      std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  releaseSlot(&slot_);
  direct_ = stdout_ = false;
}

void ReplacingFile::removeTemporariesFromSignal() {
  for (TempSlot& s : gTempSlots)
    if (s.used.load(std::memory_order_acquire)) ::unlink(s.name);
}

}  // namespace qor::host
