// Named host options through the session's option store, with the journal
// entries the wrappers write caught by a journal of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "qor/gcb.h"
#include "qor/runtime/named_options.h"
#include "qor_test.h"

namespace {

// Sets named options and reads them back, while a substitute journal records what the wrappers
// report. JournalScope installs that journal in the host handle, the callbacks reach it through
// gCapture, and the destructor puts the old one back. Tests can then check the returned value and
// also whether a message was written. Options stay in the session's store between calls, so the
// tests use their own names and clear the captured entries before a check that depends on them.
struct CapturedJournal {
  HKJournal base;
  std::vector<std::pair<int, std::string>> entries;
};
// Set only while a JournalScope lives. Scopes must not be nested, since the inner one's end sets
// it to null.
CapturedJournal* gCapture = nullptr;

int jHas(HKJournal*) { return gCapture && !gCapture->entries.empty(); }
QorStatus jSink(HKJournal*, uint32_t, int64_t, JournalSink*) { return 0; }
QorStatus jFlush(HKJournal*) { return 0; }
// The text comes with a character count, which is passed on to the conversion instead of relying
// on a terminator.
QorStatus jAppend(HKJournal*, int severity, const HKChar* text, int64_t n) {
  gCapture->entries.push_back({severity, qor::host::utf8FromWide(text, (long)n)});
  return 0;
}
void jClear(HKJournal*) { gCapture->entries.clear(); }
// Filled by position, so the order must match the members of HKJournalOps.
const HKJournalOps kOps = {jHas, jSink, jFlush, jAppend, jClear};

// Swaps the handle's journal for a capturing one for the life of the scope.
struct JournalScope {
  CapturedJournal j;
  HKJournal* saved;
  JournalScope() {
    // The session must exist before the handle's journal is read and replaced.
    qortest::session();
    j.base.ops = &kOps;
    gCapture = &j;
    saved = Exported_HKHandle->journal;
    Exported_HKHandle->journal = &j.base;
  }
  ~JournalScope() {
    // Runs before j is destroyed, so the handle never points at a dead journal.
    Exported_HKHandle->journal = saved;
    gCapture = nullptr;
  }
  bool has(const std::string& piece) const {
    for (const auto& e : j.entries)
      if (e.second.find(piece) != std::string::npos) return true;
    return false;
  }
};

TEST(NamedOptions, IntegerFromStringValues) {
  JournalScope js;
  const HKChar* name = U"TEST.QOR_INT_AS_TEXT";
  // Blanks around the number and a zero fraction are accepted. A real fraction, an inner blank or
  // letters give the default and a journal entry. Twenty nines are held at 9007199254740992, which
  // is 2 to the 53rd, without an entry.
  struct Case {
    const char32_t* text;
    int64_t expected;
    bool journalled;
  } cases[] = {
      {U"  42 ", 42, false}, {U"42.00", 42, false}, {U"-7", -7, false},   {U"42.5", -1, true},
      {U"4 2", -1, true},    {U"abc", -1, true},    {U"99999999999999999999", 9007199254740992LL, false},
  };
  for (const auto& c : cases) {
    js.j.entries.clear();
    ASSERT_EQ(hknrtset(name, 0, c.text, 0), 0u);
    EXPECT_EQ(hknrlget(name, 0, -1), c.expected) << qor::host::utf8FromWide(c.text);
    EXPECT_EQ(!js.j.entries.empty(), c.journalled) << qor::host::utf8FromWide(c.text);
  }
  // Too large a negative number is not held at a limit as the positive one is; it gives the
  // not-an-integer value.
  EXPECT_EQ(hknrstol(U"-99999999999999999999"), QOR_NOT_AN_INTEGER);
  EXPECT_EQ(hknrstol(U"+5"), 5);
  EXPECT_EQ(hknrstol(U""), QOR_NOT_AN_INTEGER);
  // Absent options give the default silently; a null name never reaches the host.
  js.j.entries.clear();
  EXPECT_EQ(hknrlget(U"TEST.QOR_NEVER_SET", 0, 17), 17);
  EXPECT_EQ(hknrdget(U"TEST.QOR_NEVER_SET", 0, 2.5), 2.5);
  EXPECT_EQ(hknrlget(nullptr, 0, 3), 3);
  // Setting through a null name reports success and journals nothing.
  EXPECT_EQ(hknrlset(nullptr, 0, 3), 0u);
  EXPECT_TRUE(js.j.entries.empty());
}

TEST(NamedOptions, TypedRoundTripsAndStringCapacity) {
  JournalScope js;
  ASSERT_EQ(hknrdset(U"TEST.QOR_D", 0, 0.25), 0u);
  EXPECT_EQ(hknrdget(U"TEST.QOR_D", 0, 1.0), 0.25);
  // Too large for 32 bits, so a narrowing anywhere on the way would show.
  ASSERT_EQ(hknrlset(U"TEST.QOR_L", 0, -123456789012LL), 0u);
  EXPECT_EQ(hknrlget(U"TEST.QOR_L", 0, 0), -123456789012LL);
  ASSERT_EQ(hknrtset(U"TEST.QOR_T", 0, U"abcdef", 0), 0u);
  HKChar buf[8];
  EXPECT_EQ(hknrtget(U"TEST.QOR_T", 0, buf, 8), 6);
  EXPECT_EQ(std::u32string(buf), U"abcdef");
  EXPECT_EQ(hknrtget(U"TEST.QOR_T", 0, buf, 4), 3);  // capacity - 1 characters
  EXPECT_EQ(std::u32string(buf), U"abc");
  // Dirtied first, so that the terminator written with capacity 1 can be seen.
  buf[0] = U'x';
  EXPECT_EQ(hknrtget(U"TEST.QOR_T", 0, buf, 1), 0);
  EXPECT_EQ(buf[0], 0u);
  char bytes[8];
  EXPECT_EQ(hknrcget(U"TEST.QOR_T", 0, bytes, 8), 6);
  EXPECT_STREQ(bytes, "abcdef");
  // Counted names.
  EXPECT_EQ(hknrlget(U"TEST.QOR_LXYZ", 10, 0), -123456789012LL);
}

TEST(NamedOptions, LimitCountsDownAcrossSteps) {
  JournalScope js;
  const HKChar* name = U"TEST.QOR_NOTE_LIMIT";
  int32_t got[6] = {};
  // An absent option yields the default itself, 100; the next step finds it stored and returns one
  // less.
  qortest::runInStep([&] { got[0] = hknrlimit(name, 0, 100); });
  qortest::runInStep([&] { got[1] = hknrlimit(name, 0, 100); });
  EXPECT_EQ(got[0], 100);
  EXPECT_EQ(got[1], 99);
  // Jumps close to the end: a stored 1 counts down to 0, and that call writes the entry.
  ASSERT_EQ(hknrlset(name, 0, 1), 0u);
  js.j.entries.clear();
  qortest::runInStep([&] { got[2] = hknrlimit(name, 0, 100); });
  EXPECT_EQ(got[2], 0);
  EXPECT_EQ(js.j.entries.size(), 1u);  // the limit has run out
  qortest::runInStep([&] {
    got[3] = hknrlimit(name, 0, 100);
    got[4] = hknrlimit(name, 0, 100);
  });
  // Once below zero the count stays at -1, both on repeated calls and in the store.
  EXPECT_EQ(got[3], -1);
  EXPECT_EQ(got[4], -1);
  EXPECT_EQ(hknrlget(name, 0, 5), -1);
  EXPECT_EQ(hknrlimit(nullptr, 0, 100), 100);
}

TEST(NamedOptions, KeywordLookup) {
  JournalScope js;
  const HKChar* name = U"TEST.QOR_SEVERITY";
  hknrtset(name, 0, U"warn ", 0);
  // Keyword and value pairs end with a null pointer. Case and the trailing blank are ignored, so
  // "warn " gives 3.
  EXPECT_EQ(hknrlook(name, 0, 9, U"NOTE", 1, U"WARN", 3, U"ERROR", 4, nullptr), 3);
  EXPECT_TRUE(js.j.entries.empty());
  hknrtset(name, 0, U"WARNX", 0);
  // A keyword must match as a whole: WARNX starts with WARN but still gives the default 9, with an
  // entry.
  EXPECT_EQ(hknrlook(name, 0, 9, U"WARN", 3, nullptr), 9);
  EXPECT_EQ(js.j.entries.size(), 1u);
  HKChar buf[8] = {U'x'};
  EXPECT_EQ(hknrtget(name, 0, buf, 8), 0);  // the option was cleared, so the message comes once
  js.j.entries.clear();
  EXPECT_EQ(hknrlook(name, 0, 9, U"WARN", 3, nullptr), 9);
  // An all-blank value counts as absent: the default, and no entry.
  hknrtset(name, 0, U"   ", 0);
  EXPECT_EQ(hknrlook(name, 0, 9, U"WARN", 3, nullptr), 9);
  EXPECT_TRUE(js.j.entries.empty());
}

TEST(NamedOptions, TraceLinesWhenTheSwitchExists) {
  JournalScope js;
  // Set before the traced calls, since lines are expected from both the set and the get that
  // follow.
  hknrtset(U"OSENV.QOR_HKNR_DEBUG", 0, U"1", 0);
  hknrlset(U"TEST.QOR_TRACED", 0, 5);
  EXPECT_EQ(hknrlget(U"TEST.QOR_TRACED", 0, 0), 5);
  EXPECT_TRUE(js.has("hknrlget(TEST.QOR_TRACED)=5"));
  EXPECT_TRUE(js.has("hknrlset(TEST.QOR_TRACED)=5"));
}

TEST(SessionEncoding, SwitchingEncodingsMakesNewTranscoders) {
  qortest::session();
  int32_t before = zSessCei();
  HKTranscoder* to = zSessToHKChar();
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(zsknls(before), 0);
  EXPECT_EQ(zSessToHKChar(), to);  // the current encoding: nothing made
  EXPECT_EQ(zsknls(HK_ENC_LATIN1), 0);
  EXPECT_EQ(zSessCei(), HK_ENC_LATIN1);
  HKChar out[4];
  // In Latin-1 each byte is one character, so three bytes give three.
  EXPECT_EQ(zCharToHKChar("\xE9t\xE9", out, 3), 3);
  EXPECT_EQ(out[0], 0xE9u);
  EXPECT_EQ(hknrlget(U"HKNLS.VRU_SESSION_CEI", 0, 0), HK_ENC_LATIN1);
  // The session is shared with other tests, so its encoding is put back.
  EXPECT_EQ(zsknls(before), 0);
  // These two bytes form a single character in UTF-8 but count as two in a single-byte encoding.
  EXPECT_EQ(zCharToHKChar("\xC3\xA9", out, 2), before == HK_ENC_UTF8 ? 1 : 2);
}

}  // namespace
