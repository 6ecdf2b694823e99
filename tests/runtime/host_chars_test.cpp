// Host-character primitives, case mapping, classification and the language
// service's transcoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nls/nls_service.h"
#include "qor/gcb.h"
#include "qor/runtime/host_chars.h"
#include "qor/runtime/unicode_tables.h"
#include "qor/services/strings_types.h"
#include "qor_test.h"

namespace {

// Runs a body with or without a language service behind the module's handle.
struct HandleScope {
  HKHandleOps ops{};
  HKHandle handle{};
  HKHandle* saved;
  // The comma expression starts the session before the handle is read, so the saved value is the
  // one to restore.
  explicit HandleScope(bool withService) : saved((qortest::session(), Exported_HKHandle)) {
    handle.ops = &ops;
    handle.nls = withService ? qor::host::nlsService() : nullptr;
    // The handle's operations are otherwise empty. The loader is borrowed from the session because
    // the service needs it to load its locale tables.
    if (withService) ops.extensionLoad = qortest::session().gcb()->hk->ops->extensionLoad;
    Exported_HKHandle = withService ? &handle : nullptr;
  }
  // Restoring in the destructor lets scopes nest, since the inner one is destroyed first and puts
  // back what the outer one installed.
  ~HandleScope() { Exported_HKHandle = saved; }
};

TEST(UnicodeTables, RangeCountsOfUnicode9) {
  EXPECT_EQ(qorDigitRangesCount, 54);
  EXPECT_EQ(qorLowerRangesCount, 633);
  EXPECT_EQ(qorUpperRangesCount, 627);
  EXPECT_EQ(qorAlphaRangesCount, 571);
  EXPECT_EQ(qorPrintRangesCount, 641);
  EXPECT_EQ(qorGraphRangesCount, 641);
  EXPECT_EQ(qorPunctRangesCount, 168);
  EXPECT_EQ(qorCntrlRangesCount, 20);
  EXPECT_EQ(qorXdigitRangesCount, 58);
  // Neighbouring ranges must be ascending with at least one code point between them, so ranges
  // that merely touch have to be merged into one.
  for (const auto& t : {std::make_pair(qorAlphaRanges, qorAlphaRangesCount),
                        std::make_pair(qorPrintRanges, qorPrintRangesCount)})
    for (int32_t i = 1; i < t.second; ++i) ASSERT_LT(t.first[i - 1].last + 1, t.first[i].first);
  // ASCII classes as the Unicode categories give them.
  EXPECT_EQ(qorAsciiClass['\t'], 0x1800u);
  EXPECT_EQ(qorAsciiClass[0x01], 0x1000u);
  EXPECT_EQ(qorAsciiClass[' '], 0x200u);
  EXPECT_EQ(qorAsciiClass['+'], 0x4000000u);
  EXPECT_EQ(qorAsciiClass['$'], 0x8000000u);
  EXPECT_EQ(qorAsciiClass['^'], 0x10000000u);
  EXPECT_EQ(qorAsciiClass['_'], 0x80000u);
  EXPECT_EQ(qorAsciiClass['('], 0x200000u);
  EXPECT_EQ(qorAsciiClass['a'], 0x40000002u);
  EXPECT_EQ(qorAsciiClass['G'], 0x1u);
}

struct ClassCase {
  HKChar c;
  int32_t (*test)(HKChar);
  int32_t expected;
  const char* what;
};

TEST(CharClasses, TablesAndServiceAgree) {
  const ClassCase cases[] = {
      {'$', hknlsispunct, 0, "punct $"},        {'+', hknlsispunct, 0, "punct +"},
      {'_', hknlsispunct, 1, "punct _"},        {' ', hknlsisprint, 1, "print blank"},
      {' ', hknlsisgraph, 0, "graph blank"},    {0x200B, hknlsisspace, 0, "space ZWSP"},
      {0x2028, hknlsisspace, 1, "space LS"},    {0x3000, hknlsisspace, 1, "space ideographic"},
      {0x3001, hknlsisspace, 0, "space above 3000"}, {0xFF26, hknlsisxdigit, 1, "xdigit fullwidth F"},
      {0x0669, hknlsisxdigit, 1, "xdigit arabic nine"}, {'g', hknlsisxdigit, 0, "xdigit g"},
      {0x0660, hknlsisdigit, 1, "digit arabic zero"}, {0x00B2, hknlsisdigit, 0, "digit superscript two"},
      {0x00E9, hknlsislower, 1, "lower e acute"},  {0x00C9, hknlsisupper, 1, "upper E acute"},
      {0x01C5, hknlsisupper, 0, "title case is not upper"}, {0x01C5, hknlsisalpha, 1, "title case is alpha"},
      {0x4E00, hknlsisalpha, 1, "ideograph"},      {0x0669, hknlsisalnum, 1, "alnum digit"},
      {0x0378, hknlsisprint, 0, "unassigned"},     {0x1F920, hknlsisprint, 1, "a 9.0 character"},
      {0x1F971, hknlsisprint, 0, "an 11.0 character"}, {0x10D0, hknlsislower, 0, "Georgian as in 9.0"},
      {0x10D0, hknlsisalpha, 1, "Georgian letter"}, {0x0085, hknlsiscntrl, 1, "cntrl NEL"},
      {0x200E, hknlsiscntrl, 1, "cntrl LRM (Cf)"}, {'a', hknlsiscntrl, 0, "cntrl a"},
      {0xD800, hknlsisgraph, 0, "surrogate"},     {0x00A0, hknlsisgraph, 0, "graph NBSP"},
  };
  // The same expectations run once without a service and once with it, so the two ways of
  // classifying cannot drift apart unnoticed.
  for (bool service : {false, true}) {
    HandleScope scope(service);
    for (const auto& c : cases) EXPECT_EQ(c.test(c.c), c.expected) << c.what << (service ? " (service)" : "");
  }
  // The non-ASCII class tests through the service have loaded its locale tables.
  EXPECT_NE(qor::host::nlsService()->localeTables, nullptr);
}

// The string is taken by value because the mapping works in place; the changed copy is returned.
std::u32string mapped(void (*f)(HKChar*, int64_t), std::u32string s) {
  f(&s[0], (int64_t)s.size());
  return s;
}

TEST(CharClasses, CaseMappingByTables) {
  HandleScope scope(false);
  // Both small sigmas map to the one capital sigma, and the long s maps to a plain S, so mapping
  // back down does not restore the input.
  EXPECT_EQ(mapped(hkzstup, U"abc\u00e9\u03c3\u03c2\u017f"), U"ABC\u00c9\u03a3\u03a3S");
  EXPECT_EQ(mapped(hkzstlo, U"ABC\u00c9\u03a3\u0181\u1ff8"), U"abc\u00e9\u03c3\u0253\u1f78");
  EXPECT_EQ(mapped(hkzstup, U"\u0253\u1f78"), U"\u0181\u1ff8");
  EXPECT_EQ(mapped(hkzstlo, U"\u0130"), U"\u0130");     // no table form
  EXPECT_EQ(mapped(hkzstup, U"stra\u00dfe"), U"STRA\u00dfE");  // no single-character upper case
  EXPECT_EQ(mapped(hkzstup, U"\U00010428"), U"\U00010428");   // beyond the tables
  // Each character becomes the lowest code point among its case variants, and hkzstmax takes the
  // highest. The four forms of i give U+0049 and U+0131, and the Kelvin sign groups with k, giving
  // U+004B and U+212A.
  EXPECT_EQ(mapped(hkzstmin, U"iI\u0130\u0131kK\u212a"), U"IIIIKKK");
  EXPECT_EQ(mapped(hkzstmax, U"iI\u0130\u0131kK\u212a"), U"\u0131\u0131\u0131\u0131\u212a\u212a\u212a");
  // This scope nests in the first, so from here on the mapping runs with the service.
  HandleScope withService(true);
  EXPECT_EQ(mapped(hkzstup, U"abc\u00e9\u03c3\u017f"), U"ABC\u00c9\u03a3S");
}

// A result of 2 or -2 means that the texts differ even without regard to case, and 1 or -1 that
// only case differs, decided by the first differing character: w is above W, giving 1. Letters
// come before case, so a against B is -2 although the code of a is higher. Trailing blanks do not
// count.
TEST(CharClasses, CaseInsensitiveComparison) {
  struct Case {
    const char32_t* a;
    const char32_t* b;
    int32_t expected;
  } cases[] = {
      {U"word", U"WORD", 1},   {U"WORD", U"word", -1}, {U"worda", U"wordb", -2}, {U"wordb", U"worda", 2},
      {U"word", U"WORD  ", 1}, {U"word", U"words", -2}, {U"words", U"word", 2},  {U"word", U"word", 0},
      {U"wOrd", U"WoRD", 1},   {U"a", U"B", -2},
  };
  for (const auto& c : cases) {
    std::u32string a(c.a), b(c.b);
    EXPECT_EQ(hkzsncmp(a.data(), (int64_t)a.size(), b.data(), (int64_t)b.size()), c.expected);
  }
  std::u32string x = U"Sigma\u03a3", y = U"SIGMA\u03c3", z = U"SIGMA\u03c3 ";
  EXPECT_EQ(hkzseqn(x.data(), (int64_t)x.size(), y.data(), (int64_t)y.size()), 1);
  // Unlike hkzsncmp, this comparison counts a trailing blank as a difference.
  EXPECT_EQ(hkzseqn(x.data(), (int64_t)x.size(), z.data(), (int64_t)z.size()), 0);
}

TEST(HostCharPrimitives, CopiesScansAndFills) {
  uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = (uint8_t)i;
  // The source comes first. Shifting up by 3 and later down by 3 within one buffer needs opposite
  // copy directions, so both overlaps are tested.
  qkMemSCpy(buf, buf + 3, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[3 + i], i);
  for (int i = 0; i < 16; ++i) buf[i] = (uint8_t)i;
  qkMemSCpy(buf + 3, buf, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], i + 3);
  EXPECT_EQ(qkMemScan(buf, 0, 5), -1);
  EXPECT_EQ(qkMemScan(nullptr, 4, 5), -1);
  // The preceding copy moved the value 12 to index 9 while index 12 still holds another, so this
  // also shows that the first match is returned.
  EXPECT_EQ(qkMemScan(buf, 16, 12), 9);
  EXPECT_EQ(qkMemNScan("aaab", 4, 'a'), 3);
  EXPECT_EQ(qkMemNScan("aaaa", 4, 'a'), -1);
  EXPECT_EQ(qkMemNot('x', "xxx", 3), 1);
  EXPECT_EQ(qkMemNot('x' + 256, "xxx", 3), 1);  // the value's low byte
  EXPECT_EQ(qkMemNot('x', "xyx", 3), 0);
  EXPECT_EQ(qkMemNot('x', "", 0), 1);
  // Bytes compare as unsigned: with signed characters 0x80 would rank below 0x7F.
  EXPECT_EQ(qkMemCmp("ab\x80", "ab\x7f", 3), 1);
  char s[8] = "aZ9q";
  qkStrUp(s, 4);
  EXPECT_STREQ(s, "AZ9Q");
  // Only the first two characters may change, so the capital Q stays.
  qkStrLow(s, 2);
  EXPECT_STREQ(s, "az9Q");
  HKChar w[8];
  qkStrTCpy(U"abc", w);
  EXPECT_EQ(qkStrTLen(w), 3);
  // A null source is copied as an empty string, so the target is still terminated.
  qkStrTCpy(nullptr, w);
  EXPECT_EQ(qkStrTLen(w), 0);
  EXPECT_EQ(qkStrTLen(nullptr), 0);
  EXPECT_EQ(qkStrLen(nullptr), 0);
  qkMemTSet(w, U'z', 5);
  EXPECT_EQ(qkMemTNot(U'z', w, 5), 1);
  // One changed character at the end of the five makes the scan run to index 4.
  w[4] = U'y';
  EXPECT_EQ(qkMemTNScan(w, 5, U'z'), 4);
  EXPECT_EQ(qkWMemCmp(U"ab", U"ac", 2), -1);
  EXPECT_EQ(qkUnsup(), QOR_ST_UNSUPPORTED);
  EXPECT_EQ(qkMemDup("x", 1, nullptr), nullptr);
}

