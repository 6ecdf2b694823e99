// Streams: seeds, keys, thread indexes, rewinding, cloning and state images.
#include "random_test_support.h"

using namespace rngtest;

namespace {

class Streams : public RngTest {};

// Takes raw words straight from the generator, bypassing the stream's conversion. The stream moves
// on by n words, so a caller comparing sequences has to rewind or use a second stream.
std::vector<uint64_t> draws(RandStream* s, int n) {
  std::vector<uint64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(s->method->uint64(s->state));
  return v;
}
// Goes through the stream's chosen conversion, so it tests that choice as well as the generator.
std::vector<double> uniforms(RandStream* s, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(zrand_uniform(s));
  return v;
}

// Every generator in the descriptor table except RDRAND, whose output cannot be repeated from a
// seed.
const char* kAllReproducible[] = {"SUBKEY32", "SUBKEY64", "LCG31",   "MT1998",  "MTHYBRID", "MT32",    "MT64",
                                  "MH3",      "XOR64",    "XOR128",  "XOR1024", "XOR4096",  "XORGENS", "FRY2X32",
                                  "FRY2X64",  "FRY4X64",  "PCG32I",  "PCG64I"};

TEST_F(Streams, SameSeedKeyAndThreadGiveTheSameSequenceAndRewindRestarts) {
  for (const char* name : kAllReproducible) {
    SCOPED_TRACE(name);
    // A key given to a generator without key support yields RNG_ST_KEY_IGNORED, which would break
    // the check for status 0 below. Such generators therefore get key 0.
    bool keyed = (methodOf(name).flags & (RNG_KEY_32 | RNG_KEY_64)) != 0;
    uint64_t key = keyed ? 3 : 0;
    StreamPtr a = initStream(name, 20261216, key, 1);
    StreamPtr b = initStream(name, 20261216, key, 1);
    EXPECT_EQ(a->status, 0u);
    EXPECT_EQ(a->ready, 1);
    EXPECT_EQ(a->marker_head, RAND_MARKER_HEAD);
    EXPECT_EQ(a->marker_tail, RAND_MARKER_TAIL);
    // 700 draws pass the end of the longest array, 624 words, so a rewind has to restore the array
    // contents and not merely the position.
    std::vector<double> first = uniforms(a.get(), 700);
    EXPECT_EQ(first, uniforms(b.get(), 700));
    EXPECT_EQ(zrand_rewind(a.get()), 0u);
    EXPECT_EQ(first, uniforms(a.get(), 700));
    // Initialising again keeps the generator and restarts the sequence.
    EXPECT_EQ(zrand_init(a.get()), 0u);
    EXPECT_STREQ(a->method->name, name);
    EXPECT_EQ(first, uniforms(a.get(), 700));
    for (double u : first) EXPECT_TRUE(u > 0 && u < 1);
  }
}

TEST_F(Streams, ThreadIndexesAndKeysSelectDifferentSequences) {
  for (const char* name : {"MT32", "MT1998", "MT64", "FRY2X32", "FRY2X64", "FRY4X64", "PCG32I", "PCG64I",
                           "SUBKEY64"}) {
    SCOPED_TRACE(name);
    std::vector<std::vector<uint64_t>> seen;
    // Two keys and three threads under one seed give six sequences, compared below in all 15
    // pairs. Key 1 with thread 0 and key 0 with thread 1 must differ too, so swapping or adding
    // the two numbers would be caught.
    for (uint64_t key : {0, 1})
      for (uint64_t thread : {0, 1, 2}) {
        StreamPtr s = initStream(name, 5489, key, thread);
        seen.push_back(draws(s.get(), 8));
      }
    for (size_t i = 0; i < seen.size(); ++i)
      for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
  }
}

TEST_F(Streams, AZeroFilledStreamGetsTheDefaultAndRepeatsAfterReinitialising) {
  // calloc gives a stream on which no set-up has run: no name, no seed and no markers. zrand_init
  // must accept this as a request for the defaults.
  RandStream* s = static_cast<RandStream*>(std::calloc(1, sizeof(RandStream)));
  EXPECT_EQ(zrand_init(s), 0u);
  EXPECT_STREQ(s->method->name, "MTHYBRID");
  // The state lives inside the stream's own memory, so the single free below releases everything.
  EXPECT_EQ(s->state, (void*)s->state_area);
  std::vector<double> first = uniforms(s, 50);
  EXPECT_EQ(zrand_init(s), 0u);
  EXPECT_STREQ(s->method->name, "MTHYBRID");
  // With no seed requested, equal runs mean that the second initialisation kept the seed settled
  // by the first instead of picking a fresh one.
  EXPECT_EQ(uniforms(s, 50), first);
  std::free(s);
}

TEST_F(Streams, ClonesWithOtherKeysAreIndependentAndRewindable) {
  StreamPtr source = initStream("FRY4X64", 99);
  HKPool* pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "random test pool");
  ASSERT_NE(pool, nullptr);
  RandStream* c1 = zrand_clone_hk(pool, 1, source.get());
  RandStream* c2 = zrand_clone_hk(pool, 2, source.get());
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->status, 0u);
  // The clones share the source's method pointer but own their state. Whatever holds the method
  // must therefore stay alive as long as a clone is drawn from.
  EXPECT_EQ(c1->method, source->method);
  EXPECT_NE(c1->state, c2->state);
  std::vector<uint64_t> a = draws(c1, 10), b = draws(c2, 10);
  EXPECT_NE(a, b);
  // This also moves the source on by ten words, which is why it is rewound before the comparison
  // with c0.
  EXPECT_NE(a, draws(source.get(), 10));
  EXPECT_EQ(zrand_rewind(c1), 0u);
  EXPECT_EQ(draws(c1, 10), a);
  // A clone with the source's key follows the source.
  RandStream* c0 = zrand_clone_hk(pool, 0, source.get());
  zrand_rewind(source.get());
  EXPECT_EQ(draws(c0, 10), draws(source.get(), 10));
  // A clone has no request fields: it cannot be initialised or re-seeded.
  EXPECT_EQ(zrand_init(c1), (uint32_t)QOR_ST_INVALID_ARG);
  EXPECT_EQ(zrand_seed(3, c1), (uint32_t)QOR_ST_INVALID_ARG);
  EXPECT_EQ(zrand_clone_hk(pool, 1, nullptr), nullptr);
  // The clones were made in this pool, so it is destroyed only after their last use.
  pool->ops->destroy(pool);
}

