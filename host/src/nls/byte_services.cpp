// Byte-string services of the language layer. The session encodings are UTF-8
// and Latin-1: the national translation is the identity, and case changes touch
// ASCII letters (and the Latin-1 letters in a Latin-1 session) only, so that no
// multi-byte character is ever split.
#include <cstring>

#include "core/host_services.h"
#include "qor/services/strings_types.h"

namespace {

bool latin1Session() {
  HKHandle* h = Exported_HKHandle;
  const HKSessionEncoding* s = h ? static_cast<const HKSessionEncoding*>(h->sessionEncoding) : nullptr;
  return s && s->encoding == HK_ENC_LATIN1;
}

inline uint8_t upper(uint8_t c, bool latin1) {
  if (c >= 'a' && c <= 'z') return (uint8_t)(c - 32);
  if (latin1 && c >= 0xE0 && c <= 0xFE && c != 0xF7) return (uint8_t)(c - 32);
  return c;
}
inline uint8_t lower(uint8_t c, bool latin1) {
  if (c >= 'A' && c <= 'Z') return (uint8_t)(c + 32);
  if (latin1 && c >= 0xC0 && c <= 0xDE && c != 0xD7) return (uint8_t)(c + 32);
  return c;
}

int32_t copyChars(const char* source, int32_t n, char* destination, int32_t m) {
  if (!source || !destination || n <= 0 || m <= 0) return 0;
  int32_t k = n < m ? n : m;
  std::memmove(destination, source, (size_t)k);
  return k;
}

}  // namespace

int32_t qorh_wzsxcch(const char* source, int32_t n, char* destination, int32_t m, int32_t) {
  return copyChars(source, n, destination, m);
}
int32_t qorh_wzsxrch(const char* source, int32_t n, char* destination, int32_t m, int32_t) {
  return copyChars(source, n, destination, m);
}

void qorh_wzstrup(char* text, int32_t length) {
  bool l1 = latin1Session();
  for (int32_t i = 0; i < length; ++i) text[i] = (char)upper((uint8_t)text[i], l1);
}
void qorh_wzstrlo(char* text, int32_t length) {
  bool l1 = latin1Session();
  for (int32_t i = 0; i < length; ++i) text[i] = (char)lower((uint8_t)text[i], l1);
}

// Blank-padded comparison after case folding: -i or +i at the 1-based position
// of the first difference, 0 when equal up to trailing blanks.
int32_t qorh_wzsxcmn(const char* a, int32_t la, const char* b, int32_t lb) {
  bool l1 = latin1Session();
  if (!a || la < 0) la = 0;
  if (!b || lb < 0) lb = 0;
  int32_t longest = la > lb ? la : lb;
  for (int32_t i = 0; i < longest; ++i) {
    uint8_t x = i < la ? upper((uint8_t)a[i], l1) : (uint8_t)' ';
    uint8_t y = i < lb ? upper((uint8_t)b[i], l1) : (uint8_t)' ';
    if (x != y) return x < y ? -(i + 1) : (i + 1);
  }
  return 0;
}
