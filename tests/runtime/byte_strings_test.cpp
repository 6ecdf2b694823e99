// Byte-string helpers and numeric-buffer scans.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "qor/runtime/byte_strings.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/gcb.h"
#include "qor_test.h"

namespace {

// Lengths are given apart from the text, so a null pointer can be paired with a nonzero length.
struct CompareCase {
  const char* a;
  int32_t la;
  const char* b;
  int32_t lb;
  int32_t expected;
};

// The result is the 1-based position of the first differing byte, negative when the first operand
// is lower. The shorter text is extended with blanks: ab against abc differs at position 3, blank
// below c, giving -3. A tab sorts below a blank, so ab plus tab against ab also gives -3. A null
// operand compares like blanks.
TEST(ByteStrings, BlankPaddedComparison) {
  const CompareCase cases[] = {
      {"ab", 2, "ab  ", 4, 0},   {"ab", 2, "abc ", 4, -3}, {"abc ", 4, "ab", 2, 3},
      {"ab\t", 3, "ab", 2, -3},  {"ab", 2, "ab\t", 3, 3},  {"abc", 3, "abd", 3, -3},
      {"b", 1, "a", 1, 1},       {nullptr, 5, "  ", 2, 0}, {nullptr, 0, "x", 1, -1},
      {"\x80", 1, "\x7f", 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wzstcom(c.a, c.la, c.b, c.lb), c.expected) << (c.a ? c.a : "(null)") << " vs " << c.b;
}

TEST(ByteStrings, FoldedComparisonIgnoresCaseAndTrailingBlanks) {
  EXPECT_EQ(wzstcmn("Weight", 6, "WEIGHT  ", 8), 0);
  EXPECT_NE(wzstcmn("Weigh", 5, "WEIGHT", 6), 0);
  // This one returns the difference of the upper-cased bytes, here -1, and not a position as
  // wzstcom does.
  EXPECT_EQ(wzbcup("abc", "ABD", 3), 'C' - 'D');
  EXPECT_EQ(wzbcup("abc", "ABC", 3), 0);
}

TEST(ByteStrings, MoveIntoFields) {
  char f[16];
  // The filler shows exactly how far each call writes, since the first byte after the field must
  // still be a hash sign.
  std::memset(f, '#', sizeof f);
  EXPECT_EQ(wzstmov("abcdef", 6, f, 4), 4);
  EXPECT_EQ(std::string(f, 5), "abcd#");
  std::memset(f, '#', sizeof f);
  // A negative width means a terminated field: of the 5 bytes, 4 hold text and the last a zero.
  // The expected string needs its explicit length, or it would end at that zero.
  EXPECT_EQ(wzstmov("abcdef", 6, f, -5), 4);
  EXPECT_EQ(std::string(f, 5), std::string("abcd\0", 5));
  std::memset(f, '#', sizeof f);
  // The result counts the bytes taken from the source, so it is 6 although two blanks are also
  // written.
  EXPECT_EQ(wzstmov("abcdef", 6, f, 8), 6);
  EXPECT_EQ(std::string(f, 9), "abcdef  #");
  std::memset(f, '#', sizeof f);
  EXPECT_EQ(wzstmov(nullptr, 6, f, 3), 0);
  EXPECT_EQ(std::string(f, 4), "   #");
  // Overlapping move to the right.
  char o[] = "abcdefgh";
  // Source and target share three bytes. A plain forward copy would overwrite c, d and e before
  // reading them.
  EXPECT_EQ(wzstmov(o, 5, o + 2, 5), 5);
  EXPECT_EQ(std::string(o, 7), "ababcde");
}

TEST(ByteStrings, Concatenation) {
  char f[16];
  std::memset(f, '#', sizeof f);
  // Three pieces of two bytes and two separators make 8, which is the result; the two blanks that
  // fill the field are not counted.
  EXPECT_EQ(wzstcat(f, 10, ',', 3, "ab", 2, "cd", 2, "ef", 2), 8);
  EXPECT_EQ(std::string(f, 11), "ab,cd,ef  #");
  std::memset(f, '#', sizeof f);
  // The field is full after the second separator, so the third piece is dropped and the separator
  // stays as the last byte.
  EXPECT_EQ(wzstcat(f, 6, ',', 3, "ab", 2, "cd", 2, "ef", 2), 6);
  EXPECT_EQ(std::string(f, 7), "ab,cd,#");
  std::memset(f, '#', sizeof f);
  // A negative width reserves one byte for the terminator, which leaves 5 for text. The separator
  // -1 puts nothing between the pieces, the empty piece adds nothing, and efgh is cut to efg.
  EXPECT_EQ(wzstcat(f, -6, -1, 3, "ab", 2, "", 0, "efgh", 4), 5);
  EXPECT_EQ(std::string(f, 6), std::string("abefg\0", 6));
}

TEST(ByteStrings, Justification) {
  // The two outputs are the length of the text without its blanks and the position where it now
  // starts. Centring 2 bytes in 10 leaves 8 blanks, 4 on each side; an unknown mode leaves the
  // text where it was, at 2.
  struct Case {
    int mode;
    const char* after;
    int32_t trimmed, offset;
  } cases[] = {
      {'C', "    ab    ", 2, 4}, {'c', "    ab    ", 2, 4}, {'R', "        ab", 2, 8},
      {'L', "ab        ", 2, 0}, {'x', "  ab      ", 2, 2},
  };
  for (const auto& c : cases) {
    // Justification works in place, so each case needs a fresh copy of the field.
    char f[] = "  ab      ";
    int32_t t = -1, o = -1;
    wzstjls(f, 10, c.mode, &t, &o);
    EXPECT_EQ(std::string(f), c.after) << (char)c.mode;
    EXPECT_EQ(t, c.trimmed);
    EXPECT_EQ(o, c.offset);
  }
  char blank[] = "    ";
  int32_t t = -1, o = -1;
  // With nothing but blanks there is no text to move, and both outputs must be set to 0 rather
  // than left at -1.
  wzstjls(blank, 4, 'R', &t, &o);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(o, 0);
  wzstjls(blank, 4, 'R', nullptr, nullptr);
}

TEST(ByteStrings, DecimalField) {
  // Values are right-aligned, and one that does not fit fills the field with asterisks. The
  // smallest 64-bit value is written as a subtraction because its magnitude does not fit a signed
  // literal; with its sign it takes exactly 20 bytes.
  struct Case {
    int64_t value;
    int32_t width;
    const char* field;
    QorStatus status;
  } cases[] = {
      {-42, 3, "-42", 0}, {-42, 2, "**", QOR_ST_FIELD_OVERFLOW}, {7, 4, "   7", 0},
      {0, 1, "0", 0},     {-9223372036854775807LL - 1, 20, "-9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    char f[32];
    std::memset(f, '#', sizeof f);
    EXPECT_EQ(wzclchr(c.value, f, c.width), c.status);
    EXPECT_EQ(std::string(f, (size_t)c.width), c.field);
    EXPECT_EQ(f[c.width], '#');
  }
  char f[2] = {'#', '#'};
  // With a width of 0 there is no room even for an asterisk, so the overflow is reported through
  // the status alone.
  EXPECT_EQ(wzclchr(1, f, 0), QOR_ST_FIELD_OVERFLOW);
  EXPECT_EQ(f[0], '#');
}

TEST(ByteStrings, SearchAndLengths) {
  EXPECT_EQ(wzstlen("abc"), 3);
  EXPECT_EQ(wzstrip("ab  ", 4), 2);
  EXPECT_EQ(wzstrip("    ", 4), 0);
  // A negative length comes back unchanged.
  EXPECT_EQ(wzstrip("x", -3), -3);
  EXPECT_EQ(wzstndx("XSYNTAX", 7, "SYN", 3), 1);
  // A needle length of 0 does not mean an empty needle: the text is measured by its terminator, so
  // SYN is still found at 1. A needle that is null or really empty matches at 0.
  EXPECT_EQ(wzstndx("XSYNTAX", 7, "SYN", 0), 1);
  EXPECT_EQ(wzstndx("XSYNTAX", 7, "SEM", 3), -1);
  EXPECT_EQ(wzstndx("", 0, "SEM", 3), -1);
  EXPECT_EQ(wzstndx("abc", 3, nullptr, 3), 0);
  EXPECT_EQ(wzstndx("abc", 3, "", 0), 0);
  // The match starting at 1 fails on its second byte, so the search has to resume at 2 without
  // skipping input.
  EXPECT_EQ(wzstndx("aaab", 4, "ab", 2), 2);
  EXPECT_EQ(wzstpos("abc", 3, 'c'), 2);
  EXPECT_EQ(wzstpos("abc", 2, 'c'), -1);
  EXPECT_EQ(wzstpos(nullptr, 2, 'c'), -1);
  // The search is for the first byte that is not in the given set, hence -1 for a field of blanks.
  EXPECT_EQ(wzstver("  ab", 4, " ", 1), 2);
  EXPECT_EQ(wzstver("    ", 4, " ", 1), -1);
}

TEST(ByteStrings, TranslationIndexChecked) {
  char out[4] = {'#', '#', '#', '#'};
  // A refused index must leave the output alone, which the untouched filler proves.
  EXPECT_EQ(wztxxlt(5, "abc", out, 3), QOR_ST_BAD_TABLE_INDEX);
  EXPECT_EQ(wztxxlt(-1, "abc", out, 3), QOR_ST_BAD_TABLE_INDEX);
  EXPECT_EQ(std::string(out, 4), "####");
}

// With the session's language descriptor active the host's services do the work.
TEST(ByteStrings, ThroughTheLanguageService) {
  qortest::session();
  uint8_t* active = qorGcb()->nlsDescriptor;
  ASSERT_NE(active, nullptr);
  uint8_t saved = active[0];
  // The byte is shared state and is put back at the end. The checks in between are EXPECTs,
  // because an ASSERT would return early and leave the changed value to later tests.
  active[0] = 1;
  EXPECT_EQ(wzstcmn("Weight", 6, "WEIGHT  ", 8), 0);
  EXPECT_EQ(wzstcmn("ab", 2, "ABc", 3), -3);
  EXPECT_EQ(wzstcmn("abd", 3, "ABC", 3), 3);
  char out[4] = {0};
  // Table 2 converts to upper case, 3 to lower case, and 0 passes the bytes through, including the
  // two-byte character.
  EXPECT_EQ(wztxxlt(2, "aZ9", out, 3), 0u);
  EXPECT_EQ(std::string(out, 3), "AZ9");
  EXPECT_EQ(wztxxlt(3, "aZ9", out, 3), 0u);
  EXPECT_EQ(std::string(out, 3), "az9");
  EXPECT_EQ(wztxxlt(0, "\xC3\xA9x", out, 3), 0u);
  EXPECT_EQ(std::string(out, 3), "\xC3\xA9x");
  active[0] = saved;
}

double missingWithCode(uint8_t codeByte) {
  // The code byte lands in bits 40 to 47, below the 16 set bits that make the value a NaN. It is
  // widened before the shift because an int cannot be shifted by 40. Code 0xFD gives
  // 0xFFFFFD0000000000.
  return qorBitsToDouble(0xFFFF000000000000ull | (uint64_t)codeByte << 40);
}

TEST(ByteStrings, RecordFieldComparisonOrdersMissingValues) {
  // Ascending order: ._ (byte 0xFF), . (0xFE), .A (0xFD), then numbers.
  const double ordered[] = {missingWithCode(0xFF), qorMissing(), missingWithCode(0xFD),
                            -std::numeric_limits<double>::infinity(), -1.0, 0.0, 2.5,
                            std::numeric_limits<double>::infinity()};
  const int n = sizeof ordered / sizeof ordered[0];
  // Every pair is compared in both directions and with itself, so the comparison is also shown to
  // be antisymmetric for these values.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(wzbcoff(&ordered[i], &ordered[j], -1, 0), expected) << i << " " << j;
    }
  // A NaN without a code byte: numbers rank above it, it is equal to numbers.
  double plainNan = std::nan("");
  double five = 5.0;
  EXPECT_EQ(wzbcoff(&five, &plainNan, -1, 0), 1);
  EXPECT_EQ(wzbcoff(&plainNan, &five, -1, 0), 0);
  // Offsets, int32 and byte keys.
  struct Rec {
    int32_t pad;
    int32_t k;
    char name[4];
  } r1{0, -1, {'a', 'b', '\x80', 0}}, r2{0, 0, {'a', 'b', '\x7f', 0}};
  EXPECT_EQ(wzbcoff(&r1, &r2, 0, 4), -1);
  // A positive kind acts as a byte count. With 3 the last bytes 0x80 and 0x7F decide, compared
  // unsigned; with 2 the comparison stops after ab and finds the fields equal.
  EXPECT_EQ(wzbcoff(&r1, &r2, 3, 8), 1);
  EXPECT_EQ(wzbcoff(&r1, &r2, 2, 8), 0);
}

TEST(NumericBuffers, FillsAndScans) {
  double v[4] = {1, 1, 1, 1};
  // The count of 3 must leave the fourth element alone, and the later count of 0 must write
  // nothing.
  vzfdl(v, 3, 2.5);
  EXPECT_EQ(v[2], 2.5);
  EXPECT_EQ(v[3], 1.0);
  vzfdl(v, 0, 9.0);
  EXPECT_EQ(v[0], 2.5);

  EXPECT_EQ(vzatl(32, "    ", 4), 1);
  EXPECT_EQ(vzatl(32, "  x ", 4), 0);
  // An empty buffer holds no byte that differs, so the answer is 1 and the null pointer does no
  // harm.
  EXPECT_EQ(vzatl(32, nullptr, 0), 1);
  // 288 is 256 + 32, so its low byte is a blank. The answer 0 shows that the value is not cut down
  // to a byte before comparing.
  EXPECT_EQ(vzatl(288, "    ", 4), 0);
  // The value 0xE9 matches only if the buffer is read as unsigned bytes.
  EXPECT_EQ(vzatl(0xE9, "\xE9\xE9", 2), 1);

  double inf[3] = {1, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // Infinities are not missing values, though like NaNs they have all exponent bits set.
  EXPECT_EQ(wzmisn(inf, 3), 0);
  EXPECT_EQ(qkMissArray(inf, 3), 0u);
  double m[3] = {1, 2, qorMissing()};
  EXPECT_EQ(wzmisn(m, 3), 1);
  EXPECT_EQ(wzmisn(m, 2), 0);
  // A negative count is treated as an empty array.
  EXPECT_EQ(wzmisn(m, -1), 0);
  EXPECT_EQ(qkMissArray(m, 3), 1);
  EXPECT_EQ(qkMissArray(m, 0), 0);
  m[2] = std::nan("");
  EXPECT_EQ(wzmisn(m, 3), 1);

  EXPECT_EQ(max(3, 3), 3);
  EXPECT_EQ(min(3, 3), 3);
  EXPECT_EQ(max(-1, 0), 0);
  EXPECT_EQ(min(-1, 0), -1);
}

}  // namespace
