#include "data/csv_chunked_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "data/column_names.h"
#include "data/csv_line_reader.h"
#include "qor/status.h"

namespace qor::host {
namespace {

// A field whose raw text reaches this many bytes goes to the line reader,
// which decides whether it passes the longest value.
constexpr size_t kLongField = kMaxTextLength - 64;

enum Terminator { kComma, kLineEnd, kTextEnd };

// The bytes that end the scan of an unquoted field: the delimiter and the line
// ends, and a quote or NUL (faults the line reader reports).
struct StopBytes {
  bool stop[256] = {};
  constexpr StopBytes() {
    stop[(unsigned char)','] = stop[(unsigned char)'\r'] = stop[(unsigned char)'\n'] = true;
    stop[(unsigned char)'"'] = stop[0] = true;
  }
};
constexpr StopBytes kStop;

constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool blank(char c) { return c == ' ' || c == '\t'; }
inline bool digit(char c) { return (unsigned)(c - '0') < 10u; }

// Large column buffers are asked for huge pages before their first touch: the
// page faults of fresh memory would otherwise take a good part of a read.
void adviseHugePages(const void* data, size_t bytes) {
  const uintptr_t page = (uintptr_t)2 << 20;
  uintptr_t b = ((uintptr_t)data + page - 1) & ~(page - 1), e = ((uintptr_t)data + bytes) & ~(page - 1);
  if (e > b) ::madvise((void*)b, e - b, MADV_HUGEPAGE);
}

// One column's values within one chunk.
struct ChunkColumn {
  bool numeric = true;   // every value so far a number
  int64_t textFrom = 0;  // the chunk's first row whose text is kept
  double* out = nullptr;  // where the numbers go in the table's column, or null: into numbers
  std::vector<double> numbers;
  std::string arena;
  std::vector<uint64_t> ends;
};

struct Chunk {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool last = false;  // ends where the text ends
  int64_t firstRow = 0;  // the table's row of the chunk's first record
  int64_t counted = -1;  // the records counted before the parse (-1: not counted)
  int64_t rows = 0;
  bool deferred = false;  // holds something for the line reader
  std::vector<ChunkColumn> cols;
  std::string scratch;  // a quoted value with its doubled quotes undone
};

struct Field {
  const char* text = nullptr;
  size_t length = 0;
  Terminator term = kTextEnd;
};

// The terminator at p, or false when something else follows a field. The
// text ends only in the last chunk; any other chunk ends after a line end.
inline bool terminatorAt(const char* p, const char* end, bool last, Terminator* term) {
  if (p == end) {
    *term = kTextEnd;
    return last;
  }
  if (*p == ',') *term = kComma;
  else if (*p == '\r' || *p == '\n') *term = kLineEnd;
  else return false;
  return true;
}

// The field at p as the parser delivers it: leading blanks skipped, an
// unquoted value without its trailing blanks, a quoted one without its quotes.
// Returns the position after the terminator, or null for the line reader.
const char* readField(const char* p, const char* end, bool last, std::string* scratch, Field* f) {
  while (p < end && blank(*p)) p++;
  const char* start = p;
  if (p < end && *p == '"') {
    const char* piece = ++p;
    const char* q;
    bool copied = false;
    for (;;) {
      q = static_cast<const char*>(std::memchr(p, '"', (size_t)(end - p)));
      if (!q) return nullptr;  // still open where the chunk ends
      if (q + 1 < end && q[1] == '"') {
        if (!copied) scratch->clear(), copied = true;
        scratch->append(piece, (size_t)(q + 1 - piece));
        p = piece = q + 2;
        continue;
      }
      break;
    }
    if (copied) {
      scratch->append(piece, (size_t)(q - piece));
      f->text = scratch->data();
      f->length = scratch->size();
    } else {
      f->text = piece;
      f->length = (size_t)(q - piece);
    }
    if (f->length > 0 && std::memchr(f->text, 0, f->length)) return nullptr;
    p = q + 1;
    while (p < end && blank(*p)) p++;
  } else {
    while (p < end && !kStop.stop[(unsigned char)*p]) p++;
    const char* e = p;
    while (e > start && blank(e[-1])) e--;
    f->text = start;
    f->length = (size_t)(e - start);
  }
  if ((size_t)(p - start) >= kLongField || !terminatorAt(p, end, last, &f->term)) return nullptr;
  return f->term == kTextEnd ? p : p + 1;
}

// A plain decimal number, or the missing value of an empty field or ".", where
// it is exactly a product or quotient of two doubles held exactly (so correctly
// rounded, as the general parse is). Returns the position after the
// terminator, or null to take the field the general way.
inline const char* readNumber(const char* p, const char* end, bool last, double* value, Terminator* term) {
  while (p < end && blank(*p)) p++;
  const char* q = p;
  bool negative = false;
  if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
  uint64_t m = 0;
  const char* d = q;
  while (q < end && digit(*q)) m = m * 10 + (uint64_t)(*q++ - '0');
  int digits = (int)(q - d);
  int exp10 = 0;
  if (digits == 0) {
    if (q != p) return nullptr;       // a sign without digits before it
    if (q < end && *q == '.') q++;  // "."
    while (q < end && blank(*q)) q++;
    if (!terminatorAt(q, end, last, term)) return nullptr;
    *value = qorMissing();
    return *term == kTextEnd ? q : q + 1;
  }
  if (q < end && *q == '.') {
    const char* f = ++q;
    while (q < end && digit(*q)) m = m * 10 + (uint64_t)(*q++ - '0');
    if (q == f) return nullptr;
    exp10 = -(int)(q - f);
    digits += (int)(q - f);
  }
  if (digits > 19) return nullptr;
  if (q < end && (*q == 'e' || *q == 'E')) {
    q++;
    bool negativeExp = false;
    if (q < end && (*q == '-' || *q == '+')) negativeExp = *q++ == '-';
    const char* e0 = q;
    int e = 0;
    while (q < end && digit(*q) && q - e0 < 4) e = e * 10 + (*q++ - '0');
    if (q == e0 || (q < end && digit(*q))) return nullptr;
    exp10 += negativeExp ? -e : e;
  }
  while (q < end && blank(*q)) q++;
  if (m > (uint64_t(1) << 53) || exp10 < -22 || exp10 > 22) return nullptr;
  if (!terminatorAt(q, end, last, term)) return nullptr;
  double x = (double)m;
  x = exp10 < 0 ? x / kPow10[-exp10] : x * kPow10[exp10];
  *value = negative ? -x : x;
  return *term == kTextEnd ? q : q + 1;
}

// Parses a chunk's records; character names the columns known to be character
// (their texts kept from the chunk's first row). With out (the table's numeric
// columns) and the chunk's records counted, numbers go straight to their rows.
void parseChunk(Chunk* ch, size_t ncols, const std::vector<char>& character, double* const* out,
                size_t expectRows) {
  ch->rows = 0;
  ch->deferred = false;
  ch->cols.assign(ncols, ChunkColumn());
  for (size_t k = 0; k < ncols; k++) {
    ChunkColumn& c = ch->cols[k];
    c.numeric = !character[k];
    if (c.numeric && out && out[k]) {
      c.out = out[k] + ch->firstRow;
    } else if (c.numeric) {
      c.numbers.reserve(expectRows);
      adviseHugePages(c.numbers.data(), expectRows * sizeof(double));
    } else
      c.ends.reserve(expectRows);
  }
  const char* p = ch->begin;
  const char* end = ch->end;
  for (;;) {
    // Blank lines (blanks alone too) are no records.
    while (p < end && (blank(*p) || *p == '\r' || *p == '\n')) p++;
    if (p == end) break;
    if (ch->counted >= 0 && ch->rows == ch->counted) {
      ch->deferred = true;  // more records than counted: never so when both agree
      return;
    }
    for (size_t k = 0; k < ncols; k++) {
      ChunkColumn& c = ch->cols[k];
      Terminator term;
      double v;
      const char* q = c.numeric ? readNumber(p, end, ch->last, &v, &term) : nullptr;
      if (q) {
        if (c.out)
          c.out[ch->rows] = v;
        else
          c.numbers.push_back(v);
      } else {
        Field f;
        q = readField(p, end, ch->last, &ch->scratch, &f);
        if (!q) {
          ch->deferred = true;
          return;
        }
        term = f.term;
        if (c.numeric) {
          if (!parseCsvNumber(f.text, f.length, &v)) {
            c.numeric = false;
            c.textFrom = ch->rows;
            c.out = nullptr;
            std::vector<double>().swap(c.numbers);
          } else if (c.out) {
            c.out[ch->rows] = v;
          } else {
            c.numbers.push_back(v);
          }
        }
        if (!c.numeric) {
          if (!validUtf8(reinterpret_cast<const unsigned char*>(f.text), f.length)) {
            ch->deferred = true;
            return;
          }
          c.arena.append(f.text, f.length);
          c.ends.push_back(c.arena.size());
        }
      }
      p = q;
      // A record ends with its last column: a ragged row is the line reader's.
      if ((k + 1 < ncols) != (term == kComma)) {
        ch->deferred = true;
        return;
      }
    }
    ch->rows++;
  }
  if (ch->counted >= 0 && ch->rows != ch->counted) ch->deferred = true;
}

// Marks the columns whose value in the chunk's first record is not a number,
// read as the parse reads it; nothing when that record is not a whole one.
void firstRecordTypes(const Chunk& ch, size_t ncols, std::vector<char>* character) {
  const char* p = ch.begin;
  while (p < ch.end && (blank(*p) || *p == '\r' || *p == '\n')) p++;
  if (p == ch.end) return;
  std::vector<char> marks(ncols, 0);
  std::string scratch;
  for (size_t k = 0; k < ncols; k++) {
    Terminator term;
    double v;
    const char* q = readNumber(p, ch.end, ch.last, &v, &term);
    if (!q) {
      Field f;
      q = readField(p, ch.end, ch.last, &scratch, &f);
      if (!q) return;
      term = f.term;
      marks[k] = !parseCsvNumber(f.text, f.length, &v);
    }
    p = q;
    if ((k + 1 < ncols) != (term == kComma)) return;
  }
  character->swap(marks);
}

// The records from p to end, which start after a line end outside quotes: a
// record starts at a byte other than a blank or line end, and ends at the
// first line end outside quotes.
int64_t countRecords(const char* p, const char* end) {
  int64_t n = 0;
  const size_t size = (size_t)(end - p);
  if (!std::memchr(p, '"', size) && !std::memchr(p, '\r', size)) {
    // No quotes and no carriage returns: a record is a line with a byte other
    // than a blank.
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
      if (!nl) nl = end;
      while (p < nl && blank(*p)) p++;
      if (p < nl) n++;
      p = nl + (nl < end);
    }
    return n;
  }
  for (;;) {
    while (p < end && (blank(*p) || *p == '\r' || *p == '\n')) p++;
    if (p == end) return n;
    n++;
    bool inQuotes = false;
    while (p < end) {
      char c = *p++;
      if (c == '"') inQuotes = !inQuotes;
      else if (!inQuotes && (c == '\r' || c == '\n')) break;
    }
  }
}

// The first record start at or after p, given whether p is inside quotes.
const char* recordStartFrom(const char* p, const char* end, bool inQuotes) {
  while (p < end) {
    if (inQuotes) {
      const char* q = static_cast<const char*>(std::memchr(p, '"', (size_t)(end - p)));
      if (!q) return end;
      inQuotes = false;
      p = q + 1;
    } else {
      char c = *p++;
      if (c == '"') inQuotes = true;
      else if (c == '\r' || c == '\n') return p;
    }
  }
  return end;
}

size_t countQuotes(const char* p, const char* end) {
  size_t n = 0;
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', (size_t)(end - p)));
    if (!q) break;
    n++;
    p = q + 1;
  }
  return n;
}

