// Descriptors, the name registry with its aliases and default, and binding a
// stream to a generator.
#include "random_test_support.h"

using namespace rngtest;

namespace {

class Registry : public RngTest {};

const uint64_t MAX32 = 4294967295ull, MAX64 = ~0ull;

// The state image and the blob are measured separately. For MT32, 624 words of 4 bytes make 2496
// state bytes, and the position word brings the blob to 2500. A generator may also report zero
// state bytes and still own a blob, as LCG31 does.
struct DescriptorRow {
  const char* name;
  const char* description;
  uint64_t stateBytes;
  uint32_t stateBits, outputBits, flags;
  uint64_t maxSeed, maxKey;
  int32_t blob;
};

const DescriptorRow kDescriptors[] = {
    {"SUBKEY32", "32-bit Subtract Key", 4, 32, 32, 0x082f, MAX32, MAX32, 8},
    {"SUBKEY64", "64-bit Subtract Key", 8, 64, 64, 0x1057, MAX64, MAX64, 16},
    {"LCG31", "", 0, 0, 31, 0x080a, MAX32, 0, 8},
    {"RDRAND", "Intel RDRAND", 0, 0, 0, 0x3801, 0, 0, 0},
    {"MT1998", "1998 32-bit Mersenne Twister", 2496, 19968, 32, 0x28af, MAX32, MAX32, 2500},
    {"MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister", 2496, 19968, 32, 0x28af, MAX32, MAX32, 2500},
    {"MT32", "2002 32-bit Mersenne Twister", 2496, 19968, 32, 0x28af, MAX32, MAX32, 2500},
    {"MT64", "64-bit Mersenne Twister", 2496, 19968, 64, 0x1157, MAX64, MAX64, 2504},
    {"MH3", "64-bit Murmur Hash 3", 8, 64, 64, 0x1017, MAX64, 0, 8},
    {"XOR64", "64-bit XORSHIFT64*", 8, 64, 64, 0x1017, MAX64, 0, 8},
    {"XOR128", "64-bit XORSHIFT128+", 16, 128, 64, 0x1017, MAX64, 0, 16},
    {"XOR1024", "64-bit XORSHIFT1024*", 128, 1024, 64, 0x1017, MAX64, 0, 136},
    {"XOR4096", "64-bit XORSHIFT4096*", 512, 4096, 64, 0x1017, MAX64, 0, 520},
    {"XORGENS", "64-bit XORGENS*", 0, 0, 64, 0x1013, MAX64, 0, 528},
    {"FRY2X32", "32-bit Random123 2x32-bit Threefry", 8, 64, 32, 0x0aaf, MAX32, MAX32, 28},
    {"FRY2X64", "64-bit Random123 2x64-bit Threefry", 16, 128, 64, 0x1557, MAX64, MAX64, 56},
    {"FRY4X64", "64-bit Random123 4x64-bit Threefry", 32, 256, 64, 0x1557, MAX64, MAX64, 104},
    {"PCG32I", "32-bit PCG32i", 4, 32, 32, 0x082f, MAX32, 2147483647ull, 8},
    {"PCG64I", "64-bit PCG64i", 8, 64, 64, 0x1057, MAX64, 9223372036854775807ull, 16},
};

TEST_F(Registry, EveryDescriptorCarriesItsTabledValues) {
  for (const DescriptorRow& r : kDescriptors) {
    SCOPED_TRACE(r.name);
    RngMethod m;
    uint32_t st = zrngmeth(r.name, -1, &m, 0);
    // The exception is tied to the one name, so any other generator returning this status still
    // fails at the next line.
    if (std::string(r.name) == "RDRAND" && st == RNG_ST_NO_RDRAND) continue;  // processor without it
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(m.name_capacity, 16u);
    EXPECT_EQ(m.description_capacity, 64u);
    EXPECT_STREQ(m.name, r.name);
    EXPECT_STREQ(m.description, r.description);
    // Running to i equal to the length compares the terminator too, so the wide name must end
    // where the narrow one does.
    for (size_t i = 0; i <= std::strlen(r.name); ++i) EXPECT_EQ(m.wide_name[i], (HKChar)r.name[i]);
    EXPECT_EQ(m.state_bytes, r.stateBytes);
    EXPECT_EQ(m.state_bits, r.stateBits);
    EXPECT_EQ(m.output_bits, r.outputBits);
    EXPECT_EQ(m.flags, r.flags);
    EXPECT_EQ(m.max_seed, r.maxSeed);
    EXPECT_EQ(m.max_key, r.maxKey);
    EXPECT_EQ(m.blob_size(), r.blob);
    EXPECT_EQ(m.reserved, nullptr);
  }
}

// Which conversion slots each generator fills.
struct SlotRow {
  const char* name;
  // narrow stands for the double_32 conversions and wide for the double_53 and double_64 ones.
  // RDRAND is the one row with both; each of the others has exactly one.
  bool count32, count64, crude, narrow, wide;
  int defaultIs;  // 32: double_32_reject_zero, 64: double_64_reject_zero_one
};
const SlotRow kSlots[] = {
    {"SUBKEY32", false, false, false, true, false, 32}, {"SUBKEY64", false, false, false, false, true, 64},
    {"LCG31", false, false, true, true, false, 32},     {"RDRAND", false, false, false, true, true, 64},
    {"MT1998", false, false, true, true, false, 32},    {"MTHYBRID", false, false, true, true, false, 32},
    {"MT32", false, false, true, true, false, 32},      {"MT64", false, false, false, false, true, 64},
    {"MH3", false, false, false, false, true, 64},      {"XOR64", false, false, false, false, true, 64},
    {"XOR128", false, false, false, false, true, 64},   {"XOR1024", false, false, false, false, true, 64},
    {"XOR4096", false, false, false, false, true, 64},  {"XORGENS", false, false, false, false, true, 64},
    {"FRY2X32", true, false, false, true, false, 32},   {"FRY2X64", false, true, false, false, true, 64},
    {"FRY4X64", false, true, false, false, true, 64},   {"PCG32I", false, false, false, true, false, 32},
    {"PCG64I", false, false, false, false, true, 64},
};

TEST_F(Registry, SlotsFollowTheSlotTable) {
  for (const SlotRow& r : kSlots) {
    SCOPED_TRACE(r.name);
    RngMethod m;
    if (zrngmeth(r.name, -1, &m, 0) == RNG_ST_NO_RDRAND) continue;
    // These slots must be filled for every generator, including those that take no key or seed, so
    // callers can use them without testing for null. The slots checked after them may be null and
    // need a test first.
    EXPECT_TRUE(m.blob_size && m.dump_blob_32 && m.dump_blob_64 && m.state && m.uint32 && m.uint64);
    EXPECT_TRUE(m.seed_32 && m.seed_64 && m.seed_double && m.key_32 && m.key_64 && m.key_double &&
                m.thread_32 && m.thread_64);
    EXPECT_EQ(m.count_32 != nullptr, r.count32);
    EXPECT_EQ(m.count_64 != nullptr, r.count64);
    EXPECT_EQ(m.double_crude != nullptr, r.crude);
    EXPECT_EQ(m.double_32_reject_zero != nullptr && m.double_32_closed_closed != nullptr, r.narrow);
    EXPECT_EQ(m.double_32_open_open != nullptr, r.narrow);
    EXPECT_EQ(m.double_53_reject_zero != nullptr && m.double_64_closed_closed != nullptr, r.wide);
    EXPECT_EQ(m.double_infinite != nullptr, r.wide);
    // The default and fast slots hold the same pointers as named conversions, so they can be
    // compared directly. Changing which conversion a generator uses by default means changing this
    // table as well.
    if (r.defaultIs == 32) {
      EXPECT_EQ(m.double_default, m.double_32_reject_zero);
      EXPECT_EQ(m.double_fast, m.double_32_closed_open);
    } else {
      EXPECT_EQ(m.double_default, m.double_64_reject_zero_one);
      EXPECT_EQ(m.double_fast, m.double_64_closed_closed);
    }
  }
}

// Matching ignores case and surrounding blanks. A family name picks one member: MT means MT64,
// although the fallback for a missing name is MTHYBRID, and TF means the 4x64 form.
TEST_F(Registry, NamesAndAliasesChooseTheirGenerators) {
  struct Alias {
    const char* requested;
    const char* chosen;
  } aliases[] = {
      {"FRY2X32", "FRY2X32"},       {"fry2x64", "FRY2X64"},      {"FRY4X64", "FRY4X64"},
      {"MH3", "MH3"},               {"MT", "MT64"},              {"MT1998", "MT1998"},
      {"MT2002", "MT32"},           {"MT32", "MT32"},            {"  mt64  ", "MT64"},
      {"MTHYBRID", "MTHYBRID"},     {"PCG", "PCG64I"},           {"PCG32I", "PCG32I"},
      {"pcg64i", "PCG64I"},         {"LCG31", "LCG31"},          {"lcg31", "LCG31"},
      {"SUBKEY32", "SUBKEY32"},     {"SUBKEY64", "SUBKEY64"},    {"TF", "FRY4X64"},
      {"TF2", "FRY2X64"},           {"TF4", "FRY4X64"},          {"THREEFRY", "FRY4X64"},
      {"THREEFRY2X32", "FRY2X32"},  {"ThreeFry2x64", "FRY2X64"}, {"THREEFRY4X64", "FRY4X64"},
      {"XOR64", "XOR64"},           {"XOR128", "XOR128"},        {"XOR1024", "XOR1024"},
      {"XOR4096", "XOR4096"},       {"XORGENS", "XORGENS"},
  };
  for (const Alias& a : aliases) {
    RngMethod m;
    EXPECT_EQ(zrngmeth(a.requested, -1, &m, 0), 0u) << a.requested;
    EXPECT_STREQ(m.name, a.chosen) << a.requested;
  }
  // Counted and host-character names.
  RngMethod m;
  // A length of 6 stops the name before the trailing letters. The -1 used elsewhere lets the
  // terminator end it.
  EXPECT_EQ(zrngmeth("XOR128garbage", 6, &m, 0), 0u);
  EXPECT_STREQ(m.name, "XOR128");
  const HKChar wide[] = U" threefry2x32 ";
  // The flag tells the lookup that the pointer refers to host characters. The parameter itself
  // does not carry the width, so flag and pointer must agree.
  EXPECT_EQ(zrngmeth(wide, -1, &m, RAND_NAME_WIDE), 0u);
  EXPECT_STREQ(m.name, "FRY2X32");
}

TEST_F(Registry, UnknownOrOverlongNamesInstallTheDefault) {
  // A known beginning is not enough, as MTX and the 16-character THREEFRY name show, and a blank
  // inside a name is not removed.
  for (const char* bad : {"XOR256", "MTX", "Q", "ABCDEFGHIJKLMNOP", "THREEFRY4X64XYZW", "MT 64"}) {
    RngMethod m;
    // The status reports the failure, yet the descriptor is still filled in with the default, so a
    // caller that carries on has a working generator.
    EXPECT_EQ(zrngmeth(bad, -1, &m, 0), RNG_ST_UNKNOWN_METHOD) << bad;
    EXPECT_STREQ(m.name, "MTHYBRID") << bad;
  }
  EXPECT_EQ(zrngmeth("x", -1, nullptr, 0), 0u);  // no descriptor: nothing to do
}

TEST_F(Registry, NoNameReadsTheOptionThenFallsBackToMtHybrid) {
  RngMethod m;
  EXPECT_EQ(zrngmeth(nullptr, -1, &m, 0), 0u);
  EXPECT_STREQ(m.name, "MTHYBRID");
  // A name of blanks counts as no name, so it goes on to the option instead of failing as unknown.
  EXPECT_EQ(zrngmeth("    ", -1, &m, 0), 0u);
  EXPECT_STREQ(m.name, "MTHYBRID");
  setOption("OSENV.QOR_RNG_METHOD", "xor128");
  // The option is read at each lookup, so a change takes effect without any restart, and its value
  // is matched without regard to case like a given name.
  EXPECT_EQ(zrngmeth("   ", -1, &m, 0), 0u);
  EXPECT_STREQ(m.name, "XOR128");
  StreamPtr s = initStream(nullptr, 7);
  EXPECT_STREQ(s->method->name, "XOR128");
  setOption("OSENV.QOR_RNG_METHOD", "nonsense");
  // A bad option is reported just like a bad argument, and the default is installed all the same.
  EXPECT_EQ(zrngmeth(nullptr, 0, &m, 0), RNG_ST_UNKNOWN_METHOD);
  EXPECT_STREQ(m.name, "MTHYBRID");
  // A name given wins over the option.
  EXPECT_EQ(zrngmeth("PCG32I", -1, &m, 0), 0u);
  EXPECT_STREQ(m.name, "PCG32I");
}

// Runs body with the host's processor-feature record reporting no RDRAND.
void withoutRdrand(const std::function<void()>& body) {
  // Taken by reference because the replacement has to land in the host's own table; a copy would
  // leave the generator code calling the real service.
  auto& services = host().services;
  auto saved = services.hkzinfo;
  services.hkzinfo = [](void* block) -> QorStatus {
    std::memset(block, 0, 128);
    return 0;
  };
  body();
  services.hkzinfo = saved;
}

TEST_F(Registry, HardwareNamesWithoutTheInstructionInstallMtHybrid) {
  withoutRdrand([] {
    EXPECT_EQ(IsRdRandAvailable(), 0);
    // Asked twice so that a repeated query is held to the same answer as the first.
    EXPECT_EQ(IsRdRandAvailable(), 0);
    for (const char* name : {"RDRAND", "HARD", "HARDWARE", "TRNG"}) {
      RngMethod m;
      // The name is recognised here, so the status differs from that of an unknown name even
      // though both install MTHYBRID.
      EXPECT_EQ(zrngmeth(name, -1, &m, 0), RNG_ST_NO_RDRAND) << name;
      EXPECT_STREQ(m.name, "MTHYBRID");
    }
    // LCG31 sits under L and is kept.
    RngMethod m;
    EXPECT_EQ(zrngmeth("LCG31", -1, &m, 0), 0u);
    EXPECT_STREQ(m.name, "LCG31");
    StreamPtr s = initStream("TRNG");
    EXPECT_EQ(s->status, RNG_ST_NO_RDRAND);
    EXPECT_STREQ(s->method->name, "MTHYBRID");
  });
}

TEST_F(Registry, HardwareNamesWithTheInstruction) {
  if (!IsRdRandAvailable()) GTEST_SKIP() << "processor without RDRAND";
  for (const char* name : {"RDRAND", "HARD", "HARDWARE", "TRNG"}) {
    RngMethod m;
    EXPECT_EQ(zrngmeth(name, -1, &m, 0), 0u);
    EXPECT_STREQ(m.name, "RDRAND");
  }
}

TEST_F(Registry, ABoundStreamKeepsItsGenerator) {
  StreamPtr s = initStream("XOR64", 3);
  EXPECT_STREQ(s->method->name, "XOR64");
  // After initialising, the request points at the bound generator's own name. That is how a later
  // zrand_init finds the same generator again instead of falling back to the default.
  EXPECT_EQ(s->requested_method, (const void*)s->method->name);
  // On a bound stream this call succeeds but changes nothing, so a status of 0 does not prove that
  // the named generator is in use.
  EXPECT_EQ(zrand_method("MT64", -1, s.get()), 0u);
  EXPECT_STREQ(s->method->name, "XOR64");
  EXPECT_EQ(s->method_name[0], U'X');
  EXPECT_EQ(zrand_method("MT64", -1, nullptr), RNG_ST_NULL);
  // A new choice: point requested_method at the new name and initialise again.
  s->requested_method = "MT64";
  zrand_init(s.get());
  EXPECT_STREQ(s->method->name, "MT64");
  // The stream's state size is MT64's blob, 312 words of 8 bytes plus 8 more, not the 2496 bytes
  // of its state image.
  EXPECT_EQ(s->state_size, 2504u);
  // The conversion has to be renewed with the generator, since the one chosen for XOR64 belongs to
  // the previous binding.
  EXPECT_EQ(s->uniform, s->method->double_default);
}

}  // namespace
