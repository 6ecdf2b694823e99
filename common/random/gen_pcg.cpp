// PCG32I and PCG64I: a congruential step with the RXS M XS output permutation;
// the key chooses the increment.
#include <cstddef>

#include "keyed_pair_generator.h"

using namespace qor_rng;

namespace {

// Steps a linear congruential state and scrambles each new state into an output word, in a 32-bit
// and a 64-bit variant of the same design. Seeding resets the increment to 1, so a key has to be
// applied after the seed. The zrnf functions hand each variant's operations to fillKeyedPair.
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
  // The top four bits of x choose the shift, from 4 to 19.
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
  // The increment stays odd, which the full period of 2^32 requires. Seed 5 leaves state 6; key 3
  // then gives increment 7 and state 12, which is seed plus increment.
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
  // 2 * k + 1 drops a key's top bit, so keys above 2147483647 would repeat the increments of
  // smaller ones.
  fillKeyedPair<uint32_t, next, seed, key>(m, "PCG32I", "32-bit PCG32i", 2147483647u, zrng_blob_size);
}

void zrnfPCG64I(RngMethod* m, uint64_t) {
  using namespace pcg64;
  fillKeyedPair<uint64_t, next, seed, key>(m, "PCG64I", "64-bit PCG64i", 9223372036854775807ull, zrng_blob_size);
}
