// XOR1024 (xorshift1024*) and XOR4096 (xorshift4096*): one lagged-array
// design with different word counts, shifts and multipliers.
#include <cstddef>

#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

namespace {

// Runs two generators from one template: a ring of N words with a position p, where each step
// mixes the current word into the next one and multiplies the result for output. The template
// parameters supply the ring size, shifts and multiplier, and fill binds the resulting routines to
// a descriptor.
template <int N>
struct XorLongState {
  uint64_t s[N];
  int32_t p;  // word the last output came from
  int32_t padding;
};
static_assert(sizeof(XorLongState<16>) == 136 && offsetof(XorLongState<16>, p) == 128, "XOR1024 blob");
static_assert(sizeof(XorLongState<64>) == 520 && offsetof(XorLongState<64>, p) == 512, "XOR4096 blob");

// N must be a power of two, because next wraps p with a mask.
template <int N, int A, int B, int C, uint64_t M>
struct XorLong {
  typedef XorLongState<N> State;
  static State* st(void* s) { return static_cast<State*>(s); }
  static uint64_t next(void* s) {
    State* x = st(s);
    const uint64_t s0 = x->s[x->p];
    x->p = (x->p + 1) & (N - 1);
    uint64_t s1 = x->s[x->p];
    s1 ^= s1 << A;
    x->s[x->p] = s1 ^ s0 ^ (s1 >> B) ^ (s0 >> C);
    return x->s[x->p] * M;
  }
  static void seed(void* s, uint64_t v) {
    State* x = st(s);
    // With p at 0, the first output rewrites s[1] from s[0] and the old s[1].
    x->p = 0;
    x->s[0] = v;
    // fmix64 is one-to-one, so at most one of these words can be 0 and the array is never all
    // zero, even for v = 0.
    for (int k = 1; k < N; ++k) x->s[k] = fmix64(v + (uint64_t)k);
  }

  static void fill(RngMethod* m, const char* name, const char* description, RngBlobSizeFn blobSize) {
    fillDescriptor(m, name, description, 0x1017);
    m->state_bytes = 8 * N;
    m->state_bits = 64 * N;
    m->output_bits = 64;
    m->max_seed = ~0ull;
    m->blob_size = blobSize;
    setBlobDumps<(int32_t)sizeof(State)>(m);
    // p lies beyond these 8 * N bytes, so loading an image keeps the current position in the ring.
    m->state = loadNonZeroState<8 * N>;  // an all-zero array gives only zeros
    setWideSeeds<seed>(m);
    ignoreKeys(m);
    ignoreThreads(m);
    setWideWords<next>(m);
    setWideDoubles<next>(m);
  }
};

typedef XorLong<16, 31, 11, 30, 0x106689d45497fdb5ull> Xor1024;
typedef XorLong<64, 25, 3, 49, 0x74321163eec4a005ull> Xor4096;

int32_t blobSize1024() { return reportBlobSize("XOR1024", 136); }
int32_t blobSize4096() { return reportBlobSize("XOR4096", 520); }

}  // namespace

void zrnfXOR1024(RngMethod* m, uint64_t) { Xor1024::fill(m, "XOR1024", "64-bit XORSHIFT1024*", blobSize1024); }
void zrnfXOR4096(RngMethod* m, uint64_t) { Xor4096::fill(m, "XOR4096", "64-bit XORSHIFT4096*", blobSize4096); }
