// Opening, positioning, writing and reading the UTDATA and UTOBS members.
#include "state/tvl_utility_files.h"

#include <cstring>

#include "state/tvl_step.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/utility_file.h"
#include "state/tvl_state.h"

namespace {

// A status of the open request whose bits outside 0x7FC00000 are these is a
// success.
const uint32_t kOpened = 0x1F822u;

// Returns 0 on success and 6 on any failure. A handle that is already set is not opened again,
// only repositioned, so callers may repeat the call; a new handle is stored only once the open has
// succeeded.
int32_t open(void** handle, const char* member) {
  if (*handle) return xcpntd(*handle, -2.0) < 0 ? 6 : 0;
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.library, "WORK    ", 8);
  const size_t n = std::strlen(member);
  // The length counts one more than the characters, so "UTDATA" gives 7. The name must fit in
  // r.member, which is blank-padded and not null-terminated.
  r.nameLength = (int16_t)(n + 1);
  std::memset(r.member, ' ', sizeof r.member);
  std::memcpy(r.member, member, n);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x04000008;
  void* file = nullptr;
  const QorStatus st = xcopen(&file, &r);
  if ((st & ~0x7FC00000u) != kOpened || !file) return 6;
  *handle = file;
  return 0;
}

}  // namespace

int32_t tvlutOpenMember(void** handle, const char* member) { return open(handle, member); }

int32_t tvlutOpenData(TvlProcState* s) {
  if (!s->utilFiles) s->utilFiles = tvlNew<TvlUtilFiles>();
  return open(&s->utilFiles->dataMember, "UTDATA");
}

// Record k starts at byte k * bytes (k = 3 with 40-byte records: 120), so one member needs the
// same record size in every call.
int32_t tvlutWriteData(TvlProcState* s, int64_t k, const void* record, int64_t bytes) {
  void* file = s->utilFiles ? s->utilFiles->dataMember : nullptr;
  if (!file || xcpntd(file, (double)k * (double)bytes) < 0) return 6;
  return xcwrite(file, record, bytes) < 0 ? 6 : 0;
}

int32_t tvlutRunBegin(TvlProcState* s, TvlRecordRun* run, void* member, int64_t first, int64_t recordBytes) {
  std::memset(run, 0, sizeof *run);
  if (!member || recordBytes <= 0) return 6;
  run->member = member;
  run->recordBytes = recordBytes;
  run->first = first;
  const int64_t kBlockBytes = 64 << 10;
  // Whole records only: 40-byte records give 65536 / 40 = 1638 per block, and a record of 64K or
  // more gets a block of its own.
  run->capacity = recordBytes < kBlockBytes ? kBlockBytes / recordBytes : 1;
  run->block = static_cast<char*>(vmalcp_handler(s->byGroupPool, run->capacity * recordBytes, 0x3004));
  return run->block ? 0 : 6;
}

// Must also follow the last tvlutRunPut, or the records still held never reach the member. Success
// moves first past them, so the run can go on; failure leaves first and held as they were.
int32_t tvlutRunEnd(TvlRecordRun* run) {
  if (run->held == 0) return 0;
  const int64_t bytes = run->held * run->recordBytes;
  if (!run->member || xcpntd(run->member, (double)run->first * (double)run->recordBytes) < 0) return 6;
  if (xcwrite(run->member, run->block, bytes) < 0) return 6;
  run->first += run->held;
  run->held = 0;
  return 0;
}

// A full block is written only when the next record arrives. If that write fails, the new record
// is not taken.
int32_t tvlutRunPut(TvlRecordRun* run, const void* record) {
  if (run->held == run->capacity && tvlutRunEnd(run) != 0) return 6;
  std::memcpy(run->block + run->held * run->recordBytes, record, (size_t)run->recordBytes);
  run->held++;
  return 0;
}

int32_t tvlutReadData(TvlProcState* s, int64_t k, void* record, int64_t bytes) {
  void* file = s->utilFiles ? s->utilFiles->dataMember : nullptr;
  if (!file || xcpntd(file, (double)k * (double)bytes) < 0) return 6;
  return xcread(file, record, bytes) < 0 ? 6 : 0;
}

int32_t tvlutOpenIndex(TvlProcState* s) {
  if (!s->utilFiles) s->utilFiles = tvlNew<TvlUtilFiles>();
  return open(&s->utilFiles->indexMember, "UTOBS");
}

int32_t tvlutWriteIndex(TvlProcState* s, int64_t k, const int64_t* record, int64_t cells) {
  void* file = s->utilFiles ? s->utilFiles->indexMember : nullptr;
  const int64_t bytes = 8 * cells;
  if (!file || xcpntd(file, (double)k * (double)bytes) < 0) return 6;
  return xcwrite(file, record, bytes) < 0 ? 6 : 0;
}

// A negative k skips the positioning and reads on from the member's current position.
int32_t tvlutReadIndex(TvlProcState* s, int64_t k, int64_t* record, int64_t cells) {
  void* file = s->utilFiles ? s->utilFiles->indexMember : nullptr;
  const int64_t bytes = 8 * cells;
  if (!file || (k >= 0 && xcpntd(file, (double)k * (double)bytes) < 0)) return 6;
  return xcread(file, record, bytes) < 0 ? 6 : 0;
}

int32_t tvlutOpenRMatrix(TvlProcState* s) {
  if (!s->utilFiles) s->utilFiles = tvlNew<TvlUtilFiles>();
  if (open(&s->utilFiles->rMatrix, "UTRMAT") != 0) return 6;
  // Overrides the position open leaves on a reused handle, so each call starts at the first byte.
  return xcpntd(s->utilFiles->rMatrix, 0.0) < 0 ? 6 : 0;
}
