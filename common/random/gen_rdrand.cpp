// RDRAND: every number straight from the processor's instruction; no state.
#include "generator_common.h"
#include "generator_slots.h"
#include "rdrand_internal.h"

using namespace qor_rng;

namespace {
namespace rdrand {
// A word from a missing instruction counts as 0.
uint32_t next32(void*) {
  uint32_t w = 0;
  if (IsRdRandAvailable()) rdrandTry32(&w);
  return w;
}
uint64_t next64(void*) {
  uint32_t hi = 0, lo = 0;
  if (IsRdRandAvailable()) {
    rdrandTry32(&hi);
    rdrandTry32(&lo);
  }
  return ((uint64_t)hi << 32) | lo;
}
int32_t zrng_blob_size() { return reportBlobSize("RDRAND", 0); }
int32_t zrng_state(void*, const void*, int32_t, uint32_t) { return 0; }
}  // namespace rdrand
}  // namespace

void zrnfRDRAND(RngMethod* m, uint64_t) {
  using namespace rdrand;
  fillDescriptor(m, "RDRAND", "Intel RDRAND", 0x3801);
  m->blob_size = zrng_blob_size;
  setBlobDumps<0>(m);  // no blob: nothing to list
  m->state = zrng_state;
  m->seed_32 = ignore32;
  m->seed_64 = ignore64;
  m->seed_double = ignoreDouble;
  ignoreKeys(m);
  ignoreThreads(m);
  m->uint32 = next32;
  m->uint64 = next64;
  setNarrowDoubles<next32>(m);
  setWideDoubles<next64>(m);
}
