// The host's national-language service.
#include "nls/nls_service.h"

#include <cstring>

#include "core/extensions.h"
#include "core/host_services.h"
#include "qor/gcb.h"
#include "qor/runtime/host_chars.h"
#include "qor/runtime/unicode_tables.h"
#include "qor/services/strings_types.h"

namespace qor::host {

namespace {

// One type serves both directions; toWide chooses the branch in convert. The ops functions cast
// the base pointer back to this type, so they accept only objects from makeTranscoder.
struct Transcoder : HKTranscoder {
  int32_t encoding;
  bool toWide;
};

constexpr HKChar kReplacement = 0xFFFD;

// Decodes one UTF-8 character; returns the bytes it took (invalid input: 1 byte, U+FFFD).
int64_t decodeUtf8(const uint8_t* s, int64_t n, HKChar* out) {
  // Reads s[0] unconditionally, so n must be at least 1; callers loop only while bytes remain. E2
  // 82 AC builds 0x02, 0x82, 0x20AC and returns 3.
  uint8_t b = s[0];
  int64_t len;
  HKChar c;
  if (b < 0x80) {
    *out = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) len = 2, c = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) len = 3, c = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) len = 4, c = b & 0x07;
  else {
    *out = kReplacement;
    return 1;
  }
  // A sequence cut off by the end of input gives up one byte at a time: a final E2 82 becomes two
  // replacement characters.
  if (len > n) {
    *out = kReplacement;
    return 1;
  }
  for (int64_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      *out = kReplacement;
      // Only the lead byte is consumed, so a valid character behind it survives: E2 41 decodes to
      // U+FFFD and then 'A'.
      return 1;
    }
    c = (c << 6) | (s[i] & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not characters.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
    *out = kReplacement;
    return 1;
  }
  *out = c;
  return len;
}