TEST_F(Streams, AllocatedStreamsStartUninitialised) {
  HKPool* pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "random test pool");
  RandStream* s = zrand_alloc_hk(pool);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->status, RNG_ST_NOT_INITIALISED);
  EXPECT_EQ(s->method, &s->embedded_method);
  EXPECT_EQ(s->state, (void*)s->state_area);
  // Unlike zrand_init, which binds the default by itself, a rewind needs a generator that is
  // already bound.
  EXPECT_EQ(zrand_rewind(s), RNG_ST_NOT_INITIALISED);  // nothing bound yet
  EXPECT_EQ(zrand_init(s), 0u);
  EXPECT_STREQ(s->method->name, "MTHYBRID");
  EXPECT_EQ(s->ready, 1);
  EXPECT_EQ(s->seed_used, s->seed);
  EXPECT_GE(s->seed, 1u);
  // The automatic 31-bit seed stays between 1 and 2^31 - 2, so neither 0 nor 2^31 - 1 can occur.
  EXPECT_LE(s->seed, 2147483646u);
  // Seed hash: the 32-bit finaliser for a 32-bit generator.
  uint32_t h = (uint32_t)s->seed;
  // Written out here instead of calling a shared helper, so the stored hash is checked
  // independently. The order of the two multipliers matters.
  h ^= h >> 16; h *= 0x85ebca6bu; h ^= h >> 13; h *= 0xc2b2ae35u; h ^= h >> 16;
  EXPECT_EQ(s->seed_hash, h);
  EXPECT_EQ(zrand_alloc_hk(nullptr), nullptr);
  EXPECT_EQ(zrand_init(nullptr), RNG_ST_NULL);
  EXPECT_EQ(zrand_seed(1, nullptr), RNG_ST_NULL);
  EXPECT_EQ(zrand_rewind(nullptr), RNG_ST_NULL);
  EXPECT_EQ(zrand_crude(nullptr), RNG_ST_NULL);
  EXPECT_EQ(zrand_clone(nullptr, 1, s), RNG_ST_NULL);
  pool->ops->destroy(pool);
}

