// A data set's contents in memory, column by column.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "data/formats.h"

namespace qor::host {

struct Column {
  std::string name;
  std::string label;
  int32_t type = 1;        // 1 numeric, 2 character
  int64_t length = 8;      // bytes of a character value (values are blank-padded to it)
  FormatSpec format;       // meaningful when hasFormat
  bool hasFormat = false;
  std::vector<double> numbers;  // numeric: one per row
  // Character values without their trailing blanks, each where its offset
  // points in the arena (a value rewritten in place moves to the arena's end).
  std::string arena;
  std::vector<uint64_t> textOffset;
  std::vector<uint32_t> textLength;

  std::string_view value(int64_t row) const {
    return std::string_view(arena.data() + textOffset[row], textLength[row]);
  }
  std::string trimmedText(int64_t row) const { return std::string(value(row)); }
  // The value blank-padded (or cut) to size bytes.
  void copyPadded(int64_t row, char* dest, int64_t size) const;
  // Stores a value (cut to the column's length) for a row, or for a new row.
  void setText(int64_t row, const char* text, size_t n);
  void appendText(const char* text, size_t n);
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
