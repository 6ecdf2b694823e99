// PCG32I and PCG64I: a congruential step with the RXS M XS output permutation;
// the key chooses the increment.
#include <cstddef>

#include "generator_common.h"
#include "generator_slots.h"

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
// A zero key keeps the increment (it would otherwise reset it to 1).
void key(void* s, uint32_t k) {
  if (!k) return;
  st(s)->increment = 2 * k + 1;
  st(s)->lcg_state += 2 * k;
}
int32_t zrng_blob_size() { return reportBlobSize("PCG32I", 8); }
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
  if (!k) return;
  st(s)->increment = 2 * k + 1;
  st(s)->lcg_state += 2 * k;
}
int32_t zrng_blob_size() { return reportBlobSize("PCG64I", 16); }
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
  setBlobDumps<8>(m);
  m->state = loadState<4>;
  setNarrowSeeds<seed>(m);
  setKeys<uint32_t, key>(m);
  ignoreThreads(m);
  setNarrowWords<next>(m);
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
  setBlobDumps<16>(m);
  m->state = loadState<8>;
  setWideSeeds<seed>(m);
  setKeys<uint64_t, key>(m);
  ignoreThreads(m);
  setWideWords<next>(m);
  setWideDoubles<next>(m);
}
