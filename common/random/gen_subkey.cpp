// SUBKEY32 and SUBKEY64: a counter stepping down by a fixed key.
#include <cstddef>

#include "generator_common.h"

using namespace qor_rng;

namespace {

struct SubKey32State {
  uint32_t counter;
  uint32_t step_key;
};
struct SubKey64State {
  uint64_t counter;
  uint64_t step_key;
};
static_assert(sizeof(SubKey32State) == 8 && offsetof(SubKey32State, step_key) == 4, "SUBKEY32 blob");
static_assert(sizeof(SubKey64State) == 16 && offsetof(SubKey64State, step_key) == 8, "SUBKEY64 blob");

namespace subkey32 {
inline SubKey32State* st(void* s) { return static_cast<SubKey32State*>(s); }
uint32_t next(void* s) { return st(s)->counter -= st(s)->step_key; }
int32_t zrng_blob_size() { return reportBlobSize("SUBKEY32", 8); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 2); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 1); }
int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) { return loadStateImage(s, 4, b, len, mode); }
int32_t zrng_seed_32(void* s, uint32_t v) {
  st(s)->counter = v ? v : (uint32_t)zrngi31();
  return 2;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  st(s)->counter = v ? fold64to32(v) : (uint32_t)zrngi31();
  return 1;
}
int32_t zrng_seed_double(void* s, double x) {
  st(s)->counter = (uint32_t)seedFromDouble(x, 4294967295u, false);
  return 1;
}
int32_t zrng_key_32(void* s, uint32_t k) {
  if (!k) return 0;
  st(s)->step_key = k;
  return 2;
}
int32_t zrng_key_64(void* s, uint64_t k) {
  if (!k) return 0;
  st(s)->step_key = (uint32_t)k;
  return 1;
}
int32_t zrng_key_double(void* s, double x) {
  if (x != x || x == 0) return 0;
  st(s)->step_key = (uint32_t)keyFromDouble(x, false);
  return 1;
}
uint32_t zrng_uint32(void* s) { return next(s); }
uint64_t zrng_uint64(void* s) {
  uint64_t hi = next(s);
  return (hi << 32) | next(s);
}
}  // namespace subkey32

namespace subkey64 {
inline SubKey64State* st(void* s) { return static_cast<SubKey64State*>(s); }
uint64_t next(void* s) { return st(s)->counter -= st(s)->step_key; }
int32_t zrng_blob_size() { return reportBlobSize("SUBKEY64", 16); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 4); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 2); }
int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) { return loadStateImage(s, 8, b, len, mode); }
int32_t zrng_seed_32(void* s, uint32_t v) {
  st(s)->counter = v ? v : zrngi64();
  return 1;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  st(s)->counter = v ? v : zrngi64();
  return 2;
}
int32_t zrng_seed_double(void* s, double x) {
  st(s)->counter = seedFromDouble(x, ~0ull, true);
  return 1;
}
int32_t zrng_key_32(void* s, uint32_t k) {
  if (!k) return 0;
  st(s)->step_key = k;
  return 1;
}
int32_t zrng_key_64(void* s, uint64_t k) {
  if (!k) return 0;
  st(s)->step_key = k;
  return 2;
}
int32_t zrng_key_double(void* s, double x) {
  if (x != x || x == 0) return 0;
  st(s)->step_key = keyFromDouble(x, true);
  return 1;
}
uint32_t zrng_uint32(void* s) { return (uint32_t)(next(s) >> 32); }
uint64_t zrng_uint64(void* s) { return next(s); }
}  // namespace subkey64

}  // namespace

void zrnfSUBKEY32(RngMethod* m, uint64_t) {
  using namespace subkey32;
  fillDescriptor(m, "SUBKEY32", "32-bit Subtract Key", 0x082f);
  m->state_bytes = 4;
  m->state_bits = 32;
  m->output_bits = 32;
  m->max_seed = 4294967295u;
  m->max_key = 4294967295u;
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

void zrnfSUBKEY64(RngMethod* m, uint64_t) {
  using namespace subkey64;
  fillDescriptor(m, "SUBKEY64", "64-bit Subtract Key", 0x1057);
  m->state_bytes = 8;
  m->state_bits = 64;
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->max_key = ~0ull;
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
