// Text objects, catalog texts, the number formats of the listing and xpfs.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vep_fixture.h"
#include "output/number_format.h"
#include "output/text_objects.h"

using namespace vept;
using namespace qor::host;

namespace {

// Builds text objects from counted strings, formats and catalog messages and renders them back to
// compare. It then checks how numbers are fitted into fields and how title lines replace each
// other. The tests on this fixture start from the output reset in its SetUp and do their work
// inside runInStep. The plain TEST cases get no such reset, so the title test calls resetOutput
// itself.
class Texts : public OutputTest {};

TEST_F(Texts, TextObjectsAndTheirFormats) {
  qortest::runInStep([] {
    VepText* a = veptxt("Anvo", 4);
    VepText* b = veptxt("Norva.Extra", 5);  // counted: only "Norva"
    EXPECT_EQ(renderTextObject(veptxts("%k.%k", -1, a, b)), "Anvo.Norva");
    // The 9 counts the characters of the format, so it ends before XX. Each %*s takes a length and
    // then a pointer: 3 with "abcdef" gives abc, 2 with "xyz" gives xy.
    EXPECT_EQ(renderTextObject(veptxts("%*s - %*sXX", 9, 3, "abcdef", 2, "xyz")), "abc - xy");
    EXPECT_EQ(renderTextObject(vepznms("Line%d", -1, 7)), "Line7");
    EXPECT_EQ(renderTextObject(vepznam("Row", -1)), "Row");
    EXPECT_EQ(vepslen(b), 5);
    EXPECT_STREQ(vepgstr(a), "Anvo");
    char buf[8];
    EXPECT_EQ(vepsfmt(buf, 8, a), 4);
    // The text fills four bytes and blanks fill the other four. No terminator is written, so the
    // string is built with an explicit length.
    EXPECT_EQ(std::string(buf, 8), "Anvo    ");
    // Text objects print through %k of the host's formats.
    char line[64];
    int64_t n = xpsstr(line, sizeof line, "[%k]", a);
    EXPECT_EQ(std::string(line, (size_t)n), "[Anvo]");
  });
}

// Text objects over many blocks keep their texts; a pointer into one, beside
// one or to anything else is not a text object, nor is one after the reset.
TEST_F(Texts, TextObjectsAreKnownByAddressOnly) {
  qortest::runInStep([] {
    std::vector<VepText*> made;
    for (int k = 0; k < 70000; k++) made.push_back(makeTextObject("t" + std::to_string(k), k % 2 == 1));
    // Even and odd indexes are both picked, so objects made with either value of the second
    // argument are read back.
    for (int k : {0, 255, 256, 767, 768, 69999}) {
      ASSERT_TRUE(isTextObject(made[(size_t)k])) << k;
      EXPECT_EQ(renderTextObject(made[(size_t)k]), "t" + std::to_string(k));
    }
    // One byte into a live object lies inside its storage, so a check of the address range alone
    // would wrongly accept it.
    const char* inside = reinterpret_cast<const char*>(made[300]) + 1;
    EXPECT_FALSE(isTextObject(inside));
    int local = 0;
    EXPECT_FALSE(isTextObject(&local));
    EXPECT_FALSE(isTextObject(nullptr));
    EXPECT_STREQ(vepgstr(reinterpret_cast<VepText*>(&local)), "");
    releaseTextObjects();
    // The pointers in made dangle from here on; they may be asked about but not rendered.
    EXPECT_FALSE(isTextObject(made[0]));
    VepText* after = veptxt("after", -1);
    EXPECT_TRUE(isTextObject(after));
    EXPECT_EQ(renderTextObject(after), "after");
  });
}

TEST_F(Texts, CatalogZeroFallsBackToHostCatalog) {
  qortest::runInStep([] {
    Manager m(99999);  // a manager whose catalog has no such message
    EXPECT_EQ(renderTextObject(vepmsg(0, 189)), "Durbin-Watson D");
    EXPECT_EQ(renderTextObject(vepmsg(0, 1021)), "Residual Panel");
    // An absent message stays visible instead of vanishing.
    EXPECT_NE(renderTextObject(vepmsg(0, 987654)).find("987654"), std::string::npos);
  });
}

TEST_F(Texts, TextRendererWritesIntoABuffer) {
  qortest::runInStep([] {
    void* r = vepgsm();
    char buf[12];
    // The text has 14 characters and the buffer 12, so the result is cut after "Residual Pan" with
    // no terminator.
    ObjectMethodArg a[2] = {vepArgText(VEP_A_RENDER_TEXT, veptxt("Residual Panel", -1)),
                            vepArgCounted(VEP_A_BUFFER_LENGTH, buf, sizeof buf)};
    ASSERT_EQ(wobmth(r, nullptr, VEP_M_RENDER_TEXT, 2, a), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), "Residual Pan");
    EXPECT_EQ(a[1].word1, sizeof buf);
  });
}

