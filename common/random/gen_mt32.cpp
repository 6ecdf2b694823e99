// MT1998, MTHYBRID and MT32: one MT19937 core with zero outputs skipped; they
// differ only in how a 32-bit seed fills the word array.
#include <cstddef>
#include <cstring>

#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

namespace {

enum { kN = 624, kM = 397 };

struct Mt32State {
  uint32_t mt[kN];
  int32_t position;  // next word to temper; kN regenerates first
};
static_assert(sizeof(Mt32State) == 2500, "MT32 blob is 2500 bytes");
static_assert(offsetof(Mt32State, position) == 2496, "position follows the word array");

inline Mt32State* st(void* s) { return static_cast<Mt32State*>(s); }

void regenerate(Mt32State* m) {
  static const uint32_t mag01[2] = {0u, 0x9908b0dfu};
  for (int k = 0; k < kN; ++k) {
    uint32_t y = (m->mt[k] & 0x80000000u) | (m->mt[(k + 1) % kN] & 0x7fffffffu);
    m->mt[k] = m->mt[(k + kM) % kN] ^ (y >> 1) ^ mag01[y & 1u];
  }
  m->position = 0;
}

// The next nonzero tempered word. An all-zero array cannot arise: seeding never
// makes one and the state operation refuses one.
uint32_t next(void* s) {
  Mt32State* m = st(s);
  for (;;) {
    if (m->position >= kN) regenerate(m);
    uint32_t y = m->mt[m->position++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    if (y) return y;
  }
}

void seed1998(void* state, uint32_t s) {
  Mt32State* m = st(state);
  m->mt[0] = s;
  for (int i = 1; i < kN; ++i) m->mt[i] = 69069u * m->mt[i - 1];
  m->position = kN;
}
void seed2002(void* state, uint32_t s) {
  Mt32State* m = st(state);
  m->mt[0] = s;
  for (int i = 1; i < kN; ++i) m->mt[i] = 1812433253u * (m->mt[i - 1] ^ (m->mt[i - 1] >> 30)) + (uint32_t)i;
  m->position = kN;
}
void seedHybrid(void* m, uint32_t s) {
  if (s & 0x1fffu)
    seed1998(m, s);
  else
    seed2002(m, s);
}

void hashIn(Mt32State* m, uint32_t tag, uint32_t value) {
  if (!value) return;
  for (uint32_t i = 0; i < (uint32_t)kN; ++i) {
    uint32_t msg[3] = {i, tag, value};
    m->mt[i] = zmurmur32(msg, 12, m->mt[i]);
  }
}
void applyKey(void* s, uint32_t k) { hashIn(st(s), 15, k); }
void applyThread(void* s, uint32_t t) { hashIn(st(s), 255, t); }

int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) {
  Mt32State trial;
  std::memcpy(&trial, s, sizeof trial);
  int32_t code = loadStateImage(trial.mt, 2496, b, len, mode);
  // Bit 31 of word 0 and words 1..623 are the generator's real state; all zero
  // would make every later output zero.
  if ((trial.mt[0] & 0x80000000u) == 0 && allZero(trial.mt + 1, 4 * (kN - 1))) return -1;
  std::memcpy(st(s)->mt, trial.mt, sizeof trial.mt);
  return code;
}

double zrng_double_crude(void* s) { return (double)next(s) * qorBitsToDouble(0x3defffffffffffffull); }

// Not narrowSeed64: a 64-bit seed that folds to 0 is redrawn where the
// seeding of 0 would make every word 0 (the 1998 one).
template <void (*Seed)(void*, uint32_t), bool ZeroFoldIsZero>
int32_t seed64(void* s, uint64_t v) {
  uint32_t f = v ? fold64to32(v) : (uint32_t)zrngi31();
  if (f == 0 && !ZeroFoldIsZero) f = (uint32_t)zrngi31();
  Seed(s, f);
  return 1;
}

namespace mt1998 {
int32_t zrng_blob_size() { return reportBlobSize("MT1998", 2500); }
}
namespace mthybrid {
int32_t zrng_blob_size() { return reportBlobSize("MTHYBRID", 2500); }
}
namespace mt32 {
int32_t zrng_blob_size() { return reportBlobSize("MT32", 2500); }
}

template <void (*Seed)(void*, uint32_t), bool ZeroFoldIsZero>
void fillMt(RngMethod* m, const char* name, const char* description, RngBlobSizeFn blobSize) {
  fillDescriptor(m, name, description, 0x28af);
  m->state_bytes = 2496;
  m->state_bits = 19968;
  m->output_bits = 32;
  m->max_seed = 0xffffffffu;
  m->max_key = 0xffffffffu;
  m->blob_size = blobSize;
  setBlobDumps<(int32_t)sizeof(Mt32State)>(m);
  m->state = zrng_state;
  setNarrowSeeds<Seed>(m);
  m->seed_64 = seed64<Seed, ZeroFoldIsZero>;
  setKeys<uint32_t, applyKey>(m);
  setThreads<uint32_t, applyThread>(m);
  setNarrowWords<next>(m);
  setNarrowDoubles<next>(m);
  m->double_crude = zrng_double_crude;
}

}  // namespace

void zrnfMT1998(RngMethod* m, uint64_t) {
  fillMt<seed1998, false>(m, "MT1998", "1998 32-bit Mersenne Twister", mt1998::zrng_blob_size);
}
void zrnfMTHYBRID(RngMethod* m, uint64_t) {
  fillMt<seedHybrid, true>(m, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister", mthybrid::zrng_blob_size);
}
void zrnfMT32(RngMethod* m, uint64_t) {
  fillMt<seed2002, true>(m, "MT32", "2002 32-bit Mersenne Twister", mt32::zrng_blob_size);
}
