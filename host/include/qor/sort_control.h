// The sort control block that a module fills and the host sort service
// (zsortap) reads by byte position. The request part from byte 32 is the sort
// request proper: fixed-length records, sorted by a list of keys (each
// ascending or descending) or by a compare routine.
#pragma once
#include <cstddef>
#include <cstdint>

struct SortRequest;

// Module routines; the host calls them through gates (vir2g).
typedef int32_t (*SortSetupFn)(SortRequest* request, void* argument);
// Negative, 0 or positive as record a sorts before, with or after b.
typedef int32_t (*SortCompareFn)(const void* a, const void* b, SortRequest* request);
// Get: 1 when a record was stored, 0 at the end, negative on failure.
typedef int32_t (*SortGetFn)(SortRequest* request, void* record);
// Put: 0 or negative on failure.
typedef int32_t (*SortPutFn)(SortRequest* request, const void* record);
// End: told the sort's result; returns it or a failure of its own.
typedef int32_t (*SortEndFn)(SortRequest* request, int32_t result);

// One key: length code as in record-field comparison (above 0 bytes compared
// unsigned, 0 int32, below 0 double with missing values ordered below numbers).
struct SortKey {
  int32_t offset;
  int32_t length;
  int32_t descending;  // non-zero: descending
  int32_t reserved;
};
static_assert(sizeof(SortKey) == 16, "sort keys are 16 bytes");

// Ranks of the optional routines (bytes 184.., gates at 248..).
enum { SORT_ROUTINE_GET = 0, SORT_ROUTINE_PUT = 1, SORT_ROUTINE_END = 2, SORT_ROUTINES = 8 };

// Request flags.
enum : uint32_t { SORT_NODUPKEY = 1u };  // keep only the first record of equal keys

struct SortRequest {
  int64_t recordSize;       // 32 bytes per record (1 or more)
  void* inputFile;          // 40 utility file read from its start by the host's get routine
  void* outputFile;         // 48 utility file written from its start by the put routine (may be the input)
  int64_t recordCount;      // 56 records to read; -1: until the get routine reports the end
  const SortKey* keys;      // 64 key list (used when there is no compare routine)
  int32_t keyCount;         // 72
  uint32_t flags;           // 76
  int64_t recordsOut;       // 80 records put (set by the sort)
  void* userData;           // 88 for the caller's routines
  int64_t position;         // 96 the host's get/put position
  uint8_t reserved[184 - 104];
};
static_assert(sizeof(SortRequest) == 152, "request part from byte 32 to 183");

struct SortControl {
  SortSetupFn setup;                 // 0
  SortCompareFn compare;             // 8 or null
  void* setupGate;                   // 16 gate of init_wrapper
  void* compareGate;                 // 24
  SortRequest request;               // 32
  void* routines[SORT_ROUTINES];     // 184 get, put, end, ... or null
  void* gates[SORT_ROUTINES];        // 248 (gates[0] first holds the set-up routine)
  uint8_t reserved[1048 - 312];
};
static_assert(offsetof(SortControl, compare) == 8, "compare routine at byte 8");
static_assert(offsetof(SortControl, setupGate) == 16, "set-up gate at byte 16");
static_assert(offsetof(SortControl, compareGate) == 24, "compare gate at byte 24");
static_assert(offsetof(SortControl, request) == 32, "request part at byte 32");
static_assert(offsetof(SortControl, routines) == 184, "optional routines at byte 184");
static_assert(offsetof(SortControl, gates) == 248, "gates at byte 248");
static_assert(sizeof(SortControl) == 1048, "the control block is cleared as 1048 bytes");

inline SortControl* sortControlOf(SortRequest* r) {
  return reinterpret_cast<SortControl*>(reinterpret_cast<char*>(r) - offsetof(SortControl, request));
}
