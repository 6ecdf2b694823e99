// MT64: the 64-bit Mersenne Twister MT19937-64, with keys and thread indexes
// hashed into its words.
#include <cstddef>
#include <cstring>

#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

namespace {

// Generates 64-bit words by refilling an array of 312 words in one pass and then tempering them
// one by one. Seeding, keys, thread indexes and loaded states all act on that array, while
// position tracks the next word to hand out. zrnfMT64 enters the operations in the method table.
enum { kN = 312, kM = 156 };

struct Mt64State {
  uint64_t mt[kN];
  int32_t position;
  uint32_t unused;
};
static_assert(sizeof(Mt64State) == 2504, "MT64 blob is 2504 bytes");
static_assert(offsetof(Mt64State, position) == 2496, "position follows the word array");

inline Mt64State* st(void* s) { return static_cast<Mt64State*>(s); }

void regenerate(Mt64State* m) {
  static const uint64_t mag01[2] = {0ull, 0xb5026f5aa96619e9ull};
  const uint64_t upper = 0xffffffff80000000ull, lower = 0x7fffffffull;
  for (int i = 0; i < kN; ++i) {
    // The ascending in-place order matters: from i = 156 on, the word at i + kM wraps to one
    // already renewed in this pass, so i = 200 reads the new word 44.
    uint64_t x = (m->mt[i] & upper) | (m->mt[(i + 1) % kN] & lower);
    m->mt[i] = m->mt[(i + kM) % kN] ^ (x >> 1) ^ mag01[x & 1u];
  }
  m->position = 0;
}

uint64_t next(void* s) {
  Mt64State* m = st(s);
  if (m->position >= kN) regenerate(m);
  uint64_t y = m->mt[m->position++];
  y ^= (y >> 29) & 0x5555555555555555ull;
  y ^= (y << 17) & 0x71d67fffeda60000ull;
  y ^= (y << 37) & 0xfff7eee000000000ull;
  y ^= y >> 43;
  return y;
}

void init(void* state, uint64_t s) {
  Mt64State* m = st(state);
  m->mt[0] = s;
  for (int i = 1; i < kN; ++i) m->mt[i] = 0x5851f42d4c957f2dull * (m->mt[i - 1] ^ (m->mt[i - 1] >> 62)) + (uint64_t)i;
  // Marks the array as used up, so the first draw regenerates before tempering.
  m->position = kN;
}

// Rehashes each word with its index, the tag and the value. The tags 15 and 255 keep key 7 and
// thread 7 from giving the same words; a value of 0 leaves the stream unchanged.
void hashIn(Mt64State* m, uint64_t tag, uint64_t value) {
  if (!value) return;
  for (uint64_t i = 0; i < (uint64_t)kN; ++i) {
    uint64_t words[3] = {i, tag, value};
    m->mt[i] = zmurmur64(words, 3, m->mt[i]);
  }
}

void applyKey(void* s, uint64_t k) { hashIn(st(s), 15, k); }
void applyThread(void* s, uint64_t t) { hashIn(st(s), 255, t); }

int32_t zrng_blob_size() { return reportBlobSize("MT64", 2504); }

int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) {
  uint64_t trial[kN];
  // Working on a copy leaves the generator untouched when the image is refused.
  std::memcpy(trial, st(s)->mt, sizeof trial);
  int32_t code = loadStateImage(trial, 2496, b, len, mode);
  // The upper 33 bits of word 0 and words 1..311 are the real state; all zero
  // would make every later output zero.
  if ((trial[0] & 0xffffffff80000000ull) == 0 && allZero(trial + 1, 8 * (kN - 1))) return -1;
  // position is not reset, so drawing goes on at the same index in the new words.
  std::memcpy(st(s)->mt, trial, sizeof trial);
  return code;
}

}  // namespace

void zrnfMT64(RngMethod* m, uint64_t) {
  fillDescriptor(m, "MT64", "64-bit Mersenne Twister", 0x1157);
  m->state_bytes = 2496;
  m->state_bits = 19968;
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->max_key = ~0ull;
  m->blob_size = zrng_blob_size;
  setBlobDumps<(int32_t)sizeof(Mt64State)>(m);
  m->state = zrng_state;
  setWideSeeds<init, true>(m);
  setKeys<uint64_t, applyKey>(m);
  setThreads<uint64_t, applyThread>(m);
  setWideWords<next>(m);
  setWideDoubles<next>(m);
}