TEST_F(Streams, RequestedSeedsAreTakenOrFolded) {
  StreamPtr s = initStream("MT32", 12345);
  EXPECT_EQ(s->seed, 12345u);
  EXPECT_EQ(s->status, 0u);
  setOption("OSENV.QOR_RNG_MESSAGES", "WARN");
  // Emptied first so that the count below covers only messages about the seed 12345.5.
  clearJournal();
  StreamPtr f = initStream("MT32", 12345.5);
  EXPECT_GE(f->seed, 1u);
  EXPECT_LE(f->seed, 4294967294u);
  EXPECT_NE(f->seed, 12345u);
  EXPECT_EQ(countJournal("in place of 12345.5"), 1);
  // Folding: floor((m - 0.5) * 2 * (B - 2) + 1) with m the frexp mantissa.
  int e;
  double m = std::frexp(12345.5, &e);
  // Worked through: 12345.5 / 16384 gives m = 0.75351, (m - 0.5) * 2 is 0.50702, and times
  // 4294967293 plus 1, rounded down, is 2177630207. As m lies in [0.5, 1), the result runs from 1
  // to B - 2 and is never 0.
  EXPECT_EQ(f->seed, (uint64_t)std::floor((m - 0.5) * 2 * (4294967295.0 - 2) + 1));
  clearJournal();
  StreamPtr n = initStream("MT32", -5);
  EXPECT_GE(n->seed, 1u);
  // A negative seed is replaced without a message, even though warnings are switched on.
  EXPECT_TRUE(journal().empty());
  // The first argument is the limit and the limit itself is allowed. Zero and NaN both come back
  // as 0.
  EXPECT_EQ(zrngd2i(100, 100), 100u);
  EXPECT_EQ(zrngd2i(100, 0), 0u);
  EXPECT_EQ(zrngd2i(100, std::nan("")), 0u);
  // This is 2^64 - 2048, the largest double below 2^64. It still converts exactly, so no folding
  // takes place.
  EXPECT_EQ(zrngd2i(~0ull, 18446744073709549568.0), 18446744073709549568ull);
  uint64_t big = zrngd2i(~0ull, 1e30);  // beyond 2^64: folded below 2^53
  EXPECT_GE(big, 1u);
  EXPECT_LT(big, 9007199254740992ull);
}

TEST_F(Streams, AutomaticSeedsAndTheDebugOverride) {
  for (int i = 0; i < 200; ++i) {
    int32_t s = zrngi31();
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 2147483646);
    EXPECT_LE(zrngi64(), 9007199254740992ull);
  }
  EXPECT_GE(zrngt32(), 1u);
  // The override fixes both the 31-bit and the 64-bit automatic seed, so streams opened without a
  // seed become repeatable.
  setOptionInt("hkbug.RNGSEED", 42);
  EXPECT_EQ(zrngi31(), 42);
  EXPECT_EQ(zrngi64(), 42u);
  StreamPtr s = initStream("XOR128");
  EXPECT_EQ(s->seed, 42u);
  StreamPtr t = initStream("PCG32I");
  EXPECT_EQ(t->seed, 42u);
}

TEST_F(Streams, AutomaticSeedWidthFollowsTheDescriptorBeforeBinding) {
  setOption("hkbug.RNGSEED", "");
  // A fresh stream counts as 32 bits wide, so MT64 first gets a 31-bit seed.
  StreamPtr s = initStream("MT64");
  EXPECT_LE(s->seed, 2147483646u);
  // With the generator bound, a zero seed draws a 64-bit automatic seed
  // (at most 2^53); over several tries one exceeds 31 bits.
  bool wide = false;
  for (int i = 0; i < 8 && !wide; ++i) {
    zrand_seed(0, s.get());
    wide = s->seed > 2147483647u;
  }
  EXPECT_TRUE(wide);
}

TEST_F(Streams, KeysAreCheckedAgainstTheirLimits) {
  setOption("OSENV.QOR_RNG_MESSAGES", "ALL");
  // The limit is 2^10 - 1 although the descriptor's max_key is 4294967295: this generator packs
  // the key together with the thread index, which leaves the key fewer bits. SUBKEY64 stops at
  // 2^20 - 1 for the same reason.
  StreamPtr a = initStream("SUBKEY32", 5, 1024);
  EXPECT_EQ(a->status, RNG_ST_BAD_KEY);
  EXPECT_EQ(countJournal("key 1024 exceeds the largest key 1023"), 1);
  StreamPtr b = initStream("SUBKEY64", 5, 1048575);
  EXPECT_EQ(b->status, 0u);
  StreamPtr c = initStream("SUBKEY64", 5, 1048576);
  EXPECT_EQ(c->status, RNG_ST_BAD_KEY);
  clearJournal();
  StreamPtr d = initStream("MT1998", 5, 5000, 3);  // unpacked: no range error
  EXPECT_EQ(d->status, 0u);
  EXPECT_EQ(countJournal("exceeds"), 0);
  // newStream leaves the stream uninitialised, so the request can still be altered before
  // zrand_init reads it.
  StreamPtr e = newStream("MT32", 5);
  e->requested_key = 2.5;
  EXPECT_EQ(zrand_init(e.get()), RNG_ST_BAD_KEY);
  EXPECT_EQ(countJournal("cannot take the key 2.5"), 1);
  StreamPtr f = newStream("PCG32I", 5);
  f->key = 2147483648ull;  // above max_key, also above the packing limit
  EXPECT_EQ(zrand_init(f.get()), RNG_ST_BAD_KEY);
  StreamPtr g = initStream("LCG31", 5, 9);
  EXPECT_EQ(g->status, RNG_ST_KEY_IGNORED);
  StreamPtr plain = initStream("LCG31", 5);
  // An ignored key is only a notice: the stream works and gives the same sequence as without the
  // key.
  EXPECT_EQ(draws(g.get(), 5), draws(plain.get(), 5));
}

