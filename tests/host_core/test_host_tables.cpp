// Missing-value patterns, the host's tables and constants, module loading by name.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qor/module_image.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

// The third byte of the pattern carries the letter. 'A' is 0xFD and each later letter is one less,
// so 'I', eight after 'A', is 0xF5 and 'z', 25 after, is 0xE4. A lower-case letter gives the
// pattern of its upper-case form.
TEST(MissingValues, PatternsByLetter) {
  struct Case {
    char letter;
    uint64_t bits;
  } cases[] = {{'.', 0xFFFFFE0000000000ull}, {'_', 0xFFFFFF0000000000ull}, {'A', 0xFFFFFD0000000000ull},
               {'z', 0xFFFFE40000000000ull}, {'I', 0xFFFFF50000000000ull}, {'M', 0xFFFFF10000000000ull}};
  for (const Case& c : cases) {
    double m = qorMissingOf(c.letter);
    // The bits are compared because a NaN is unequal to every value, itself included, so comparing
    // doubles would prove nothing.
    EXPECT_EQ(qorDoubleBits(m), c.bits) << c.letter;
    EXPECT_TRUE(qorIsMissing(m));
    EXPECT_FALSE(m < 0 || m > 0 || m == m);
    // Arithmetic and copies keep the payload.
    double copy = m;
    EXPECT_EQ(qorDoubleBits(copy), c.bits);
    char expect = c.letter >= 'a' && c.letter <= 'z' ? (char)(c.letter - 32) : c.letter;
    EXPECT_EQ(qorMissingLetter(m), expect);
  }
  // The index is a position in the string " _.ABC..." that the control block test checks: 0 is the
  // blank, for a number that is not missing, and 2 is the '.'.
  EXPECT_EQ(qorMissingIndex(1.5), 0);
  EXPECT_EQ(qorMissingIndex(std::nan("")), 2);  // any other NaN counts as "."
}

TEST(HostTables, ControlBlockTables) {
  Gcb* g = qortest::session().gcb();
  // The table is indexed by the character itself, so a letter's code finds its pattern without a
  // search.
  EXPECT_EQ(qorDoubleBits(g->specialMissing['I']), 0xFFFFF50000000000ull);
  EXPECT_EQ(qorDoubleBits(g->specialMissing['M']), 0xFFFFF10000000000ull);
  EXPECT_EQ(qorDoubleBits(g->specialMissing['_']), 0xFFFFFF0000000000ull);
  EXPECT_EQ(qorDoubleBits(g->specialMissing['.']), 0xFFFFFE0000000000ull);
  EXPECT_EQ(g->hostConstants[73], DBL_MAX);
  EXPECT_EQ(g->hostConstants[77], -DBL_MAX);
  EXPECT_EQ(qorDoubleBits(g->hostConstants[95]), 0xFFFFFF0000000000ull);
  EXPECT_EQ(qorDoubleBits(g->hostConstants[65]), 0xFFFFFD0000000000ull);
  EXPECT_STREQ(g->missingLetters, " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  qortest::runInStep([] {
    char out[6];
    wztxxlt(2, "MiXed", out, 5);
    // Five characters are translated and nothing here relies on a terminator, so the string is
    // built with its length.
    EXPECT_EQ(std::string(out, 5), "MIXED");
    // The result is the length without trailing blanks: six characters, three of them blank, give
    // 3.
    EXPECT_EQ(hkzstrp("abc   ", 6), 3);
    uint8_t info[128];
    EXPECT_EQ(hkzinfo(info), 0u);
    uint32_t status;
    std::memcpy(&status, info, 4);
    EXPECT_EQ(status, 0u);
    void* gate = nullptr;
    EXPECT_EQ(vir2g((void*)&qorMissing, &gate, nullptr, nullptr), 0);
    EXPECT_EQ(gate, (void*)&qorMissing);
    int64_t kb = 0;
    EXPECT_EQ(wmrlmem(&kb, 0, 0), 0);
    EXPECT_GT(kb, 0);
  });
}

TEST(ModuleLoading, ByNameAndEntryGate) {
  qortest::runInStep([] {
    void* image = nullptr;
    ASSERT_EQ(wiloadv(&image, "qoroskbr", 3, 1, 0, 1), 0);
    // The image from wiloadv has to be turned into a callable entry by viidb2g, and it is given
    // back with widelet only after the last call through that entry.
    void* entry = nullptr;
    ASSERT_EQ(viidb2g(image, &entry, nullptr), 0);
    ASSERT_NE(entry, nullptr);
    // The service refuses a bridge until it is built.
    auto service = reinterpret_cast<int (*)(void*, void*)>(entry);
    EXPECT_NE(service(nullptr, nullptr), 0);
    EXPECT_EQ(widelet(image, 0), 0);
    void* none = nullptr;
    EXPECT_NE(wiloadv(&none, "qornope ", 3, 1, 0, 1), 0);
    // The compiler module is installed by its id and name; others are not.
    EXPECT_EQ(wiinstl(458900, "QORCMPA ", 1), 0);
    // Id and name must both match: each of these two calls changes one of them and is refused.
    EXPECT_NE(wiinstl(458900, "QORNOPE ", 1), 0);
    EXPECT_NE(wiinstl(458901, "QORCMPA ", 1), 0);
  });
}

}  // namespace
