// RDRAND: every number straight from the processor's instruction; no state.
#include "generator_common.h"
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
void zrng_dump_blob_32(const uint32_t*, int32_t) {}
void zrng_dump_blob_64(const uint64_t*, int32_t) {}
int32_t zrng_state(void*, const void*, int32_t, uint32_t) { return 0; }
uint32_t zrng_uint32(void* s) { return next32(s); }
uint64_t zrng_uint64(void* s) { return next64(s); }
}  // namespace rdrand
}  // namespace

void zrnfRDRAND(RngMethod* m, uint64_t) {
  using namespace rdrand;
  fillDescriptor(m, "RDRAND", "Intel RDRAND", 0x3801);
  m->blob_size = zrng_blob_size;
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = zrng_state;
  m->seed_32 = ignore32;
  m->seed_64 = ignore64;
  m->seed_double = ignoreDouble;
  m->key_32 = ignore32;
  m->key_64 = ignore64;
  m->key_double = ignoreDouble;
  m->thread_32 = ignore32;
  m->thread_64 = ignore64;
  m->uint32 = zrng_uint32;
  m->uint64 = zrng_uint64;
  setNarrowDoubles<next32>(m);
  setWideDoubles<next64>(m);
}
