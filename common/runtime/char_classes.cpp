// Case mapping, case-insensitive comparison and classification of host
// characters: through the host's language service when there is one, by the
// generated Unicode tables otherwise.
#include <mutex>

#include "qor/gcb.h"
#include "qor/runtime/host_chars.h"
#include "qor/runtime/unicode_tables.h"

namespace {

HKNlsService* languageService() {
  HKHandle* h = Exported_HKHandle;
  return h ? h->nls : nullptr;
}

HKChar shiftCase(HKChar c, const int8_t* shifts, const uint32_t (*exceptions)[2]) {
  if (c >= 0x10000) return c;
  int32_t start = qorCaseBlockIndex[c / 128];
  if (start < 0) return c;
  int32_t s = shifts[start + (int32_t)(c % 128)];
  if (s == -128) {
    for (int i = 0; exceptions[i][0]; ++i)
      if (exceptions[i][0] == c) return (HKChar)exceptions[i][1];
    return c;
  }
  return (HKChar)((int64_t)c + s);
}

HKChar classEnd(HKChar c, const int32_t* index, const int32_t* shifts) {
  if (c >= 0x10000) return c;
  int32_t start = index[c / 128];
  return start < 0 ? c : (HKChar)((int64_t)c + shifts[start + (int32_t)(c % 128)]);
}

bool inRanges(HKChar c, const HKCharRange* r, int32_t count) {
  int32_t low = 0, high = count - 1;
  while (low <= high) {
    int32_t mid = (low + high) / 2;
    if (c < r[mid].first) high = mid - 1;
    else if (c > r[mid].last) low = mid + 1;
    else return true;
  }
  return false;
}

// Makes sure once that the service has its Unicode database loaded; the
// classifying threads may be many.
void ensureLocaleTables(HKNlsService* nls) {
  static std::once_flag once;
  std::call_once(once, [nls] {
    HKHandle* h = Exported_HKHandle;
    void* word = nullptr;
    if (h && !nls->localeTables) nls->localeTables = hkExtensionLoad(h, U"hknlsudb", 8, 0, &word);
  });
}

int32_t classify(HKChar c, uint32_t mask) {
  HKNlsService* nls = languageService();
  if (nls) {
    if (c < 128) return (qorAsciiClass[c] & mask) ? 1 : 0;
    ensureLocaleTables(nls);
    return nls->ops->classTest(nls, c, mask) ? 1 : 0;
  }
  return qorTableClassTest(c, mask);
}

}  // namespace

HKChar qorTableLower(HKChar c) { return shiftCase(c, qorLowerShift, qorLowerExceptions); }
HKChar qorTableUpper(HKChar c) { return shiftCase(c, qorUpperShift, qorUpperExceptions); }

int32_t qorTableClassTest(HKChar c, uint32_t mask) {
  switch (mask) {
    case QOR_CLASS_UPPER: return inRanges(c, qorUpperRanges, qorUpperRangesCount);
    case QOR_CLASS_LOWER: return inRanges(c, qorLowerRanges, qorLowerRangesCount);
    case QOR_CLASS_DIGIT: return inRanges(c, qorDigitRanges, qorDigitRangesCount);
    case QOR_CLASS_ALPHA: return inRanges(c, qorAlphaRanges, qorAlphaRangesCount);
    case QOR_CLASS_ALNUM:
      return inRanges(c, qorAlphaRanges, qorAlphaRangesCount) || inRanges(c, qorDigitRanges, qorDigitRangesCount);
    case QOR_CLASS_PRINT: return inRanges(c, qorPrintRanges, qorPrintRangesCount);
    case QOR_CLASS_GRAPH: return inRanges(c, qorGraphRanges, qorGraphRangesCount);
    case QOR_CLASS_PUNCT: return inRanges(c, qorPunctRanges, qorPunctRangesCount);
    case QOR_CLASS_CNTRL: return inRanges(c, qorCntrlRanges, qorCntrlRangesCount);
    default: return 0;
  }
}

