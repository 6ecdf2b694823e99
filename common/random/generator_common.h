// Shared pieces of the generators: hash finalisers, the state-image loader,
// journal dumps, seed conversions and the word-to-double conversions. The
// conversions are templates over a generator's next-word routine so that each
// generator gets its own slot functions with the core step inlined.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qor/random/rand_stream.h"
#include "qor/random/rng_method.h"
#include "qor/status.h"

namespace qor_rng {

inline uint64_t fmix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

inline uint32_t fold64to32(uint64_t v) { return (uint32_t)(v ^ (v >> 32)); }

// Bounded retries of the zero-rejecting conversions.
enum { kRejectDraws = 99 };

// Descriptor set-up common to every filler: clears, names, flags and the
// METHOD_FILLED message.
void fillDescriptor(RngMethod* m, const char* name, const char* description, uint32_t flags);

// The blob-size message and result.
int32_t reportBlobSize(const char* name, int32_t size);

// Journal listings of a blob limited to limit words.
void dumpWords32(const uint32_t* words, int32_t count, int32_t limit);
void dumpWords64(const uint64_t* words, int32_t count, int32_t limit);

// Loads a state image into the first settable bytes of state (codes 0..4).
int32_t loadStateImage(void* state, int64_t settable, const void* bytes, int32_t length, uint32_t mode);

// True when the bytes are all zero: such a state is a fixed point of several
// generators, so their state operation refuses it.
bool allZero(const void* bytes, int64_t size);

// seed_double: the integer seed of a double (NaN or <= 0 draws an automatic one).
uint64_t seedFromDouble(double x, uint64_t maxSeed, bool wide);
// key_double: fmod by 2^32 or 2^64 and truncation (0 for NaN or 0).
uint64_t keyFromDouble(double x, bool wide);
// Unsigned 64-bit value of a non-negative double below 2^64.
inline uint64_t doubleToU64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return ~0ull;
  if (x >= 9223372036854775808.0) return (uint64_t)(x - 9223372036854775808.0) + 0x8000000000000000ull;
  return (uint64_t)x;
}

// --- word-to-double conversions -------------------------------------------

// Scale is 2^-32 for 32-bit words, 2^-31 for LCG31's 31-bit words.
template <uint32_t (*Next)(void*), int Bits>
double d32RejectZero(void* s) {
  for (int i = 0; i < kRejectDraws; ++i) {
    uint32_t u = Next(s);
    if (u != 0) return std::ldexp((double)u, -Bits);
  }
  return qorMissing();  // the generator delivers only zeros
}
template <uint32_t (*Next)(void*), int Bits>
double d32OpenOpen(void* s) { return std::ldexp((double)Next(s) + 0.5, -Bits); }
template <uint32_t (*Next)(void*), int Bits>
double d32OpenClosed(void* s) { return std::ldexp((double)Next(s) + 1.0, -Bits); }
template <uint32_t (*Next)(void*), int Bits>
double d32ClosedOpen(void* s) { return std::ldexp((double)Next(s), -Bits); }
template <uint32_t (*Next)(void*), int Bits>
double d32ClosedClosed(void* s) {
  uint32_t u = Next(s);
  return std::ldexp((double)(u & ~1u) + 2.0 * (double)(u & 1u), -Bits);
}

template <uint64_t (*Next)(void*)>
double d53RejectZero(void* s) {
  for (int i = 0; i < kRejectDraws; ++i) {
    uint64_t m = Next(s) >> 11;
    if (m != 0) return std::ldexp((double)m, -53);
  }
  return qorMissing();
}
template <uint64_t (*Next)(void*)>
double d53OpenOpen(void* s) { return std::ldexp((double)((Next(s) >> 11) | 1u), -53); }
template <uint64_t (*Next)(void*)>
double d53OpenClosed(void* s) { return std::ldexp((double)((Next(s) >> 11) + 1u), -53); }
template <uint64_t (*Next)(void*)>
double d53ClosedOpen(void* s) { return std::ldexp((double)(Next(s) >> 11), -53); }
template <uint64_t (*Next)(void*)>
double d53ClosedClosed(void* s) {
  uint64_t m = Next(s) >> 11;
  return std::ldexp((double)(m & ~1ull) + 2.0 * (double)(m & 1u), -53);
}

