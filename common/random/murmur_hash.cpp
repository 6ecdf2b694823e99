// MurmurHash3: the x86 32-bit hash of bytes and the x64 128-bit hash over
// 64-bit words (odd counts padded with the finalised seed).
#include <cstring>

#include "generator_common.h"
#include "qor/random/rng_method.h"

using namespace qor_rng;

static inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
static inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint32_t zmurmur32(const void* data, int64_t length, uint32_t seed) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
  uint32_t h = seed;
  int64_t blocks = length / 4;
  for (int64_t i = 0; i < blocks; ++i) {
    uint32_t k;
    std::memcpy(&k, p + 4 * i, 4);
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  const unsigned char* tail = p + 4 * blocks;
  uint32_t k = 0;
  switch (length & 3) {
    case 3:
      k ^= (uint32_t)tail[2] << 16;
      [[fallthrough]];
    case 2:
      k ^= (uint32_t)tail[1] << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
      break;
    default:
      break;
  }
  h ^= (uint32_t)length;
  return fmix32(h);
}

void zmurmur128(const uint64_t* words, int64_t count, uint64_t seed, uint64_t result[2]) {
  const uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
  uint64_t h1 = seed, h2 = seed;
  const uint64_t pad = fmix64(seed);
  for (int64_t i = 0; i < count; i += 2) {
    uint64_t k1 = words[i];
    uint64_t k2 = i + 1 < count ? words[i + 1] : pad;
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729u;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5u;
  }
  uint64_t len = (uint64_t)((count + 1) / 2 * 2) * 8;
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  result[0] = h1;
  result[1] = h2;
}

uint64_t zmurmur64(const uint64_t* words, int64_t count, uint64_t seed) {
  uint64_t r[2];
  zmurmur128(words, count, seed, r);
  return r[0] ^ r[1];
}
