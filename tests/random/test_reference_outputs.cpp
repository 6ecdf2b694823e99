// Generators against published reference outputs and independent
// implementations of the published algorithms.
#include <Random123/threefry.h>

#include <random>

#include "random_test_support.h"

using namespace rngtest;

namespace {

class ReferenceOutputs : public RngTest {};

TEST_F(ReferenceOutputs, Mt19937Seed5489MatchesPublishedSequence) {
  StreamPtr s = initStream("MT32", 5489);
  RngMethod* m = s->method;
  const uint32_t first[10] = {3499211612u, 581869302u,  3890346734u, 3586334585u, 545404204u,
                              4161255391u, 3922919429u, 949333985u,  2715962298u, 1323567403u};
  for (uint32_t want : first) EXPECT_EQ(m->uint32(s->state), want);
  uint32_t last = 0;
  // The ten draws above used up outputs 1 to 10, so 9,990 more bring the stream to output 10,000.
  for (int i = 10; i < 10000; ++i) last = m->uint32(s->state);
  EXPECT_EQ(last, 4123659995u);  // the 10,000th output
}

// genrand_int32 of the published mt19937 code, with either initialisation.
struct PublishedMt {
  uint32_t mt[624];
  // 625 lies past the end of mt and genrand does no seeding of its own, so one of the two seeding
  // methods has to run before the first draw; until then mt holds no defined values.
  int mti = 625;
  // Fills the array by plain multiplication modulo 2^32, so a seed of 0 would leave all 624 words
  // zero and the generator would give nothing but zeros. The loop ends with mti at 624, which
  // makes the first genrand refill the array.
  void sgenrand1998(uint32_t seed) {
    mt[0] = seed;
    for (mti = 1; mti < 624; mti++) mt[mti] = 69069u * mt[mti - 1];
  }
  // Unlike sgenrand1998 this adds the index to each word, so even seed 0 gives a usable array:
  // mt[1] becomes 0 + 1 = 1. It also leaves mti at 624 to force a refill on the first draw.
  void initGenrand(uint32_t s) {
    mt[0] = s;
    for (mti = 1; mti < 624; mti++) mt[mti] = 1812433253u * (mt[mti - 1] ^ (mt[mti - 1] >> 30)) + (uint32_t)mti;
  }
  // Refills all 624 words in place once they are used up, then hands out one word per call after
  // tempering it. The refill must run upwards, because later words are built from ones already
  // renewed in the same pass.
  uint32_t genrand() {
    // Indexed by the low bit of y, which the shift by one drops: an odd y mixes in the constant,
    // an even one mixes in zero, and no branch is needed.
    static const uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
    uint32_t y;
    if (mti >= 624) {
      int kk;
      for (kk = 0; kk < 624 - 397; kk++) {
        y = (mt[kk] & 0x80000000u) | (mt[kk + 1] & 0x7fffffffu);
        mt[kk] = mt[kk + 397] ^ (y >> 1) ^ mag01[y & 0x1u];
      }
      // From word 227 on, the partner 397 places ahead wraps round: kk = 227 reads mt[0], which
      // the first loop has already renewed. Splitting the loop avoids taking a remainder for every
      // word.
      for (; kk < 623; kk++) {
        y = (mt[kk] & 0x80000000u) | (mt[kk + 1] & 0x7fffffffu);
        mt[kk] = mt[kk + (397 - 624)] ^ (y >> 1) ^ mag01[y & 0x1u];
      }
      // The last word has no successor in the array, so it takes its low 31 bits from the renewed
      // mt[0].
      y = (mt[623] & 0x80000000u) | (mt[0] & 0x7fffffffu);
      mt[623] = mt[396] ^ (y >> 1) ^ mag01[y & 0x1u];
      mti = 0;
    }
    y = mt[mti++];
    // Tempering alters only the copy in y. The array keeps the raw word, which the next refill
    // needs.
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
  }
};

TEST_F(ReferenceOutputs, Mt1998Seed4357FollowsThePublished1998Code) {
  PublishedMt anchor;  // the published code agrees with the standard engine
  anchor.initGenrand(5489);
  std::mt19937 std5489(5489u);
  // Once this agrees, genrand is known to be right, and the comparison below rests only on the
  // different seeding. 2,000 draws take in four refills of 624 words.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(anchor.genrand(), (uint32_t)std5489());
  for (const char* name : {"MT1998", "MTHYBRID"}) {
    PublishedMt ref;
    ref.sgenrand1998(4357);
    StreamPtr s = initStream(name, 4357);
    for (int i = 0; i < 2000; ++i) {
      uint32_t r = ref.genrand();
      // The streams leave out zero words, so a zero from the reference is dropped without drawing
      // from the stream. Drawing here as well would put the two one output apart for the rest of
      // the loop.
      if (r == 0) continue;
      ASSERT_EQ(s->method->uint32(s->state), r) << name << " output " << i;
    }
  }
}

TEST_F(ReferenceOutputs, Mt64Seed5489MatchesInitGenrand64) {
  StreamPtr s = initStream("MT64", 5489);
  std::mt19937_64 ref(5489);  // the standard library's MT19937-64 is init_genrand64
  EXPECT_EQ(s->method->uint64(s->state), 14514284786278117030ull);
  // Throws away the reference's first output, since the stream's first was compared with a literal
  // above. The loop then starts at output 2 on both sides.
  ref();
  uint64_t mine = 0, theirs = 0;
  for (int i = 1; i < 10000; ++i) {
    mine = s->method->uint64(s->state);
    theirs = ref();
    ASSERT_EQ(mine, theirs) << "output " << i + 1;
  }
  EXPECT_EQ(mine, 9981545732273789042ull);  // the 10,000th output
}

TEST_F(ReferenceOutputs, Mt32SequenceIsMt19937WithZeroWordsRemoved) {
  StreamPtr s = initStream("MT32", 123456789);
  std::mt19937 ref(123456789u);
  for (int i = 0; i < 5000; ++i) {
    uint32_t r = (uint32_t)ref();
    if (r == 0) continue;
    ASSERT_EQ(s->method->uint32(s->state), r);
  }
}

// Checks the library itself, with the round count as the first argument. All-zero inputs cannot
// reveal swapped words, which is why vectors with distinct counter words follow. The next test
// relies on these functions as its reference.
TEST_F(ReferenceOutputs, ThreefryKnownAnswerVectors) {
  // Random123 kat_vectors, 20 rounds.
  threefry2x32_ctr_t c2 = {{0, 0}};
  threefry2x32_key_t k2 = {{0, 0}};
  threefry2x32_ctr_t r2 = threefry2x32_R(20, c2, k2);
  EXPECT_EQ(r2.v[0], 0x6b200159u);
  EXPECT_EQ(r2.v[1], 0x99ba4efeu);
  threefry2x32_ctr_t c2p = {{0x243f6a88u, 0x85a308d3u}};
  threefry2x32_key_t k2p = {{0x13198a2eu, 0x03707344u}};
  r2 = threefry2x32_R(20, c2p, k2p);
  EXPECT_EQ(r2.v[0], 0xc4923a9cu);
  EXPECT_EQ(r2.v[1], 0x483df7a0u);

  threefry2x64_ctr_t c = {{0, 0}};
  threefry2x64_key_t k = {{0, 0}};
  threefry2x64_ctr_t r = threefry2x64_R(20, c, k);
  EXPECT_EQ(r.v[0], 0xc2b6e3a8c2c69865ull);
  EXPECT_EQ(r.v[1], 0x6f81ed42f350084dull);

  threefry4x64_ctr_t c4 = {{0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                            0x082efa98ec4e6c89ull}};
  threefry4x64_key_t k4 = {{0x452821e638d01377ull, 0xbe5466cf34e90c6cull, 0xbe5466cf34e90c6cull,
                            0xc0ac29b7c97c50ddull}};
  threefry4x64_ctr_t r4 = threefry4x64_R(20, c4, k4);
  EXPECT_EQ(r4.v[0], 0xa7e8fde591651bd9ull);
  EXPECT_EQ(r4.v[1], 0xbaafd0c30138319bull);
  EXPECT_EQ(r4.v[2], 0x84a5c1a729e685b9ull);
  EXPECT_EQ(r4.v[3], 0x901d406ccebc1ba4ull);
}

TEST_F(ReferenceOutputs, ThreefryStreamsHandOutTheBlocksOfTheirCounterAndKey) {
  {
    StreamPtr s = initStream("FRY4X64", 1);
    // For seed 1 the first key word is the seed itself and the others are finalised values. The
    // block counter sits in the first counter word and starts at 1, not 0; each block is handed
    // out from v[0] upwards.
    threefry4x64_key_t k = {{1, fmix64(2), fmix64(3), fmix64(4)}};
    for (uint64_t ctr = 1; ctr <= 3; ++ctr) {
      threefry4x64_ctr_t c = {{ctr, 0, 0, 0}};
      threefry4x64_ctr_t r = threefry4x64_R(20, c, k);
      for (int j = 0; j < 4; ++j) EXPECT_EQ(s->method->uint64(s->state), r.v[j]);
    }
  }
  {
    StreamPtr s = initStream("FRY2X64", 1, 0, 7);
    threefry2x64_key_t k = {{1, fmix64(2)}};
    // The thread index, 7 here, enters through the second counter word after finalising. The
    // finaliser maps 0 to 0, which is why thread 0 in the case above leaves that word zero.
    threefry2x64_ctr_t c = {{1, fmix64(7)}};
    threefry2x64_ctr_t r = threefry2x64_R(20, c, k);
    EXPECT_EQ(s->method->uint64(s->state), r.v[0]);
    EXPECT_EQ(s->method->uint64(s->state), r.v[1]);
  }
  {
    StreamPtr s = initStream("FRY2X32", 1, 5, 0);
    // The stream key, 5 here, is folded into the second key word by exclusive or. With key 0 the
    // term vanishes, which gives the plain fmix form used in the two cases above.
    threefry2x32_key_t k = {{1, fmix32(2) ^ fmix32(5)}};
    threefry2x32_ctr_t c = {{1, 0}};
    threefry2x32_ctr_t r = threefry2x32_R(20, c, k);
    EXPECT_EQ(s->method->uint32(s->state), r.v[0]);
    EXPECT_EQ(s->method->uint32(s->state), r.v[1]);
  }
}

TEST_F(ReferenceOutputs, Lcg31SeedOneGivesItsMultiplier) {
  uint64_t word = 1;
  // zlcg31 advances the word in place and returns it divided by 2^31 - 1. Starting from 1, the new
  // word is the multiplier itself.
  EXPECT_DOUBLE_EQ(zlcg31(&word), 397204094.0 / 2147483647.0);
  EXPECT_EQ(word, 397204094u);
  // Second step by 64-bit arithmetic modulo 2^31 - 1.
  zlcg31(&word);
  // The cast comes first so that the product, about 1.6 * 10^17, is formed in 64 bits; in 32 bits
  // it would wrap before the remainder is taken.
  EXPECT_EQ(word, (uint64_t)397204094u * 397204094u % 2147483647u);
  StreamPtr s = initStream("LCG31", 1);
  EXPECT_EQ(s->method->uint32(s->state), 397204094u);
}

TEST_F(ReferenceOutputs, XorshiftStarAndPlusFollowThePublishedRecurrences) {
  // xorshift64* from state 1: one step leaves 1 ^ (1 << 25).
  StreamPtr x64 = initStream("XOR64", 1);
  // The right shifts by 12 and 27 move every set bit out, so only the left shift by 25 leaves a
  // trace. The multiplication shapes the output and is not stored back in the state.
  EXPECT_EQ(x64->method->uint64(x64->state), (1ull | (1ull << 25)) * 0x2545F4914F6CDD1Dull);

  StreamPtr x128 = initStream("XOR128", 1);
  uint64_t s[2] = {1, fmix64(2)};
  for (int i = 0; i < 1000; ++i) {  // xorshift128+ (23, 17, 26)
    uint64_t s1 = s[0];
    const uint64_t s0 = s[1];
    s[0] = s0;
    s1 ^= s1 << 23;
    s[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
    // The output is the sum of both state words after the step: s0 has just become s[0].
    ASSERT_EQ(x128->method->uint64(x128->state), s[1] + s0);
  }
}

template <int N>
void checkXorshiftLong(const char* name, int a, int b, int c, uint64_t mult) {
  StreamPtr g = initStream(name, 1);
  uint64_t s[N];
  s[0] = 1;
  for (int k = 1; k < N; ++k) s[k] = fmix64(1 + (uint64_t)k);
  int p = 0;
  // Three turns round the array, 48 or 192 outputs, so that words written by earlier steps are
  // read back as input.
  for (int i = 0; i < 3 * N; ++i) {
    uint64_t s0 = s[p];
    // p moves on inside the index, so s0 is the word at the old position and s1 the one at the
    // new, which is then overwritten.
    uint64_t s1 = s[p = (p + 1) & (N - 1)];
    s1 ^= s1 << a;
    s[p] = s1 ^ s0 ^ (s1 >> b) ^ (s0 >> c);
    ASSERT_EQ(g->method->uint64(g->state), s[p] * mult) << name << " output " << i;
  }
}

TEST_F(ReferenceOutputs, LongXorshiftStarGenerators) {
  checkXorshiftLong<16>("XOR1024", 31, 11, 30, 1181783497276652981ull);
  checkXorshiftLong<64>("XOR4096", 25, 3, 49, 8372773778140471301ull);
}

TEST_F(ReferenceOutputs, XorgensFollowsBrentsXor4096) {
  // Brent's xorgens, r = 64, s = 53, a..d = 33, 26, 27, 29, Weyl shift 27.
  const uint64_t weyl = 0x61c8864680b583ebull;
  uint64_t x[64], v = 987654321ull, w;
  // Stirs the seed for 64 rounds before any word is stored. These shifts turn 0 into 0, so v must
  // start nonzero.
  for (int k = 64; k > 0; k--) {
    v ^= v << 10;
    v ^= v >> 15;
    v ^= v << 4;
    v ^= v >> 13;
  }
  w = v;
  for (int k = 0; k < 64; k++) {
    v ^= v << 10;
    v ^= v >> 15;
    v ^= v << 4;
    v ^= v >> 13;
    x[k] = v + (w += weyl);
  }
  // Starts on the last slot so that the first step moves to slot 0. The position carries over from
  // the discarded steps into the compared ones.
  int i = 63;
  // 256 steps are run and thrown away. w stays still meanwhile, so the first compared output uses
  // it after 65 additions: 64 from the fill and one from its own step.
  for (int k = 4 * 64; k > 0; k--) {
    uint64_t t = x[i = (i + 1) & 63];
    t ^= t << 33;
    t ^= t >> 26;
    // Eleven slots ahead in a ring of 64 is the word written 53 steps ago, which is the lag s.
    uint64_t u = x[(i + 11) & 63];
    u ^= u << 27;
    u ^= u >> 29;
    x[i] = t ^ u;
  }
  StreamPtr g = initStream("XORGENS", 987654321);
  for (int k = 0; k < 500; ++k) {
    uint64_t t = x[i = (i + 1) & 63];
    t ^= t << 33;
    t ^= t >> 26;
    uint64_t u = x[(i + 11) & 63];
    u ^= u << 27;
    u ^= u >> 29;
    x[i] = (u ^= t);
    w += weyl;
    ASSERT_EQ(g->method->uint64(g->state), u + (w ^ (w >> 27))) << k;
  }
}

TEST_F(ReferenceOutputs, PcgOutputsArePermutedCongruentialStates) {
  StreamPtr p32 = initStream("PCG32I", 41);
  uint32_t s = 42;  // seed + 1, increment 1
  for (int i = 0; i < 100; ++i) {
    s = s * 747796405u + 1u;
    // The top four bits choose the shift, so it ranges from 4 to 19. The state is stepped before
    // the output is formed, so 42 itself is never permuted.
    uint32_t word = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    ASSERT_EQ(p32->method->uint32(p32->state), (word >> 22u) ^ word);
  }
  StreamPtr p64 = initStream("PCG64I", 41);
  uint64_t t = 42;
  for (int i = 0; i < 100; ++i) {
    t = t * 6364136223846793005ull + 1u;
    // Here the top five bits choose a shift from 5 to 36.
    uint64_t word = ((t >> ((t >> 59u) + 5u)) ^ t) * 12605985483714917081ull;
    ASSERT_EQ(p64->method->uint64(p64->state), (word >> 43u) ^ word);
  }
}

TEST_F(ReferenceOutputs, Mh3IteratesTheFinaliser) {
  StreamPtr g = initStream("MH3", 1);
  uint64_t h = 1;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g->method->uint64(g->state), h = fmix64(h));
}

// The published MurmurHash3_x64_128 over bytes, tail included.
void murmur3x64_128(const void* key, size_t len, uint64_t seed, uint64_t out[2]) {
  const uint8_t* data = static_cast<const uint8_t*>(key);
  const size_t nblocks = len / 16;
  uint64_t h1 = seed, h2 = seed;
  const uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  for (size_t i = 0; i < nblocks; i++) {
    uint64_t k1, k2;
    // memcpy avoids unaligned reads but takes the host's byte order, so the published values need
    // a little-endian machine.
    std::memcpy(&k1, data + 16 * i, 8);
    std::memcpy(&k2, data + 16 * i + 8, 8);
    k1 *= c1; k1 = rotl(k1, 31); k1 *= c2; h1 ^= k1;
    // h1 is finished first because h2 then adds the new h1. Swapping the two lines would change
    // the hash.
    h1 = rotl(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
    k2 *= c2; k2 = rotl(k2, 33); k2 *= c1; h2 ^= k2;
    h2 = rotl(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
  }
  const uint8_t* tail = data + nblocks * 16;
  uint64_t k1 = 0, k2 = 0;
  size_t rest = len & 15;
  // Tail bytes 9 to 15 go into k2, the lowest first. The 43-byte sentence below leaves 43 - 32 =
  // 11 bytes, so j runs 11, 10, 9 with shifts of 16, 8 and 0, and k1 takes the other eight.
  for (size_t j = rest; j > 8; --j) k2 ^= (uint64_t)tail[j - 1] << (8 * (j - 9));
  if (rest > 8) { k2 *= c2; k2 = rotl(k2, 33); k2 *= c1; h2 ^= k2; }
  for (size_t j = std::min<size_t>(rest, 8); j > 0; --j) k1 ^= (uint64_t)tail[j - 1] << (8 * (j - 1));
  if (rest > 0) { k1 *= c1; k1 = rotl(k1, 31); k1 *= c2; h1 ^= k1; }
  h1 ^= len; h2 ^= len;
  h1 += h2; h2 += h1;
  h1 = fmix64(h1); h2 = fmix64(h2);
  h1 += h2; h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

TEST_F(ReferenceOutputs, MurmurHash3MatchesPublishedVectors) {
  struct Case {
    const char* text;
    // Given explicitly because one text consists of NUL bytes, where strlen would return 0 instead
    // of 4.
    size_t length;
    uint32_t seed, hash;
  } cases[] = {
      {"", 0, 0, 0},
      {"", 0, 1, 0x514E28B7u},
      {"", 0, 0xffffffffu, 0x81F16F39u},
      {"\0\0\0\0", 4, 0, 0x2362F9DEu},
      {"aaaa", 4, 0x9747b28cu, 0x5A97808Au},
      {"abc", 3, 0, 0xB3DD93FAu},
      {"abcd", 4, 0x9747b28cu, 0xF0478627u},
      {"Hello, world!", 13, 0x9747b28cu, 0x24884CBAu},
  };
  for (const Case& c : cases) EXPECT_EQ(zmurmur32(c.text, (int64_t)c.length, c.seed), c.hash) << c.text;

  // The byte version against its published value, then the word version against it.
  uint64_t ref[2];
  const char* fox = "The quick brown fox jumps over the lazy dog";
  murmur3x64_128(fox, std::strlen(fox), 0, ref);
  EXPECT_EQ(ref[0], 0xe34bbc7bbc071b6cull);
  EXPECT_EQ(ref[1], 0x7a433ca9c49a9347ull);
  uint64_t words[4] = {0x0123456789abcdefull, 42, ~0ull, 7};
  uint64_t mine[2];
  // The word version counts 64-bit words and the byte version counts bytes, so 4 here matches 32
  // below.
  zmurmur128(words, 4, 99, mine);
  murmur3x64_128(words, 32, 99, ref);
  EXPECT_EQ(mine[0], ref[0]);
  EXPECT_EQ(mine[1], ref[1]);
  EXPECT_EQ(zmurmur64(words, 4, 99), ref[0] ^ ref[1]);
  // An odd count is padded with the finalised seed as a whole block.
  uint64_t padded[4] = {words[0], words[1], words[2], fmix64(99)};
  zmurmur128(words, 3, 99, mine);
  // The length mixed in is 32, that of the padded input, not the 24 bytes the caller supplied.
  murmur3x64_128(padded, 32, 99, ref);
  EXPECT_EQ(mine[0], ref[0]);
  EXPECT_EQ(mine[1], ref[1]);
}

}  // namespace
