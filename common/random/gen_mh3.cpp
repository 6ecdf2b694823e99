// MH3: each step replaces the word by its MurmurHash3 64-bit finaliser.
#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

namespace {
namespace mh3 {
inline uint64_t* st(void* s) { return static_cast<uint64_t*>(s); }
uint64_t next(void* s) { return *st(s) = fmix64(*st(s)); }
void seed(void* s, uint64_t v) { *st(s) = v; }
int32_t zrng_blob_size() { return reportBlobSize("MH3", 8); }
}  // namespace mh3
}  // namespace

void zrnfMH3(RngMethod* m, uint64_t) {
  using namespace mh3;
  fillDescriptor(m, "MH3", "64-bit Murmur Hash 3", 0x1017);
  m->state_bytes = 8;
  m->state_bits = 64;
  m->output_bits = 64;
  m->max_seed = ~0ull;
  m->blob_size = zrng_blob_size;
  setBlobDumps<8>(m);
  m->state = loadNonZeroState<8>;  // 0 is a fixed point of the finaliser
  setWideSeeds<seed, true>(m);
  ignoreKeys(m);
  ignoreThreads(m);
  setWideWords<next>(m);
  setWideDoubles<next>(m);
}
