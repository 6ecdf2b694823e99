// The chunked CSV reader against the line reader: the same table (values to
// the bit, types, lengths, texts, names) on every data set of the project and
// on hand-made and random texts, or the same message where a text is at fault.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/csv_chunked_reader.h"
#include "data/csv_line_reader.h"
#include "data/csv_reader.h"
#include "qor/status.h"

using namespace qor::host;

namespace {

// Differences between two tables, empty when they are the same to the byte.
std::string tableDifference(const Table& a, const Table& b) {
  // The counts are compared before the elements, so that the loops below can index both tables by
  // the sizes of the first. The first difference found ends the comparison.
  if (a.rows != b.rows) return "rows " + std::to_string(a.rows) + " and " + std::to_string(b.rows);
  if (a.columns.size() != b.columns.size()) return "column counts";
  for (size_t k = 0; k < a.columns.size(); k++) {
    const Column& x = a.columns[k];
    const Column& y = b.columns[k];
    std::string at = "column " + std::to_string(k + 1) + " (" + x.name + "): ";
    if (x.name != y.name) return at + "name " + y.name;
    if (x.type != y.type) return at + "type";
    if (x.length != y.length) return at + "length";
    if (x.numbers.size() != y.numbers.size()) return at + "number count";
    // Bits are compared because == takes -0 and 0 for equal, and because the kinds of missing
    // value are told apart by their bits.
    for (size_t r = 0; r < x.numbers.size(); r++)
      if (qorDoubleBits(x.numbers[r]) != qorDoubleBits(y.numbers[r])) return at + "row " + std::to_string(r + 1);
    // This asks for the same storage layout, not just equal texts: two arenas holding the same
    // values in another order would differ here.
    if (x.arena != y.arena || x.textOffset != y.textOffset || x.textLength != y.textLength) return at + "texts";
  }
  return "";
}

// What one reading gave. The table counts when ok is true and the error when it is false, so the
// comparisons look at one or the other.
struct Outcome {
  bool ok = false;
  Table table;
  CsvError error;
  std::vector<ColumnRenaming> renamed;
};

Outcome byLines(const std::string& text, bool anyNames = false) {
  Outcome o;
  CsvNaming naming;
  naming.anyNames = anyNames;
  o.ok = readCsvTextByLines(text.data(), text.size(), "mem", &o.table, &o.error, &naming);
  o.renamed = naming.renamed;
  return o;
}

// This entry may hand a text over to the line reader, so equal outcomes alone do not show that the
// chunked reader did the work; chunkedReads answers that.
Outcome throughReader(const std::string& text, int threads, size_t chunkBytes, bool anyNames = false) {
  Outcome o;
  CsvNaming naming;
  naming.anyNames = anyNames;
  CsvReadOptions options;
  options.threads = threads;
  options.chunkBytes = chunkBytes;
  o.ok = readCsvText(text.data(), text.size(), "mem", &o.table, &o.error, &naming, &options);
  o.renamed = naming.renamed;
  return o;
}

// The whole reader at several thread counts and chunk sizes gives what the
// line reader gives: the table, or the message with its number and line.
void expectAsTheLineReader(const std::string& text, const std::string& what, bool anyNames = false) {
  Outcome ref = byLines(text, anyNames);
  // One chunk; a chunk a byte or so (every record boundary met); more threads
  // than chunks.
  const struct {
    int threads;
    size_t chunkBytes;
  } spreads[] = {{1, 0}, {3, 1}, {7, 5}};
  for (const auto& spread : spreads) {
    // Names the text and the spread in every failure below, which would otherwise look alike for
    // all three spreads.
    SCOPED_TRACE(what + " at " + std::to_string(spread.threads) + " threads, chunks of " +
                 std::to_string(spread.chunkBytes));
    Outcome got = throughReader(text, spread.threads, spread.chunkBytes, anyNames);
    // A failed ASSERT leaves the function, so the remaining spreads are not tried for this text.
    ASSERT_EQ(got.ok, ref.ok) << got.error.text << ref.error.text;
    if (ref.ok) {
      EXPECT_EQ(tableDifference(got.table, ref.table), "");
      ASSERT_EQ(got.renamed.size(), ref.renamed.size());
      for (size_t i = 0; i < ref.renamed.size(); i++) EXPECT_EQ(got.renamed[i].to, ref.renamed[i].to);
    } else {
      EXPECT_EQ(got.error.number, ref.error.number);
      EXPECT_EQ(got.error.line, ref.error.line);
      EXPECT_EQ(got.error.text, ref.error.text);
    }
  }
}

// Whether the chunked reader reads the text itself (rather than leaving it to
// the line reader); text without its byte-order mark.
bool chunkedReads(const std::string& text, int threads = 3, size_t chunkBytes = 1) {
  // False means that the reader declined the text, which need not be a fault in it. The defaults
  // give several threads chunks of about a byte, the hardest split.
  Table t;
  return readCsvTextInChunks(text.data(), text.size(), &t, nullptr, threads, chunkBytes);
}

std::string fileText(const std::string& path) {
  // Binary mode keeps carriage returns and other bytes as they are in the file, since the record
  // ends are part of what is tested.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void csvFilesUnder(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened adds no files; the caller's minimum count catches a wrong
  // path.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Without this the recursion would enter the same directory again and again.
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR)
      csvFilesUnder(path, out);
    else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0)
      out->push_back(path);
  }
  closedir(d);
}

}  // namespace

