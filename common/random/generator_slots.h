// Operation slots that generators share but for their own steps: blob dumps,
// state loading, seeds, keys, thread indexes and the whole-word outputs. Each
// is a template over the generator's own routine, so every generator still
// gets slot functions of its own.
//
// Seed, key and thread slots answer 2 when the value came at the generator's
// native width and 1 when it was widened or folded to fit.
#pragma once
#include <cstdint>
#include <cstring>

#include "generator_common.h"

namespace qor_rng {

template <class Word, class Given>
constexpr int32_t widthCode() {
  return sizeof(Word) == sizeof(Given) ? 2 : 1;
}

// --- blob dumps and state loading ----------------------------------------

// Listings of a blob of BlobBytes bytes: every whole 32- or 64-bit word.
template <int32_t BlobBytes>
void dumpBlob32(const uint32_t* words, int32_t count) { dumpWords32(words, count, BlobBytes / 4); }
template <int32_t BlobBytes>
void dumpBlob64(const uint64_t* words, int32_t count) { dumpWords64(words, count, BlobBytes / 8); }
template <int32_t BlobBytes>
void setBlobDumps(RngMethod* m) {
  m->dump_blob_32 = dumpBlob32<BlobBytes>;
  m->dump_blob_64 = dumpBlob64<BlobBytes>;
}

// The image goes into the first Settable bytes of the state.
template <int64_t Settable>
int32_t loadState(void* state, const void* bytes, int32_t length, uint32_t mode) {
  return loadStateImage(state, Settable, bytes, length, mode);
}

// As loadState, but an image that leaves those bytes all zero is refused (the
// generator would stay at zero) and the state is left as it was.
template <int64_t Settable>
int32_t loadNonZeroState(void* state, const void* bytes, int32_t length, uint32_t mode) {
  unsigned char trial[Settable];
  std::memcpy(trial, state, sizeof trial);
  int32_t code = loadStateImage(trial, Settable, bytes, length, mode);
  if (length >= 1 && allZero(trial, sizeof trial)) return -1;
  std::memcpy(state, trial, sizeof trial);
  return code;
}

// --- seeds -----------------------------------------------------------------

// A generator seeded by one 64-bit word; 0 draws an automatic seed. With
// ThroughDouble the double seed is rounded to a double once more before use.
template <void (*Seed)(void*, uint64_t)>
int32_t wideSeed32(void* s, uint32_t v) {
  Seed(s, v ? (uint64_t)v : zrngi64());
  return 1;
}
template <void (*Seed)(void*, uint64_t)>
int32_t wideSeed64(void* s, uint64_t v) {
  Seed(s, v ? v : zrngi64());
  return 2;
}
template <void (*Seed)(void*, uint64_t), bool ThroughDouble>
int32_t wideSeedDouble(void* s, double x) {
  uint64_t v = seedFromDouble(x, ~0ull, true);
  Seed(s, ThroughDouble ? doubleToU64((double)v) : v);
  return 1;
}
template <void (*Seed)(void*, uint64_t), bool ThroughDouble = false>
void setWideSeeds(RngMethod* m) {
  m->seed_32 = wideSeed32<Seed>;
  m->seed_64 = wideSeed64<Seed>;
  m->seed_double = wideSeedDouble<Seed, ThroughDouble>;
}

// A generator seeded by one 32-bit word; a 64-bit seed is folded.
template <void (*Seed)(void*, uint32_t)>
int32_t narrowSeed32(void* s, uint32_t v) {
  Seed(s, v ? v : (uint32_t)zrngi31());
  return 2;
}
template <void (*Seed)(void*, uint32_t)>
int32_t narrowSeed64(void* s, uint64_t v) {
  Seed(s, v ? fold64to32(v) : (uint32_t)zrngi31());
  return 1;
}
template <void (*Seed)(void*, uint32_t)>
int32_t narrowSeedDouble(void* s, double x) {
  Seed(s, (uint32_t)seedFromDouble(x, 4294967295u, false));
  return 1;
}
template <void (*Seed)(void*, uint32_t)>
void setNarrowSeeds(RngMethod* m) {
  m->seed_32 = narrowSeed32<Seed>;
  m->seed_64 = narrowSeed64<Seed>;
  m->seed_double = narrowSeedDouble<Seed>;
}

// --- keys and thread indexes ------------------------------------------------

// Key is given the key cut to Word (a wide key's low word for a narrow
// generator); a zero key leaves the state alone and answers 0.
template <class Word, void (*Key)(void*, Word)>
int32_t key32(void* s, uint32_t k) {
  if (!k) return 0;
  Key(s, (Word)k);
  return widthCode<Word, uint32_t>();
}
template <class Word, void (*Key)(void*, Word)>
int32_t key64(void* s, uint64_t k) {
  if (!k) return 0;
  Key(s, (Word)k);
  return widthCode<Word, uint64_t>();
}
template <class Word, void (*Key)(void*, Word)>
int32_t keyDouble(void* s, double x) {
  if (x != x || x == 0) return 0;
  Key(s, (Word)keyFromDouble(x, sizeof(Word) == 8));
  return 1;
}
template <class Word, void (*Key)(void*, Word)>
void setKeys(RngMethod* m) {
  m->key_32 = key32<Word, Key>;
  m->key_64 = key64<Word, Key>;
  m->key_double = keyDouble<Word, Key>;
}

template <class Word, void (*Thread)(void*, Word)>
int32_t thread32(void* s, uint32_t t) {
  Thread(s, (Word)t);
  return widthCode<Word, uint32_t>();
}
template <class Word, void (*Thread)(void*, Word)>
int32_t thread64(void* s, uint64_t t) {
  Thread(s, (Word)t);
  return widthCode<Word, uint64_t>();
}
template <class Word, void (*Thread)(void*, Word)>
void setThreads(RngMethod* m) {
  m->thread_32 = thread32<Word, Thread>;
  m->thread_64 = thread64<Word, Thread>;
}

inline void ignoreKeys(RngMethod* m) {
  m->key_32 = ignore32;
  m->key_64 = ignore64;
  m->key_double = ignoreDouble;
}
inline void ignoreThreads(RngMethod* m) {
  m->thread_32 = ignore32;
  m->thread_64 = ignore64;
}

// --- whole-word outputs ------------------------------------------------------

// A 32-bit generator makes a 64-bit word of two outputs, the first on top.
template <uint32_t (*Next)(void*)>
uint64_t twoWords(void* s) {
  uint64_t hi = Next(s);
  return (hi << 32) | Next(s);
}
template <uint32_t (*Next)(void*)>
void setNarrowWords(RngMethod* m) {
  m->uint32 = Next;
  m->uint64 = twoWords<Next>;
}

// A 64-bit generator gives the upper half of a word as a 32-bit output.
template <uint64_t (*Next)(void*)>
uint32_t upperHalf(void* s) {
  return (uint32_t)(Next(s) >> 32);
}
template <uint64_t (*Next)(void*)>
void setWideWords(RngMethod* m) {
  m->uint32 = upperHalf<Next>;
  m->uint64 = Next;
}

}  // namespace qor_rng
