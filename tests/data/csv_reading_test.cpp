// Reading CSV files: quoting, CRLF, missing values, type inference, bad files.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "data/csv_reader.h"
#include "qor/status.h"

using namespace qor::host;

namespace {

std::string fixture(const std::string& name) {
  return std::string(QOR_SOURCE_DIR) + "/tests/data/fixtures/" + name;
}

Table load(const std::string& name) {
  Table t;
  CsvError e;
  EXPECT_TRUE(readCsvFile(fixture(name), &t, &e)) << e.text;
  return t;
}

}  // namespace

TEST(CsvReading, QuotedFieldsCommasQuotesAndLineBreaksWithCrlf) {
  Table t = load("quoting.csv");
  ASSERT_EQ(t.rows, 3);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].type, 1);
  EXPECT_EQ(t.columns[1].type, 2);
  EXPECT_EQ(t.columns[1].trimmedText(0), "Smith, John");
  EXPECT_EQ(t.columns[2].trimmedText(0), "said \"hi\"");
  EXPECT_EQ(t.columns[1].trimmedText(1), "multi\r\nline");  // line break inside quotes kept
  EXPECT_EQ(t.columns[2].trimmedText(1), "plain");          // no stray CR from CRLF
  EXPECT_EQ(t.columns[1].trimmedText(2), "");
  char padded[10];
  t.columns[2].copyPadded(2, padded, 10);
  EXPECT_EQ(std::string(padded, 10), "  padded  ");
  EXPECT_EQ(t.columns[2].length, 9);  // longest value, trailing blanks not counted
  EXPECT_EQ(t.columns[0].numbers[2], 3.0);
}

TEST(CsvReading, MissingAndSpecialMissingKeepTheirKind) {
  Table t = load("missing.csv");
  ASSERT_EQ(t.rows, 7);
  const Column& x = t.columns[1];
  ASSERT_EQ(x.type, 1);
  EXPECT_EQ(x.numbers[0], 1.5);
  EXPECT_EQ(qorDoubleBits(x.numbers[1]), qorDoubleBits(qorMissing()));
  EXPECT_EQ(qorDoubleBits(x.numbers[2]), qorDoubleBits(qorMissing()));
  EXPECT_EQ(qorDoubleBits(x.numbers[3]), qorDoubleBits(qorMissingOf('A')));
  EXPECT_EQ(qorDoubleBits(x.numbers[4]), qorDoubleBits(qorMissingUnderscore()));
  EXPECT_EQ(qorDoubleBits(x.numbers[5]), qorDoubleBits(qorMissingOf('Z')));
  EXPECT_TRUE(std::signbit(x.numbers[6]));
  EXPECT_EQ(x.numbers[6], 0.0);
}

TEST(CsvReading, TypesAreInferredFromEveryValue) {
  Table t = load("types.csv");
  ASSERT_EQ(t.rows, 3);
  EXPECT_EQ(t.columns[0].type, 1);
  EXPECT_EQ(t.columns[1].type, 2);
  EXPECT_EQ(t.columns[1].length, 3);
  EXPECT_EQ(t.columns[2].type, 2);  // one non-number makes the column character
  EXPECT_EQ(t.columns[2].trimmedText(0), "1");
  EXPECT_EQ(t.columns[2].trimmedText(2), "x3");
  EXPECT_EQ(t.columns[3].type, 1);  // only missing values: numeric
  EXPECT_EQ(t.columns[4].type, 2);
  EXPECT_EQ(t.columns[4].length, (int64_t)std::string("naïve façade").size());  // bytes of UTF-8
  EXPECT_EQ(t.columns[4].trimmedText(0), "café");
}

