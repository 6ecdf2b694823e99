/*
 * Writes a table as CSV text: a header line of column names, then a line for each row, ended by CR
 * and LF. writeCsvFile gathers the lines in one buffer and hands it in blocks to a ReplacingFile,
 * whose commit gives the final result. Character values, names and formatted numbers pass through
 * appendField, which quotes where needed, while plain numbers and missing values go through
 * appendNumber.
 */
#include <charconv>
#include <string>

#include "core/replacing_file.h"
#include "data/dataset_handle.h"
#include "data/formats.h"
#include "qor/status.h"

namespace qor::host {
namespace {

// The early return for an empty string also keeps front() and back() from being called on one.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return true;
  return s.find_first_of(",\"\r\n") != std::string::npos;
}

void appendField(std::string& out, const std::string& s) {
  if (!needsQuotes(s)) {
    out += s;
    return;
  }
  // A quote inside the field is doubled, so a"b is written as "a""b".
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double; missing values by kind.
void appendNumber(std::string& out, double v) {
  if (qorIsMissing(v)) {
    out.push_back('.');
    char c = qorMissingLetter(v);
    if (c != '.') out.push_back(c);
    return;
  }
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // and its error code needs no test.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool writeCsvFile(const Table& t, const std::string& path, std::string* error, bool formatted) {
  ReplacingFile file;
  if (!file.open(path, error)) return false;
  std::string line;
  for (size_t k = 0; k < t.columns.size(); k++) {
    if (k) line.push_back(',');
    appendField(line, t.columns[k].name);
  }
  line += "\r\n";
  for (int64_t r = 0; r < t.rows && !file.failed(); r++) {
    for (size_t k = 0; k < t.columns.size(); k++) {
      if (k) line.push_back(',');
      const Column& c = t.columns[k];
      // Missing values skip the format and are written as "." or ".A", which parseCsvNumber reads
      // back as missing.
      if (c.type == 1 && formatted && c.hasFormat && !qorIsMissing(c.numbers[r])) {
        std::string f = formatNumber(c.format, c.numbers[r]);
        // Leading blanks of the formatted text are dropped: "  1,234" becomes 1,234 and is then
        // quoted for its comma. Text of blanks alone becomes an empty field.
        size_t b = f.find_first_not_of(' ');
        appendField(line, b == std::string::npos ? std::string() : f.substr(b));
      } else if (c.type == 1) {
        appendNumber(line, c.numbers[r]);
      } else {
        appendField(line, std::string(c.value(r)));
      }
    }
    line += "\r\n";
    // Whole rows collect until the buffer passes 65536 bytes, which keeps the number of writes
    // low; the rest goes out after the loop.
    if (line.size() > (1 << 16)) {
      file.write(line);
      line.clear();
    }
  }
  file.write(line);
  return file.commit(error);
}

}  // namespace qor::host
