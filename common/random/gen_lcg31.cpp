// LCG31: x <- 397204094 x mod 2^31 - 1.
#include "generator_common.h"
#include "generator_slots.h"

using namespace qor_rng;

// Advances a multiplicative congruential generator held in one 64-bit word and returns the new
// state scaled to [0, 1). The slot functions wrap this step, and zrnfLCG31 enters them in the
// method table.
double zlcg31(uint64_t* seedWord) {
  uint64_t a = (uint64_t)(uint32_t)*seedWord * 397204094u;
  // Works because 2^31 leaves remainder 1. From state 6 the product 2383224564 splits into
  // 235740916 + 1 = 235740917, and one subtraction is always enough.
  uint64_t r = (a & 0x7fffffffu) + (a >> 31);  // mod 2^31 - 1 without division
  if (r >= 2147483647u) r -= 2147483647u;
  *seedWord = r;
  return (double)r / 2147483647.0;
}

namespace {
namespace lcg31 {
inline uint64_t* st(void* s) { return static_cast<uint64_t*>(s); }
uint32_t next(void* s) {
  zlcg31(st(s));
  return (uint32_t)*st(s);
}
void seed(void* s, uint32_t v) { *st(s) = v; }
int32_t zrng_blob_size() { return reportBlobSize("LCG31", 8); }
double zrng_double_crude(void* s) { return zlcg31(st(s)); }
}  // namespace lcg31
}  // namespace

void zrnfLCG31(RngMethod* m, uint64_t) {
  using namespace lcg31;
  fillDescriptor(m, "LCG31", "", 0x080a);
  m->output_bits = 31;
  m->max_seed = 4294967295u;
  m->blob_size = zrng_blob_size;
  setBlobDumps<8>(m);
  m->state = refuseState;
  setNarrowSeeds<seed>(m);
  ignoreKeys(m);
  ignoreThreads(m);
  setNarrowWords<next>(m);
  setNarrowDoubles<next, 31>(m);
  m->double_crude = zrng_double_crude;
}
