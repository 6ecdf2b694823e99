// Automatic seeds: a debugging override, the hardware instruction, the clock;
// and the conversion of a requested double seed to an integer.
#include <cmath>
#include <cstring>

#include "generator_common.h"
#include "qor/random/rand_stream.h"
#include "qor/services/threads_types.h"
#include "rng_host.h"

using namespace qor_rng;

// Produces seeds when the caller gives none, and maps a requested double to an integer seed.
// zrngi64 and zrngi31 try the override option first, then the hardware instruction, and fall back
// to the clock routines when that yields 0. An override of 0 or NaN counts as not set.
static const HKChar kSeedOverride[] = U"hkbug.RNGSEED";
enum { kClockPolls = 10000000 };

// The override as an integer; negative values in two's complement.
static uint64_t overrideWord(double forced) {
  if (forced > 0) return doubleToU64(forced);
  if (forced < -9223372036854775808.0) return 0x8000000000000000ull;
  return (uint64_t)(int64_t)forced;
}

// Spins until the clock ticks or the polls run out; in the latter case the result equals *before,
// which zrngt32 checks before dividing by the difference.
static double pollClock(double* before) {
  double t0 = hkzdttme();
  double t = t0;
  for (int i = 0; i < kClockPolls && t == t0; ++i) t = hkzdttme();
  *before = t0;
  return t;
}

uint64_t zrngt64(void) {
  double t0;
  double t = pollClock(&t0);
  int64_t stats[32];
  std::memset(stats, 0, sizeof stats);
  hkzstats(stats);
  uint64_t threadWord = 0;
  if (HKHandle* h = rngHandle()) {
    if (const HKThread* ctx = static_cast<const HKThread*>(hkThreadCurrent(h))) threadWord = ctx->entropy;
  }
  uint64_t sum = doubleToU64(t * 1e9) + (uint64_t)stats[3] + 2 * threadWord + 1;
  return fmix64(sum);
}

uint32_t zrngt32(void) {
  double t0;
  double t = pollClock(&t0);
  if (t != t0) t = t * 1.0000000000000009 / (t - t0);
  uint32_t v = (uint32_t)doubleToU64(std::fmod(t, 4294967296.0));
  return v ? v : 1;
}

uint64_t zrngi64(void) {
  double forced = optionDouble(kSeedOverride, 0);
  if (forced == forced && forced != 0) return overrideWord(forced);
  uint64_t v = 0;
  if (IsRdRandAvailable()) {
    uint64_t hi = RdRand32();
    uint64_t lo = RdRand32();
    v = (hi << 32) | lo;
  }
  if (v == 0) v = zrngt64();
  // Every automatic 64-bit seed is exactly representable as a double.
  if (v > 2048) v >>= 11;
  // The shift cannot turn a nonzero word into 0, since the smallest shifted value, 2049, becomes
  // 1.
  return v;
}

int32_t zrngi31(void) {
  double forced = optionDouble(kSeedOverride, 0);
  if (forced == forced && forced != 0) {
    uint32_t low = (uint32_t)overrideWord(forced);
    if (low) return (int32_t)low;
  }
  uint32_t v = IsRdRandAvailable() ? RdRand32() : 0;
  if (v == 0) v = zrngt32();
  v &= 0x7fffffffu;
  // 0 and 2^31 - 1 are both 0 modulo LCG31's modulus and would leave that generator stuck at 0.
  if (v == 0 || v == 0x7fffffffu) v = 1;
  return (int32_t)v;
}

uint64_t zrngd2i(uint64_t largest, double x) {
  if (x != x || x <= 0) return 0;
  if (x < 18446744073709551616.0 && x == std::floor(x) && x <= (double)largest) {
    uint64_t v = doubleToU64(x);
    // Needed because (double)largest can round up: for 2^63 - 1 it is 2^63, so x = 2^63 gets this
    // far.
    if (v <= largest) return v;
  }
  int e;
  double m = std::frexp(x, &e);
  double b = largest <= 9007199254740992ull ? (double)largest : 9007199254740992.0;
  // Only the mantissa counts, so 0.75 and 1.5 give the same seed: with largest = 4294967295, m =
  // 0.75 and r = 2147483647.
  double r = std::floor((m - 0.5) * 2 * (b - 2) + 1);
  if (r < 1 || r > b) zrngmsg(RNG_SEV_ERROR, RNG_MSG_SEED_UNREPRESENTABLE, b, x, r);
  return r > 0 ? doubleToU64(r) : 0;
}