TEST(CsvReading, NumberSyntax) {
  struct Case {
    const char* text;
    bool number;
    double value;
  } cases[] = {
      {"12", true, 12},       {"-3.25", true, -3.25}, {"+4", true, 4},       {".5", true, 0.5},
      {"5.", true, 5},        {"1e3", true, 1000},    {"2.5E-2", true, 0.025}, {" 7 ", true, 7},
      {"1e-400", true, 0},    {"inf", false, 0},      {"nan", false, 0},     {"0x10", false, 0},
      {"1,000", false, 0},    {"1e", false, 0},       {"--1", false, 0},     {"1e999", false, 0},
      {"abc", false, 0},      {"..", false, 0},
  };
  for (const Case& c : cases) {
    double v = -1;
    bool ok = parseCsvNumber(c.text, std::strlen(c.text), &v);
    EXPECT_EQ(ok, c.number) << c.text;
    if (ok && c.number) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double v;
  ASSERT_TRUE(parseCsvNumber("0.1", 3, &v));
  EXPECT_EQ(qorDoubleBits(v), qorDoubleBits(0.1));
}

TEST(CsvReading, BadFilesNameTheLine) {
  struct Case {
    const char* file;
    int number;
    int64_t line;
    const char* text;
  } cases[] = {
      {"unterminated.csv", 2, 3, "Line 3 of"},
      {"ragged.csv", 3, 3, "3 fields where the header row has 2"},
      {"duplicate_header.csv", 200, 1, "\"a\" (column 1) and \"A\" (column 3)"},
      {"text_after_quote.csv", 7, 3, "Line 3 of"},
      {"does_not_exist.csv", 1, 0, "Cannot open the file"},
  };
  for (const Case& c : cases) {
    Table t;
    t.rows = 42;  // left untouched on failure
    CsvError e;
    EXPECT_FALSE(readCsvFile(fixture(c.file), &t, &e)) << c.file;
    EXPECT_EQ(e.number, c.number) << c.file;
    EXPECT_EQ(e.line, c.line) << c.file;
    EXPECT_NE(e.text.find(c.text), std::string::npos) << c.file << ": " << e.text;
    EXPECT_EQ(t.rows, 42) << c.file;
  }
}

// The names a header row's names become, under each naming rule.
TEST(CsvReading, HeaderNamesBecomeVariableNames) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  const std::string first32 = forty.substr(0, 32);
  struct Case {
    const char* what;
    bool any;
    std::vector<std::string> header;  // fields as written (quoted in the file)
    std::vector<std::string> names;
    size_t renamed;
  } cases[] = {
      {"dots", false, {"Sepal.Length", "Species"}, {"Sepal_Length", "Species"}, 1},
      {"blanks and runs of punctuation", false, {"my var", "x..y", "(%)", " pad "}, {"my_var", "x_y", "_", "pad"}, 3},
      {"leading digit", false, {"2nd", "1.5"}, {"_2nd", "_1_5"}, 2},
      {"empty", false, {"a", "", "c"}, {"a", "VAR2", "c"}, 1},
      {"40 characters", false, {forty}, {first32}, 1},
      {"collisions after conversion", false, {"a.b", "a b", "a_B", "A-B"}, {"a_b2", "a_b3", "a_B", "A_B4"}, 3},
      {"a collision at the name limit", false, {forty, forty + "x"}, {first32, first32.substr(0, 31) + "2"}, 2},
      {"empty meets a written VAR name", false, {"VAR2", ""}, {"VAR2", "VAR22"}, 1},
      {"UTF-8 letters", false, {"Gr\xC3\xB6\xC3\x9F" "e", "\xC3\xA9t\xC3\xA9"}, {"Gr_e", "_t_"}, 2},
      {"ANY keeps names", true, {"Sepal.Length", "my var", "2nd", "Gr\xC3\xB6\xC3\x9F" "e"},
       {"Sepal.Length", "my var", "2nd", "Gr\xC3\xB6\xC3\x9F" "e"}, 0},
      {"ANY: empty and long", true, {"", forty}, {"VAR1", first32}, 2},
      // 31 letters and a two-byte letter: cut before the letter, not inside it.
      {"ANY cuts on a character", true, {first32.substr(0, 31) + "\xC3\xA9"}, {first32.substr(0, 31)}, 1},
  };
  for (const Case& c : cases) {
    std::string text;
    for (size_t k = 0; k < c.header.size(); k++) text += (k ? ",\"" : "\"") + c.header[k] + "\"";
    text += "\n";
    for (size_t k = 0; k < c.header.size(); k++) text += k ? ",1" : "1";
    text += "\n";
    Table t;
    CsvError e;
    CsvNaming naming;
    naming.anyNames = c.any;
    ASSERT_TRUE(readCsvText(text.data(), text.size(), "mem", &t, &e, &naming)) << c.what << ": " << e.text;
    ASSERT_EQ(t.columns.size(), c.names.size()) << c.what;
    for (size_t k = 0; k < c.names.size(); k++) EXPECT_EQ(t.columns[k].name, c.names[k]) << c.what << " " << k;
    ASSERT_EQ(naming.renamed.size(), c.renamed) << c.what;
    for (const ColumnRenaming& r : naming.renamed) {
      EXPECT_EQ(t.columns[(size_t)r.column - 1].name, r.to) << c.what;
      EXPECT_NE(r.from, r.to) << c.what;
    }
  }
  // The renamings as the log lists them.
  std::vector<ColumnRenaming> r = {{1, "Sepal.Length", "Sepal_Length"}, {3, "", "VAR3"}};
  EXPECT_EQ(renamingList(r), "\"Sepal.Length\" \xE2\x86\x92 \"Sepal_Length\", column 3 (no name) \xE2\x86\x92 \"VAR3\"");
}

