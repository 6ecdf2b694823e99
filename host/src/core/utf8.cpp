#include "core/utf8.h"

#include <cstdint>

namespace qor::host {

std::string utf8FromWide(const HKChar* w, long count) {
  std::string s;
  for (long i = 0; count < 0 ? w[i] != 0 : i < count; i++) {
    char32_t c = w[i];
    if (c < 0x80) {
      s += (char)c;
    } else if (c < 0x800) {
      s += (char)(0xC0 | (c >> 6));
      s += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += (char)(0xE0 | (c >> 12));
      s += (char)(0x80 | ((c >> 6) & 0x3F));
      s += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
      s += (char)(0xF0 | (c >> 18));
      s += (char)(0x80 | ((c >> 12) & 0x3F));
      s += (char)(0x80 | ((c >> 6) & 0x3F));
      s += (char)(0x80 | (c & 0x3F));
    } else {
      s += '?';
    }
  }
  return s;
}

std::u32string wideFromUtf8(const std::string& t) {
  std::u32string w;
  size_t i = 0;
  while (i < t.size()) {
    unsigned char c = (unsigned char)t[i];
    char32_t cp;
    int extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else { w += U'\uFFFD'; i++; continue; }
    if (i + (size_t)extra >= t.size()) {
      w += U'\uFFFD';
      break;
    }
    bool ok = true;
    for (int k = 1; k <= extra; k++) {
      unsigned char d = (unsigned char)t[i + (size_t)k];
      if ((d & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) { w += U'\uFFFD'; i++; continue; }
    w += cp;
    i += (size_t)extra + 1;
  }
  return w;
}

size_t utf8CharLength(const unsigned char* s, size_t n) {
  if (n == 0) return 0;
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return 0;
  if (len > n) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace qor::host
