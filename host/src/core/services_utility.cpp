// Utility (scratch) members of the step: byte-addressed, discarded when the
// step ends. A member is held in memory while it is small (the likelihood
// passes read a whole crossproduct back on every evaluation) and moves to an
// unnamed temporary file once it grows past the limits; both forms position,
// read, write and fail alike.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <memory>
#include <unordered_set>

#include "core/host_pools.h"
#include "core/host_services.h"
#include "core/session_impl.h"
#include "qor/utility_file.h"

namespace qor::host {

// The memory of a member held in memory: from malloc while it is small, a
// mapping of its own once it is large, so that it grows by remapping, never
// by a copy into fresh memory (malloc keeps blocks of up to 32 MiB on its
// heap once large blocks were freed, and realloc then copies them).
struct FreeHeld {
  int64_t mappedBytes = 0;  // the mapping's length, 0 for a block from malloc
  void operator()(unsigned char* p) const {
    if (mappedBytes > 0) (void)munmap(p, (size_t)mappedBytes);
    else std::free(p);
  }
};

struct UtilityFile {
  std::FILE* f = nullptr;                // null while the member is held in memory
  std::unique_ptr<unsigned char, FreeHeld> held;  // the content in memory: length bytes of it
  int64_t heldCapacity = 0;
  std::string member;
  int64_t position = 0;
  int64_t length = 0;   // logical length: bytes written so far
  bool lastWasWrite = false;
  bool needSeek = false;
};

// A member goes to its file beyond these sizes (one member, all the step's
// members in memory together): large enough that the data pass of a million
// observations stays in memory (writing it to a file and reading it back cost
// more than the pass's own work), and at most a quarter of the memory free
// when first asked, never below 64 and 128 MiB.
struct HeldLimits {
  int64_t member, step;
};
static HeldLimits& heldLimits() {
  static HeldLimits limits = [] {
    const int64_t quarter = availableMemoryBytes() / 4;
    const int64_t step = std::max(int64_t(128) << 20, std::min(int64_t(1) << 30, quarter));
    return HeldLimits{std::min(int64_t(512) << 20, step / 2), step};
  }();
  return limits;
}

// Handles the modules hold are checked against the live members, so a stale
// handle fails instead of touching freed memory.
std::unordered_set<UtilityFile*>& liveUtilityFiles() {
  static std::unordered_set<UtilityFile*> live;
  return live;
}

void setHeldUtilityLimits(int64_t member, int64_t step, int64_t* oldMember, int64_t* oldStep) {
  HeldLimits& limits = heldLimits();
  if (oldMember) *oldMember = limits.member;
  if (oldStep) *oldStep = limits.step;
  limits.member = member;
  limits.step = step;
}

void closeStepUtilityFiles(StepState* step) {
  for (UtilityFile* u : step->utilityFiles) {
    liveUtilityFiles().erase(u);
    if (u->f) std::fclose(u->f);
    delete u;
  }
  step->utilityFiles.clear();
}

}  // namespace qor::host

using namespace qor::host;

