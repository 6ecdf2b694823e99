/*
 * Stores each text value of a column in one shared arena, found through a per-row offset and
 * length, and grows a table one row at a time across its columns. Values are cut to the column's
 * length and lose their trailing blanks on the way in; copyPadded puts blanks back on the way out.
 * Column names are matched without regard to case.
 */
#include "data/table.h"

#include <cctype>
#include <cstring>

#include "qor/status.h"

namespace qor::host {

namespace {
size_t withoutTrailingBlanks(const char* s, size_t n) {
  while (n > 0 && s[n - 1] == ' ') n--;
  return n;
}
}  // namespace

void Column::copyPadded(int64_t row, char* dest, int64_t size) const {
  if (size <= 0) return;
  std::string_view v = value(row);
  size_t k = v.size() < (size_t)size ? v.size() : (size_t)size;
  std::memcpy(dest, v.data(), k);
  if ((int64_t)k < size) std::memset(dest + k, ' ', (size_t)size - k);
}

void Column::setText(int64_t row, const char* text, size_t n) {
  if ((int64_t)n > length) n = (size_t)length;
  n = withoutTrailingBlanks(text, n);
  // A value no longer than the stored one overwrites its bytes; a longer one goes to the arena's
  // end and the old bytes stay behind unused. With "abc" stored, "xy" keeps the offset and sets
  // the length to 2, so a later "abc" has to move, since 3 > 2.
  if (n <= textLength[row]) {
    // Fits where it is.
    std::memmove(&arena[textOffset[row]], text, n);
  } else {
    textOffset[row] = arena.size();
    arena.append(text, n);
  }
  textLength[row] = (uint32_t)n;
}

void Column::appendText(const char* text, size_t n) {
  if ((int64_t)n > length) n = (size_t)length;
  n = withoutTrailingBlanks(text, n);
  textOffset.push_back(arena.size());
  textLength.push_back((uint32_t)n);
  arena.append(text, n);
}

bool sameName(const char* a, size_t la, const char* b, size_t lb) {
  if (la != lb) return false;
  for (size_t i = 0; i < la; i++)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

int Table::find(const char* name, size_t length) const {
  while (length > 0 && name[length - 1] == ' ') length--;
  for (size_t i = 0; i < columns.size(); i++)
    if (sameName(columns[i].name.data(), columns[i].name.size(), name, length)) return (int)i;
  return -1;
}

namespace {
template <typename V>
void makeRoom(V& v) {
  // Doubling keeps repeated appends cheap, and the 16 gives an empty vector its first room: a
  // capacity of 0 becomes 16, then 48.
  if (v.size() == v.capacity()) v.reserve(v.size() * 2 + 16);
}
}  // namespace

void Table::appendRow() {
  // Room first, so that running out of memory leaves every column as it was.
  for (Column& c : columns) {
    if (c.type == 1) {
      makeRoom(c.numbers);
    } else {
      makeRoom(c.textOffset);
      makeRoom(c.textLength);
    }
  }
  for (Column& c : columns) {
    if (c.type == 1)
      c.numbers.push_back(qorMissing());
    else
      c.appendText("", 0);
  }
  rows++;
}

bool isValidName(const char* s, size_t length, size_t maxLength) {
  if (length == 0 || length > maxLength) return false;
  unsigned char c0 = (unsigned char)s[0];
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  for (size_t i = 1; i < length; i++) {
    unsigned char c = (unsigned char)s[i];
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

}  // namespace qor::host
