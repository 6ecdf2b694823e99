// LCG31: x <- 397204094 x mod 2^31 - 1.
#include "generator_common.h"

using namespace qor_rng;

double zlcg31(uint64_t* seedWord) {
  uint64_t a = (uint64_t)(uint32_t)*seedWord * 397204094u;
  uint64_t r = (a & 0x7fffffffu) + (a >> 31);  // mod 2^31 - 1 without division
  if (r >= 2147483647u) r -= 2147483647u;
  *seedWord = r;
  return (double)r / 2147483647.0;
}

namespace {
namespace lcg31 {
inline uint64_t* st(void* s) { return static_cast<uint64_t*>(s); }
uint32_t next(void* s) {
  zlcg31(st(s));
  return (uint32_t)*st(s);
}
int32_t zrng_blob_size() { return reportBlobSize("LCG31", 8); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 2); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 1); }
int32_t zrng_seed_32(void* s, uint32_t v) {
  *st(s) = v ? v : (uint32_t)zrngi31();
  return 2;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  *st(s) = v ? fold64to32(v) : (uint32_t)zrngi31();
  return 1;
}
int32_t zrng_seed_double(void* s, double x) {
  *st(s) = (uint32_t)seedFromDouble(x, 4294967295u, false);
  return 1;
}
uint32_t zrng_uint32(void* s) { return next(s); }
uint64_t zrng_uint64(void* s) {
  uint64_t hi = next(s);
  return (hi << 32) | next(s);
}
double zrng_double_crude(void* s) { return zlcg31(st(s)); }
}  // namespace lcg31
}  // namespace

void zrnfLCG31(RngMethod* m, uint64_t) {
  using namespace lcg31;
  fillDescriptor(m, "LCG31", "", 0x080a);
  m->output_bits = 31;
  m->max_seed = 4294967295u;
  m->blob_size = zrng_blob_size;
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = refuseState;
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
  setNarrowDoubles<next, 31>(m);
  m->double_crude = zrng_double_crude;
}