// Bounded like the other zero-rejecting conversions so that a generator stuck
// at zero (or a missing instruction) cannot hold the caller for ever.
template <uint64_t (*Next)(void*)>
double d64RejectZeroOne(void* s) {
  for (int i = 0; i < kRejectDraws; ++i) {
    uint64_t w = Next(s);
    if (w == 0) continue;
    double d = std::ldexp((double)w, -64);
    if (d < 1.0) return d;
  }
  return qorMissing();
}
template <uint64_t (*Next)(void*)>
double d64OpenOpen(void* s) {
  uint64_t v = Next(s) | 1u;
  if (v >= 0xfffffffffffffc00ull) v <<= 54;
  return std::ldexp((double)v, -64);
}
template <uint64_t (*Next)(void*)>
double d64OpenClosed(void* s) { return std::ldexp((double)Next(s) + 1.0, -64); }
template <uint64_t (*Next)(void*)>
double d64ClosedOpen(void* s) {
  uint64_t v = Next(s);
  if (v >= 0xfffffffffffffc00ull) v <<= 54;
  return std::ldexp((double)v, -64);
}
template <uint64_t (*Next)(void*)>
double d64ClosedClosed(void* s) { return std::ldexp((double)Next(s), -64); }

template <uint64_t (*Next)(void*)>
double dInfinite(void* s) {
  int e = -64;
  uint64_t w = Next(s);
  while (w == 0) {
    e -= 64;
    if (e < -1074) return 0.0;
    w = Next(s);
  }
  int z = __builtin_clzll(w);
  if (z > 0) {
    w = (w << z) | (Next(s) >> (64 - z));
    e -= z;
  }
  w |= 1u;
  return std::ldexp((double)w, e);
}

// Fills the ten 53/64-bit slots, double_infinite, double_default and double_fast.
template <uint64_t (*Next)(void*)>
void setWideDoubles(RngMethod* m) {
  m->double_53_reject_zero = d53RejectZero<Next>;
  m->double_53_open_open = d53OpenOpen<Next>;
  m->double_53_open_closed = d53OpenClosed<Next>;
  m->double_53_closed_open = d53ClosedOpen<Next>;
  m->double_53_closed_closed = d53ClosedClosed<Next>;
  m->double_64_reject_zero_one = d64RejectZeroOne<Next>;
  m->double_64_open_open = d64OpenOpen<Next>;
  m->double_64_open_closed = d64OpenClosed<Next>;
  m->double_64_closed_open = d64ClosedOpen<Next>;
  m->double_64_closed_closed = d64ClosedClosed<Next>;
  m->double_infinite = dInfinite<Next>;
  m->double_default = m->double_64_reject_zero_one;
  m->double_fast = m->double_64_closed_closed;
}

// Fills the five 32-bit slots, double_default and double_fast.
template <uint32_t (*Next)(void*), int Bits = 32>
void setNarrowDoubles(RngMethod* m) {
  m->double_32_reject_zero = d32RejectZero<Next, Bits>;
  m->double_32_open_open = d32OpenOpen<Next, Bits>;
  m->double_32_open_closed = d32OpenClosed<Next, Bits>;
  m->double_32_closed_open = d32ClosedOpen<Next, Bits>;
  m->double_32_closed_closed = d32ClosedClosed<Next, Bits>;
  m->double_default = m->double_32_reject_zero;
  m->double_fast = m->double_32_closed_open;
}

// Slots of generators without keys or thread indexes.
int32_t ignore32(void* state, uint32_t value);
int32_t ignore64(void* state, uint64_t value);
int32_t ignoreDouble(void* state, double value);
// State operation of generators whose state cannot be loaded.
int32_t refuseState(void* state, const void* bytes, int32_t length, uint32_t mode);

}  // namespace qor_rng
