// Typed access to the host's named options.
#include "qor/runtime/named_options.h"

#include <cstdarg>
#include <cstring>

#include "qor/gcb.h"
#include "qor/runtime/host_chars.h"
#include "qor/services.h"

namespace {

constexpr double kTwo53 = 9007199254740992.0;
const HKChar kTraceOption[] = U"OSENV.QOR_HKNR_DEBUG";

HKHandle* handle() { return Exported_HKHandle; }
HKJournal* journal() {
  HKHandle* h = handle();
  return h ? h->journal : nullptr;
}

int64_t nameLength(const HKChar* name, int64_t length) { return length < 1 ? qkStrTLen(name) : length; }

bool tracing() {
  HKHandle* h = handle();
  return h && (hkNameValueExists(h, kTraceOption, (int64_t)(sizeof kTraceOption / 4 - 1)) & 0xFF);
}

// Absent options are silent; every other failure goes to the journal.
void reportFailure(const char* operation, const HKChar* name, int64_t length, const char* routine, QorStatus st) {
  if (st == 0 || st == QOR_ST_NAME_ABSENT) return;
  HKJournal* j = journal();
  if (!j) return;
  QorStatus m = hklMessageToJnl(j, 4, U"%s failed for %.*S in %hs", 0, operation, (int)length, name, routine);
  hklStatusToJnl(j, 4, st);
  if (m) hklStatusToJnl(j, 4, m);
}

inline bool otherType(QorStatus st) { return st == QOR_ST_WAIT_FAILURE || st == QOR_ST_OTHER_TYPE; }

// Narrow copy of a host-character text for the trace lines.
void narrow(const HKChar* text, int64_t n, char* out, size_t size) {
  size_t k = 0;
  for (int64_t i = 0; i < n && k + 1 < size; ++i) out[k++] = text[i] < 0x80 ? (char)text[i] : '?';
  out[k] = 0;
}

HKSessionEncoding* session() {
  HKHandle* h = handle();
  return h ? static_cast<HKSessionEncoding*>(h->sessionEncoding) : nullptr;
}

}  // namespace

