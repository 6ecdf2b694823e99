// XORGENS: the 64-bit, 4096-bit-state member of the xorgens family, a
// xorshift recurrence over 64 words combined with a Weyl sequence.
#include <cstddef>

#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

namespace {

// Produces 64-bit words from a 64-word ring updated by recur, to which next adds a scrambled Weyl
// counter. Seeding runs the seed through shiftStep, fills the ring from the result and stirs it
// with recur before the Weyl value is stored. State images are refused, and keys and thread
// indexes are ignored.
enum { kR = 64, kLag = 11 };
const uint64_t kWeyl = 0x61c8864680b583ebull;

struct XorgensState {
  uint64_t x[kR];
  uint64_t w;
  int32_t i;  // most recently updated word
  int32_t padding;
};
static_assert(sizeof(XorgensState) == 528, "XORGENS blob is 528 bytes");
static_assert(offsetof(XorgensState, w) == 512 && offsetof(XorgensState, i) == 520, "XORGENS layout");

inline XorgensState* st(void* s) { return static_cast<XorgensState*>(s); }

inline uint64_t recur(XorgensState* g) {
  // The mask needs kR to be a power of two. From i = 63 the index wraps to 0, and the step
  // combines x[0], written 64 steps ago, with x[11], written 53 steps ago.
  g->i = (g->i + 1) & (kR - 1);
  uint64_t t = g->x[g->i];
  t ^= t << 33;
  t ^= t >> 26;
  uint64_t v = g->x[(g->i + kLag) & (kR - 1)];
  v ^= v << 27;
  v ^= v >> 29;
  return g->x[g->i] = v ^ t;
}

uint64_t next(void* s) {
  XorgensState* g = st(s);
  uint64_t v = recur(g);
  g->w += kWeyl;
  return v + (g->w ^ (g->w >> 27));
}

inline uint64_t shiftStep(uint64_t v) {
  v ^= v << 10;
  v ^= v >> 15;
  v ^= v << 4;
  v ^= v >> 13;
  return v;
}

void seed(void* s, uint64_t seedValue) {
  XorgensState* g = st(s);
  uint64_t v = seedValue;
  for (int k = 0; k < 64; ++k) v = shiftStep(v);
  uint64_t w = v;
  for (int k = 0; k < kR; ++k) {
    v = shiftStep(v);
    w += kWeyl;
    g->x[k] = v + w;
  }
  // Makes the first recur update x[0]; the 256 steps below are four passes over the ring.
  g->i = kR - 1;
  for (int k = 0; k < 4 * kR; ++k) recur(g);  // discard, the Weyl sequence stands still
  g->w = w;
}

int32_t zrng_blob_size() { return reportBlobSize("XORGENS", 528); }

}  // namespace

void zrnfXORGENS(RngMethod* m, uint64_t) {
  fillDescriptor(m, "XORGENS", "64-bit XORGENS*", 0x1013);
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->blob_size = zrng_blob_size;
  setBlobDumps<(int32_t)sizeof(XorgensState)>(m);
  m->state = refuseState;
  setWideSeeds<seed>(m);
  ignoreKeys(m);
  ignoreThreads(m);
  setWideWords<next>(m);
  setWideDoubles<next>(m);
}
