// Formatted values of bound reads: the remembered texts of a column are those
// of the direct formatting, for raw values that format alike or not, special
// missing values, character values cut to their format, and a format that
// changes between reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/formatted_cells.h"
#include "data_test_util.h"
#include "qor/services.h"
#include "qor/status.h"

using namespace qor::host;
using datatest::dataStep;
using datatest::openFixture;

namespace {

std::string Direct(const Column& c, int64_t row, int64_t size) {
  std::string s = formattedCell(c, row);
  s.resize((size_t)size, ' ');
  return s;
}

std::string Cached(FormattedCellCache& cache, const Column& c, int64_t row, int64_t size) {
  std::string out((size_t)size, '#');
  cache.copy(c, row, &out[0], size);
  return out;
}

FormatSpec Parsed(const char* text) {
  FormatSpec s;
  EXPECT_TRUE(parseFormat(text, &s)) << text;
  return s;
}

}  // namespace

TEST(FormattedReads, RememberedNumbersMatchTheDirectFormattingUnderEveryFormat) {
  Column c;
  c.type = 1;
  // -0 beside 0, three kinds of missing, values that round alike under 4.1,
  // and enough distinct values that remembered slots are reused.
  std::vector<double> values = {0.0, -0.0, qorMissing(), qorMissingOf('A'), qorMissingOf('Z'), 1.25, 1.2500001,
                                -3.75, 1e20, 123456789012.0, 0.1 + 0.2};
  for (int k = 0; k < 9000; k++) values.push_back(k * 0.5 - 17);
  c.numbers = values;
  FormattedCellCache cache;
  const int64_t rows = (int64_t)values.size();
  for (const char* format : {"", "4.1", "BEST5.", "PERCENT8.1", "12.3"}) {
    c.hasFormat = *format != 0;
    if (c.hasFormat) c.format = Parsed(format);
    for (int pass = 0; pass < 2; pass++)  // the second pass reads remembered texts
      for (int64_t r = 0; r < rows; r++)
        for (int64_t size : {12, 3}) ASSERT_EQ(Cached(cache, c, r, size), Direct(c, r, size)) << format << " row " << r;
  }
  c.hasFormat = false;
  EXPECT_EQ(Cached(cache, c, 1, 12), "           0");
  EXPECT_EQ(Cached(cache, c, 3, 12), "           A");
  EXPECT_EQ(Cached(cache, c, 4, 12), "           Z");
  EXPECT_EQ(Cached(cache, c, 2, 12), "           .");
}

TEST(FormattedReads, CharacterValuesAreCutToTheirFormatAndPadded) {
  Column c;
  c.type = 2;
  c.length = 6;
  for (const char* v : {"abc", "", "abcdef", "\xC3\xA9t\xC3\xA9", "a\xC3\xA9"}) c.appendText(v, std::strlen(v));
  FormattedCellCache cache;
  for (const char* format : {"", "$2.", "$4.", "$9."}) {
    c.hasFormat = *format != 0;
    if (c.hasFormat) c.format = Parsed(format);
    for (int64_t r = 0; r < 5; r++)
      for (int64_t size : {8, 2, 1}) EXPECT_EQ(Cached(cache, c, r, size), Direct(c, r, size)) << format << " row " << r;
  }
  c.hasFormat = true;
  c.format = Parsed("$2.");
  EXPECT_EQ(Cached(cache, c, 4, 4), "a   ");  // the cut never splits the two bytes of the accent
}

TEST(FormattedReads, ABoundReadFollowsAFormatGivenBetweenRows) {
  dataStep([] {
    QorDataSet* ds = openFixture("quoting.csv");
    QorReadGroup* g = nullptr;
    ASSERT_EQ(xvgeti(ds, 1, &g), 0);
    char formatted[8];
    ASSERT_EQ(xvgetd(g, 1, 0, formatted, 4, 8, 0, 0), 0);
    xvgete(g);
    QorDataReader* r = xoreadr(ds);
    ASSERT_NE(xbynext(ds), 0);
    ASSERT_EQ(xybyget(r), 0);
    ASSERT_EQ(xyvget(g, nullptr), 0);
    EXPECT_EQ(std::string(formatted, 8), "        ");  // BEST12. cut to 8: the leading blanks
    QorVarDesc d;
    ASSERT_EQ(xvname(ds, 1, &d), 0);
    ASSERT_EQ(xvfmt(ds, &d, "6.2", 3), 0);
    ASSERT_EQ(xyvget(g, nullptr), 0);  // the same row, the new format
    EXPECT_EQ(std::string(formatted, 8), "  1.00  ");
    ASSERT_EQ(xybyget(r), 0);
    ASSERT_EQ(xyvget(g, nullptr), 0);
    EXPECT_EQ(std::string(formatted, 8), "  2.00  ");
    xvgett(g);
  });
}
