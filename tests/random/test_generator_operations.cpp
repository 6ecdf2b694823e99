// Slot behaviour shared by the generators and the particulars of each:
// state images, conversions and their end points, seeding, keys and counts.
#include <random>

#include "random_test_support.h"

using namespace rngtest;

namespace {

class GeneratorOps : public RngTest {};

// A bare generator state with its descriptor, outside any stream.
struct Bare {
  RngMethod m;
  alignas(16) unsigned char state[RAND_STATE_AREA_BYTES];
  explicit Bare(const char* name) {
    zrngmeth(name, -1, &m, 0);
    std::memset(state, 0, sizeof state);
  }
  uint64_t w64(int i) const {
    uint64_t v;
    std::memcpy(&v, state + 8 * i, 8);
    return v;
  }
  uint32_t w32(int i) const {
    uint32_t v;
    std::memcpy(&v, state + 4 * i, 4);
    return v;
  }
};

TEST_F(GeneratorOps, StateImagesFollowTheLoadingRules) {
  {  // three bytes repeated over eight
    Bare g("MH3");
    const unsigned char b[3] = {0xa1, 0xb2, 0xc3};
    EXPECT_EQ(g.m.state(g.state, b, 3, RNG_STATE_REPEAT), 3);
    const unsigned char want[8] = {0xa1, 0xb2, 0xc3, 0xa1, 0xb2, 0xc3, 0xa1, 0xb2};
    EXPECT_EQ(std::memcmp(g.state, want, 8), 0);
    EXPECT_EQ(g.m.state(g.state, b, 3, 0), 4);  // the rest of the word zeroed
    EXPECT_EQ(g.w64(0), 0xc3b2a1ull);
    EXPECT_EQ(g.m.state(g.state, b, 0, 0), 0);
  }
  {  // twelve bytes on sixteen: word 1 is the finaliser of word 0
    Bare g("XOR128");
    unsigned char b[12];
    for (int i = 0; i < 12; ++i) b[i] = (unsigned char)(i + 1);
    EXPECT_EQ(g.m.state(g.state, b, 12, 0), 4);
    EXPECT_EQ(std::memcmp(g.state, b, 8), 0);
    EXPECT_EQ(g.w64(1), fmix64(g.w64(0)));
    EXPECT_EQ(g.m.state(g.state, b, 12, RNG_STATE_KEEP_REST), 1);
    EXPECT_EQ(std::memcmp(g.state, b, 12), 0);
  }
  {  // MT64: 20 bytes keep words 0 and 1 and chain from word 2 on
    Bare g("MT64");
    g.m.seed_64(g.state, 5489);
    int32_t pos;
    std::memcpy(&pos, g.state + 2496, 4);
    unsigned char b[20];
    for (int i = 0; i < 20; ++i) b[i] = (unsigned char)(0x11 * (i % 15) + 1);
    EXPECT_EQ(g.m.state(g.state, b, 20, 0), 4);
    EXPECT_EQ(std::memcmp(g.state, b, 16), 0);
    for (int i = 2; i < 312; ++i) ASSERT_EQ(g.w64(i), fmix64(g.w64(i - 2))) << i;
    int32_t after;
    std::memcpy(&after, g.state + 2496, 4);
    EXPECT_EQ(after, pos);
    std::vector<unsigned char> big(3000, 7);
    EXPECT_EQ(g.m.state(g.state, big.data(), 3000, 0), 2);
    EXPECT_EQ(g.w64(311), 0x0707070707070707ull);
  }
  {  // SUBKEY32: two bytes set the low half of the counter, the key untouched
    Bare g("SUBKEY32");
    g.m.key_32(g.state, 9);
    g.m.seed_32(g.state, 0xffffffffu);
    const unsigned char b[2] = {0x34, 0x12};
    EXPECT_EQ(g.m.state(g.state, b, 2, 0), 4);
    EXPECT_EQ(g.w32(0), 0x1234u);
    EXPECT_EQ(g.w32(1), 9u);
  }
  {  // FRY2X32: four bytes set ctr[0] and clear ctr[1]; FRY2X64 chains ctr[1]
    Bare g("FRY2X32");
    g.m.seed_32(g.state, 1);
    g.m.thread_32(g.state, 5);
    const unsigned char b[4] = {1, 2, 3, 4};
    EXPECT_EQ(g.m.state(g.state, b, 4, 0), 4);
    EXPECT_EQ(g.w32(0), 0x04030201u);
    EXPECT_EQ(g.w32(1), 0u);
    Bare h("FRY2X64");
    h.m.seed_64(h.state, 1);
    const unsigned char c[8] = {9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(h.m.state(h.state, c, 8, 0), 4);
    EXPECT_EQ(h.w64(1), fmix64(9));
  }
  {  // states that cannot be loaded
    Bare g("XORGENS");
    const unsigned char b[8] = {1};
    EXPECT_EQ(g.m.state(g.state, b, 8, 0), -1);
    EXPECT_EQ(g.m.state(g.state, b, 0, 0), 0);
  }
}

// An all-zero state is a fixed point of these generators: loading one is
// refused and the state stays as it was, so a draw can never be stuck at 0.
TEST_F(GeneratorOps, AllZeroStateImagesAreRefused) {
  std::vector<unsigned char> zeros(4096, 0);
  for (const char* name : {"MT1998", "MTHYBRID", "MT32", "MT64", "MH3", "XOR64", "XOR128", "XOR1024", "XOR4096"}) {
    SCOPED_TRACE(name);
    Bare g(name);
    g.m.seed_64(g.state, 77);
    std::vector<unsigned char> before(g.state, g.state + 2504);
    EXPECT_EQ(g.m.state(g.state, zeros.data(), 3, 0), -1);
    EXPECT_EQ(g.m.state(g.state, zeros.data(), 4096, 0), -1);
    EXPECT_EQ(g.m.state(g.state, zeros.data(), 1, RNG_STATE_REPEAT), -1);
    EXPECT_EQ(std::memcmp(g.state, before.data(), before.size()), 0);
    EXPECT_GT(g.m.double_default(g.state), 0.0);
  }
  // MT: only bit 31 of word 0 and words 1.. count; low bits of word 0 alone are dead.
  Bare mt("MT32");
  mt.m.seed_32(mt.state, 1);
  const unsigned char low[4] = {0xff, 0xff, 0xff, 0x7f};
  EXPECT_EQ(mt.m.state(mt.state, low, 4, 0), 4);  // the chain fills the rest
  std::vector<unsigned char> dead(2496, 0);
  std::memcpy(dead.data(), low, 4);
  EXPECT_EQ(mt.m.state(mt.state, dead.data(), 2496, 0), -1);
}

// Exhausted zero-rejecting conversions end with the missing value, never spin.
TEST_F(GeneratorOps, ZeroRejectingConversionsAreBounded) {
  StreamPtr lcg = initStream("LCG31", 2147483647);  // x = 0 for ever
  EXPECT_EQ(lcg->method->uint32(lcg->state), 0u);
  EXPECT_TRUE(qorIsMissing(lcg->method->double_32_reject_zero(lcg->state)));
  EXPECT_EQ(lcg->method->double_32_closed_open(lcg->state), 0.0);
  Bare sub("SUBKEY64");  // counter 0 stepping by 0: every word is 0
  EXPECT_TRUE(qorIsMissing(sub.m.double_64_reject_zero_one(sub.state)));
  EXPECT_TRUE(qorIsMissing(sub.m.double_53_reject_zero(sub.state)));
  EXPECT_EQ(sub.m.double_infinite(sub.state), 0.0);
  Bare sub32("SUBKEY32");
  EXPECT_TRUE(qorIsMissing(sub32.m.double_32_reject_zero(sub32.state)));
}

TEST_F(GeneratorOps, WithoutTheInstructionRdrandDrawsEnd) {
  RngMethod m;
  zrnfRDRAND(&m, 0);
  auto& services = host().services;
  auto saved = services.hkzinfo;
  services.hkzinfo = [](void* block) -> QorStatus {
    std::memset(block, 0, 128);
    return 0;
  };
  EXPECT_EQ(m.uint32(nullptr), 0u);
  EXPECT_EQ(m.uint64(nullptr), 0u);
  EXPECT_TRUE(qorIsMissing(m.double_32_reject_zero(nullptr)));
  EXPECT_TRUE(qorIsMissing(m.double_64_reject_zero_one(nullptr)));
  EXPECT_EQ(m.double_infinite(nullptr), 0.0);
  EXPECT_EQ(m.double_32_open_open(nullptr), std::ldexp(1.0, -33));
  EXPECT_EQ(m.double_32_open_closed(nullptr), std::ldexp(1.0, -32));
  EXPECT_EQ(m.double_53_open_open(nullptr), std::ldexp(1.0, -53));
  EXPECT_EQ(m.double_64_open_closed(nullptr), std::ldexp(1.0, -64));
  EXPECT_EQ(m.double_64_closed_closed(nullptr), 0.0);
  services.hkzinfo = saved;
}

TEST_F(GeneratorOps, RdrandRawDraws) {
  if (!IsRdRandAvailable()) GTEST_SKIP() << "processor without RDRAND";
  uint32_t a = RdRand32(), b = RdRand32(), c = RdRand16();
  EXPECT_FALSE(a == b && b == c);
  double d = RdRandDb();
  EXPECT_TRUE(d >= 0 && d <= 1);
  EXPECT_EQ(4294967295.0 * 2.3283064370807974e-10, 1.0);
}

// A generator whose words are set through the state slot, for the conversions.
struct WordFeed {
  RngMethod m;
  uint64_t state[2];
  explicit WordFeed(const char* name) { zrngmeth(name, -1, &m, 0); }
  // SUBKEY: counter - key; with key k the first output is counter - k.
  void next(uint64_t word) {
    state[1] = 1;
    state[0] = word + 1;
  }
};

TEST_F(GeneratorOps, ConversionEndPoints) {
  WordFeed w32("SUBKEY32");
  auto set32 = [&](uint32_t word) {
    uint32_t st[2] = {word + 1, 1};
    std::memcpy(w32.state, st, 8);
  };
  set32(0xffffffffu);
  EXPECT_EQ(w32.m.double_32_closed_closed(w32.state), 1.0);
  set32(0);
  EXPECT_EQ(w32.m.double_32_closed_closed(w32.state), 0.0);
  set32(0xffffffffu);
  EXPECT_EQ(w32.m.double_32_open_closed(w32.state), 1.0);
  set32(0xffffffffu);
  EXPECT_LT(w32.m.double_32_open_open(w32.state), 1.0);
  set32(0);
  EXPECT_EQ(w32.m.double_32_open_open(w32.state), std::ldexp(0.5, -32));

  WordFeed w64("SUBKEY64");
  w64.next(~0ull);
  EXPECT_EQ(w64.m.double_64_open_open(w64.state), std::ldexp((double)0xffc0000000000000ull, -64));
  w64.next(~0ull);
  EXPECT_LT(w64.m.double_64_closed_open(w64.state), 1.0);
  w64.next(~0ull);
  EXPECT_EQ(w64.m.double_64_closed_closed(w64.state), 1.0);
  w64.next(~0ull);
  EXPECT_EQ(w64.m.double_64_open_closed(w64.state), 1.0);
  w64.next(~0ull);
  EXPECT_EQ(w64.m.double_53_closed_closed(w64.state), 1.0);
  w64.next(~0ull);
  EXPECT_LT(w64.m.double_53_closed_open(w64.state), 1.0);
  w64.next(0);
  EXPECT_EQ(w64.m.double_53_open_open(w64.state), std::ldexp(1.0, -53));
  w64.next(0);
  EXPECT_EQ(w64.m.double_53_open_closed(w64.state), std::ldexp(1.0, -53));
  // Rejection skips the words that round to 1.0.
  uint64_t st[2] = {~0ull, 0x400};  // outputs 0xfffffffffffffbff, then ...f7ff
  std::memcpy(w64.state, st, 16);
  double r = w64.m.double_64_reject_zero_one(w64.state);
  EXPECT_LT(r, 1.0);
  EXPECT_EQ(r, std::ldexp((double)0xfffffffffffff7ffull, -64));
  // Unbounded precision: the word 1 becomes a full-mantissa value near 2^-64.
  uint64_t st2[2] = {2, 1};  // words 1, 0, ...
  std::memcpy(w64.state, st2, 16);
  double inf = w64.m.double_infinite(w64.state);
  EXPECT_GE(inf, std::ldexp(1.0, -64));
  EXPECT_LT(inf, std::ldexp(1.0, -63));
  uint64_t st3[2] = {0x8000000000000001ull, 1};  // top bit set: one word only
  std::memcpy(w64.state, st3, 16);
  EXPECT_EQ(w64.m.double_infinite(w64.state), std::ldexp((double)(0x8000000000000000ull | 1), -64));
  uint64_t after;
  std::memcpy(&after, w64.state, 8);
  EXPECT_EQ(after, 0x8000000000000000ull);  // exactly one word consumed
}

TEST_F(GeneratorOps, SubtractKeySequences) {
  StreamPtr a = initStream("SUBKEY32", 100, 0, 1);  // step 1
  EXPECT_EQ(a->method->uint32(a->state), 99u);
  EXPECT_EQ(a->method->uint32(a->state), 98u);
  StreamPtr b = initStream("SUBKEY32", 5, 1, 0);  // step 1 << 21
  EXPECT_EQ(b->method->uint32(b->state), (uint32_t)(5u - 2097152u));
  StreamPtr c = initStream("SUBKEY32", 10, 0, 1);
  EXPECT_EQ(c->method->uint64(c->state), (9ull << 32) | 8u);
  StreamPtr d = initStream("SUBKEY64", 1ull << 40, 0, 1);
  uint64_t v = (1ull << 40) - 1;
  EXPECT_EQ(d->method->uint32(d->state), (uint32_t)(v >> 32));
  // A zero key word keeps the earlier step: rewinding with key 0 after key 1.
  b->key = 0;
  zrand_rewind(b.get());
  EXPECT_EQ(b->method->uint32(b->state), (uint32_t)(5u - 2097152u));
  Bare fresh("SUBKEY32");
  fresh.m.seed_32(fresh.state, 7);
  EXPECT_EQ(fresh.m.key_32(fresh.state, 0), 0);
  EXPECT_EQ(fresh.m.uint32(fresh.state), 7u);
  EXPECT_EQ(fresh.m.key_64(fresh.state, 3), 1);
  EXPECT_EQ(fresh.m.key_double(fresh.state, 4294967296.0 + 5), 1);
  EXPECT_EQ(fresh.w32(1), 5u);
}

TEST_F(GeneratorOps, PcgSeedingAndKeys) {
  Bare g("PCG32I");
  EXPECT_EQ(g.m.seed_32(g.state, 41), 2);
  EXPECT_EQ(g.w32(0), 42u);
  EXPECT_EQ(g.w32(1), 1u);
  EXPECT_EQ(g.m.key_64(g.state, 1ull << 32), 1);  // low half 0: nothing changes
  EXPECT_EQ(g.w32(0), 42u);
  EXPECT_EQ(g.w32(1), 1u);
  StreamPtr s = initStream("PCG32I", 41, 3, 0);  // key word 3 << 21
  Bare h("PCG32I");
  h.m.seed_32(h.state, 41);
  EXPECT_EQ(h.m.key_32(h.state, 6291456u), 2);
  EXPECT_EQ(h.w32(1), 2u * 6291456u + 1u);
  EXPECT_EQ(h.w32(0), 42u + 12582912u);
  EXPECT_EQ(s->method->uint32(s->state), h.m.uint32(h.state));
  Bare p("PCG64I");
  p.m.seed_64(p.state, 9);
  unsigned char copy[16];
  std::memcpy(copy, p.state, 16);
  uint64_t whole = p.m.uint64(p.state);
  std::memcpy(p.state, copy, 16);
  EXPECT_EQ(p.m.uint32(p.state), (uint32_t)(whole >> 32));
  EXPECT_NE(p.m.seed_32(p.state, 0), 0);
}

TEST_F(GeneratorOps, MersenneTwisterSeedingVariants) {
  auto first = [](const char* name, uint64_t seed, bool wide) {
    Bare g(name);
    if (wide)
      g.m.seed_64(g.state, seed);
    else
      g.m.seed_32(g.state, (uint32_t)seed);
    std::vector<uint32_t> v;
    for (int i = 0; i < 5; ++i) v.push_back(g.m.uint32(g.state));
    return v;
  };
  EXPECT_EQ(first("MTHYBRID", 8192, false), first("MT32", 8192, false));
  EXPECT_EQ(first("MTHYBRID", 4096, false), first("MT1998", 4096, false));
  EXPECT_NE(first("MT1998", 8192, false), first("MT32", 8192, false));
  // A 64-bit seed whose halves agree folds to 0: the 2002 seeding of 0, but a
  // fresh seed for MT1998.
  std::mt19937 ref0(0u);
  std::vector<uint32_t> want;
  for (int i = 0; i < 5; ++i) want.push_back((uint32_t)ref0());
  EXPECT_EQ(first("MT32", 0x100000001ull, true), want);
  Bare zero("MT32");
  zero.m.seed_64(zero.state, 0x100000001ull);
  EXPECT_EQ(zero.w32(0), 0u);
  EXPECT_EQ(zero.w32(1), 1u);  // 1812433253 * 0 + 1
  Bare hyb("MTHYBRID");
  hyb.m.seed_64(hyb.state, 0x100000001ull);
  EXPECT_EQ(hyb.w32(1), 1u);
  Bare old("MT1998");
  old.m.seed_64(old.state, 0x100000001ull);
  EXPECT_NE(old.w32(0), 0u);
  EXPECT_EQ(old.w32(1), 69069u * old.w32(0));
  // Key, thread and their zero values.
  Bare k("MT32");
  k.m.seed_32(k.state, 5489);
  std::vector<unsigned char> seeded(k.state, k.state + 2500);
  EXPECT_EQ(k.m.key_32(k.state, 0), 0);
  EXPECT_EQ(k.m.thread_32(k.state, 0), 2);
  EXPECT_EQ(k.m.key_64(k.state, 0x100000000ull), 1);
  EXPECT_EQ(std::memcmp(k.state, seeded.data(), 2500), 0);
  EXPECT_EQ(k.m.key_32(k.state, 1), 2);
  uint32_t msg[3] = {0, 15, 1};
  EXPECT_EQ(k.w32(0), zmurmur32(msg, 12, 5489u));
  // A stored zero word is skipped; the position moves past it.
  Bare z("MT32");
  z.m.seed_32(z.state, 5489);
  z.m.uint32(z.state);  // regenerate, position 1
  std::memset(z.state + 4, 0, 4);
  uint32_t next = z.w32(2);
  next ^= next >> 11;
  next ^= (next << 7) & 0x9d2c5680u;
  next ^= (next << 15) & 0xefc60000u;
  next ^= next >> 18;
  EXPECT_EQ(z.m.uint32(z.state), next);
  EXPECT_EQ(z.w32(624), 3u);
  // Crude doubles stay below 1; closed-open never gives 0.
  StreamPtr s = initStream("MT32", 1);
  for (int i = 0; i < 1000; ++i) {
    double c = s->method->double_crude(s->state);
    ASSERT_TRUE(c > 0 && c < 1);
  }
}

TEST_F(GeneratorOps, Mt64SeedingAndKeys) {
  Bare a("MT64"), b("MT64");
  EXPECT_EQ(a.m.seed_32(a.state, 5489), 1);
  EXPECT_EQ(b.m.seed_64(b.state, 5489), 2);
  EXPECT_EQ(std::memcmp(a.state, b.state, 2504), 0);
  int32_t pos;
  std::memcpy(&pos, a.state + 2496, 4);
  EXPECT_EQ(pos, 312);
  EXPECT_EQ(a.m.key_64(a.state, 0), 0);
  EXPECT_EQ(a.m.thread_32(a.state, 0), 1);
  EXPECT_EQ(a.m.thread_64(a.state, 0), 2);
  EXPECT_EQ(a.m.key_double(a.state, 18446744073709551616.0), 1);  // remainder 0
  EXPECT_EQ(a.m.key_double(a.state, std::nan("")), 0);
  EXPECT_EQ(std::memcmp(a.state, b.state, 2504), 0);
  EXPECT_EQ(a.m.key_64(a.state, 7), 2);
  uint64_t words[3] = {0, 15, 7};
  EXPECT_EQ(a.w64(0), zmurmur64(words, 3, b.w64(0)));
  // The 313th output regenerates again.
  Bare c("MT64");
  c.m.seed_64(c.state, 5489);
  for (int i = 0; i < 313; ++i) c.m.uint64(c.state);
  std::memcpy(&pos, c.state + 2496, 4);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(a.m.blob_size(), 2504);
}

TEST_F(GeneratorOps, SmallGeneratorsSeedAndIgnoreKeys) {
  for (const char* name : {"MH3", "XOR64", "XOR128", "XOR1024", "XOR4096", "XORGENS"}) {
    SCOPED_TRACE(name);
    Bare a(name), b(name);
    EXPECT_EQ(a.m.seed_32(a.state, 12345), 1);
    EXPECT_EQ(b.m.seed_64(b.state, 12345), 2);
    EXPECT_EQ(std::memcmp(a.state, b.state, 528), 0);
    EXPECT_EQ(b.m.seed_double(b.state, 12345.0), 1);
    EXPECT_EQ(std::memcmp(a.state, b.state, 528), 0);
    EXPECT_EQ(a.m.key_32(a.state, 5), 0);
    EXPECT_EQ(a.m.key_64(a.state, 5), 0);
    EXPECT_EQ(a.m.key_double(a.state, 5), 0);
    EXPECT_EQ(a.m.thread_32(a.state, 5), 0);
    EXPECT_EQ(a.m.thread_64(a.state, 5), 0);
    EXPECT_EQ(std::memcmp(a.state, b.state, 528), 0);
    // uint32 consumes one whole output, the high half.
    uint64_t w = b.m.uint64(b.state);
    EXPECT_EQ(a.m.uint32(a.state), (uint32_t)(w >> 32));
  }
  Bare x("XOR128");
  x.m.seed_64(x.state, ~0ull);
  EXPECT_EQ(x.w64(1), 0u);
  EXPECT_NE(x.m.uint64(x.state), 0u);
  Bare g("XORGENS");
  g.m.seed_64(g.state, 3);
  int32_t idx;
  std::memcpy(&idx, g.state + 520, 4);
  EXPECT_EQ(idx, 63);
  uint64_t x0 = g.w64(0);
  g.m.uint64(g.state);
  EXPECT_NE(g.w64(0), x0);  // the first output writes x[0]
  // double_fast is the 64-bit word times 2^-64.
  Bare f1("XORGENS"), f2("XORGENS");
  f1.m.seed_64(f1.state, 8);
  f2.m.seed_64(f2.state, 8);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(f1.m.double_fast(f1.state), std::ldexp((double)f2.m.uint64(f2.state), -64));
}

TEST_F(GeneratorOps, ThreefryCountsKeysAndThreads) {
  Bare fresh("FRY4X64");
  fresh.m.seed_64(fresh.state, 1);
  EXPECT_EQ(fresh.w64(4), 1u);
  EXPECT_EQ(fresh.w64(5), fmix64(2));
  EXPECT_EQ(fresh.w64(0), 1u);
  std::vector<unsigned char> seeded(fresh.state, fresh.state + 104);
  fresh.m.count_64(fresh.state, 4);  // position 4 is where a fresh blob stands
  EXPECT_EQ(std::memcmp(fresh.state, seeded.data(), 104), 0);
  EXPECT_EQ(fresh.m.key_64(fresh.state, 0), 0);
  EXPECT_EQ(fresh.m.thread_64(fresh.state, 0), 2);
  EXPECT_EQ(fresh.m.thread_32(fresh.state, 0), 1);
  EXPECT_EQ(std::memcmp(fresh.state, seeded.data(), 104), 0);

  // Position n is word n of the block sequence 0, 1, 2, ...
  Bare seq("FRY4X64");
  seq.m.seed_64(seq.state, 1);
  seq.m.count_64(seq.state, 0);
  std::vector<uint64_t> words;
  for (int i = 0; i < 12; ++i) words.push_back(seq.m.uint64(seq.state));
  Bare six("FRY4X64");
  six.m.seed_64(six.state, 1);
  six.m.count_64(six.state, 6);
  EXPECT_EQ(six.w64(0), 1u);
  EXPECT_EQ(six.w64(12), 2u);
  for (int i = 6; i < 12; ++i) EXPECT_EQ(six.m.uint64(six.state), words[i]);

  Bare two("FRY2X32");
  two.m.seed_32(two.state, 1);
  two.m.count_32(two.state, 0);
  std::vector<uint32_t> w32;
  for (int i = 0; i < 8; ++i) w32.push_back(two.m.uint32(two.state));
  Bare five("FRY2X32");
  five.m.seed_32(five.state, 1);
  five.m.count_32(five.state, 5);
  EXPECT_EQ(five.w32(0), 2u);
  EXPECT_EQ(five.w32(6), 1u);
  EXPECT_EQ(five.m.uint32(five.state), w32[5]);
  // uint64 across a block boundary: word 1 of this block high, word 0 of the next low.
  Bare hl("FRY2X32");
  hl.m.seed_32(hl.state, 1);
  hl.m.count_32(hl.state, 1);
  EXPECT_EQ(hl.m.uint64(hl.state), ((uint64_t)w32[1] << 32) | w32[2]);
  // The counter carries into ctr[1], the word of the thread hash.
  Bare wrap("FRY2X32");
  wrap.m.seed_32(wrap.state, 1);
  const unsigned char ff[4] = {0xff, 0xff, 0xff, 0xff};
  wrap.m.state(wrap.state, ff, 4, RNG_STATE_KEEP_REST);
  wrap.m.uint64(wrap.state);
  EXPECT_EQ(wrap.w32(0), 0u);
  EXPECT_EQ(wrap.w32(1), 1u);
  // A 64-bit seed folding to 0 is used as 0.
  Bare fold("FRY2X32");
  EXPECT_EQ(fold.m.seed_64(fold.state, 0x100000001ull), 1);
  EXPECT_EQ(fold.w32(2), 0u);
  uint32_t h = 1;
  h ^= h >> 16; h *= 0x85ebca6bu; h ^= h >> 13; h *= 0xc2b2ae35u; h ^= h >> 16;
  EXPECT_EQ(fold.w32(3), h);
  // Thread index: a key word on FRY4X64, the counter's second word on FRY2X64.
  Bare t4("FRY4X64");
  t4.m.seed_64(t4.state, 1);
  EXPECT_EQ(t4.m.thread_64(t4.state, 5), 2);
  EXPECT_EQ(t4.w64(6), fmix64(3) ^ fmix64(5));
  Bare t2("FRY2X64");
  t2.m.seed_64(t2.state, 1);
  EXPECT_EQ(t2.m.thread_32(t2.state, 3), 1);
  EXPECT_EQ(t2.w64(1), fmix64(3));
  EXPECT_EQ(t2.m.key_double(t2.state, -1.0), 1);
  EXPECT_EQ(t2.w64(3), fmix64(2) ^ fmix64(~0ull));
}

TEST_F(GeneratorOps, Murmur32OfAbcAndTheSeedDoubleRule) {
  EXPECT_EQ(zmurmur32("abc", 3, 0), 0xB3DD93FAu);
  Bare g("XOR1024");
  g.m.seed_64(g.state, 1);
  EXPECT_EQ(g.w64(0), 1u);
  for (int k = 1; k < 16; ++k) EXPECT_EQ(g.w64(k), fmix64(1 + (uint64_t)k));
  int32_t p;
  std::memcpy(&p, g.state + 128, 4);
  EXPECT_EQ(p, 0);
  setOptionInt("hkbug.RNGSEED", 4242);
  g.m.seed_double(g.state, -3);  // a seed at or below 0 draws an automatic one
  EXPECT_EQ(g.w64(0), 4242u);
  g.m.seed_double(g.state, std::nan(""));
  EXPECT_EQ(g.w64(0), 4242u);
}

}  // namespace
