// Formats: BEST w., w.d, $w., PERCENT, DATETIME; parsing and display.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "data/formats.h"
#include "qor/status.h"

using namespace qor::host;

namespace {
// Expected texts in tables are compared with what the parser and the number and character
// formatters produce. Format text goes through fmtSpec to become a FormatSpec, and pad
// right-aligns the expected text so that the tables hold just the visible characters. A failed
// parse in fmtSpec is reported but does not stop the test, so the comparisons after it still run.
// The last test renders one list of values in the main thread and again in four others, and wants
// equal texts.
FormatSpec fmtSpec(const char* text) {
  FormatSpec s;
  EXPECT_TRUE(parseFormat(text, &s)) << text;
  return s;
}
}  // namespace

// Text already as wide as the field comes back unchanged; without that check the unsigned
// subtraction would wrap to a huge count.
std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

TEST(Formats, Best12Table) {
  struct Case {
    double value;
    const char* text;  // before right-alignment in 12
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-42, "-42"},
      {123456789012.0, "123456789012"},
      {1234567890123.0, "1.2345679E12"},
      {-1234567890123.0, "-1.234568E12"},
      {1e100, "1E100"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333"},
      {-2.0 / 3.0, "-0.666666667"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {1e-5, "1E-5"},
      {1.23456789e-7, "1.2345679E-7"},
      {5e-324, "4.94066E-324"},
      {2.5, "2.5"},
      {1e15, "1E15"},
      {999999999999.5, "1E12"},
      {qorMissing(), "."},
      {qorMissingOf('A'), "A"},
      {qorMissingUnderscore(), "_"},
  };
  // Each value goes through both entry points, which must agree. The sign costs a digit: in 12
  // columns 1234567890123 gives 1.2345679E12, while its negative keeps one decimal fewer,
  // -1.234568E12.
  for (const Case& c : cases) {
    EXPECT_EQ(formatBest(c.value, 12), pad(c.text, 12)) << c.value;
    EXPECT_EQ(formatNumber(fmtSpec("BEST12."), c.value), pad(c.text, 12)) << c.value;
  }
  EXPECT_EQ(formatNumber(fmtSpec("BEST."), 7), pad("7", 12));  // default width 12
  EXPECT_EQ(formatBest(12345, 3), "1E4");
  // Even the shortest form, 1E4, needs three columns, so a width of 2 is filled with asterisks.
  EXPECT_EQ(formatBest(12345, 2), "**");
  EXPECT_EQ(formatBest(3, 8), "       3");
}

// Whole numbers print as their digits while they fit in the width and have
// at most 15 of them; beyond either, the general rules take over.
TEST(Formats, BestWholeNumbers) {
  struct Case {
    double value;
    int width;
    const char* text;
  } cases[] = {
      {1, 12, "1"},
      {-7, 12, "-7"},
      {1000, 12, "1000"},
      {123456789012, 12, "123456789012"},
      {-12345678901, 12, "-12345678901"},
      {1234567890123, 12, "1.2345679E12"},  // 13 digits in 12 columns
      {-123456789012, 12, "-1.234568E11"},
      {999999999999999, 15, "999999999999999"},
      {1e15, 16, "1000000000000000"},
      {1234567890123456, 16, "1234567890123460"},  // 16 digits: BEST keeps 15
      {100, 2, "**"},
      {-5, 1, "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBest(c.value, c.width), pad(c.text, c.width)) << c.value;
}

TEST(Formats, FixedWidthDecimalsTable) {
  struct Case {
    const char* format;
    double value;
    const char* text;  // before right-alignment in the format's width
  } cases[] = {
      {"8.2", 3.14159, "3.14"},
      {"8.2", -3.14159, "-3.14"},
      {"8.2", 0.125, "0.13"},   // half away from zero on the decimal digits
      {"8.2", -0.125, "-0.13"},
      {"8.2", 2.675, "2.67"},   // 2.675 is 2.67499999... in binary
      {"8.2", -0.0, "0.00"},
      {"8.2", -0.001, "0.00"},  // rounds to zero: no sign
      {"8.", 2.5, "3"},
      {"5.1", 1e10, "1E10"},    // too wide: BEST of the width
      {"8.3", qorMissingOf('Z'), "Z"},
      {"8.3", qorMissing(), "."},
      {"F6.1", 12.34, "12.3"},
      {"12.", 123456789012.0, "123456789012"},
      {"PERCENT6.", 0.25, "25%"},
      {"PERCENT8.1", -0.1234, "-12.3%"},
      {"PERCENT6.", qorMissing(), "."},
      {"DATETIME18.", 0, "01JAN1960:00:00:00"},
      {"DATETIME18.", 1893456000.0 + 3723, "01JAN2020:01:02:03"},
      {"DATETIME16.", -86400, "31DEC59:00:00:00"},
  };
  for (const Case& c : cases) {
    FormatSpec s = fmtSpec(c.format);
    // The padding width comes from the parsed format, not from the table. For 5.1, the value 1e10
    // does not fit with its decimal, so the expected text is 1E10 with one blank before it.
    EXPECT_EQ(formatNumber(s, c.value), pad(c.text, (size_t)formatEffectiveWidth(s)))
        << c.format << " " << c.value;
  }
}

TEST(Formats, CharacterFormats) {
  EXPECT_EQ(formatText(fmtSpec("$5."), "abc", 3), "abc  ");
  EXPECT_EQ(formatText(fmtSpec("$2."), "abc", 3), "ab");
  // Width and length count bytes here: the input is two characters of two bytes each, and a width
  // of 3 holds one of them plus a blank.
  EXPECT_EQ(formatText(fmtSpec("$3."), "\xC3\xA9\xC3\xA9", 4), "\xC3\xA9 ");  // never splits a character
  EXPECT_EQ(formatText(fmtSpec("$."), "ab ", 3), "ab ");
}

TEST(Formats, ParseAndShow) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;
  } cases[] = {
      {"BEST12.", true, "BEST12."}, {"best.", true, "BEST."},   {"8.2", true, "8.2"},
      {"F8.2", true, "8.2"},        {"$10.", true, "$10."},     {"percent6.", true, "PERCENT6."},
      {"DATETIME18.", true, "DATETIME18."}, {"BEST33.", false, ""}, {"NOSUCH8.", false, ""},
      {"8", false, ""},             {".", false, ""},           {"$5.2", false, ""},
      {"3.3", false, ""},
  };
  for (const Case& c : cases) {
    FormatSpec s;
    EXPECT_EQ(parseFormat(c.text, &s), c.ok) << c.text;
    // The shown text is compared just for accepted formats; rejected rows carry an empty
    // placeholder.
    if (c.ok) {
      EXPECT_EQ(showFormat(s), c.shown) << c.text;
    }
  }
}

TEST(Formats, SameTextInEveryThread) {
  std::vector<double> values;
  // The values are computed, not random, so every run sees the same list: whole numbers from -5000
  // to 5006 scaled by powers of two from -30 to 29, which reaches both the plain and the exponent
  // forms.
  for (int i = 0; i < 2000; i++) values.push_back(std::ldexp((double)(i * 7919 % 10007) - 5000, i % 60 - 30));
  values.push_back(qorMissingOf('Q'));
  auto render = [&](std::vector<std::string>* out) {
    for (double v : values) out->push_back(formatBest(v, 12) + formatNumber(fmtSpec("10.3"), v));
  };
  std::vector<std::string> main;
  render(&main);
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& r : perThread) threads.emplace_back(render, &r);
  for (auto& t : threads) t.join();
  for (auto& r : perThread) EXPECT_EQ(r, main);
}