TEST(CsvChunkedReading, EveryDataSetOfTheProjectReadsAsTheLineReaderReadsIt) {
  std::vector<std::string> files;
  csvFilesUnder(std::string(QOR_SHARED_DIR) + "/data", &files);
  csvFilesUnder(std::string(QOR_SOURCE_DIR) + "/examples", &files);
  csvFilesUnder(std::string(QOR_SOURCE_DIR) + "/tests", &files);
  // Guards against a wrong directory, with which the loop would have nothing to compare and pass.
  ASSERT_GT(files.size(), 40u);
  int chunked = 0;
  for (const std::string& f : files) {
    std::string text = fileText(f);
    expectAsTheLineReader(text, f);
    // Some fixtures are malformed on purpose. Those need just the same message from both readers,
    // while a file the line reader accepts must also be read in chunks.
    if (byLines(text).ok) {
      EXPECT_TRUE(chunkedReads(text)) << f << ": a well-formed file left to the line reader";
      chunked++;
    }
  }
  EXPECT_GT(chunked, 30);
}

TEST(CsvChunkedReading, HandMadeTextsReadAsTheLineReaderReadsThem) {
  struct Case {
    const char* what;
    std::string text;
    bool chunked;  // read by the chunked reader itself
  };
  std::string longValue(32767, 'x'), tooLong(40000, 'x');
  // The flag says who reads the text, not whether it is valid: a value of 32767 bytes is accepted,
  // yet left to the line reader. Texts with a NUL byte give their length, as a plain literal would
  // end at that byte. The byte-order mark is a literal of its own because a letter a right after
  // \xBF would be taken as another hex digit.
  const Case cases[] = {
      {"plain", "a,b\n1,2\n3,4\n", true},
      {"CRLF", "a,b\r\n1,2\r\n3,x\r\n", true},
      {"lone CRs end records", "a,b\r1,2\r3,4", true},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n", true},
      {"quotes: commas, line breaks, doubled quotes, blanks kept inside",
       "n,t\n1,\"x,\n\"\"y\"\"\"\n2,\" pad \"  \n3,\"\"\n", true},
      {"quoted numbers are numbers", "a,b\n\"1.5\",\" 2 \"\n\"-3e2\",\"\"\n", true},
      {"blanks around fields", "a , b\n 1 ,\t2 \n\t3\t, x y \n", true},
      {"blank lines and lines of blanks", "a,b\n\n   \n1,2\n\r\n\t\n3,4\n\n", true},
      {"blank lines without quotes or carriage returns", "a,b\n\n \t \n1,2\n\n3,4\n \n5,6", true},
      {"missing codes", "i,x\n1,.\n2,\n3,._\n4,.A\n5,.z\n6, . \n", true},
      {"numbers the simple path leaves", "x\n1.\n.5\n-.5\n+7\n-0\n1e-320\n0.1e-330\n12345678901234567890123\n"
       "1e22\n1e23\n9007199254740993\n4.9e-324\n1e-400\n00012\n1E+0005\n", true},
      {"overflow makes the column character", "x\n1\n1e400\n", true},
      {"not numbers", "x,y,z\n1,1,1\n-,1e,+-1\n", true},
      {"a column turns character in its last row", "a,b\n1,2\n3,4\n5,6\n7,8\n9,x\n", true},
      {"a comma before the end", "a,b\n1,", true},
      {"no line end at the end", "a,b\n1,2", true},
      {"header alone", "a,b\n", true},
      {"header alone without line end", "a,b", true},
      {"header names renamed", "my var,2x,,\"q\"\n1,2,3,4\n", true},
      {"UTF-8 texts", "a\n\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC\n", true},
      {"longest value", "a\n" + longValue + "\n", false},
      {"empty text", "", false},
      {"blank text", "\n \r\n", false},
      {"a short row", "a,b\n1,2\n1\n", false},
      {"a long row", "a,b\n1,2\n1,2,3\n", false},
      {"a quote inside an unquoted field", "a\nx\"y\n", false},
      {"text after a closing quote", "a\n\"x\" y\n", false},
      {"a quote after blanks after a closing quote", "a\n\"x\" \"\n", false},
      {"an unterminated quote", "a\n1\n\"abc\n", false},
      {"NUL byte", std::string("a,b\n1,x\0y\n", 10), false},
      {"NUL byte quoted", std::string("a,b\n1,\"x\0y\"\n", 12), false},
      {"NUL byte in the header", std::string("a,b\0\n1,2\n", 9), false},
      {"non-UTF-8 byte", "a\nok\n\xFF\n", false},
      {"non-UTF-8 byte in a column that was numeric", "a\n1\n\xC3\n", false},
      {"too long a value", "a\n" + tooLong + "\n", false},
      {"too long a header name", tooLong + "\n1\n", false},
      {"a repeated header name", "a,A\n1,2\n", false},
  };
  for (const Case& c : cases) {
    expectAsTheLineReader(c.text, c.what);
    // readCsvText accepts the mark, but the chunked reader is called here directly and expects the
    // text after it.
    std::string noMark = c.text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? c.text.substr(3) : c.text;
    EXPECT_EQ(chunkedReads(noMark), c.chunked) << c.what;
  }
  // Under this rule both readers must keep "my var" and "x.y" and report no renaming.
  expectAsTheLineReader("my var,x.y\n1,2\n", "names kept as written", true);
}

