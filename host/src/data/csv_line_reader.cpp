#include "data/csv_line_reader.h"

#include <csv.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "core/utf8.h"
#include "data/column_names.h"
#include "data/data_messages.h"
#include "qor/status.h"

namespace qor::host {

bool validUtf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    size_t len = utf8CharLength(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// One column while the file streams in: every field's text, and its numbers
// as long as every value so far was one.
struct PendingColumn {
  std::string name;
  std::string arena;
  std::vector<uint64_t> ends;
  std::vector<double> numbers;
  bool numeric = true;
  size_t maxLength = 0;
};

struct Loader {
  std::string name;
  std::vector<PendingColumn> cols;
  bool anyNames = false;                // VALIDVARNAME=ANY: header names kept as written
  std::vector<ColumnRenaming> renamed;  // header names that were changed
  bool haveHeader = false;
  size_t field = 0;           // fields seen in the current record
  int64_t line = 0;           // physical line being fed
  int64_t recordLine = 0;     // line where the current record started (0 = none yet)
  int64_t rows = 0;
  CsvError error;
  bool failed = false;
  bool reparse = false;  // a column turned character after its first rows
  size_t expectRows = 0;
  size_t textSize = 0;
  const std::vector<bool>* characterColumns = nullptr;

  // The header's names as variable names, under the naming rule in force.
  bool nameColumns() {
    std::vector<std::string> names;
    for (const PendingColumn& c : cols) names.push_back(c.name);
    HeaderNameError bad;
    if (!nameHeaderColumns(&names, anyNames, &renamed, &bad)) {
      const std::string& at = cols[(size_t)bad.column - 1].name;
      if (bad.number == 200)
        fail(200, dataMessageText(200, (int)recordLine, name.c_str(), cols[(size_t)bad.firstColumn - 1].name.c_str(),
                                  bad.firstColumn, at.c_str(), bad.column));
      else
        fail(4, dataMessageText(4, (int)recordLine, name.c_str(), at.c_str()));
      return false;
    }
    for (size_t k = 0; k < cols.size(); k++) cols[k].name = names[k];
    return true;
  }

  void fail(int number, const std::string& text) {
    if (failed) return;
    failed = true;
    error.number = number;
    error.text = text;
  }

  void onField(const char* s, size_t n) {
    if (failed) return;
    if (!haveHeader) {
      std::string nm(s, n);
      while (!nm.empty() && (nm.back() == ' ' || nm.back() == '\t')) nm.pop_back();
      size_t b = 0;
      while (b < nm.size() && (nm[b] == ' ' || nm[b] == '\t')) b++;
      error.line = recordLine;
      cols.emplace_back();
      cols.back().name = nm.substr(b);
      field++;
      return;
    }
    if (field >= cols.size()) {
      field++;  // counted; the record end reports the ragged row
      return;
    }
    PendingColumn& c = cols[field++];
    if (n > kMaxTextLength) {
      error.line = line;
      fail(10, dataMessageText(10, (int)line, name.c_str(), (int)kMaxTextLength));
      return;
    }
    // A NUL would end the value wherever the text is used as a C string.
    if (n > 0 && std::memchr(s, 0, n)) {
      error.line = line;
      fail(12, dataMessageText(12, (int)line, name.c_str(), (int)field, c.name.c_str()));
      return;
    }
    if (c.numeric) {
      double v;
      if (parseCsvNumber(s, n, &v)) {
        c.numbers.push_back(v);
        return;
      }
      // The texts of the earlier rows were not kept: the file is read again
      // with this column known to be character.
      c.numeric = false;
      if (!c.numbers.empty()) reparse = true;
      std::vector<double>().swap(c.numbers);
    }
    c.arena.append(s, n);
    c.ends.push_back(c.arena.size());
    if (!validUtf8((const unsigned char*)s, n)) {
      error.line = line;
      fail(8, dataMessageText(8, (int)line, name.c_str()));
    }
  }

  void onRecordEnd() {
    if (failed) return;
    if (!haveHeader) {
      haveHeader = true;
      if (!nameColumns()) return;
      // Every row has at least one byte per column.
      if (!cols.empty() && expectRows > textSize / cols.size()) expectRows = textSize / cols.size();
      for (size_t k = 0; k < cols.size(); k++) {
        PendingColumn& c = cols[k];
        if (characterColumns && k < characterColumns->size() && (*characterColumns)[k])
          c.numeric = false;
        if (c.numeric)
          c.numbers.reserve(expectRows);
        else
          c.ends.reserve(expectRows);
      }
    } else if (field != cols.size()) {
      error.line = recordLine;
      fail(3, dataMessageText(3, (int)recordLine, name.c_str(), (int)field, (int)cols.size()));
      return;
    } else {
      rows++;
    }
    field = 0;
    recordLine = 0;
  }
};

void fieldCallback(void* s, size_t n, void* data) {
  static_cast<Loader*>(data)->onField(static_cast<const char*>(s), n);
}
void recordCallback(int, void* data) { static_cast<Loader*>(data)->onRecordEnd(); }

bool blankLine(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] != '\r' && s[i] != '\n') return false;
  return true;
}

}  // namespace

