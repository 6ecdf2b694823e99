// MH3: each step replaces the word by its MurmurHash3 64-bit finaliser.
#include "generator_common.h"

using namespace qor_rng;

namespace {
namespace mh3 {
inline uint64_t* st(void* s) { return static_cast<uint64_t*>(s); }
uint64_t next(void* s) { return *st(s) = fmix64(*st(s)); }
int32_t zrng_blob_size() { return reportBlobSize("MH3", 8); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 2); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 1); }
// 0 is a fixed point of the finaliser, so a zero word is refused.
int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) {
  uint64_t trial = *st(s);
  int32_t code = loadStateImage(&trial, 8, b, len, mode);
  if (len >= 1 && trial == 0) return -1;
  *st(s) = trial;
  return code;
}
int32_t zrng_seed_32(void* s, uint32_t v) {
  *st(s) = v ? (uint64_t)v : zrngi64();
  return 1;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  *st(s) = v ? v : zrngi64();
  return 2;
}
int32_t zrng_seed_double(void* s, double x) {
  *st(s) = doubleToU64((double)seedFromDouble(x, ~0ull, true));
  return 1;
}
uint32_t zrng_uint32(void* s) { return (uint32_t)(next(s) >> 32); }
uint64_t zrng_uint64(void* s) { return next(s); }
}  // namespace mh3
}  // namespace

void zrnfMH3(RngMethod* m, uint64_t) {
  using namespace mh3;
  fillDescriptor(m, "MH3", "64-bit Murmur Hash 3", 0x1017);
  m->state_bytes = 8;
  m->state_bits = 64;
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->blob_size = zrng_blob_size;
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = zrng_state;
  m->seed_32 = zrng_seed_32;
  m->seed_64 = zrng_seed_64;
  m->seed_double = zrng_seed_double;
  m->key_32 = ignore32;
  m->key_64 = ignore64;
  m->key_double = ignoreDouble;
  m->thread_32 = ignore32;
  m->thread_64 = ignore64;
  m->uint32 = zrng_uint32;
  m->uint64 = zrng_uint64;
  setWideDoubles<next>(m);
}