TEST_F(Streams, SeedsGivenToRdrandAreIgnored) {
  if (!IsRdRandAvailable()) GTEST_SKIP() << "processor without RDRAND";
  setOption("OSENV.QOR_RNG_MESSAGES", "WARN");
  StreamPtr a = initStream("RDRAND", 77);
  StreamPtr b = initStream("RDRAND", 77);
  EXPECT_EQ(a->status, RNG_ST_SEED_IGNORED);
  // One message for each of the two streams; a repeated warning is not suppressed.
  EXPECT_EQ(countJournal("takes no seed; the seed 77 was ignored"), 2);
  EXPECT_NE(draws(a.get(), 4), draws(b.get(), 4));
  std::vector<uint64_t> before = draws(a.get(), 4);
  zrand_rewind(a.get());
  // Rewinding cannot bring hardware output back, so code that relies on replay must not use this
  // generator.
  EXPECT_NE(draws(a.get(), 4), before);
}

TEST_F(Streams, CrudeStreamsUseTheCrudeConversion) {
  StreamPtr s = newStream("LCG31", 1);
  zrand_crude(s.get());
  // The stream was never passed to zrand_init here, so zrand_crude has to do the initialising as
  // well. The value is the first LCG31 word, the multiplier, over 2^31 - 1.
  EXPECT_DOUBLE_EQ(zrand_uniform(s.get()), 397204094.0 / 2147483647.0);
  StreamPtr m = newStream("XOR64", 1);
  zrand_crude(m.get());  // no crude routine: the default stays
  EXPECT_EQ(m->uniform, m->method->double_default);
}

// A state image taken from one stream and loaded into another continues it.
TEST_F(Streams, StateImagesRoundTrip) {
  for (const char* name : {"SUBKEY32", "SUBKEY64", "MH3", "XOR64", "XOR128", "XOR1024", "XOR4096", "PCG32I",
                           "PCG64I", "FRY2X32", "FRY2X64", "FRY4X64", "MT1998", "MT32", "MT64"}) {
    SCOPED_TRACE(name);
    StreamPtr a = initStream(name, 1234, 0, 0);
    StreamPtr b = initStream(name, 1234, 0, 0);
    // Take the image at a block or array boundary, where the position parts agree.
    int skip = std::string(name).rfind("MT", 0) == 0 ? (std::string(name) == "MT64" ? 312 : 624) : 20;
    // These keep a cursor into a ring outside the image, so the image is taken before any draw.
    // The prefix also matches XOR128.
    if (std::string(name).rfind("XOR1", 0) == 0 || std::string(name) == "XOR4096") skip = 0;
    for (int i = 0; i < skip; ++i) a->method->uint32(a->state);
    std::vector<unsigned char> image((size_t)a->method->state_bytes);
    std::memcpy(image.data(), a->state, image.size());
    // A loaded image returns 2. The LCG31 checks below show the other results: -1 from a generator
    // without a loadable state, and 0 for a length of zero.
    EXPECT_EQ(b->method->state(b->state, image.data(), (int32_t)image.size(), 0), 2);
    if (std::string(name).rfind("FRY", 0) == 0) {
      // The counter was loaded; the buffered block and index are the seeding's.
      EXPECT_EQ(draws(a.get(), 6), draws(b.get(), 6));
    } else {
      // Going past 624 words forces a refill from the loaded array, so a wrong word anywhere in it
      // would show.
      EXPECT_EQ(draws(a.get(), 700), draws(b.get(), 700));
    }
  }
  StreamPtr lcg = initStream("LCG31", 3);
  unsigned char bytes[8] = {1};
  EXPECT_EQ(lcg->method->state(lcg->state, bytes, 8, 0), -1);
  EXPECT_EQ(lcg->method->state(lcg->state, bytes, 0, 0), 0);
}

