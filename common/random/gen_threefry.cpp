// FRY4X64, FRY2X64 and FRY2X32: Threefry-20 blocks of a counter under a key,
// handed out one word at a time; seekable by output count.
#include <Random123/threefry.h>

#include <cstddef>
#include <cstring>

#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

namespace {

// Implements three counter-based generators whose state is a counter, a key, one block of output
// words and an index into that block. Draws go through nextWord, which computes the block when
// index is 0, hands out one word and steps the counter after the last. Whenever index is nonzero,
// out has to hold the words still to be delivered. Seeding rewrites key and counter, so keys and
// thread indexes must be applied after it.
struct Fry4x64State {
  uint64_t ctr[4], key[4], out[4];
  uint64_t index;
};
struct Fry2x64State {
  uint64_t ctr[2], key[2], out[2];
  uint64_t index;
};
struct Fry2x32State {
  uint32_t ctr[2], key[2], out[2];
  uint32_t index;
};
// Twelve 8-byte words put index at 96. The blobSize functions repeat these sizes as literals, and
// loadState writes from byte 0, so ctr must stay the first member.
static_assert(sizeof(Fry4x64State) == 104 && offsetof(Fry4x64State, index) == 96, "FRY4X64 blob");
static_assert(sizeof(Fry2x64State) == 56 && offsetof(Fry2x64State, index) == 48, "FRY2X64 blob");
static_assert(sizeof(Fry2x32State) == 28 && offsetof(Fry2x32State, index) == 24, "FRY2X32 blob");

void block(Fry4x64State* g) {
  threefry4x64_ctr_t c = {{g->ctr[0], g->ctr[1], g->ctr[2], g->ctr[3]}};
  threefry4x64_key_t k = {{g->key[0], g->key[1], g->key[2], g->key[3]}};
  threefry4x64_ctr_t r = threefry4x64_R(20, c, k);
  std::memcpy(g->out, r.v, sizeof g->out);
}
void block(Fry2x64State* g) {
  threefry2x64_ctr_t c = {{g->ctr[0], g->ctr[1]}};
  threefry2x64_key_t k = {{g->key[0], g->key[1]}};
  threefry2x64_ctr_t r = threefry2x64_R(20, c, k);
  std::memcpy(g->out, r.v, sizeof g->out);
}
void block(Fry2x32State* g) {
  threefry2x32_ctr_t c = {{g->ctr[0], g->ctr[1]}};
  threefry2x32_key_t k = {{g->key[0], g->key[1]}};
  threefry2x32_ctr_t r = threefry2x32_R(20, c, k);
  std::memcpy(g->out, r.v, sizeof g->out);
}

template <class State, class Word, int W>
Word nextWord(State* g) {
  // The block is made on demand, so a key or thread index applied right after seeding already
  // affects the first word.
  if (g->index == 0) block(g);
  Word r = g->out[g->index++];
  if (g->index == W) {
    g->index = 0;
    // With W = 2, a counter of {0xffffffffffffffff, 5} steps to {0, 6}: a higher word moves when
    // the one below it wraps to 0.
    for (int j = 0; j < W; ++j)
      if (++g->ctr[j] != 0) break;  // a carry out of the last word is lost
  }
  return r;
}

// Positions the generator at output n: the block counter and the word within it.
template <class State, int W, class Count>
int32_t seekTo(State* g, Count n) {
  // The higher counter words are left alone, which keeps a thread index held in ctr[1]. For W = 4
  // and n = 10, ctr[0] becomes 2 and index 2.
  g->ctr[0] = n / W;
  g->index = n % W;
  // nextWord computes a block at index 0 and nowhere else, so a seek into the middle of a block
  // must fill out here.
  if (g->index) block(g);
  return 0;
}

// --- FRY4X64 and FRY2X64 ---------------------------------------------------

template <class State, int W>
struct Fry64 {
  static State* st(void* s) { return static_cast<State*>(s); }
  static uint64_t next(void* s) { return nextWord<State, uint64_t, W>(st(s)); }
  static void seed(void* s, uint64_t v) {
    State* g = st(s);
    g->key[0] = v;
    // The sum wraps: v = 2^64 - 1 gives fmix64(0), which is 0, for key[1].
    for (int j = 1; j < W; ++j) g->key[j] = fmix64(v + (uint64_t)j);
    std::memset(g->ctr, 0, sizeof g->ctr);
    g->ctr[0] = 1;
    std::memset(g->out, 0, sizeof g->out);
    g->index = 0;
  }
  static void applyKey(void* s, uint64_t k) {
    // XOR accumulates: a second key combines with the first, and the same key applied twice
    // cancels out.
    if (k) st(s)->key[1] ^= fmix64(k);
  }
  static void applyThread(void* s, uint64_t t) {
    // Without this test a zero thread index would reset ctr[1] to fmix64(0), which is 0, in the
    // two-word generator.
    if (!t) return;
    if (W == 4)
      st(s)->key[2] ^= fmix64(t);
    else
      st(s)->ctr[1] = fmix64(t);
  }
  static int32_t zrng_count_64(void* s, uint64_t n) { return seekTo<State, W>(st(s), n); }