TEST(NumberFormats, FormatsOfTheListing) {
  struct Case {
    double v;
    const char* format;
    // PVALUE6.4 carries its own width and decimals, so it is passed with 0 and -1. When a value
    // does not fit, precision goes first: 12345678 in width 4 becomes 1E7. The negative value
    // would need four characters for -1E7, so width 3 gives stars.
    int width, decimals;
    const char* expected;
  } cases[] = {
      {0.25, "", 10, -1, "      0.25"},
      {1.0 / 3, "BEST", 8, -1, "0.333333"},
      {123456789, "BEST", 8, -1, "1.2346E8"},
      {-2.5, "", 6, 2, " -2.50"},
      {-0.0001, "F", 6, 2, "  0.00"},  // no negative zero
      {0.00001, "PVALUE", 6, 4, "<.0001"},
      {0.04821, "PVALUE6.4", 0, -1, "0.0482"},
      {0.5, "PERCENT", 6, -1, "   50%"},
      {1234.5, "E", 10, -1, "1.2345E+03"},
      {12345678, "F", 4, 0, " 1E7"},
      {-12345678, "F", 3, 0, "***"},
      {17, "", 8, 99, "      17"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatNumber(c.v, c.format, c.width, c.decimals), c.expected) << c.v << " " << c.format;
  EXPECT_EQ(formatNumber(qorMissing(), "", 4, -1), "   .");
  EXPECT_EQ(formatNumber(qorMissingOf('Z'), "", 4, -1), "  .Z");
  EXPECT_EQ(formatNumber(qorMissingUnderscore(), "", 4, -1), "  ._");
  // Best fit never exceeds its width and keeps the value to the digits shown.
  for (double v : {3.14159265358979, -271828.182845, 6.02214076e23, 1.602e-19, 0.1, 99999.5}) {
    for (int w : {6, 8, 12}) {
      std::string s = bestFit(v, w);
      EXPECT_LE((int)s.size(), w) << v;
      double back = std::strtod(s.c_str(), nullptr);
      // The tolerance is relative and wide at width 6, where an exponent leaves few digits:
      // 1.6E-19 takes seven characters, so 1.602e-19 can only show as 2E-19, about 25% off.
      EXPECT_NEAR(back, v, std::fabs(v) * (w == 6 ? 0.3 : 0.06)) << v << " in " << w << ": " << s;
    }
  }
}

TEST(NumberFormats, FieldFormatterXpfs) {
  qortest::runInStep([] {
    char f[8];
    struct Case {
      int w, d;
      double v;
      const char* field;
    } cases[] = {
        {6, 99, 0.5, "   0.5"},
        {-6, 99, 0.5, "0.5   "},   // negative width left-justifies
        {5, 99, 1, "    1"},
        {6, 2, 3.14159, "  3.14"},
        {-6, 99, 2.0 / 3, "0.6667"},
    };
    for (const Case& c : cases) {
      // The widest field is 6 bytes, so f[w] stays inside the array and still holds the filler
      // unless xpfs writes too far.
      std::memset(f, '#', sizeof f);
      int64_t n = xpfs(c.w, c.d, f, c.v);
      int w = c.w < 0 ? -c.w : c.w;
      EXPECT_EQ(n, w);
      EXPECT_EQ(std::string(f, (size_t)w), c.field) << c.v;
      EXPECT_EQ(f[w], '#');  // nothing written past the field
    }
  });
}

TEST(TitleLines, SettingALineClearsTheLinesBelow) {
  qortest::session();
  resetOutput();
  xtittst(1, "First", -1);
  xtittst(2, "Second  ", 8);
  xtittst(3, "Third", 5);
  xtittst(2, "New second", -1);
  EXPECT_EQ(globalTitles(), std::vector<std::string>({"First", "New second"}));
  xtittst(1, nullptr, 0);
  EXPECT_TRUE(globalTitles().empty());
  EXPECT_NE(xtittst(11, "x", 1), 0);
}

}  // namespace
