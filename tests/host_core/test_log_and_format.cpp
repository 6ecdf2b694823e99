// The log services and the host's print-format dialect.
#include <cmath>
#include <cstring>

#include "core/print_format.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

using qor::host::formatDialectString;

// The dialect departs from C's printf in several directives, so a format must not be handed to the
// C library unchanged.
TEST(PrintFormat, HostDirectives) {
  const char text[] = "abcdef";
  HKChar wide[] = U"wïde";
  // A '*' width on a string is the number of characters to take, not a minimum: 3 of "abcdef"
  // prints "abc", where C would print all six.
  EXPECT_EQ(formatDialectString("%*s|", 3, text), "abc|");
  // %b also drops trailing blanks, so the six characters "ab    " print as "ab".
  EXPECT_EQ(formatDialectString("%*b=%*s", 6, "ab    ", 2, "xy"), "ab=xy");
  // The digit before 'z' picks the message prefix, and no argument is consumed; the letter after
  // it is plain text.
  EXPECT_EQ(formatDialectString("%1zx %2zy %3zz"), "ERROR: x WARNING: y NOTE: z");
  // %n writes a newline and takes no argument, unlike C's %n, which stores through a pointer.
  EXPECT_EQ(formatDialectString("a%nb%-2nc"), "a\nb\nc");
  // The precision of %S counts characters, not UTF-8 bytes: 2 of "wïde" gives "wï", which is three
  // bytes long.
  EXPECT_EQ(formatDialectString("%S and %.*S", wide, 2, wide), "wïde and wï");
  EXPECT_EQ(formatDialectString("%hs(%.*S)=%lli", "f", 1, wide, (long long)-42), "f(w)=-42");
  EXPECT_EQ(formatDialectString("x%wy"), "xy");
  EXPECT_EQ(formatDialectString("%*v!", 4, "namexx"), "name!");
  EXPECT_EQ(formatDialectString("%dd %ldb", 3, 4L), "3d 4b");
  EXPECT_EQ(formatDialectString("%8x|%-4d|%3i|%%", 255u, 7, 12), "      ff|7   | 12|%");
  EXPECT_EQ(formatDialectString("%7.3f %g %-6g|", 3.14159, 0.5, 2.0), "  3.142 0.5 2     |");
}

TEST(PrintFormat, MissingValuesPrintAsTheirLetters) {
  EXPECT_EQ(formatDialectString("%g", qorMissing()), ".");
  // The width still applies to a missing value while the precision has no effect: ".A" is padded
  // to six.
  EXPECT_EQ(formatDialectString("%6.2f|", qorMissingOf('A')), "    .A|");
  EXPECT_EQ(formatDialectString("%g", qorMissingUnderscore()), "._");
}

TEST(PrintFormat, HugePrecisionsAreBounded) {
  // Of the 75 decimals asked for, the text may keep at most 20 characters, yet it must start with
  // the 16 correct digits.
  std::string s = formatDialectString("%.75f", 1.0 / 3.0);
  EXPECT_LE(s.size(), 20u);
  EXPECT_EQ(s.rfind("0.3333333333333333", 0), 0u);
  // A bound on decimals alone would turn 1e-30 into zeros, so the text must also read back as the
  // same value.
  std::string t = formatDialectString("%12.85f", 1e-30);
  EXPECT_LT(t.size(), 60u);
  EXPECT_DOUBLE_EQ(std::atof(t.c_str()), 1e-30);
}

TEST(Log, CatalogMessageWithArguments) {
  qortest::clearLog();
  qortest::runInStep([] { xpmlog(1, 2, "KTL", "cannot open 100% of it"); });
  const qor::host::LogEntry* e = qortest::findMessage(1, 2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, qor::host::LogEntry::Error);
  EXPECT_EQ(e->text.rfind("ERROR: ", 0), 0u);
  ASSERT_EQ(e->args.size(), 2u);
  EXPECT_EQ(e->args[0], "KTL");
  // A '%' in an argument prints as it stands.
  EXPECT_EQ(e->args[1], "cannot open 100% of it");
  EXPECT_NE(e->text.find("cannot open 100% of it"), std::string::npos);
}

TEST(Log, MissingCatalogEntryNamesCatalogAndNumber) {
  qortest::clearLog();
  // A message without a catalog entry is still logged under its own numbers, so findMessage finds
  // it and its text says which entry was asked for.
  qortest::runInStep([] { xpmlog(4242, 17, 5); });
  const qor::host::LogEntry* e = qortest::findMessage(4242, 17);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->text.find("4242/17"), std::string::npos);
}

TEST(Log, StatusTextsAndBuffers) {
  qortest::clearLog();
  qortest::runInStep([] {
    xprrlog(0, 0x803FC26Au);
    char buf[40];
    int64_t n = xpmstr(buf, sizeof buf, 1, 3, "FOO");
    // xpmstr returns the length of the text and fills the rest of the buffer with blanks, with no
    // terminator: 24 characters here, then 16 blanks.
    EXPECT_EQ(std::string(buf, (size_t)n), "Procedure FOO not found.");
    for (size_t i = (size_t)n; i < sizeof buf; i++) EXPECT_EQ(buf[i], ' ');
    char small[4];
    // Output longer than the buffer is cut to its size, and the return value is the length stored,
    // not the length wanted.
    EXPECT_EQ(xpsstr(small, 4, "%s", "abcdefgh"), 4);
    EXPECT_EQ(std::memcmp(small, "abcd", 4), 0);
    const char* text = nullptr;
    int64_t len = 0;
    EXPECT_EQ(wkread(1, 3, &text, &len), 0);
    EXPECT_EQ(len, (int64_t)std::strlen("Procedure %s not found."));
    EXPECT_LT(wkread(1, 9999, &text, &len), 0);
  });
  // A status logged through xprrlog is filed under catalog 65535 with the status as its number,
  // cast because that number is signed.
  const qor::host::LogEntry* e = qortest::findMessage(65535, (int32_t)0x803FC26Au);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, qor::host::LogEntry::Error);
}

}  // namespace