extern "C" {

// ---- session encoding
int32_t zSessCei(void) {
  HKSessionEncoding* s = session();
  return s ? s->encoding : 0;
}
void* zLocaleh(void) {
  HKSessionEncoding* s = session();
  return s ? s->locale : nullptr;
}
HKTranscoder* zSessToHKChar(void) {
  HKSessionEncoding* s = session();
  return s ? s->toHKChar : nullptr;
}
HKTranscoder* zSessFromHKChar(void) {
  HKSessionEncoding* s = session();
  return s ? s->fromHKChar : nullptr;
}

int32_t zsknls(int32_t encoding) {
  HKSessionEncoding* s = session();
  HKHandle* h = handle();
  if (!s || s->encoding == encoding) return 0;
  s->encoding = encoding;
  if (s->toHKChar) s->toHKChar->ops->destroy(s->toHKChar);
  if (s->fromHKChar) s->fromHKChar->ops->destroy(s->fromHKChar);
  s->toHKChar = s->fromHKChar = nullptr;
  if (h->nls) {
    s->toHKChar = h->nls->ops->toWide(h->nls, encoding);
    s->fromHKChar = h->nls->ops->fromWide(h->nls, encoding);
  }
  int64_t value = encoding;
  static const HKChar kOption[] = U"HKNLS.VRU_SESSION_CEI";
  hkNameValueSet(h, kOption, (int64_t)(sizeof kOption / 4 - 1), 4, HKNV_INT64, &value, 8, 0, 0);
  return 0;
}

int64_t zCharToHKChar(const char* bytes, HKChar* destination, int64_t n) {
  HKTranscoder* t = zSessToHKChar();
  if (!t || n <= 0) return 0;
  int64_t written = 0;
  QorStatus st = t->ops->convert(t, bytes, n, destination, 4 * n, &written, 0);
  if (st && journal()) hklStatusToJnl(journal(), 4, st);
  return written / 4;
}

// ---- named options
int64_t hknrtget(const HKChar* name, int64_t length, HKChar* destination, int64_t capacity) {
  if (capacity == 1 && destination) destination[0] = 0;
  if (!name || !destination || capacity < 2) return 0;
  bool trace = tracing();
  length = nameLength(name, length);
  int64_t size = (capacity - 1) * 4;
  QorStatus st = hkNameValueGet(handle(), name, length, HKNV_STRING, destination, &size);
  if (st == QOR_ST_TRUNCATED) st = 0;  // the value is cut to the capacity
  if (st) {
    destination[0] = 0;
    reportFailure("hkNameValueGet", name, length, "hknrtget", st);
    return 0;
  }
  int64_t n = size / 4;
  if (n > capacity - 1) n = capacity - 1;
  destination[n] = 0;
  if (trace) {
    char text[256];
    narrow(destination, n, text, sizeof text);
    hklMessageToJnl(journal(), 1, U"%hs(%.*S)='%s'", 0, "hknrtget", (int)length, name, text);
  }
  return n;
}

int64_t hknrcget(const HKChar* name, int64_t length, char* destination, int64_t capacity) {
  if (capacity == 1 && destination) destination[0] = 0;
  if (!name || !destination || capacity < 2) return 0;
  // The string value, one byte per character (characters above 0xFF become '?').
  HKChar wide[4096];
  int64_t cap = capacity < 4096 ? capacity : 4096;
  int64_t n = hknrtget(name, length, wide, cap);
  for (int64_t i = 0; i < n; ++i) destination[i] = wide[i] <= 0xFF ? (char)wide[i] : '?';
  destination[n] = 0;
  if (tracing())
    hklMessageToJnl(journal(), 1, U"%hs(%.*S)='%hs'", 0, "hknrcget", (int)nameLength(name, length), name,
                    destination);
  return n;
}

double hknrdget(const HKChar* name, int64_t length, double defaultValue) {
  if (!name) return defaultValue;
  bool trace = tracing();
  length = nameLength(name, length);
  double value = defaultValue;
  int64_t size = 8;
  QorStatus st = hkNameValueGet(handle(), name, length, HKNV_DOUBLE, &value, &size);
  if (st) {
    value = defaultValue;
    reportFailure("hkNameValueGet", name, length, "hknrdget", st);
  }
  if (trace) hklMessageToJnl(journal(), 1, U"%hs(%.*S)=%20g", 0, "hknrdget", (int)length, name, value);
  return value;
}

int64_t hknrstol(const HKChar* text) {
  if (!text) return QOR_NOT_AN_INTEGER;
  const HKChar* p = text;
  while (*p == U' ') ++p;
  bool negative = false;
  if (*p == U'-' || *p == U'+') negative = *p++ == U'-';
  if (*p < U'0' || *p > U'9') return QOR_NOT_AN_INTEGER;
  double v = 0;
  while (*p >= U'0' && *p <= U'9') {
    v = v * 10 + (double)(*p++ - U'0');
    if (v > kTwo53) return negative ? QOR_NOT_AN_INTEGER : (int64_t)kTwo53;
  }
  if (*p == U'.') {
    ++p;
    while (*p == U'0') ++p;
  }
  while (*p == U' ') ++p;
  if (*p) return QOR_NOT_AN_INTEGER;
  return negative ? -(int64_t)v : (int64_t)v;
}

int64_t hknrlget(const HKChar* name, int64_t length, int64_t defaultValue) {
  if (!name) return defaultValue;
  bool trace = tracing();
  length = nameLength(name, length);
  int64_t value = defaultValue;
  int64_t size = 8;
  QorStatus st = hkNameValueGet(handle(), name, length, HKNV_INT64, &value, &size);
  if (otherType(st)) {
    if (trace && journal()) hklStatusToJnl(journal(), 1, st);
    HKChar text[100];
    int64_t n = hknrtget(name, length, text, 100);
    if (n > 0) {
      int64_t v = hknrstol(text);
      if (v != QOR_NOT_AN_INTEGER) {
        value = v;
      } else {
        value = defaultValue;
        if (journal())
          hklStatusToJnl(journal(), 4, QOR_ST_OPTION_NOT_INTEGER, (int)n, text, (int)length, name,
                         (long long)QOR_NOT_AN_INTEGER, (long long)kTwo53);
      }
    } else {
      value = defaultValue;
      reportFailure("hkNameValueGet", name, length, "hknrlget", st);
    }
  } else if (st) {
    value = defaultValue;
    reportFailure("hkNameValueGet", name, length, "hknrlget", st);
  }
  if (trace) hklMessageToJnl(journal(), 1, U"%hs(%.*S)=%lli", 0, "hknrlget", (int)length, name, (long long)value);
  return value;
}

QorStatus hknrdset(const HKChar* name, int64_t length, double value) {
  if (!name) return 0;
  length = nameLength(name, length);
  QorStatus st = hkNameValueSet(handle(), name, length, 1, HKNV_DOUBLE, &value, 8, 0, 0);
  reportFailure("hkNameValueSet", name, length, "hknrdset", st);
  return st == QOR_ST_NAME_ABSENT ? 0 : st;
}

QorStatus hknrtset(const HKChar* name, int64_t length, const HKChar* text, int64_t textLength) {
  if (!name) return 0;
  length = nameLength(name, length);
  static const HKChar kEmpty[1] = {0};
  if (!text) text = kEmpty, textLength = 0;
  else if (textLength < 1) textLength = qkStrTLen(text);
  QorStatus st = hkNameValueSet(handle(), name, length, 1, HKNV_STRING, text, textLength * 4, 0, 0);
  reportFailure("hkNameValueSet", name, length, "hknrtset", st);
  return st == QOR_ST_NAME_ABSENT ? 0 : st;
}

QorStatus hknrlset(const HKChar* name, int64_t length, int64_t value) {
  if (!name) return 0;
  bool trace = tracing();
  length = nameLength(name, length);
  if (trace) hklMessageToJnl(journal(), 1, U"%hs(%.*S)=%lli", 0, "hknrlset", (int)length, name, (long long)value);
  QorStatus st = hkNameValueSet(handle(), name, length, 1, HKNV_INT64, &value, 8, 0, 0);
  if (otherType(st)) {
    if (trace && journal()) hklStatusToJnl(journal(), 1, st);
    HKChar text[24];
    int64_t n = 0;
    hklMessageToBuf(journal(), U"%lli", 0, text, 24, &n, (long long)value);
    if (trace) hklMessageToJnl(journal(), 1, U"%hs(%.*S)='%.*S'", 0, "hknrlset", (int)length, name, (int)n, text);
    st = hkNameValueSet(handle(), name, length, 1, HKNV_STRING, text, n * 4, 0, 0);
  }
  reportFailure("hkNameValueSet", name, length, "hknrlset", st);
  return st == QOR_ST_NAME_ABSENT ? 0 : st;
}

int32_t hknrlimit(const HKChar* name, int64_t length, int64_t initial) {
  if (!name) return (int32_t)initial;
  bool trace = tracing();
  length = nameLength(name, length);
  if (!(hkNameValueExists(handle(), name, length) & 0xFF)) {
    hknrlset(name, length, initial);
    return (int32_t)initial;
  }
  int64_t v = hknrlget(name, length, -666);
  if (v == -666) {
    if (trace && journal())
      hklMessageToJnl(journal(), 1,
                      U"hkNameValueGet failed for %.*S in %hs. The existing value may not be a HKChar string or "
                      U"QORLONG.",
                      0, (int)length, name, "hknrlimit");
    v = 100;
  }
  --v;
  if (v == 0 && journal()) hklStatusToJnl(journal(), 2, QOR_ST_LIMIT_RUN_OUT, (int)length, name);
  if (v < -1) v = -1;
  QorStatus st = hknrlset(name, length, v);
  if (st && journal()) hklStatusToJnl(journal(), 4, st);
  if (trace) hklMessageToJnl(journal(), 1, U"%hs(%.*S)=%lli", 0, "hknrlimit", (int)length, name, (long long)v);
  return (int32_t)v;
}

int32_t hknrlook(const HKChar* name, int64_t length, int32_t defaultValue, ...) {
  if (!name) return defaultValue;
  bool trace = tracing();
  length = nameLength(name, length);
  HKChar value[100];
  int64_t n = hknrtget(name, length, value, 100);
  while (n > 0 && value[n - 1] == U' ') --n;  // trailing blanks do not count
  if (n <= 0) return defaultValue;
  hkzstup(value, n);
  va_list ap;
  va_start(ap, defaultValue);
  int32_t result = defaultValue;
  bool found = false;
  for (;;) {
    const HKChar* keyword = va_arg(ap, const HKChar*);
    if (!keyword) break;
    int32_t v = va_arg(ap, int32_t);
    int64_t kl = qkStrTLen(keyword);
    bool same = kl == n && qkWMemCmp(keyword, value, n) == 0;
    if (trace)
      hklMessageToJnl(journal(), 1, same ? U"%hs(%.*S) '%.*S' == '%.*S' %i" : U"%hs(%.*S) '%.*S' != '%.*S' %i", 0,
                      "hknrlook", (int)length, name, (int)n, value, (int)kl, keyword, v);
    if (same) {
      result = v;
      found = true;
      break;
    }
  }
  va_end(ap);
  if (found) {
    if (trace) hklMessageToJnl(journal(), 1, U"%hs(%.*S)=%i '%.*S'", 0, "hknrlook", (int)length, name, result, (int)n, value);
    return result;
  }
  if (journal()) hklStatusToJnl(journal(), 4, QOR_ST_OPTION_NOT_KEYWORD, (int)n, value, (int)length, name);
  QorStatus st = hknrtset(name, length, nullptr, 0);
  if (st && journal()) hklStatusToJnl(journal(), 4, st);
  return defaultValue;
}

}  // extern "C"