namespace {

// One pass over the text. characterColumns, when given, names the columns known
// to be character (kept as text from the first row).
void parsePass(const char* data, size_t size, Loader& ld, const std::vector<bool>* characterColumns) {
  struct csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    ld.fail(9, dataMessageText(9, ld.name.c_str(), "out of memory"));
    return;
  }
  std::unique_ptr<struct csv_parser, void (*)(struct csv_parser*)> guard(&parser, csv_free);
  // Room for the rows the first lines suggest, so the columns grow once.
  size_t firstLines = 0, lines = 0;
  for (size_t i = 0; i < size && i < (1 << 16); i++)
    if (data[i] == '\n') firstLines = i + 1, lines++;
  ld.expectRows = lines > 1 && firstLines < size ? size / (firstLines / lines) + 16 : 0;
  ld.characterColumns = characterColumns;
  ld.textSize = size;

  // Fed one physical line at a time so that messages can name the line.
  size_t pos = 0;
  while (pos < size && !ld.failed) {
    const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
    size_t end = nl ? (size_t)(nl - data) + 1 : size;
    ld.line++;
    if (ld.recordLine == 0 && !blankLine(data + pos, end - pos)) ld.recordLine = ld.line;
    // A field is never held past the longest value: the line goes in pieces
    // that end where the field being read would pass the limit. The parser
    // holds a closing quote until it knows it is not a doubled one.
    const size_t kHeldLimit = kMaxTextLength + 1;
    size_t at = pos;
    while (at < end && !ld.failed) {
      size_t piece = std::min(end - at, kHeldLimit + 1 - std::min(parser.entry_pos, kHeldLimit));
      size_t used = csv_parse(&parser, data + at, piece, fieldCallback, recordCallback, &ld);
      if (used != piece && !ld.failed) {
        ld.error.line = ld.line;
        int e = csv_error(&parser);
        if (e == CSV_EPARSE)
          ld.fail(7, dataMessageText(7, (int)ld.line, ld.name.c_str()));
        else
          ld.fail(9, dataMessageText(9, ld.name.c_str(), csv_strerror(e)));
      }
      at += piece;
      if (!ld.failed && parser.entry_pos > kHeldLimit) {
        ld.error.line = ld.line;
        ld.fail(10, dataMessageText(10, (int)ld.line, ld.name.c_str(), (int)kMaxTextLength));
      }
    }
    pos = end;
  }
  if (!ld.failed && csv_fini(&parser, fieldCallback, recordCallback, &ld) != 0 && !ld.failed) {
    ld.error.line = ld.recordLine ? ld.recordLine : ld.line;
    ld.fail(2, dataMessageText(2, (int)ld.error.line, ld.name.c_str()));
  }
  if (!ld.failed && !ld.haveHeader) {
    ld.error.line = 0;
    ld.fail(6, dataMessageText(6, ld.name.c_str()));
  }
}

}  // namespace

bool readCsvTextByLines(const char* data, size_t size, const std::string& name, Table* table,
                        CsvError* error, CsvNaming* naming) {
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) data += 3, size -= 3;
  Loader first;
  first.name = name;
  first.anyNames = naming && naming->anyNames;
  parsePass(data, size, first, nullptr);
  if (first.failed) {
    *error = first.error;
    return false;
  }
  Loader second;
  Loader* done = &first;
  if (first.reparse) {
    std::vector<bool> character;
    for (const PendingColumn& c : first.cols) character.push_back(!c.numeric);
    first = Loader();
    second.name = name;
    second.anyNames = naming && naming->anyNames;
    parsePass(data, size, second, &character);
    if (second.failed) {  // the text is the same: cannot happen, but never half-read
      *error = second.error;
      return false;
    }
    done = &second;
  }
  Loader& ld = *done;

  Table t;
  t.rows = ld.rows;
  t.columns.resize(ld.cols.size());
  for (size_t k = 0; k < ld.cols.size(); k++) {
    PendingColumn& pc = ld.cols[k];
    Column& c = t.columns[k];
    c.name = pc.name;
    if (pc.numeric) {
      c.type = 1;
      c.length = 8;
      c.numbers.swap(pc.numbers);
    } else {
      c.type = 2;
      // Values are kept without trailing blanks; the length is the longest value.
      uint64_t maxLen = 1, start = 0;
      c.textOffset.resize((size_t)t.rows);
      c.textLength.resize((size_t)t.rows);
      for (int64_t r = 0; r < t.rows; r++) {
        uint64_t e = pc.ends[r];
        uint64_t n = e - start;
        while (n > 0 && pc.arena[start + n - 1] == ' ') n--;
        c.textOffset[r] = start;
        c.textLength[r] = (uint32_t)n;
        if (n > maxLen) maxLen = n;
        start = e;
      }
      c.length = (int64_t)maxLen;
      c.arena.swap(pc.arena);
    }
    std::string().swap(pc.arena);
    std::vector<uint64_t>().swap(pc.ends);
  }
  *table = std::move(t);
  if (naming) naming->renamed = std::move(ld.renamed);
  return true;
}

}  // namespace qor::host
