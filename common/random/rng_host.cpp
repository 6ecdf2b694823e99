// Named-option access for the generators: string, double and integer reads,
// keyword look-up and counted limits. Integer options that the host holds as
// text (the OSENV options come from the environment) are read and written back
// as text.
#include "rng_host.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/gcb.h"

namespace qor_rng {
namespace {

enum : QorStatus {
  ST_NOT_INTEGER = 0x8C7FE8C8u,
  ST_NOT_KEYWORD = 0x8C7FE8C9u,
  ST_LIMIT_OUT = 0x8C7FE8CAu,
};

int64_t wideLength(const HKChar* s) {
  int64_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool otherType(QorStatus st) { return st == QOR_ST_WAIT_FAILURE || st == QOR_ST_OTHER_TYPE; }

// Decimal text to integer; -2^53 when it is not one.
int64_t textToInt(const HKChar* t) {
  const double big = 9007199254740992.0;
  while (*t == U' ') ++t;
  bool neg = false;
  if (*t == U'-' || *t == U'+') neg = *t++ == U'-';
  if (*t < U'0' || *t > U'9') return -(int64_t)big;
  double v = 0;
  while (*t >= U'0' && *t <= U'9') {
    v = v * 10 + (double)(*t++ - U'0');
    if (v > big) return neg ? -(int64_t)big : (int64_t)big;
  }
  if (*t == U'.') {
    ++t;
    while (*t == U'0') ++t;
  }
  while (*t == U' ') ++t;
  if (*t) return -(int64_t)big;
  return neg ? -(int64_t)v : (int64_t)v;
}

// Decimal text to double; NaN when it is not a number.
double textToDouble(const HKChar* t) {
  char narrow[100];
  int n = 0;
  for (; t[n] && n < 99; ++n) {
    if (t[n] > 127) return std::nan("");
    narrow[n] = (char)t[n];
  }
  narrow[n] = 0;
  char* end = nullptr;
  double d = std::strtod(narrow, &end);
  if (end == narrow) return std::nan("");
  while (*end == ' ') ++end;
  return *end ? std::nan("") : d;
}

void journalFailure(QorStatus st) {
  HKJournal* j = rngJournal();
  if (j && st != 0 && st != QOR_ST_NAME_ABSENT) hklStatusToJnl(j, 4, st);
}

}  // namespace

HKHandle* rngHandle() {
  if (!v_global_gcb_anchor) return nullptr;
  if (Exported_HKHandle) return Exported_HKHandle;
  return qorGcb()->hk;
}

HKJournal* rngJournal() {
  HKHandle* h = rngHandle();
  return h ? h->journal : nullptr;
}

int64_t optionText(const HKChar* name, HKChar* destination, int64_t capacity) {
  if (capacity < 1) return 0;
  destination[0] = 0;
  HKHandle* h = rngHandle();
  if (!h || !name || capacity < 2) return 0;
  HKChar buffer[128];
  int64_t size = (int64_t)sizeof buffer - (int64_t)sizeof(HKChar);
  std::memset(buffer, 0, sizeof buffer);
  QorStatus st = hkNameValueGet(h, name, wideLength(name), HKNV_STRING, buffer, &size);
  if (st != 0) {
    journalFailure(st);
    return 0;
  }
  int64_t n = size / (int64_t)sizeof(HKChar);
  if (n < 0) n = 0;
  if (n > 127) n = 127;
  buffer[n] = 0;
  n = wideLength(buffer);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(destination, buffer, (size_t)n * sizeof(HKChar));
  destination[n] = 0;
  return n;
}

double optionDouble(const HKChar* name, double fallback) {
  HKHandle* h = rngHandle();
  if (!h || !name) return fallback;
  double v = fallback;
  int64_t size = 8;
  QorStatus st = hkNameValueGet(h, name, wideLength(name), HKNV_DOUBLE, &v, &size);
  if (st == 0) return v;
  if (!otherType(st)) {
    journalFailure(st);
    return fallback;
  }
  // Held as an integer or as text (the environment's options are text).
  int64_t i = 0;
  size = 8;
  if (hkNameValueGet(h, name, wideLength(name), HKNV_INT64, &i, &size) == 0) return (double)i;
  HKChar text[100];
  if (optionText(name, text, 100) > 0) {
    double d = textToDouble(text);
    if (d == d) return d;
  }
  return fallback;
}

int64_t optionInt(const HKChar* name, int64_t fallback) {
  HKHandle* h = rngHandle();
  if (!h || !name) return fallback;
  int64_t v = fallback;
  int64_t size = 8;
  QorStatus st = hkNameValueGet(h, name, wideLength(name), HKNV_INT64, &v, &size);
  if (st == 0) return v;
  if (!otherType(st)) {
    journalFailure(st);
    return fallback;
  }
  HKChar text[100];
  int64_t n = optionText(name, text, 100);
  int64_t i = n > 0 ? textToInt(text) : -9007199254740992ll;
  if (i == -9007199254740992ll) {
    HKJournal* j = rngJournal();
    if (j) hklStatusToJnl(j, 4, ST_NOT_INTEGER, (int)n, text, (int)wideLength(name), name, -9007199254740992ll,
                          9007199254740992ll);
    return fallback;
  }
  return i;
}

QorStatus optionSetInt(const HKChar* name, int64_t value) {
  HKHandle* h = rngHandle();
  if (!h || !name) return 0;
  int64_t len = wideLength(name);
  QorStatus st = hkNameValueSet(h, name, len, 1, HKNV_INT64, &value, 8, 0, 0);
  if (otherType(st)) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%lld", (long long)value);
    HKChar wide[24];
    for (int i = 0; i < n; ++i) wide[i] = (HKChar)digits[i];
    wide[n] = 0;
    st = hkNameValueSet(h, name, len, 1, HKNV_STRING, wide, (int64_t)n * 4, 0, 0);
  }
  if (st == QOR_ST_NAME_ABSENT) st = 0;
  return st;
}

int optionLook(const HKChar* name, int fallback, const OptionKeyword* words, int count) {
  HKChar text[101];
  int64_t n = optionText(name, text, 101);
  while (n > 0 && text[n - 1] == U' ') --n;
  text[n] = 0;
  if (n == 0) return fallback;
  for (int64_t i = 0; i < n; ++i)
    if (text[i] >= U'a' && text[i] <= U'z') text[i] = text[i] - U'a' + U'A';
  for (int k = 0; k < count; ++k) {
    if (wideLength(words[k].word) == n && std::memcmp(words[k].word, text, (size_t)n * sizeof(HKChar)) == 0)
      return words[k].value;
  }
  // Clear the bad value so the complaint is made once.
  HKJournal* j = rngJournal();
  if (j) hklStatusToJnl(j, 4, ST_NOT_KEYWORD, (int)n, text, (int)wideLength(name), name);
  HKHandle* h = rngHandle();
  HKChar empty[1] = {0};
  QorStatus st = hkNameValueSet(h, name, wideLength(name), 1, HKNV_STRING, empty, 0, 0, 0);
  journalFailure(st);
  return fallback;
}

int32_t optionLimit(const HKChar* name, int64_t initial) {
  HKHandle* h = rngHandle();
  if (!h || !name) return (int32_t)initial;
  if (!(hkNameValueExists(h, name, wideLength(name)) & 0xff)) {
    journalFailure(optionSetInt(name, initial));
    return (int32_t)initial;
  }
  int64_t v = optionInt(name, -666);
  if (v == -666) v = 100;
  --v;
  if (v == 0) {
    HKJournal* j = rngJournal();
    if (j) hklStatusToJnl(j, 2, ST_LIMIT_OUT, (int)wideLength(name), name);
  }
  if (v < -1) v = -1;
  journalFailure(optionSetInt(name, v));
  return (int32_t)v;
}

}  // namespace qor_rng
