// Descriptor filling, blob dumps, state images and seed conversions shared by
// every generator.
#include "generator_common.h"

#include <cmath>
#include <cstring>

#include "rng_host.h"

namespace qor_rng {

// Provides the helpers behind the generators' descriptors and slots: descriptor set-up, journal
// listings, state loading and the conversion of double seeds and keys. A filler must call
// fillDescriptor before setting any slot, because it zeroes the whole structure and slots not set
// later stay zero. State loading works on raw bytes and answers with a code for how the image was
// used.
void fillDescriptor(RngMethod* m, const char* name, const char* description, uint32_t flags) {
  std::memset(m, 0, sizeof *m);
  m->name_capacity = 16;
  m->description_capacity = 64;
  m->flags |= flags;
  size_t n = std::strlen(name);
  // Fifteen characters and the terminator fill the 16 announced in name_capacity; the description
  // is cut to 63 for the same reason.
  if (n > 15) n = 15;
  std::memcpy(m->name, name, n);
  m->name[n] = 0;
  // Names are ASCII and descriptors are filled before any session exists, so
  // no transcoder (zCharToHKChar) is needed or available.
  for (size_t i = 0; i < n; ++i) m->wide_name[i] = (HKChar)(unsigned char)name[i];
  m->wide_name[n] = 0;
  size_t d = std::strlen(description);
  if (d > 63) d = 63;
  std::memcpy(m->description, description, d);
  m->description[d] = 0;
  zrngmsg(RNG_SEV_INFO, RNG_MSG_METHOD_FILLED, d ? m->description : m->name);
}

int32_t reportBlobSize(const char* name, int32_t size) {
  zrngmsg(RNG_SEV_INFO, RNG_MSG_BLOB_SIZE, name, size);
  return size;
}

void dumpWords32(const uint32_t* words, int32_t count, int32_t limit) {
  HKJournal* j = rngJournal();
  if (!j) return;
  // With count 6 and limit 7, the loop lists words 0 to 3, the switch lists 4 and 5, and the
  // closing note appears because word 6 is left out. A count above limit never reads past limit.
  int32_t n = count < limit ? count : limit;
  if (n < 0) n = 0;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4)
    hklMessageToJnl(j, 0, U"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x", 0, i, words[i], i + 1,
                    words[i + 1], i + 2, words[i + 2], i + 3, words[i + 3]);
  switch (n - i) {
    case 1:
      hklMessageToJnl(j, 0, U"   %3i: %8x", 0, i, words[i]);
      break;
    case 2:
      hklMessageToJnl(j, 0, U"   %3i: %8x  %3i: %8x", 0, i, words[i], i + 1, words[i + 1]);
      break;
    case 3:
      hklMessageToJnl(j, 0, U"   %3i: %8x  %3i: %8x  %3i: %8x", 0, i, words[i], i + 1, words[i + 1], i + 2,
                      words[i + 2]);
      break;
    default:
      break;
  }
  if (n < limit) hklMessageToJnl(j, 0, U"        Further elements omitted.", 0);
}

void dumpWords64(const uint64_t* words, int32_t count, int32_t limit) {
  HKJournal* j = rngJournal();
  if (!j) return;
  int32_t n = count < limit ? count : limit;
  if (n < 0) n = 0;
  // uint64_t may be unsigned long, while %llx in a variadic call expects unsigned long long.
  typedef unsigned long long ull;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4)
    hklMessageToJnl(j, 0, U"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx", 0, i, (ull)words[i], i + 1,
                    (ull)words[i + 1], i + 2, (ull)words[i + 2], i + 3, (ull)words[i + 3]);
  switch (n - i) {
    case 1:
      hklMessageToJnl(j, 0, U"   %3i: %16llx", 0, i, (ull)words[i]);
      break;
    case 2:
      hklMessageToJnl(j, 0, U"   %3i: %16llx  %3i: %16llx", 0, i, (ull)words[i], i + 1, (ull)words[i + 1]);
      break;
    case 3:
      hklMessageToJnl(j, 0, U"   %3i: %16llx  %3i: %16llx  %3i: %16llx", 0, i, (ull)words[i], i + 1,
                      (ull)words[i + 1], i + 2, (ull)words[i + 2]);
      break;
    default:
      break;
  }
  if (n < limit) hklMessageToJnl(j, 0, U"        Further elements omitted.", 0);
}