extern "C" {

void hkzstlo(HKChar* chars, int64_t n) {
  HKNlsService* nls = languageService();
  for (int64_t i = 0; i < n; ++i) {
    HKChar c = chars[i];
    chars[i] = (nls && c > 127) ? nls->ops->toLower(nls, c) : qorTableLower(c);
  }
}

void hkzstup(HKChar* chars, int64_t n) {
  HKNlsService* nls = languageService();
  for (int64_t i = 0; i < n; ++i) {
    HKChar c = chars[i];
    chars[i] = (nls && c > 127) ? nls->ops->toUpper(nls, c) : qorTableUpper(c);
  }
}

void hkzstmin(HKChar* chars, int64_t n) {
  for (int64_t i = 0; i < n; ++i) chars[i] = classEnd(chars[i], qorMinBlockIndex, qorMinShift);
}

void hkzstmax(HKChar* chars, int64_t n) {
  for (int64_t i = 0; i < n; ++i) chars[i] = classEnd(chars[i], qorMaxBlockIndex, qorMaxShift);
}

int32_t hkzseqn(const HKChar* a, int64_t na, const HKChar* b, int64_t nb) {
  if (na != nb) return 0;
  for (int64_t i = 0; i < na; ++i)
    if (a[i] != b[i] && qorTableLower(a[i]) != qorTableLower(b[i])) return 0;
  return 1;
}

int32_t hkzsncmp(const HKChar* a, int64_t na, const HKChar* b, int64_t nb) {
  int64_t common = na < nb ? na : nb;
  int32_t remembered = 0;
  for (int64_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    HKChar la = qorTableLower(a[i]), lb = qorTableLower(b[i]);
    if (la != lb) return la < lb ? -2 : 2;
    if (!remembered) remembered = a[i] < b[i] ? -1 : 1;
  }
  if (na == nb) return remembered;
  const HKChar* tail = na > nb ? a : b;
  for (int64_t i = common; i < (na > nb ? na : nb); ++i)
    if (tail[i] != U' ') return na > nb ? 2 : -2;
  return remembered;
}

int32_t hknlsisdigit(HKChar c) { return classify(c, QOR_CLASS_DIGIT); }
int32_t hknlsislower(HKChar c) { return classify(c, QOR_CLASS_LOWER); }
int32_t hknlsisupper(HKChar c) { return classify(c, QOR_CLASS_UPPER); }
int32_t hknlsisalpha(HKChar c) { return classify(c, QOR_CLASS_ALPHA); }
int32_t hknlsisalnum(HKChar c) { return classify(c, QOR_CLASS_ALNUM); }
int32_t hknlsisprint(HKChar c) { return classify(c, QOR_CLASS_PRINT); }
int32_t hknlsisgraph(HKChar c) { return classify(c, QOR_CLASS_GRAPH); }
int32_t hknlsispunct(HKChar c) { return classify(c, QOR_CLASS_PUNCT); }
int32_t hknlsiscntrl(HKChar c) { return classify(c, QOR_CLASS_CNTRL); }

int32_t hknlsisxdigit(HKChar c) {
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || (c >= 0xFF21 && c <= 0xFF26) ||
      (c >= 0xFF41 && c <= 0xFF46))
    return 1;
  HKNlsService* nls = languageService();
  if (nls) return classify(c, QOR_CLASS_DIGIT);
  return inRanges(c, qorXdigitRanges, qorXdigitRangesCount) ? 1 : 0;
}

int32_t hknlsisspace(HKChar c) {
  static const HKCharRange kSpace[11] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                         {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2028}, {0x2029, 0x2029},
                                         {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
  if (c > 0x3000) return 0;
  for (const auto& r : kSpace)
    if (c >= r.first && c <= r.last) return 1;
  return 0;
}

}  // extern "C"