TEST(CsvReading, HeaderNamesThatCannotBeNames) {
  struct Case {
    bool any;
    const char* text;
    int number;
    const char* message;
  } cases[] = {
      // Written alike (without case): which column is meant cannot be told, under either rule.
      {false, "a.b,A.B\n1,2\n", 200, "\"a.b\" (column 1) and \"A.B\" (column 2)"},
      {true, "x y,X Y\n1,2\n", 200, "\"x y\" (column 1) and \"X Y\" (column 2)"},
      // Under ANY a name is still text a log can show.
      {true, "a,\"b\x01\"\n1,2\n", 4, "is not a valid variable name"},
      {true, "a,b\xFF\n1,2\n", 4, "is not a valid variable name"},
  };
  for (const Case& c : cases) {
    Table t;
    CsvError e;
    CsvNaming naming;
    naming.anyNames = c.any;
    EXPECT_FALSE(readCsvText(c.text, std::strlen(c.text), "mem", &t, &e, &naming)) << c.text;
    EXPECT_EQ(e.number, c.number) << c.text;
    EXPECT_EQ(e.line, 1) << c.text;
    EXPECT_NE(e.text.find(c.message), std::string::npos) << e.text;
  }
  // Under V7 the same bytes are made a name.
  Table t;
  CsvError e;
  const char* bytes = "a,b\xFF\n1,2\n";
  ASSERT_TRUE(readCsvText(bytes, std::strlen(bytes), "mem", &t, &e)) << e.text;
  EXPECT_EQ(t.columns[1].name, "b_");
}

