// The host sort service: reads fixed-length records through the get routine,
// orders them stably by the compare routine or the key list, and hands them to
// the put routine. Records are sorted in memory.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/host_services.h"
#include "qor/runtime/byte_strings.h"

namespace {

// Guards against a get routine that never reports the end.
constexpr int64_t kMaxSortRecords = (int64_t)1 << 40;

}  // namespace

// Checks the key list against the record size and resets both counters, from which the default get
// and put routines compute their file offsets.
int32_t qorh_zsorxci(SortRequest* r, void*) {
  if (!r || r->recordSize < 1) return -1;
  if (r->keyCount < 0 || (r->keyCount > 0 && !r->keys)) return -1;
  for (int32_t k = 0; k < r->keyCount; ++k) {
    const SortKey& key = r->keys[k];
    // A positive length is the key's width in bytes, 0 stands for 4 bytes and a negative length
    // for 8. In a 20-byte record a key of length 0 may thus start at offset 16 at the latest.
    int64_t width = key.length > 0 ? key.length : (key.length == 0 ? 4 : 8);
    if (key.offset < 0 || key.offset + width > r->recordSize) return -1;
  }
  r->position = 0;
  r->recordsOut = 0;
  return 0;
}

// The first key that differs decides. With no keys all records compare equal, so the stable sort
// leaves them in input order.
int32_t qorh_zsorxct(const void* a, const void* b, SortRequest* r) {
  for (int32_t k = 0; k < r->keyCount; ++k) {
    const SortKey& key = r->keys[k];
    int32_t c = wzbcoff(a, b, key.length, key.offset);
    if (c != 0) return key.descending ? -c : c;
  }
  return 0;
}

int32_t qorh_zxcget(SortRequest* r, void* record) {
  if (!r->inputFile) return -1;
  // A negative recordCount means the number is unknown, and then only a failing read ends the
  // input.
  if (r->recordCount >= 0 && r->position >= r->recordCount) return 0;
  if (qorh_xcpntd(r->inputFile, (double)(r->position * r->recordSize)) != 0) return -1;
  if (qorh_xcread(r->inputFile, record, r->recordSize) != 0)
    return r->recordCount < 0 ? 0 : -1;  // without a count a short read is the end
  ++r->position;
  return 1;
}

int32_t qorh_zxcput(SortRequest* r, const void* record) {
  if (!r->outputFile) return -1;
  // recordsOut is the slot to write; qorh_zsortap raises it after a successful put, so this
  // routine must not.
  if (qorh_xcpntd(r->outputFile, (double)(r->recordsOut * r->recordSize)) != 0) return -1;
  return qorh_xcwrite(r->outputFile, record, r->recordSize) == 0 ? 0 : -1;
}

int32_t qorh_zxcrtn(SortRequest*, int32_t result) { return result; }

int32_t qorh_zsortap(SortControl* c) {
  if (!c) return -1;
  SortRequest* r = &c->request;
  int32_t rc = 0;
  if (c->setupGate) rc = reinterpret_cast<SortSetupFn>(c->setupGate)(r, nullptr);
  else if (c->setup) rc = c->setup(r, nullptr);
  if (rc < 0) return rc;
  // Tested again after the setup, which is optional and may change the request.
  if (r->recordSize < 1) return -1;

  SortGetFn get = c->gates[SORT_ROUTINE_GET] ? reinterpret_cast<SortGetFn>(c->gates[SORT_ROUTINE_GET])
                                             : qorh_zxcget;
  SortPutFn put = c->gates[SORT_ROUTINE_PUT] ? reinterpret_cast<SortPutFn>(c->gates[SORT_ROUTINE_PUT])
                                             : qorh_zxcput;
  SortEndFn end = reinterpret_cast<SortEndFn>(c->gates[SORT_ROUTINE_END]);
  // The compare gate counts only with a compare routine: the word is the caller's otherwise.
  SortCompareFn compare = !c->compare     ? qorh_zsorxct
                          : c->compareGate ? reinterpret_cast<SortCompareFn>(c->compareGate)
                                           : c->compare;
  if (compare == qorh_zsorxct && r->keyCount > 0 && !r->keys) return -1;

  const size_t size = (size_t)r->recordSize;
  std::vector<char> records;
  int64_t n = 0;
  for (;;) {
    if (r->recordCount >= 0 && n >= r->recordCount) break;
    if (n >= kMaxSortRecords) {
      rc = -1;
      break;
    }
    // Room for one more record is made before the get routine fills it. Growing may move the
    // buffer, so a record pointer holds only for that one call.
    records.resize((size_t)(n + 1) * size);
    int32_t g = get(r, records.data() + (size_t)n * size);
    if (g < 0) {
      rc = g;
      break;
    }
    if (g == 0) break;
    ++n;
  }
  if (rc == 0) {
    // Record numbers are sorted instead of the records, which stay where they were read.
    std::vector<int64_t> order((size_t)n);
    std::iota(order.begin(), order.end(), 0);
    const char* base = records.data();
    std::stable_sort(order.begin(), order.end(), [&](int64_t x, int64_t y) {
      return compare(base + (size_t)x * size, base + (size_t)y * size, r) < 0;
    });
    r->recordsOut = 0;
    const char* last = nullptr;
    for (int64_t i = 0; i < n && rc == 0; ++i) {
      const char* rec = base + (size_t)order[(size_t)i] * size;
      // last is the latest record kept, and equal records are adjacent after the sort. Of several
      // records with equal keys the first one read is therefore written.
      if ((r->flags & SORT_NODUPKEY) && last && compare(last, rec, r) == 0) continue;
      int32_t p = put(r, rec);
      if (p < 0) rc = p;
      else ++r->recordsOut;
      last = rec;
    }
  }
  // The end routine also runs after a failed get or put, and its return value replaces the result.
  // The early returns above skip it.
  if (end) rc = end(r, rc);
  return rc;
}
