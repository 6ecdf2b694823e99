// SUBKEY32 and SUBKEY64: a counter stepping down by a fixed key.
#include <cstddef>

#include "generator_common.h"
#include "generator_slots.h"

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
  fillDescriptor(m, "SUBKEY32", "32-bit Subtract Key", 0x082f);
  m->state_bytes = 4;
  m->state_bits = 32;
  m->output_bits = 32;
  m->max_seed = 4294967295u;
  m->max_key = 4294967295u;
  m->blob_size = zrng_blob_size;
  setBlobDumps<8>(m);
  m->state = loadState<4>;
  setNarrowSeeds<seed>(m);
  setKeys<uint32_t, key>(m);
  ignoreThreads(m);
  setNarrowWords<next>(m);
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
  setBlobDumps<16>(m);
  m->state = loadState<8>;
  setWideSeeds<seed>(m);
  setKeys<uint64_t, key>(m);
  ignoreThreads(m);
  setWideWords<next>(m);
  setWideDoubles<next>(m);
}