TEST(CsvReading, EdgeShapes) {
  Table t;
  CsvError e;
  // Header only, blank lines, no final line end, a byte-order mark.
  const std::string text = "\xEF\xBB\xBF" "a,b\n\n1,x\n\n2,y";
  ASSERT_TRUE(readCsvText(text.data(), text.size(), "mem", &t, &e)) << e.text;
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.columns[0].name, "a");
  EXPECT_EQ(t.columns[1].trimmedText(1), "y");

  ASSERT_TRUE(readCsvText("a,b\n", 4, "mem", &t, &e));
  EXPECT_EQ(t.rows, 0);
  EXPECT_EQ(t.columns.size(), 2u);

  EXPECT_FALSE(readCsvText("", 0, "mem", &t, &e));
  EXPECT_EQ(e.number, 6);

  const std::string badUtf8 = "a\n\xC3\x28\n";
  EXPECT_FALSE(readCsvText(badUtf8.data(), badUtf8.size(), "mem", &t, &e));
  EXPECT_EQ(e.number, 8);
  EXPECT_EQ(e.line, 2);

  // A character value longer than the host allows.
  const std::string huge = "a\nx\n" + std::string(32768, 'y') + "\n";
  EXPECT_FALSE(readCsvText(huge.data(), huge.size(), "mem", &t, &e));
  EXPECT_EQ(e.number, 10);
  EXPECT_EQ(e.line, 3);

  // A column that turns character late keeps the texts of its earlier rows.
  const std::string late = "n,a\n1,1.50\n2,2\n3,x\n";
  ASSERT_TRUE(readCsvText(late.data(), late.size(), "mem", &t, &e)) << e.text;
  EXPECT_EQ(t.columns[0].type, 1);
  ASSERT_EQ(t.columns[1].type, 2);
  EXPECT_EQ(t.columns[1].trimmedText(0), "1.50");
  EXPECT_EQ(t.columns[1].trimmedText(2), "x");
  EXPECT_EQ(t.columns[0].numbers[2], 3);

  // A ragged row after a quoted field spanning lines names the line where the row began.
  const std::string span = "a,b\n\"x\ny\",1,2\n";
  EXPECT_FALSE(readCsvText(span.data(), span.size(), "mem", &t, &e));
  EXPECT_EQ(e.number, 3);
  EXPECT_EQ(e.line, 2);
}

TEST(CsvReading, WideHeadersAreCheckedForRepeatsQuickly) {
  const int n = 100000;
  std::string header;
  for (int k = 0; k < n; k++) header += (k ? ",c" : "c") + std::to_string(k);
  std::string text = header + "\n";
  Table t;
  CsvError e;
  // Processor time, so that a busy machine does not fail the test.
  auto cpuSeconds = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
  };
  double start = cpuSeconds();
  ASSERT_TRUE(readCsvText(text.data(), text.size(), "wide", &t, &e)) << e.text;
  double seconds = cpuSeconds() - start;
  EXPECT_EQ(t.columns.size(), (size_t)n);
  // Comparing every pair of names took minutes; a hash check takes a fraction
  // of a second. The bounds leave room for a loaded machine and for the slower
  // sanitizer builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(seconds, 10.0);
#else
  EXPECT_LT(seconds, 3.0);
#endif
  // A repeat far apart, spelled in another case: both names and places are given.
  std::string dup = header + ",C4711\n";
  ASSERT_FALSE(readCsvText(dup.data(), dup.size(), "wide", &t, &e));
  EXPECT_EQ(e.number, 200);
  EXPECT_NE(e.text.find("\"c4711\" (column 4712) and \"C4711\" (column 100001)"), std::string::npos) << e.text;
}

TEST(CsvReading, ValuesStopAtTheLongestLength) {
  struct Case {
    size_t length;
    bool quoted;
    bool ok;
  } cases[] = {{32767, false, true}, {32767, true, true}, {32768, false, false}, {32768, true, false},
               {10000000, false, false}, {10000000, true, false}};
  for (const Case& c : cases) {
    std::string value(c.length, 'x');
    if (c.quoted) value = "\"" + value + "\"";
    std::string text = "id,name\n1,short\n2," + value + "\n3,after\n";
    Table t;
    CsvError e;
    bool ok = readCsvText(text.data(), text.size(), "long", &t, &e);
    EXPECT_EQ(ok, c.ok) << c.length << (c.quoted ? " quoted" : "");
    if (ok) {
      EXPECT_EQ(t.columns[1].length, (int64_t)c.length);
    } else {
      EXPECT_EQ(e.number, 10);
      EXPECT_EQ(e.line, 3);
    }
  }
  // A long number is cut off the same way.
  std::string text = "x\n" + std::string(40000, '1') + "\n";
  Table t;
  CsvError e;
  EXPECT_FALSE(readCsvText(text.data(), text.size(), "long", &t, &e));
  EXPECT_EQ(e.number, 10);
}