TEST_F(Streams, BlobDumpsListWordsWithTheOmissionLine) {
  StreamPtr x = initStream("XOR128", 1);
  const uint64_t* w64 = static_cast<const uint64_t*>(x->state);
  x->method->dump_blob_64(w64, 1);
  auto lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  char want[80];
  std::snprintf(want, sizeof want, "     0: %16llx", (unsigned long long)w64[0]);
  EXPECT_EQ(lines[0].text, want);
  EXPECT_EQ(lines[0].severity, 0);
  EXPECT_EQ(lines[1].text, "        Further elements omitted.");
  clearJournal();
  // The blob has only two 64-bit words, so a count of 5 is cut to 2. Nothing is left out, hence no
  // omission line.
  x->method->dump_blob_64(w64, 5);
  lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  std::snprintf(want, sizeof want, "     0: %16llx    1: %16llx", (unsigned long long)w64[0],
                (unsigned long long)w64[1]);
  EXPECT_EQ(lines[0].text, want);

  StreamPtr mt = initStream("MT32", 5489);
  const uint32_t* w32 = static_cast<const uint32_t*>(mt->state);
  struct Case {
    int count;
    size_t lines;
    bool omitted;
  } cases[] = {{625, 157, false}, {2000, 157, false}, {10, 4, true}, {0, 1, true}};
  for (const Case& c : cases) {
    clearJournal();
    mt->method->dump_blob_32(w32, c.count);
    lines = journal();
    ASSERT_EQ(lines.size(), c.lines) << c.count;
    EXPECT_EQ(lines.back().text == "        Further elements omitted.", c.omitted) << c.count;
  }
  clearJournal();
  mt->method->dump_blob_32(w32, 10);
  lines = journal();
  std::snprintf(want, sizeof want, "     8: %8x    9: %8x", w32[8], w32[9]);
  EXPECT_EQ(lines[2].text, want);
  // The last line of a whole dump is the position word alone.
  clearJournal();
  mt->method->dump_blob_32(w32, 625);
  // Index 624 is 4 * 156, so the position word opens the 157th line and has it to itself.
  std::snprintf(want, sizeof want, "   624: %8x", w32[624]);
  EXPECT_EQ(journal().back().text, want);
}

// A dump with words to spare lists every whole 32- or 64-bit word of the blob,
// four to a line, and no omission line.
TEST_F(Streams, BlobDumpsCoverEachGeneratorsWholeBlob) {
  for (const char* name : {"LCG31", "MH3", "MT1998", "MTHYBRID", "MT32", "MT64", "PCG32I", "PCG64I", "SUBKEY32",
                           "SUBKEY64", "XOR64", "XOR128", "XOR1024", "XOR4096", "XORGENS", "FRY2X32", "FRY2X64",
                           "FRY4X64"}) {
    StreamPtr s = initStream(name, 7);
    const int32_t bytes = s->method->blob_size();
    ASSERT_GT(bytes, 0) << name;
    // The division drops a part word at the end. MT32's 2500 bytes give 625 words of 32 bits but
    // 312 of 64, with 4 bytes over that the 64-bit dump does not show.
    const int32_t n32 = bytes / 4, n64 = bytes / 8;
    clearJournal();
    s->method->dump_blob_32(static_cast<const uint32_t*>(s->state), RAND_LARGEST_BLOB);
    auto lines = journal();
    // Adding 3 before dividing rounds up to whole lines: 625 words need 157, and the 17 words of
    // XOR1024's 64-bit dump need 5.
    ASSERT_EQ(lines.size(), (size_t)(n32 + 3) / 4) << name;
    // The last line ends at the blob's last word.
    auto endsAt = [](const std::string& line, int last) {
      char at[16], past[16];
      std::snprintf(at, sizeof at, "%3i: ", last);
      std::snprintf(past, sizeof past, "%3i: ", last + 1);
      return line.find(at) != std::string::npos && line.find(past) == std::string::npos;
    };
    EXPECT_TRUE(endsAt(lines.back().text, n32 - 1)) << name << ": " << lines.back().text;
    clearJournal();
    s->method->dump_blob_64(static_cast<const uint64_t*>(s->state), RAND_LARGEST_BLOB);
    lines = journal();
    ASSERT_EQ(lines.size(), (size_t)(n64 + 3) / 4) << name;
    EXPECT_TRUE(endsAt(lines.back().text, n64 - 1)) << name << ": " << lines.back().text;
  }
}

}  // namespace