// Runs work(0) .. work(n - 1), one a thread; an exception in any is rethrown
// here once every thread has ended.
template <class Work>
void onThreads(int n, const Work& work) {
  std::vector<std::exception_ptr> faults((size_t)n);
  auto run = [&](int i) {
    try {
      work(i);
    } catch (...) {
      faults[(size_t)i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  int started = 1;
  try {
    for (; started < n; started++) threads.emplace_back(run, started);
  } catch (const std::system_error&) {
    // No more threads: the rest run here.
  }
  run(0);
  for (int i = started; i < n; i++) run(i);
  for (std::thread& t : threads) t.join();
  for (std::exception_ptr& f : faults)
    if (f) std::rethrow_exception(f);
}

// Runs work(k) for k in [0, count) on up to n threads.
template <class Work>
void eachOnThreads(int n, size_t count, const Work& work) {
  std::atomic<size_t> next{0};
  onThreads(std::max(1, (int)std::min<size_t>((size_t)n, count)), [&](int) {
    for (size_t k; (k = next.fetch_add(1)) < count;) work(k);
  });
}

// The column from its pieces in the chunks, in the chunks' order (numbers
// read straight into the column are in place already).
void assembleColumn(std::vector<Chunk>& chunks, size_t k, int64_t rows, Column* c) {
  if (chunks[0].cols[k].numeric) {
    c->type = 1;
    c->length = 8;
    if (!chunks[0].cols[k].out) c->numbers.swap(chunks[0].cols[k].numbers);
    return;
  }
  c->type = 2;
  std::vector<double>().swap(c->numbers);
  if (chunks.size() == 1) {
    c->arena.swap(chunks[0].cols[k].arena);
  } else {
    size_t bytes = 0;
    for (Chunk& ch : chunks) bytes += ch.cols[k].arena.size();
    c->arena.reserve(bytes);
    for (Chunk& ch : chunks) {
      c->arena += ch.cols[k].arena;
      std::string().swap(ch.cols[k].arena);
    }
  }
  // Values are kept without trailing blanks; the length is the longest value.
  c->textOffset.resize((size_t)rows);
  c->textLength.resize((size_t)rows);
  uint64_t maxLen = 1, base = 0, start = 0;
  size_t r = 0;
  for (Chunk& ch : chunks) {
    const std::vector<uint64_t>& ends = ch.cols[k].ends;
    for (uint64_t e : ends) {
      e += base;
      uint64_t n = e - start;
      while (n > 0 && c->arena[start + n - 1] == ' ') n--;
      c->textOffset[r] = start;
      c->textLength[r] = (uint32_t)n;
      if (n > maxLen) maxLen = n;
      start = e;
      r++;
    }
    base = start;
    std::vector<uint64_t>().swap(ch.cols[k].ends);
  }
  c->length = (int64_t)maxLen;
}

}  // namespace

bool readCsvTextInChunks(const char* data, size_t size, Table* table, CsvNaming* naming, int threads,
                         size_t chunkBytes) {
  const char* end = data + size;
  const char* p = data;
  while (p < end && (blank(*p) || *p == '\r' || *p == '\n')) p++;
  if (p == end) return false;  // no header

  // The header's names, trimmed, as variable names under the rule in force.
  std::vector<std::string> names;
  std::string scratch;
  for (;;) {
    Field f;
    p = readField(p, end, true, &scratch, &f);
    if (!p) return false;
    size_t b = 0, n = f.length;
    while (n > 0 && blank(f.text[n - 1])) n--;
    while (b < n && blank(f.text[b])) b++;
    names.emplace_back(f.text + b, n - b);
    if (f.term != kComma) break;
  }
  std::vector<ColumnRenaming> renamed;
  HeaderNameError bad;
  if (!nameHeaderColumns(&names, naming && naming->anyNames, &renamed, &bad)) return false;
  const size_t ncols = names.size();
  const char* dataStart = p;
  const size_t dataSize = (size_t)(end - dataStart);

  // Chunks of at least chunkBytes, one a thread, and few enough that their
  // column records stay small beside the text.
  threads = std::max(1, threads);
  size_t least = std::max<size_t>(1, chunkBytes ? chunkBytes : (size_t)1 << 20);
  size_t nChunks = std::min<size_t>((size_t)threads, std::max<size_t>(1, dataSize / least));
  nChunks = std::min(nChunks, std::max<size_t>(1, ((size_t)64 << 20) / (ncols * sizeof(ChunkColumn))));

  // A record starts after a line end outside quotes; in a well-formed file a
  // byte is inside quotes when an odd number of quotes precede it. Where that
  // rule misleads, some chunk meets the fault and the whole text is deferred.
  std::vector<const char*> cut(nChunks + 1);
  for (size_t t = 0; t <= nChunks; t++) cut[t] = dataStart + (size_t)((double)dataSize * t / nChunks);
  cut[nChunks] = end;
  std::vector<size_t> quotes(nChunks, 0);
  onThreads((int)nChunks, [&](int t) { quotes[(size_t)t] = countQuotes(cut[(size_t)t], cut[(size_t)t + 1]); });
  std::vector<Chunk> chunks(nChunks);
  size_t before = 0;
  for (size_t t = 0; t < nChunks; t++) {
    chunks[t].begin = t == 0 ? dataStart : std::max(chunks[t - 1].begin, recordStartFrom(cut[t], end, before % 2));
    before += quotes[t];
  }
  for (size_t t = 0; t < nChunks; t++) {
    chunks[t].end = t + 1 < nChunks ? chunks[t + 1].begin : end;
    chunks[t].last = chunks[t].end == end;
  }

  // Rows a chunk is likely to hold, from the lines of the data's first bytes;
  // a row has at least one byte a column.
  size_t sample = std::min<size_t>(dataSize, 1 << 16), lines = 0;
  for (size_t i = 0; i < sample; i++) lines += dataStart[i] == '\n';
  auto expectRows = [&](const Chunk& ch) {
    size_t bytes = (size_t)(ch.end - ch.begin);
    size_t guess = lines ? (size_t)((double)bytes * lines / sample * 1.05) + 16 : 16;
    return std::min(guess, bytes / ncols + 1);
  };

  // Split, the chunks count their records first and read their numbers
  // straight into the table's columns (made, and so first touched, a column a
  // thread); one chunk reads into its own and gives them to the table.
  Table t;
  t.columns.resize(ncols);
  for (size_t k = 0; k < ncols; k++) t.columns[k].name = std::move(names[k]);
  // A column whose first value is not a number is character: it gets no
  // numbers to fill, and no chunk reads it twice.
  std::vector<char> character(ncols, 0);
  firstRecordTypes(chunks[0], ncols, &character);
  std::vector<double*> out(ncols, nullptr);
  if (nChunks > 1) {
    onThreads((int)nChunks, [&](int i) {
      Chunk& ch = chunks[(size_t)i];
      ch.counted = countRecords(ch.begin, ch.end);
    });
    for (size_t i = 0; i < nChunks; i++) {
      chunks[i].firstRow = t.rows;
      t.rows += chunks[i].counted;
    }
    // A record holds a comma a column after the first (or a byte, when one):
    // more records than that are a ragged file, not columns to make.
    if ((uint64_t)t.rows * std::max<size_t>(ncols - 1, 1) > dataSize) return false;
    eachOnThreads(threads, ncols, [&](size_t k) {
      if (character[k]) return;
      std::vector<double>& v = t.columns[k].numbers;
      v.reserve((size_t)t.rows);
      adviseHugePages(v.data(), (size_t)t.rows * sizeof(double));
      v.resize((size_t)t.rows);
    });
    for (size_t k = 0; k < ncols; k++)
      if (!character[k]) out[k] = t.columns[k].numbers.data();
  }
  double* const* columnsOut = nChunks > 1 ? out.data() : nullptr;

  std::atomic<bool> deferred{false};
  onThreads((int)nChunks, [&](int i) {
    Chunk& ch = chunks[(size_t)i];
    parseChunk(&ch, ncols, character, columnsOut, expectRows(ch));
    if (ch.deferred) deferred = true;
  });
  if (deferred) return false;

  // A column is character when any value in it is not a number; a chunk that
  // read such a column as numbers (in some of its rows) reads it again.
  for (const Chunk& ch : chunks)
    for (size_t k = 0; k < ncols; k++)
      if (!ch.cols[k].numeric) character[k] = 1;
  std::vector<size_t> again;
  for (size_t t = 0; t < nChunks; t++)
    for (size_t k = 0; k < ncols; k++)
      if (character[k] && (chunks[t].cols[k].numeric || chunks[t].cols[k].textFrom > 0)) {
        again.push_back(t);
        break;
      }
  eachOnThreads(threads, again.size(), [&](size_t i) {
    Chunk& ch = chunks[again[i]];
    parseChunk(&ch, ncols, character, columnsOut, expectRows(ch));
    if (ch.deferred) deferred = true;  // the text is the same: cannot happen
  });
  if (deferred) return false;

  if (nChunks == 1) t.rows = chunks[0].rows;
  eachOnThreads(threads, ncols, [&](size_t k) { assembleColumn(chunks, k, t.rows, &t.columns[k]); });
  *table = std::move(t);
  if (naming) naming->renamed = std::move(renamed);
  return true;
}

}  // namespace qor::host