std::string convertToBytes(int32_t encoding, const std::u32string& text, int64_t capacity, QorStatus* st) {
  HKNlsService* nls = qor::host::nlsService();
  HKTranscoder* t = nls->ops->fromWide(nls, encoding);
  std::string out((size_t)capacity, '\0');
  // The start value of -1 exposes a converter that reports no length, because the later resize to
  // a huge size would throw.
  int64_t written = -1;
  *st = t->ops->convert(t, text.data(), (int64_t)text.size() * 4, &out[0], capacity, &written, 0);
  t->ops->destroy(t);
  out.resize((size_t)written);
  return out;
}

// The capacity is given in characters here but handed over in bytes, four for each, and the number
// written is divided by four again.
std::u32string convertToWide(int32_t encoding, const std::string& bytes, int64_t capacityChars, QorStatus* st) {
  HKNlsService* nls = qor::host::nlsService();
  HKTranscoder* t = nls->ops->toWide(nls, encoding);
  std::u32string out((size_t)capacityChars, U'\0');
  int64_t written = -1;
  *st = t->ops->convert(t, bytes.data(), (int64_t)bytes.size(), &out[0], capacityChars * 4, &written, 0);
  t->ops->destroy(t);
  out.resize((size_t)written / 4);
  return out;
}

TEST(LanguageService, TranscodersWithTruncation) {
  QorStatus st;
  EXPECT_EQ(convertToBytes(HK_ENC_UTF8, U"a\u00e9\u20ac\U0001F600", 32, &st), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(st, 0u);
  // Never half a character: room for 5 bytes takes "a", "é" and stops before the euro sign.
  EXPECT_EQ(convertToBytes(HK_ENC_UTF8, U"a\u00e9\u20ac", 5, &st), "a\xC3\xA9");
  EXPECT_EQ(st, QOR_ST_TRUNCATED);
  // Latin-1 has no euro sign, so a question mark takes its place, and this substitution is not
  // reported as an error.
  EXPECT_EQ(convertToBytes(HK_ENC_LATIN1, U"a\u00e9\u20ac", 8, &st), "a\xE9?");
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(convertToBytes(HK_ENC_LATIN1, U"abc", 2, &st), "ab");
  EXPECT_EQ(st, QOR_ST_TRUNCATED);

  EXPECT_EQ(convertToWide(HK_ENC_UTF8, "a\xC3\xA9\xE2\x82\xAC", 8, &st), U"a\u00e9\u20ac");
  EXPECT_EQ(st, 0u);
  // Room for two characters is used up before the euro sign, which gives the truncation status and
  // the complete characters so far.
  EXPECT_EQ(convertToWide(HK_ENC_UTF8, "a\xC3\xA9\xE2\x82\xAC", 2, &st), U"a\u00e9");
  EXPECT_EQ(st, QOR_ST_TRUNCATED);
  // Each byte that belongs to no valid sequence becomes one replacement character: one for the bad
  // lead, three for the surrogate and two for the cut sequence. The parenthesis after the bad lead
  // is kept.
  EXPECT_EQ(convertToWide(HK_ENC_UTF8, "x\xC3(\xED\xA0\x80\xE2\x82", 16, &st),
            U"x\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd");  // bad lead, surrogate, cut sequence
  EXPECT_EQ(convertToWide(HK_ENC_LATIN1, "\xE9\xFF", 4, &st), U"\u00e9\u00ff");

  HKNlsService* nls = qor::host::nlsService();
  int64_t size = -1;
  EXPECT_EQ(nls->ops->convertedSize(nls, HK_ENC_UTF8, "a\xC3\xA9", 3, HK_ENC_HKCHAR, &size), 0u);
  // Three bytes of UTF-8 make two host characters of four bytes each, and the size is counted in
  // bytes.
  EXPECT_EQ(size, 8);
  EXPECT_EQ(nls->ops->maxCharWidth(nls, HK_ENC_UTF8), 4);
  EXPECT_EQ(nls->ops->maxCharWidth(nls, HK_ENC_LATIN1), 1);
  // An unknown encoding yields null instead of a transcoder, so callers have to test the pointer
  // before use.
  EXPECT_EQ(nls->ops->toWide(nls, 99), nullptr);
}

}  // namespace
