// XOR64 (xorshift64*) and XOR128 (xorshift128+).
#include <cstddef>

#include "generator_common.h"

using namespace qor_rng;

namespace {

struct Xor128State {
  uint64_t s0;
  uint64_t s1;
};
static_assert(sizeof(Xor128State) == 16 && offsetof(Xor128State, s1) == 8, "XOR128 blob");

void fillCommon(RngMethod* m, uint64_t stateBytes) {
  m->state_bytes = stateBytes;
  m->state_bits = (uint32_t)(8 * stateBytes);
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->key_32 = ignore32;
  m->key_64 = ignore64;
  m->key_double = ignoreDouble;
  m->thread_32 = ignore32;
  m->thread_64 = ignore64;
}

namespace xor64 {
inline uint64_t* st(void* s) { return static_cast<uint64_t*>(s); }
uint64_t next(void* s) {
  uint64_t x = *st(s);
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *st(s) = x;
  return x * 0x2545f4914f6cdd1dull;
}
int32_t zrng_blob_size() { return reportBlobSize("XOR64", 8); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 2); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 1); }
// The zero word is a fixed point of the step, so it is refused.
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
}  // namespace xor64

namespace xor128 {
inline Xor128State* st(void* s) { return static_cast<Xor128State*>(s); }
uint64_t next(void* s) {
  Xor128State* x = st(s);
  uint64_t a = x->s0;
  const uint64_t b = x->s1;
  x->s0 = b;
  a ^= a << 23;
  x->s1 = a ^ b ^ (a >> 17) ^ (b >> 26);
  return x->s1 + b;
}
void seed(void* s, uint64_t v) {
  st(s)->s0 = v;
  st(s)->s1 = fmix64(v + 1);
}
int32_t zrng_blob_size() { return reportBlobSize("XOR128", 16); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 4); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 2); }
int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) {
  Xor128State trial = *st(s);
  int32_t code = loadStateImage(&trial, 16, b, len, mode);
  if (len >= 1 && trial.s0 == 0 && trial.s1 == 0) return -1;
  *st(s) = trial;
  return code;
}
int32_t zrng_seed_32(void* s, uint32_t v) {
  seed(s, v ? (uint64_t)v : zrngi64());
  return 1;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  seed(s, v ? v : zrngi64());
  return 2;
}
int32_t zrng_seed_double(void* s, double x) {
  seed(s, doubleToU64((double)seedFromDouble(x, ~0ull, true)));
  return 1;
}
uint32_t zrng_uint32(void* s) { return (uint32_t)(next(s) >> 32); }
uint64_t zrng_uint64(void* s) { return next(s); }
}  // namespace xor128

}  // namespace

void zrnfXOR64(RngMethod* m, uint64_t) {
  using namespace xor64;
  fillDescriptor(m, "XOR64", "64-bit XORSHIFT64*", 0x1017);
  fillCommon(m, 8);
  m->blob_size = zrng_blob_size;
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = zrng_state;
  m->seed_32 = zrng_seed_32;
  m->seed_64 = zrng_seed_64;
  m->seed_double = zrng_seed_double;
  m->uint32 = zrng_uint32;
  m->uint64 = zrng_uint64;
  setWideDoubles<next>(m);
}

void zrnfXOR128(RngMethod* m, uint64_t) {
  using namespace xor128;
  fillDescriptor(m, "XOR128", "64-bit XORSHIFT128+", 0x1017);
  fillCommon(m, 16);
  m->blob_size = zrng_blob_size;
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = zrng_state;
  m->seed_32 = zrng_seed_32;
  m->seed_64 = zrng_seed_64;
  m->seed_double = zrng_seed_double;
  m->uint32 = zrng_uint32;
  m->uint64 = zrng_uint64;
  setWideDoubles<next>(m);
}