TEST(CsvChunkedReading, AHeaderOfAMillionColumns) {
  const int n = 1000000;
  std::string text;
  // The longest header piece, ",c999999", has 8 bytes and each value takes at most 2, so 16 bytes
  // a column hold the whole text without regrowth.
  text.reserve(16 * (size_t)n);
  for (int k = 0; k < n; k++) text += (k ? ",c" : "c") + std::to_string(k);
  text += "\n";
  // Every third column is character: the row starts 1,1,t,1,1,t, so both types occur all along its
  // width.
  for (int k = 0; k < n; k++) text += k == 0 ? "1" : k % 3 == 2 ? ",t" : ",1";
  text += "\n";
  Outcome ref = byLines(text);
  ASSERT_TRUE(ref.ok) << ref.error.text;
  ASSERT_EQ(ref.table.columns.size(), (size_t)n);
  Table t;
  ASSERT_TRUE(readCsvTextInChunks(text.data(), text.size(), &t, nullptr, 4, 1));
  EXPECT_EQ(tableDifference(t, ref.table), "");
}

// Random records from pieces that meet the parser's every state: numbers,
// quoted texts with doubled quotes and line breaks, blanks, missing codes, and
// now and then a fault (a stray quote, a ragged row, a bad byte).
TEST(CsvChunkedReading, RandomTextsReadAsTheLineReaderReadsThem) {
  // A fixed seed gives the same texts on every run, so a failing trial can be repeated. Adding or
  // removing a draw changes all the texts after it.
  std::mt19937 rng(20261231);
  // The order matters: the first five entries are numbers or missing values, and rng() % 5 below
  // picks from them to keep a column numeric. The divisors 24, 4 and 5 are the lengths of the
  // three arrays and must change with them.
  const char* fields[] = {"1", "-2.5", "3e2", ".", "", " 4 ", "\"5\"", "x", "\"a,b\"", "\"c\"\"d\"",
                          "\"l1\nl2\"", "\"\r\n\"", "\t6\t", "._", ".B", "1.", "+.5", "\"\"", "\" s \"  ",
                          "\xC3\xA9", "7", "8", "9.75", "-0"};
  const char* faults[] = {"\"", "a\"b", "\xFF", "\"x\"y"};
  const char* ends[] = {"\n", "\r\n", "\r", "\n\n", "\n  \n"};
  int readByChunks = 0;
  for (int trial = 0; trial < 1000; trial++) {
    int ncols = 1 + (int)(rng() % 4);
    std::string text;
    for (int k = 0; k < ncols; k++) text += (k ? ",h" : "h") + std::to_string(k);
    text += ends[rng() % 5];
    int rows = (int)(rng() % 8);
    bool faulty = rng() % 4 == 0;
    for (int r = 0; r < rows; r++) {
      // In a faulty text about one row in six gets a field too many or too few: with 3 columns, 4
      // or 2 fields.
      int n = faulty && rng() % 6 == 0 ? ncols + 1 - 2 * (int)(rng() % 2) : ncols;
      for (int k = 0; k < n; k++) {
        if (k) text += ',';
        // A column keeps to numbers or to texts mostly, as data do.
        unsigned pick = (k % 2 == 0 && rng() % 5 != 0) ? rng() % 5 : rng() % 24;
        text += faulty && rng() % 10 == 0 ? std::string(faults[rng() % 4]) : std::string(fields[pick]);
      }
      // About half of the texts with rows lack the final line end.
      if (r + 1 < rows || rng() % 2) text += ends[rng() % 5];
    }
    // The middle of a short text may fall in the header, so the NUL byte can land there as well as
    // in the data.
    if (faulty && rng() % 5 == 0) text.insert(text.size() / 2, 1, '\0');
    Outcome ref = byLines(text);
    {
      Table t;
      int threads = 1 + 2 * (trial % 2);
      // A declined text is skipped, as declining is allowed. What the reader accepts, with 1 or 3
      // threads and chunks of 1 to 8 bytes, must match the line reader.
      if (!readCsvTextInChunks(text.data(), text.size(), &t, nullptr, threads, 1 + rng() % 8)) continue;
      readByChunks++;
      ASSERT_TRUE(ref.ok) << "the chunked reader read what the line reader refuses (" << ref.error.text
                          << "):\n" << text;
      ASSERT_EQ(tableDifference(t, ref.table), "") << text;
    }
  }
  // Without this floor, a reader that declined every text would pass. About three quarters of the
  // 1000 trials have no fault put in.
  EXPECT_GT(readByChunks, 500);
}