// out needs room for 4 bytes. Surrogates and values past U+10FFFF are written as U+FFFD, which
// takes 3 bytes; 0x20AC becomes E2 82 AC.
int encodeUtf8(HKChar c, uint8_t* out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out[0] = (uint8_t)c;
    return 1;
  }
  if (c < 0x800) {
    out[0] = (uint8_t)(0xC0 | (c >> 6));
    out[1] = (uint8_t)(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = (uint8_t)(0xE0 | (c >> 12));
    out[1] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
    out[2] = (uint8_t)(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = (uint8_t)(0xF0 | (c >> 18));
  out[1] = (uint8_t)(0x80 | ((c >> 12) & 0x3F));
  out[2] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
  out[3] = (uint8_t)(0x80 | (c & 0x3F));
  return 4;
}

// Both bytes and capacity count bytes, also on the wide side. When written is given it is set on
// success, truncation and bad arguments alike; after truncation it covers the whole characters
// already stored.
QorStatus convert(HKTranscoder* ht, const void* source, int64_t bytes, void* destination, int64_t capacity,
                  int64_t* written, int64_t) {
  Transcoder* t = static_cast<Transcoder*>(ht);
  int64_t used = 0;
  QorStatus status = 0;
  // Null pointers are accepted when the matching length is zero.
  if (bytes < 0 || capacity < 0 || (bytes > 0 && !source) || (capacity > 0 && !destination)) {
    if (written) *written = 0;
    return QOR_ST_INVALID_ARG;
  }
  const uint8_t* s = static_cast<const uint8_t*>(source);
  uint8_t* d = static_cast<uint8_t*>(destination);
  if (t->toWide) {
    for (int64_t i = 0; i < bytes;) {
      HKChar c;
      int64_t took = 1;
      if (t->encoding == HK_ENC_UTF8) took = decodeUtf8(s + i, bytes - i, &c);
      else c = s[i];
      // Checked before storing, so a capacity of 10 takes two wide characters, 8 bytes, and
      // reports truncation if input remains.
      if (used + 4 > capacity) {
        status = QOR_ST_TRUNCATED;
        break;
      }
      // memcpy is used because the byte buffers need not be aligned for HKChar.
      std::memcpy(d + used, &c, 4);
      used += 4;
      i += took;
    }
  } else {
    // One to three trailing bytes that form no whole wide character are ignored: 10 bytes give 2
    // characters.
    const int64_t count = bytes / 4;
    for (int64_t i = 0; i < count; ++i) {
      HKChar c;
      std::memcpy(&c, s + i * 4, 4);
      uint8_t buf[4];
      int n;
      if (t->encoding == HK_ENC_UTF8) n = encodeUtf8(c, buf);
      else buf[0] = (uint8_t)(c <= 0xFF ? c : '?'), n = 1;
      if (used + n > capacity) {  // never half a character
        status = QOR_ST_TRUNCATED;
        break;
      }
      std::memcpy(d + used, buf, (size_t)n);
      used += n;
    }
  }
  if (written) *written = used;
  return status;
}

// Deletes through the type that makeTranscoder allocated.
void destroyTranscoder(HKTranscoder* t) { delete static_cast<Transcoder*>(t); }

const HKTranscoderOps kTranscoderOps = {convert, destroyTranscoder};

bool knownEncoding(int32_t e) { return e == HK_ENC_UTF8 || e == HK_ENC_LATIN1; }

// Returns null for an unknown encoding; otherwise the object comes from new and is released
// through the destroy entry of its ops.
HKTranscoder* makeTranscoder(int32_t encoding, bool toWide) {
  if (!knownEncoding(encoding)) return nullptr;
  Transcoder* t = new Transcoder;
  t->ops = &kTranscoderOps;
  t->encoding = encoding;
  t->toWide = toWide;
  return t;
}

HKTranscoder* nlsToWide(HKNlsService*, int32_t encoding) { return makeTranscoder(encoding, true); }
HKTranscoder* nlsFromWide(HKNlsService*, int32_t encoding) { return makeTranscoder(encoding, false); }

// Bytes the text takes in the target encoding (host characters: 27).
QorStatus nlsConvertedSize(HKNlsService*, int32_t encoding, const void* text, int64_t length, int32_t target,
                           int64_t* size) {
  if (!size || length < 0 || (length > 0 && !text)) return QOR_ST_INVALID_ARG;
  const uint8_t* s = static_cast<const uint8_t*>(text);
  if (target == HK_ENC_HKCHAR && knownEncoding(encoding)) {
    int64_t chars = 0;
    // Uses the same decoder as convert, so the sizes agree on malformed input too: a bad byte
    // counts as one wide character, 4 bytes.
    for (int64_t i = 0; i < length; ++chars) {
      HKChar c;
      i += encoding == HK_ENC_UTF8 ? decodeUtf8(s + i, length - i, &c) : 1;
    }
    *size = chars * 4;
    return 0;
  }
  if (encoding == HK_ENC_HKCHAR && knownEncoding(target)) {
    int64_t total = 0;
    for (int64_t i = 0; i + 4 <= length; i += 4) {
      HKChar c;
      std::memcpy(&c, s + i, 4);
      uint8_t buf[4];
      // For Latin-1 the count is one even above 0xFF, because convert writes '?' there.
      total += target == HK_ENC_UTF8 ? encodeUtf8(c, buf) : 1;
    }
    *size = total;
    return 0;
  }
  // One side has to be host characters; a direct UTF-8 to Latin-1 size is not offered.
  return QOR_ST_UNSUPPORTED;
}

// Declared ahead because nlsEncodingName and the ops table use it before gSession is defined.
int32_t nlsSessionEncoding(HKNlsService*);
HKChar nlsToLower(HKNlsService*, HKChar c) { return qorTableLower(c); }
HKChar nlsToUpper(HKNlsService*, HKChar c) { return qorTableUpper(c); }
int nlsClassTest(HKNlsService*, HKChar c, uint32_t mask) {
  // The ASCII table is indexed directly by the character, so the range test has to come first.
  if (c < 128) return (qorAsciiClass[c] & mask) ? 1 : 0;
  return qorTableClassTest(c, mask);
}
int nlsMaxCharWidth(HKNlsService*, int32_t encoding) { return encoding == HK_ENC_UTF8 ? 4 : 1; }

// Columns of one character: East Asian wide and fullwidth forms take two,
// combining marks none, everything else one.
int columnsOf(HKChar c) {
  if (c == 0) return 0;
  // U+200D takes no column, so "a" followed by it still measures 1.
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE20 && c <= 0xFE2F))
    return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
      (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

struct StringWidth : HKStringWidth {
  int32_t encoding;
};

// Walks whole characters; stops before the first that would pass `limit` columns.
QorStatus measure(const StringWidth* w, const char* text, int64_t bytes, int64_t limit,
                  int64_t* columns, int64_t* used) {
  // A negative limit means no limit. On invalid UTF-8 the function returns early and leaves both
  // outputs untouched.
  int64_t cols = 0, pos = 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  while (pos < bytes) {
    HKChar c = s[pos];
    int64_t len = 1;
    if (w->encoding == HK_ENC_UTF8) {
      len = decodeUtf8(s + pos, bytes - pos, &c);
      // A genuine U+FFFD in the text takes 3 bytes, so a length of 1 marks a decoding failure.
      if (c == kReplacement && len == 1) return (QorStatus)0x803FE808;
    }
    int cw = columnsOf(c);
    // With limit 3 and two wide characters, the first brings cols to 2 and the second would make
    // 4, so the walk stops before it. A combining mark adds 0 and is still taken when the limit is
    // already reached.
    if (limit >= 0 && cols + cw > limit) break;
    cols += cw;
    pos += len;
  }
  if (columns) *columns = cols;
  if (used) *used = pos;
  return 0;
}

QorStatus widthOf(HKStringWidth* w, const char* text, int64_t bytes, int64_t* columns) {
  if (!text && bytes > 0) return (QorStatus)0x803FE808;
  return measure(static_cast<StringWidth*>(w), text, bytes, -1, columns, nullptr);
}
QorStatus fitOf(HKStringWidth* w, const char* text, int64_t bytes, int64_t columns, int64_t* fitBytes) {
  // Negative columns are refused here because measure would read them as no limit.
  if ((!text && bytes > 0) || columns < 0) return (QorStatus)0x803FE808;
  return measure(static_cast<StringWidth*>(w), text, bytes, columns, nullptr, fitBytes);
}
void releaseWidth(HKStringWidth* w) { delete static_cast<StringWidth*>(w); }
const HKStringWidthOps kWidthOps = {widthOf, fitOf, releaseWidth};

HKStringWidth* nlsStringWidth(HKNlsService*, int32_t encoding) {
  if (!knownEncoding(encoding)) return nullptr;
  StringWidth* w = new StringWidth;
  w->ops = &kWidthOps;
  w->encoding = encoding;
  return w;
}

// The name is cut without an error when the buffer is short, and no terminator is written:
// capacity 3 yields "utf" and length 3. length is zeroed first, so it is defined on failure too.
QorStatus nlsEncodingName(HKNlsService* nls, HKChar* buffer, int64_t capacity, int64_t* length) {
  if (length) *length = 0;
  if (!buffer || capacity < 0) return (QorStatus)0x803FE808;
  const char* name = nlsSessionEncoding(nls) == HK_ENC_LATIN1 ? "latin1" : "utf-8";
  int64_t n = 0;
  for (; name[n] && n < capacity; n++) buffer[n] = (HKChar)(unsigned char)name[n];
  if (length) *length = n;
  return 0;
}

// The entries are positional and must keep the member order of HKNlsOps.
const HKNlsOps kNlsOps = {nlsToWide,  nlsFromWide, nlsConvertedSize, nlsSessionEncoding,
                          nlsToLower, nlsToUpper,  nlsClassTest,     nlsMaxCharWidth,
                          nlsStringWidth, nlsEncodingName};

HKNlsService gService = {&kNlsOps, nullptr};
// One static session object is shared by the handles that installNlsService fills; its two
// transcoders stay null until the first such call.
HKSessionEncoding gSession = {nullptr, HK_ENC_UTF8, 0, nullptr, nullptr};

int32_t nlsSessionEncoding(HKNlsService*) { return gSession.encoding; }

// "hknlsudb": the locale tables behind the class tests. The generated Unicode
// tables are compiled in, so the extension is a marker object.
struct LocaleTables {
  const void* ops;
  const char* version;
};
const LocaleTables kLocaleTables = {nullptr, "9.0"};
void* loadLocaleTables(HKHandle*, void*) {
  // The cast only fits the void* return type; the table is a const object and must not be written
  // through it.
  void* x = const_cast<LocaleTables*>(&kLocaleTables);
  return x;
}
const ExtensionRegistrar kLocaleRegistrar("hknlsudb", &loadLocaleTables);

}  // namespace

HKNlsService* nlsService() { return &gService; }

// Fills in only what the handle lacks, so a service or session encoding set earlier is kept and a
// repeated call changes nothing.
void installNlsService(HKHandle* h) {
  if (!h) return;
  if (!h->nls) h->nls = &gService;
  if (!h->sessionEncoding) {
    // Created once and kept in gSession, so later handles reuse the same transcoders; a handle
    // must not destroy them.
    if (!gSession.toHKChar) gSession.toHKChar = makeTranscoder(gSession.encoding, true);
    if (!gSession.fromHKChar) gSession.fromHKChar = makeTranscoder(gSession.encoding, false);
    h->sessionEncoding = &gSession;
  }
}

}  // namespace qor::host

void* qorh_wztxgrlh(int64_t) {
  HKHandle* h = Exported_HKHandle;
  // A service set on the handle wins; without a handle, or before installation, the built-in one
  // is returned, so the result is not null.
  if (h && h->nls) return h->nls;
  return qor::host::nlsService();
}
