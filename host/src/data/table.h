// A data set's contents in memory, column by column.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "data/formats.h"

namespace qor::host {

struct Column {
  std::string name;
  std::string label;
  int32_t type = 1;        // 1 numeric, 2 character
  int64_t length = 8;      // bytes of a character value (blank-padded)
  FormatSpec format;       // meaningful when hasFormat
  bool hasFormat = false;
  std::vector<double> numbers;  // numeric: one per row
  std::vector<char> text;       // character: length bytes per row

  const char* textAt(int64_t row) const { return text.data() + row * length; }
  char* textAt(int64_t row) { return text.data() + row * length; }
  // The character value without its trailing blanks.
  std::string trimmedText(int64_t row) const;
};

struct Table {
  std::deque<Column> columns;  // deque: names and labels keep their addresses
  int64_t rows = 0;
  std::string label;

  // Column index of a name (case-insensitive), or -1.
  int find(const char* name, size_t length) const;
  int find(const std::string& name) const { return find(name.data(), name.size()); }
  // Adds an empty row (missing numbers, blank text).
  void appendRow();
};

// Case-insensitive comparison of names.
bool sameName(const char* a, size_t la, const char* b, size_t lb);

// A valid variable or member name: 1-32 characters, a letter or underscore
// first, then letters, digits and underscores.
bool isValidName(const char* s, size_t length, size_t maxLength = 32);
inline bool isValidName(const std::string& s, size_t maxLength = 32) {
  return isValidName(s.data(), s.size(), maxLength);
}

}  // namespace qor::host
