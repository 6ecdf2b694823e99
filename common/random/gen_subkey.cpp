// SUBKEY32 and SUBKEY64: a counter stepping down by a fixed key.
#include <cstddef>

#include "keyed_pair_generator.h"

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
void seed(void* s, uint32_t v) { st(s)->counter = v; }
// Unlike PCG, a 64-bit key with a zero low word does set a zero step.
void key(void* s, uint32_t k) { st(s)->step_key = k; }
int32_t zrng_blob_size() { return reportBlobSize("SUBKEY32", 8); }
}  // namespace subkey32

namespace subkey64 {
inline SubKey64State* st(void* s) { return static_cast<SubKey64State*>(s); }
uint64_t next(void* s) { return st(s)->counter -= st(s)->step_key; }
void seed(void* s, uint64_t v) { st(s)->counter = v; }
void key(void* s, uint64_t k) { st(s)->step_key = k; }
int32_t zrng_blob_size() { return reportBlobSize("SUBKEY64", 16); }
}  // namespace subkey64

}  // namespace

void zrnfSUBKEY32(RngMethod* m, uint64_t) {
  using namespace subkey32;
  fillKeyedPair<uint32_t, next, seed, key>(m, "SUBKEY32", "32-bit Subtract Key", 4294967295u, zrng_blob_size);
}

void zrnfSUBKEY64(RngMethod* m, uint64_t) {
  using namespace subkey64;
  fillKeyedPair<uint64_t, next, seed, key>(m, "SUBKEY64", "64-bit Subtract Key", ~0ull, zrng_blob_size);
}
