// FRY4X64, FRY2X64 and FRY2X32: Threefry-20 blocks of a counter under a key,
// handed out one word at a time; seekable by output count.
#include <Random123/threefry.h>

#include <cstddef>
#include <cstring>

#include "generator_common.h"

using namespace qor_rng;

namespace {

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
  if (g->index == 0) block(g);
  Word r = g->out[g->index++];
  if (g->index == W) {
    g->index = 0;
    for (int j = 0; j < W; ++j)
      if (++g->ctr[j] != 0) break;  // a carry out of the last word is lost
  }
  return r;
}

// --- FRY4X64 and FRY2X64 ---------------------------------------------------

template <class State, int W>
struct Fry64 {
  static State* st(void* s) { return static_cast<State*>(s); }
  static uint64_t next(void* s) { return nextWord<State, uint64_t, W>(st(s)); }
  static void seed(void* s, uint64_t v) {
    State* g = st(s);
    g->key[0] = v;
    for (int j = 1; j < W; ++j) g->key[j] = fmix64(v + (uint64_t)j);
    std::memset(g->ctr, 0, sizeof g->ctr);
    g->ctr[0] = 1;
    std::memset(g->out, 0, sizeof g->out);
    g->index = 0;
  }
  static void applyKey(void* s, uint64_t k) {
    if (k) st(s)->key[1] ^= fmix64(k);
  }
  static void applyThread(void* s, uint64_t t) {
    if (!t) return;
    if (W == 4)
      st(s)->key[2] ^= fmix64(t);
    else
      st(s)->ctr[1] = fmix64(t);
  }
  static int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) {
    return loadStateImage(st(s)->ctr, 8 * W, b, len, mode);
  }
  static void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 2 * (3 * W + 1)); }
  static void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 3 * W + 1); }
  static int32_t zrng_seed_32(void* s, uint32_t v) {
    seed(s, v ? (uint64_t)v : zrngi64());
    return 1;
  }
  static int32_t zrng_seed_64(void* s, uint64_t v) {
    seed(s, v ? v : zrngi64());
    return 2;
  }
  static int32_t zrng_seed_double(void* s, double x) {
    seed(s, seedFromDouble(x, ~0ull, true));
    return 1;
  }
  static int32_t zrng_key_32(void* s, uint32_t k) {
    if (!k) return 0;
    applyKey(s, k);
    return 1;
  }
  static int32_t zrng_key_64(void* s, uint64_t k) {
    if (!k) return 0;
    applyKey(s, k);
    return 2;
  }
  static int32_t zrng_key_double(void* s, double x) {
    if (x != x || x == 0) return 0;
    applyKey(s, keyFromDouble(x, true));
    return 1;
  }
  static int32_t zrng_thread_32(void* s, uint32_t t) {
    applyThread(s, t);
    return 1;
  }
  static int32_t zrng_thread_64(void* s, uint64_t t) {
    applyThread(s, t);
    return 2;
  }
  static int32_t zrng_count_64(void* s, uint64_t n) {
    State* g = st(s);
    g->ctr[0] = n / W;
    g->index = n % W;
    if (g->index) block(g);
    return 0;
  }
  static uint32_t zrng_uint32(void* s) { return (uint32_t)(next(s) >> 32); }
  static uint64_t zrng_uint64(void* s) { return next(s); }

  static void fill(RngMethod* m, const char* name, const char* description, RngBlobSizeFn blobSize) {
    fillDescriptor(m, name, description, 0x1557);
    m->state_bytes = 8 * W;
    m->state_bits = 64 * W;
    m->output_bits = 64;
    m->max_seed = ~0ull;
    m->max_key = ~0ull;
    m->blob_size = blobSize;
    m->dump_blob_32 = zrng_dump_blob_32;
    m->dump_blob_64 = zrng_dump_blob_64;
    m->state = zrng_state;
    m->seed_32 = zrng_seed_32;
    m->seed_64 = zrng_seed_64;
    m->seed_double = zrng_seed_double;
    m->key_32 = zrng_key_32;
    m->key_64 = zrng_key_64;
    m->key_double = zrng_key_double;
    m->thread_32 = zrng_thread_32;
    m->thread_64 = zrng_thread_64;
    m->count_64 = zrng_count_64;
    m->uint32 = zrng_uint32;
    m->uint64 = zrng_uint64;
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
  if (k) st(s)->key[1] ^= fmix32(k);
}
void applyThread(void* s, uint32_t t) {
  if (t) st(s)->ctr[1] = fmix32(t);
}
int32_t zrng_blob_size() { return reportBlobSize("FRY2X32", 28); }
void zrng_dump_blob_32(const uint32_t* w, int32_t n) { dumpWords32(w, n, 7); }
void zrng_dump_blob_64(const uint64_t* w, int32_t n) { dumpWords64(w, n, 3); }
int32_t zrng_state(void* s, const void* b, int32_t len, uint32_t mode) {
  return loadStateImage(st(s)->ctr, 8, b, len, mode);
}
int32_t zrng_seed_32(void* s, uint32_t v) {
  seed(s, v ? v : (uint32_t)zrngi31());
  return 2;
}
int32_t zrng_seed_64(void* s, uint64_t v) {
  seed(s, v ? fold64to32(v) : (uint32_t)zrngi31());
  return 1;
}
int32_t zrng_seed_double(void* s, double x) {
  seed(s, (uint32_t)seedFromDouble(x, 4294967295u, false));
  return 1;
}
int32_t zrng_key_32(void* s, uint32_t k) {
  if (!k) return 0;
  applyKey(s, k);
  return 2;
}
int32_t zrng_key_64(void* s, uint64_t k) {
  if (!k) return 0;
  applyKey(s, (uint32_t)k);
  return 1;
}
int32_t zrng_key_double(void* s, double x) {
  if (x != x || x == 0) return 0;
  applyKey(s, (uint32_t)keyFromDouble(x, false));
  return 1;
}
int32_t zrng_thread_32(void* s, uint32_t t) {
  applyThread(s, t);
  return 2;
}
int32_t zrng_thread_64(void* s, uint64_t t) {
  applyThread(s, (uint32_t)t);
  return 1;
}
int32_t zrng_count_32(void* s, uint32_t n) {
  Fry2x32State* g = st(s);
  g->ctr[0] = n / 2;
  g->index = n % 2;
  if (g->index) block(g);
  return 0;
}
uint32_t zrng_uint32(void* s) { return next(s); }
uint64_t zrng_uint64(void* s) {
  uint64_t hi = next(s);
  return (hi << 32) | next(s);
}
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
  m->dump_blob_32 = zrng_dump_blob_32;
  m->dump_blob_64 = zrng_dump_blob_64;
  m->state = zrng_state;
  m->seed_32 = zrng_seed_32;
  m->seed_64 = zrng_seed_64;
  m->seed_double = zrng_seed_double;
  m->key_32 = zrng_key_32;
  m->key_64 = zrng_key_64;
  m->key_double = zrng_key_double;
  m->thread_32 = zrng_thread_32;
  m->thread_64 = zrng_thread_64;
  m->count_32 = zrng_count_32;
  m->uint32 = zrng_uint32;
  m->uint64 = zrng_uint64;
  setNarrowDoubles<next>(m);
}