  static void fill(RngMethod* m, const char* name, const char* description, RngBlobSizeFn blobSize) {
    // Has to come first, since it clears the whole descriptor.
    fillDescriptor(m, name, description, 0x1557);
    m->state_bytes = 8 * W;
    m->state_bits = 64 * W;
    m->output_bits = 64;
    m->max_seed = ~0ull;
    m->max_key = ~0ull;
    m->blob_size = blobSize;
    setBlobDumps<(int32_t)sizeof(State)>(m);
    m->state = loadState<8 * W>;  // the counter words
    setWideSeeds<seed>(m);
    setKeys<uint64_t, applyKey>(m);
    setThreads<uint64_t, applyThread>(m);
    m->count_64 = zrng_count_64;
    setWideWords<next>(m);
    setWideDoubles<next>(m);
  }
};

typedef Fry64<Fry4x64State, 4> Fry4x64;
typedef Fry64<Fry2x64State, 2> Fry2x64;

int32_t blobSize4x64() { return reportBlobSize("FRY4X64", 104); }
int32_t blobSize2x64() { return reportBlobSize("FRY2X64", 56); }

// --- FRY2X32 -----------------------------------------------------------------

namespace fry2x32 {
inline Fry2x32State* st(void* s) { return static_cast<Fry2x32State*>(s); }
uint32_t next(void* s) { return nextWord<Fry2x32State, uint32_t, 2>(st(s)); }
void seed(void* s, uint32_t v) {
  Fry2x32State* g = st(s);
  g->key[0] = v;
  g->key[1] = fmix32(v + 1);
  g->ctr[0] = 1;
  g->ctr[1] = 0;
  g->out[0] = g->out[1] = 0;
  g->index = 0;
}
void applyKey(void* s, uint32_t k) {
  // A nonzero wide key can still arrive here as 0 once cut to 32 bits, for example 2^32.
  if (k) st(s)->key[1] ^= fmix32(k);
}
void applyThread(void* s, uint32_t t) {
  if (t) st(s)->ctr[1] = fmix32(t);
}
int32_t zrng_blob_size() { return reportBlobSize("FRY2X32", 28); }
// The count is 32 bits wide, so a seek sets ctr[0] to at most 2^31 - 1.
int32_t zrng_count_32(void* s, uint32_t n) { return seekTo<Fry2x32State, 2>(st(s), n); }
}  // namespace fry2x32

}  // namespace

void zrnfFRY4X64(RngMethod* m, uint64_t) {
  Fry4x64::fill(m, "FRY4X64", "64-bit Random123 4x64-bit Threefry", blobSize4x64);
}
void zrnfFRY2X64(RngMethod* m, uint64_t) {
  Fry2x64::fill(m, "FRY2X64", "64-bit Random123 2x64-bit Threefry", blobSize2x64);
}
void zrnfFRY2X32(RngMethod* m, uint64_t) {
  using namespace fry2x32;
  fillDescriptor(m, "FRY2X32", "32-bit Random123 2x32-bit Threefry", 0x0aaf);
  m->state_bytes = 8;
  m->state_bits = 64;
  m->output_bits = 32;
  m->max_seed = 4294967295u;
  m->max_key = 4294967295u;
  m->blob_size = zrng_blob_size;
  setBlobDumps<(int32_t)sizeof(Fry2x32State)>(m);
  m->state = loadState<8>;  // the counter words
  setNarrowSeeds<seed>(m);
  setKeys<uint32_t, applyKey>(m);
  setThreads<uint32_t, applyThread>(m);
  m->count_32 = zrng_count_32;
  // The uint64 slot consumes two outputs per call, so it advances the position twice as far as
  // uint32.
  setNarrowWords<next>(m);
  setNarrowDoubles<next>(m);
}
