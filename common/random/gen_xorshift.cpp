// XOR64 (xorshift64*) and XOR128 (xorshift128+).
#include <cstddef>

#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

namespace {

// Builds two small xorshift generators that share one descriptor filler and differ in state, step
// and seed routine. A step updates the state by shifts and XORs, then forms the output with a
// multiplication in one and an addition in the other.
struct Xor128State {
  uint64_t s0;
  uint64_t s1;
};
static_assert(sizeof(Xor128State) == 16 && offsetof(Xor128State, s1) == 8, "XOR128 blob");

// Both refuse an all-zero state: it is a fixed point of their steps.
template <int64_t StateBytes, uint64_t (*Next)(void*), void (*Seed)(void*, uint64_t)>
void fillXorshift(RngMethod* m, const char* name, const char* description, RngBlobSizeFn blobSize) {
  fillDescriptor(m, name, description, 0x1017);
  m->state_bytes = StateBytes;
  m->state_bits = (uint32_t)(8 * StateBytes);
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->blob_size = blobSize;
  setBlobDumps<StateBytes>(m);
  m->state = loadNonZeroState<StateBytes>;
  // The true argument rounds the integer made from a double seed once more: 2^53 + 1 would be used
  // as 2^53.
  setWideSeeds<Seed, true>(m);
  ignoreKeys(m);
  ignoreThreads(m);
  setWideWords<Next>(m);
  setWideDoubles<Next>(m);
}

namespace xor64 {
inline uint64_t* st(void* s) { return static_cast<uint64_t*>(s); }
uint64_t next(void* s) {
  uint64_t x = *st(s);
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *st(s) = x;
  // The multiplier is odd, so a nonzero state never yields 0. The stored state stays unmultiplied.
  return x * 0x2545f4914f6cdd1dull;
}
// The seed becomes the whole state, so this relies on the seed slots to replace 0 beforehand.
void seed(void* s, uint64_t v) { *st(s) = v; }
int32_t zrng_blob_size() { return reportBlobSize("XOR64", 8); }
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
  // fmix64 is one-to-one and maps 0 to 0, so s0 and s1 cannot both be 0.
  st(s)->s1 = fmix64(v + 1);
}
int32_t zrng_blob_size() { return reportBlobSize("XOR128", 16); }
}  // namespace xor128

}  // namespace

void zrnfXOR64(RngMethod* m, uint64_t) {
  fillXorshift<8, xor64::next, xor64::seed>(m, "XOR64", "64-bit XORSHIFT64*", xor64::zrng_blob_size);
}

void zrnfXOR128(RngMethod* m, uint64_t) {
  fillXorshift<16, xor128::next, xor128::seed>(m, "XOR128", "64-bit XORSHIFT128+", xor128::zrng_blob_size);
}