namespace {
UtilityFile* asFile(void* h) {
  UtilityFile* u = static_cast<UtilityFile*>(h);
  return u && liveUtilityFiles().count(u) ? u : nullptr;
}

bool seekTo(UtilityFile* u) {
  if (!u->needSeek) return true;
  if (fseeko(u->f, (off_t)u->position, SEEK_SET) != 0) return false;
  u->needSeek = false;
  return true;
}

// Bytes the step's members hold in memory, u's own not counted.
int64_t heldByOthers(const UtilityFile* u) {
  int64_t n = 0;
  if (StepState* step = currentStep())
    for (const UtilityFile* o : step->utilityFiles)
      if (o != u && !o->f) n += o->length;
  return n;
}

// Moves a member held in memory to a temporary file with its content.
bool moveToFile(UtilityFile* u) {
  std::FILE* f = std::tmpfile();
  if (!f) return false;
  if (u->length > 0 && std::fwrite(u->held.get(), 1, (size_t)u->length, f) != (size_t)u->length) {
    std::fclose(f);
    return false;
  }
  u->f = f;
  u->held.reset();
  u->held.get_deleter().mappedBytes = 0;
  u->heldCapacity = 0;
  u->lastWasWrite = true;
  u->needSeek = true;
  return true;
}

// The memory of a member held in memory grown to capacity bytes, its content
// kept; null when there is none (the member keeps what it has).
unsigned char* growHeld(UtilityFile* u, int64_t capacity) {
  const int64_t kMappedFrom = int64_t(1) << 20;
  FreeHeld& how = u->held.get_deleter();
  if (capacity < kMappedFrom && how.mappedBytes == 0) {
    void* grown = std::realloc(u->held.get(), (size_t)capacity);
    if (!grown) return nullptr;
    (void)u->held.release();
    u->held.reset(static_cast<unsigned char*>(grown));
    return u->held.get();
  }
  const int64_t page = 4096;
  const int64_t bytes = (capacity + page - 1) / page * page;
  if (how.mappedBytes >= bytes) return u->held.get();
  void* grown;
  if (how.mappedBytes > 0) {
    grown = mremap(u->held.get(), (size_t)how.mappedBytes, (size_t)bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return nullptr;
    (void)u->held.release();
  } else {
    grown = mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return nullptr;
    if (u->length > 0) std::memcpy(grown, u->held.get(), (size_t)u->length);
    u->held.reset();
  }
  how.mappedBytes = bytes;
  u->held.reset(static_cast<unsigned char*>(grown));
  return u->held.get();
}

// Writes bytes at the position of a member held in memory; a gap behind the
// end reads as zeros, as in a file. False when the member must go to its file.
bool writeHeld(UtilityFile* u, const void* buffer, int64_t bytes) {
  if (bytes == 0) return true;  // extends nothing, as an empty write to a file
  const int64_t end = u->position + bytes;
  const HeldLimits& limits = heldLimits();
  if (end > u->length && (end > limits.member || heldByOthers(u) + end > limits.step)) return false;
  if (end > u->heldCapacity) {
    const int64_t capacity = std::max(end, std::min(2 * u->heldCapacity, limits.member));
    // On failure the member keeps its memory (and goes to its file).
    unsigned char* grown = growHeld(u, capacity);
    if (!grown) return false;
    u->heldCapacity = capacity;
    adviseHugePages(grown, capacity);
  }
  if (u->position > u->length) std::memset(u->held.get() + u->length, 0, (size_t)(u->position - u->length));
  std::memcpy(u->held.get() + u->position, buffer, (size_t)bytes);
  u->position = end;
  u->length = std::max(u->length, end);
  return true;
}
}  // namespace

QorStatus qorh_xcopen(void** file, const void* request) {
  StepState* step = currentStep();
  if (!file || !request || !step) return QOR_ST_INVALID_ARG;
  const UtilityOpenRequest* r = static_cast<const UtilityOpenRequest*>(request);
  std::string member(r->member, 8);
  while (!member.empty() && member.back() == ' ') member.pop_back();
  // Opening a member that exists replaces it.
  for (auto it = step->utilityFiles.begin(); it != step->utilityFiles.end(); ++it) {
    if (!member.empty() && (*it)->member == member) {
      UtilityFile* old = *it;
      liveUtilityFiles().erase(old);
      if (old->f) std::fclose(old->f);
      delete old;
      step->utilityFiles.erase(it);
      break;
    }
  }
  UtilityFile* u = new UtilityFile;
  u->member = member;
  step->utilityFiles.push_back(u);
  liveUtilityFiles().insert(u);
  *file = u;
  return QOR_ST_UTIL_CREATED;
}

int32_t qorh_xcwrite(void* file, const void* buffer, int64_t bytes) {
  UtilityFile* u = asFile(file);
  if (!u || bytes < 0 || (bytes > 0 && !buffer)) return -1;
  if (!u->f) {
    if (writeHeld(u, buffer, bytes)) return 0;
    if (!moveToFile(u)) return -1;
  }
  if (!u->lastWasWrite) u->needSeek = true;
  if (!seekTo(u)) return -1;
  u->lastWasWrite = true;
  if (bytes && std::fwrite(buffer, 1, (size_t)bytes, u->f) != (size_t)bytes) {
    u->needSeek = true;
    return -1;
  }
  u->position += bytes;
  u->length = std::max(u->length, u->position);
  return 0;
}

int32_t qorh_xcread(void* file, void* buffer, int64_t bytes) {
  UtilityFile* u = asFile(file);
  if (!u || bytes < 0 || (bytes > 0 && !buffer)) return -1;
  // Nothing beyond what was written may be read (a reset member reads as empty).
  if (u->position + bytes > u->length) return -1;
  if (!u->f) {
    if (bytes) std::memcpy(buffer, u->held.get() + u->position, (size_t)bytes);
    u->position += bytes;
    return 0;
  }
  if (u->lastWasWrite) u->needSeek = true;
  if (!seekTo(u)) return -1;
  u->lastWasWrite = false;
  if (bytes && std::fread(buffer, 1, (size_t)bytes, u->f) != (size_t)bytes) {
    u->needSeek = true;
    return -1;
  }
  u->position += bytes;
  return 0;
}

int32_t qorh_xcpntd(void* file, double offset) {
  UtilityFile* u = asFile(file);
  if (!u) return -1;
  if (offset == -2.0) {
    // Reset: position 0 and the logical content discarded.
    if (!u->f) {
      // The memory is kept for what the member is written with next.
    } else {
      std::fflush(u->f);
      if (ftruncate(fileno(u->f), 0) != 0) return -1;
    }
    u->position = 0;
    u->length = 0;
    u->needSeek = true;
    return 0;
  }
  if (!(offset >= 0) || offset != std::floor(offset) || offset > 9.0e18) return -1;
  // Pointing where the stream already is keeps its buffer: a seek would
  // drop it, and the passes point at every subject's record in turn.
  if ((int64_t)offset == u->position) return 0;
  u->position = (int64_t)offset;
  u->needSeek = true;
  return 0;
}

int32_t qorh_xcnoted(void* file, double* position) {
  UtilityFile* u = asFile(file);
  if (!u || !position) return -1;
  *position = (double)u->position;
  return 0;
}

int32_t qorh_xcclose(void* file, int64_t mode) {
  UtilityFile* u = asFile(file);
  StepState* step = currentStep();
  if (!u) return -1;
  if (mode == 0) return 0;  // kept until the step ends
  if (step) {
    auto& v = step->utilityFiles;
    v.erase(std::remove(v.begin(), v.end(), u), v.end());
  }
  liveUtilityFiles().erase(u);
  if (u->f) std::fclose(u->f);
  delete u;
  return 0;
}
