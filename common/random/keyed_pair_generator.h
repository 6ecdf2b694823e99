// The descriptor of a generator whose state is a pair of words, a running one
// and one the key sets, with keys but no thread indexes: PCG32I and PCG64I,
// SUBKEY32 and SUBKEY64. Only the running word can be loaded.
#pragma once
#include <cstdint>

#include "generator_common.h"
#include "generator_slots.h"

namespace qor_rng {

template <class Word, Word (*Next)(void*), void (*Seed)(void*, Word), void (*Key)(void*, Word)>
void fillKeyedPair(RngMethod* m, const char* name, const char* description, uint64_t maxKey,
                   RngBlobSizeFn blobSize) {
  constexpr bool wide = sizeof(Word) == 8;
  fillDescriptor(m, name, description, wide ? 0x1057 : 0x082f);
  m->state_bytes = sizeof(Word);
  m->state_bits = 8 * sizeof(Word);
  m->output_bits = 8 * sizeof(Word);
  m->max_seed = wide ? ~0ull : 4294967295u;
  m->max_key = maxKey;
  m->blob_size = blobSize;
  setBlobDumps<2 * sizeof(Word)>(m);
  m->state = loadState<sizeof(Word)>;
  setKeys<Word, Key>(m);
  ignoreThreads(m);
  if constexpr (wide) {
    setWideSeeds<Seed>(m);
    setWideWords<Next>(m);
    setWideDoubles<Next>(m);
  } else {
    setNarrowSeeds<Seed>(m);
    setNarrowWords<Next>(m);
    setNarrowDoubles<Next>(m);
  }
}

}  // namespace qor_rng