// Answers 0 when nothing was loaded, 1 when the rest was kept, 2 when the image covered all
// settable bytes, 3 when it was repeated and 4 when the rest was derived by hashing.
int32_t loadStateImage(void* state, int64_t settable, const void* bytes, int32_t length, uint32_t mode) {
  unsigned char* dst = static_cast<unsigned char*>(state);
  const unsigned char* src = static_cast<const unsigned char*>(bytes);
  if (length < 1 || !bytes) return 0;
  if (length >= settable) {
    std::memcpy(dst, src, (size_t)settable);
    return 2;
  }
  // Repeating is tested first, so it wins when both mode bits are set.
  if (mode & RNG_STATE_REPEAT) {
    for (int64_t i = 0; i < settable; ++i) dst[i] = src[i % length];
    return 3;
  }
  std::memcpy(dst, src, (size_t)length);
  if (mode & RNG_STATE_KEEP_REST) return 1;
  // Word 0 feeds the hash below, so without these zeros a 3-byte image would give results that
  // depend on the old state.
  if (length < 8) {
    int64_t end = settable < 8 ? settable : 8;
    for (int64_t i = length; i < end; ++i) dst[i] = 0;
  }
  int64_t n = length / 8;
  if (n < 1) n = 1;
  // Each remaining word hashes the one n words back. A 16-byte image for a 32-byte state has n =
  // 2, so word 2 comes from word 0 and word 3 from word 1.
  for (int64_t i = n; i < settable / 8; ++i) {
    uint64_t w;
    std::memcpy(&w, dst + 8 * (i - n), 8);
    w = fmix64(w);
    std::memcpy(dst + 8 * i, &w, 8);
  }
  return 4;
}

bool allZero(const void* bytes, int64_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (int64_t i = 0; i < size; ++i)
    if (p[i]) return false;
  return true;
}

uint64_t seedFromDouble(double x, uint64_t maxSeed, bool wide) {
  // NaN fails the x <= 0 test, so it has to become 0 here to get an automatic seed.
  if (x != x) x = 0;
  if (x <= 0) return wide ? zrngi64() : (uint64_t)(uint32_t)zrngi31();
  return zrngd2i(maxSeed, x);
}

uint64_t keyFromDouble(double x, bool wide) {
  if (x != x || x == 0) return 0;
  // fmod keeps the sign of x, so y can be negative: in the narrow case 4294967299.0 gives 3, while
  // -3.0 stays -3 and ends as 0xfffffffd.
  double y = std::fmod(x, wide ? 18446744073709551616.0 : 4294967296.0);
  uint64_t k;
  // A double of 2^63 or more does not fit int64_t, so 2^63 is taken off before the cast and added
  // back as an integer.
  if (y >= 9223372036854775808.0)
    k = (uint64_t)(y - 9223372036854775808.0) + 0x8000000000000000ull;
  else if (y < -9223372036854775808.0)
    k = 0x8000000000000000ull;
  else
    k = (uint64_t)(int64_t)y;
  return wide ? k : (uint64_t)(uint32_t)k;
}

int32_t ignore32(void*, uint32_t) { return 0; }
int32_t ignore64(void*, uint64_t) { return 0; }
int32_t ignoreDouble(void*, double) { return 0; }
// An empty image answers 0, as in loadStateImage; otherwise the answer is -1, the code
// loadNonZeroState uses for a refusal.
int32_t refuseState(void*, const void*, int32_t length, uint32_t) { return length < 1 ? 0 : -1; }

}  // namespace qor_rng
