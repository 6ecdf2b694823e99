// Blank-padded byte strings in the session encoding.
#include "qor/runtime/byte_strings.h"

#include <cstdarg>
#include <cstring>

#include "qor/gcb.h"
#include "qor/services.h"

namespace {

inline int32_t capacityOf(int32_t size) { return size >= 0 ? size : -size - 1; }

// Ends a field written up to 'used' bytes: blanks to the size, or a NUL.
void finishField(char* destination, int32_t size, int32_t used) {
  if (size >= 0) {
    if (size > used) std::memset(destination + used, ' ', (size_t)(size - used));
  } else {
    destination[used] = '\0';
  }
}

bool sessionHasNls() {
  Gcb* g = qorGcb();
  return g && g->nlsDescriptor && g->nlsDescriptor[0] != 0;
}

const uint8_t* caseFoldTable() {
  Gcb* g = qorGcb();
  return g ? g->caseFold : nullptr;
}

inline uint8_t fold(const uint8_t* table, uint8_t c) {
  if (table) return table[c];
  return (c >= 'a' && c <= 'z') ? (uint8_t)(c - 32) : c;
}

// Shared by the exact and the folded comparison.
int32_t compareBlankPadded(const char* a, int32_t la, const char* b, int32_t lb, const uint8_t* table,
                           bool folded) {
  if (!a || la < 0) la = 0;
  if (!b || lb < 0) lb = 0;
  const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
  const uint8_t blank = folded ? fold(table, ' ') : (uint8_t)' ';
  int32_t common = la < lb ? la : lb;
  for (int32_t i = 0; i < common; ++i) {
    uint8_t ca = folded ? fold(table, pa[i]) : pa[i];
    uint8_t cb = folded ? fold(table, pb[i]) : pb[i];
    if (ca != cb) return ca < cb ? -(i + 1) : (i + 1);
  }
  for (int32_t i = common; i < la; ++i) {
    uint8_t ca = folded ? fold(table, pa[i]) : pa[i];
    if (ca != blank) return ca > blank ? (i + 1) : -(i + 1);
  }
  for (int32_t i = common; i < lb; ++i) {
    uint8_t cb = folded ? fold(table, pb[i]) : pb[i];
    if (cb != blank) return cb > blank ? -(i + 1) : (i + 1);
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t wzstlen(const char* text) { return text ? (int32_t)std::strlen(text) : 0; }

int32_t wzstrip(const char* text, int32_t length) {
  if (length <= 0) return length;
  int32_t i = length;
  while (i > 0 && text[i - 1] == ' ') --i;
  return i;
}

void wzstjls(char* text, int32_t length, int32_t mode, int32_t* trimmedLength, int32_t* offset) {
  int32_t first = 0;
  while (first < length && text[first] == ' ') ++first;
  if (first >= length) {
    if (trimmedLength) *trimmedLength = 0;
    if (offset) *offset = 0;
    return;
  }
  int32_t n = length - first;
  int32_t trimmed = wzstrip(text, length) - first;
  int32_t shift = 0;
  switch (mode) {
    case 'R': case 'r': shift = n - trimmed; break;
    case 'L': case 'l': shift = n - length; break;
    case 'C': case 'c': shift = n - (length + trimmed + 1) / 2; break;
    default: break;
  }
  if (shift != 0) {
    std::memmove(text + first + shift, text + first, (size_t)trimmed);
    if (shift > 0) std::memset(text + first, ' ', (size_t)shift);
    else std::memset(text + first + shift + trimmed, ' ', (size_t)(-shift));
  }
  if (trimmedLength) *trimmedLength = trimmed;
  if (offset) *offset = first + shift;
}

int32_t wzstjus(char* text, int32_t length, int32_t mode) {
  int32_t trimmed = 0;
  wzstjls(text, length, mode, &trimmed, nullptr);
  return trimmed;
}

int32_t wzstsqz(char* text, int32_t length, int32_t c) {
  const int32_t n = length < 0 ? (int32_t)std::strlen(text) : length;
  const char ch = (char)c;
  int32_t out = 0;
  for (int32_t i = 0; i < n; i++) {
    if (text[i] == ch && out > 0 && text[out - 1] == ch) continue;
    text[out++] = text[i];
  }
  if (length < 0) text[out] = '\0';
  else if (out < n) std::memset(text + out, ' ', (size_t)(n - out));
  return out;
}

int32_t wzmism(double value) {
  const int idx = qorMissingIndex(value);
  if (idx == 0) return 0;
  if (idx == 1) return '_';
  if (idx == 2) return '.';
  return 'A' + (idx - 3);
}

int32_t wzstmov(const char* source, int32_t sourceLength, char* destination, int32_t size) {
  int32_t capacity = capacityOf(size);
  int32_t n = (source && sourceLength > 0) ? sourceLength : 0;
  if (n > capacity) n = capacity;
  if (n > 0) std::memmove(destination, source, (size_t)n);
  finishField(destination, size, n);
  return n;
}

int32_t wzstcat(char* destination, int32_t size, int32_t separator, int32_t count, ...) {
  int32_t capacity = capacityOf(size);
  int32_t used = 0;
  va_list ap;
  va_start(ap, count);
  for (int32_t k = 0; k < count && used < capacity; ++k) {
    const char* piece = va_arg(ap, const char*);
    int32_t length = va_arg(ap, int32_t);
    if (piece && length > 0) {
      int32_t n = length < capacity - used ? length : capacity - used;
      std::memmove(destination + used, piece, (size_t)n);
      used += n;
    }
    if (separator >= 0 && k + 1 < count && used < capacity) destination[used++] = (char)separator;
  }
  va_end(ap);
  finishField(destination, size, used);
  return used;
}

int32_t wzstcom(const char* a, int32_t lengthA, const char* b, int32_t lengthB) {
  return compareBlankPadded(a, lengthA, b, lengthB, nullptr, false);
}

int32_t wzstcmn(const char* a, int32_t lengthA, const char* b, int32_t lengthB) {
  if (sessionHasNls()) return wzsxcmn(a, lengthA, b, lengthB);
  return compareBlankPadded(a, lengthA, b, lengthB, caseFoldTable(), true);
}

int32_t wzbcup(const char* a, const char* b, int32_t n) {
  const uint8_t* table = caseFoldTable();
  const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < n; ++i) {
    int32_t d = (int32_t)fold(table, pa[i]) - (int32_t)fold(table, pb[i]);
    if (d != 0) return d;
  }
  return 0;
}

int32_t wzstndx(const char* text, int32_t textLength, const char* pattern, int32_t patternLength) {
  if (!pattern) return 0;
  if (patternLength < 1) patternLength = (int32_t)std::strlen(pattern);
  if (patternLength == 0) return 0;
  if (!text || textLength <= 0) return -1;
  for (int32_t i = 0; i + patternLength <= textLength; ++i)
    if (text[i] == pattern[0] && std::memcmp(text + i, pattern, (size_t)patternLength) == 0) return i;
  return -1;
}

int32_t wzstpos(const char* buffer, int32_t n, int32_t byte) {
  if (!buffer) return -1;
  for (int32_t i = 0; i < n; ++i)
    if ((uint8_t)buffer[i] == (uint8_t)byte) return i;
  return -1;
}

int32_t wzstver(const char* text, int32_t n, const char* set, int32_t setLength) {
  for (int32_t i = 0; i < n; ++i) {
    bool inSet = false;
    for (int32_t j = 0; j < setLength && !inSet; ++j) inSet = text[i] == set[j];
    if (!inSet) return i;
  }
  return -1;
}

QorStatus wztxxlt(int32_t index, const char* source, char* destination, int32_t n) {
  if (index < 0 || index > 4) return QOR_ST_BAD_TABLE_INDEX;
  if (n <= 0) return 0;
  if (sessionHasNls() && index < 4) {
    switch (index) {
      case 0: wzsxcch(source, n, destination, n, 1); return 0;
      case 1: wzsxrch(source, n, destination, n, 1); return 0;
      case 2: std::memmove(destination, source, (size_t)n); wzstrup(destination, n); return 0;
      default: std::memmove(destination, source, (size_t)n); wzstrlo(destination, n); return 0;
    }
  }
  Gcb* g = qorGcb();
  const uint8_t* table = g ? g->translate[index] : nullptr;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(source);
  uint8_t* d = reinterpret_cast<uint8_t*>(destination);
  for (int32_t k = 0; k < n; ++k) {
    uint8_t c = s[k];
    if (table) d[k] = table[c];
    else if (index == 2) d[k] = (c >= 'a' && c <= 'z') ? (uint8_t)(c - 32) : c;
    else if (index == 3) d[k] = (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c;
    else d[k] = c;
  }
  return 0;
}

QorStatus wzclchr(int64_t value, char* field, int32_t width) {
  if (width < 1) return QOR_ST_FIELD_OVERFLOW;
  char digits[24];
  int32_t nd = 0;
  uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  do {
    digits[nd++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int32_t needed = nd + (value < 0 ? 1 : 0);
  if (needed > width) {
    std::memset(field, '*', (size_t)width);
    return QOR_ST_FIELD_OVERFLOW;
  }
  int32_t pos = width;
  for (int32_t i = 0; i < nd; ++i) field[--pos] = digits[i];
  if (value < 0) field[--pos] = '-';
  if (pos > 0) std::memset(field, ' ', (size_t)pos);
  return 0;
}

int32_t wzbcoff(const void* a, const void* b, int32_t length, int32_t offset) {
  const char* pa = static_cast<const char*>(a) + offset;
  const char* pb = static_cast<const char*>(b) + offset;
  if (length > 0) {
    int c = std::memcmp(pa, pb, (size_t)length);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (length == 0) {
    int32_t x, y;
    std::memcpy(&x, pa, 4);
    std::memcpy(&y, pb, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x, y;
  std::memcpy(&x, pa, 8);
  std::memcpy(&y, pb, 8);
  if (qorIsCodedMissing(x)) {
    if (!qorIsCodedMissing(y)) return -1;
    int32_t rx = qorMissingCode(x), ry = qorMissingCode(y);
    return rx < ry ? -1 : (rx > ry ? 1 : 0);
  }
  if (y != y) return 1;
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

}  // extern "C"
