#include "data/table.h"

#include <cctype>

#include "qor/status.h"

namespace qor::host {

std::string Column::trimmedText(int64_t row) const {
  const char* p = textAt(row);
  size_t n = (size_t)length;
  while (n > 0 && p[n - 1] == ' ') n--;
  return std::string(p, n);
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

void Table::appendRow() {
  for (Column& c : columns) {
    if (c.type == 1)
      c.numbers.push_back(qorMissing());
    else
      c.text.insert(c.text.end(), (size_t)c.length, ' ');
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
