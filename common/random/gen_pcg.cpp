// PCG32I and PCG64I: a congruential step with the RXS M XS output permutation;
// the key chooses the increment.
#include <cstddef>

#include "generator_common.h"

using namespace qor_rng;

namespace {

struct Pcg32State {
  uint32_t lcg_state;
  uint32_t increment;
};
struct Pcg64State {
  uint64_t lcg_state;
  uint64_t increment;
};
static_assert(sizeof(Pcg32State) == 8 && offsetof(Pcg32State, increment) == 4, "PCG32I blob");
static_assert(sizeof(Pcg64State) == 16 && offsetof(Pcg64State, increment) == 8, "PCG64I blob");

namespace pcg32 {
inline Pcg32State* st(void* s) { return static_cast<Pcg32State*>(s); }
uint32_t next(void* s) {
  Pcg32State* p = st(s);
  uint32_t x = p->lcg_state = p->lcg_state * 747796405u + p->increment;
  uint32_t w = (x ^ (x >> ((x >> 28) + 4))) * 277803737u;
  return w ^ (w >> 22);
}
void seed(void* s, uint32_t v) {
  st(s)->increment = 1;
  st(s)->lcg_state = v + 1;
}
void key(void* s, uint32_t k) {
  st(s)->increment = 2 * k + 1;
  st(s)->lcg_state += 2 * k;
}
int32_t zrng_blob_size() { return reportBlobSize("PCG32I", 8); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 2); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 1); }
int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) { return loadStateImage(s, 4, b, len, mode); }
int32_t zrng_seed_32(void* s, uint32_t v) {
  seed(s, v ? v : (uint32_t)zrngi31());
  return 2;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  seed(s, v ? fold64to32(v) : (uint32_t)zrngi31());
  return 1;
}
int32_t zrng_seed_double(void* s, double x) {
  seed(s, (uint32_t)seedFromDouble(x, 4294967295u, false));
  return 1;
}
int32_t zrng_key_32(void* s, uint32_t k) {
  if (!k) return 0;
  key(s, k);
  return 2;
}
int32_t zrng_key_64(void* s, uint64_t k) {
  if (!k) return 0;
  if ((uint32_t)k) key(s, (uint32_t)k);
  return 1;
}
int32_t zrng_key_double(void* s, double x) {
  if (x != x || x == 0) return 0;
  uint32_t c = (uint32_t)keyFromDouble(x, false);
  if (c) key(s, c);
  return 1;
}
uint32_t zrng_uint32(void* s) { return next(s); }
uint64_t zrng_uint64(void* s) {
  uint64_t hi = next(s);
  return (hi << 32) | next(s);
}
}  // namespace pcg32

namespace pcg64 {
inline Pcg64State* st(void* s) { return static_cast<Pcg64State*>(s); }
uint64_t next(void* s) {
  Pcg64State* p = st(s);
  uint64_t x = p->lcg_state = p->lcg_state * 6364136223846793005ull + p->increment;
  uint64_t w = (x ^ (x >> ((x >> 59) + 5))) * 12605985483714917081ull;
  return w ^ (w >> 43);
}
void seed(void* s, uint64_t v) {
  st(s)->increment = 1;
  st(s)->lcg_state = v + 1;
}
void key(void* s, uint64_t k) {
  st(s)->increment = 2 * k + 1;
  st(s)->lcg_state += 2 * k;
}
int32_t zrng_blob_size() { return reportBlobSize("PCG64I", 16); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 4); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 2); }
int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) { return loadStateImage(s, 8, b, len, mode); }
int32_t zrng_seed_32(void* s, uint32_t v) {
  seed(s, v ? (uint64_t)v : zrngi64());
  return 1;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  seed(s, v ? v : zrngi64());
  return 2;
}
int32_t zrng_seed_double(void* s, double x) {
  seed(s, seedFromDouble(x, ~0ull, true));
  return 1;
}
int32_t zrng_key_32(void* s, uint32_t k) {
  if (!k) return 0;
  key(s, k);
  return 1;
}
int32_t zrng_key_64(void* s, uint64_t k) {
  if (!k) return 0;
  key(s, k);
  return 2;
}
int32_t zrng_key_double(void* s, double x) {
  if (x != x || x == 0) return 0;
  uint64_t c = keyFromDouble(x, true);
  if (c) key(s, c);
  return 1;
}
uint32_t zrng_uint32(void* s) { return (uint32_t)(next(s) >> 32); }
uint64_t zrng_uint64(void* s) { return next(s); }
}  // namespace pcg64

}  // namespace

void zrnfPCG32I(RngMethod* m, uint64_t) {
  using namespace pcg32;
  fillDescriptor(m, "PCG32I", "32-bit PCG32i", 0x082f);
  m->state_bytes = 4;
  m->state_bits = 32;
  m->output_bits = 32;
  m->max_seed = 4294967295u;
  m->max_key = 2147483647u;
  m->blob_size = zrng_blob_size;
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = zrng_state;
  m->seed_32 = zrng_seed_32;
  m->seed_64 = zrng_seed_64;
  m->seed_double = zrng_seed_double;
  m->key_32 = zrng_key_32;
  m->key_64 = zrng_key_64;
  m->key_double = zrng_key_double;
  m->thread_32 = ignore32;
  m->thread_64 = ignore64;
  m->uint32 = zrng_uint32;
  m->uint64 = zrng_uint64;
  setNarrowDoubles<next>(m);
}

void zrnfPCG64I(RngMethod* m, uint64_t) {
  using namespace pcg64;
  fillDescriptor(m, "PCG64I", "64-bit PCG64i", 0x1057);
  m->state_bytes = 8;
  m->state_bits = 64;
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->max_key = 9223372036854775807ull;
  m->blob_size = zrng_blob_size;
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = zrng_state;
  m->seed_32 = zrng_seed_32;
  m->seed_64 = zrng_seed_64;
  m->seed_double = zrng_seed_double;
  m->key_32 = zrng_key_32;
  m->key_64 = zrng_key_64;
  m->key_double = zrng_key_double;
  m->thread_32 = ignore32;
  m->thread_64 = ignore64;
  m->uint32 = zrng_uint32;
  m->uint64 = zrng_uint64;
  setWideDoubles<next>(m);
}
