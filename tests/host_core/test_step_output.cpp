// xinit, jnltolog and zgetnmr: the module side of the step's output.
#include <cstring>
#include <string>
#include <vector>

#include "core/session_impl.h"
#include "qor/journal_sink.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// Writes straight into the session's options, where the value outlives the step; the test
// therefore ends by setting it back to "".
void setDebug(const std::string& value) { qortest::session().impl()->systemOptions["DEBUG"] = value; }

TEST(Xinit, DebugFlags) {
  // The flags are found anywhere in the value and in either case: "xsemantics" contains "sem",
  // "SynSem" sets both, "nothing" neither.
  struct Case {
    const char* debug;
    int syn, sem;
  } cases[] = {{"", 0, 0}, {"    ", 0, 0}, {"syn", 1, 0}, {"xsemantics", 0, 1}, {"SynSem", 1, 1},
               {"nothing", 0, 0}};
  for (const Case& c : cases) {
    setDebug(c.debug);
    qortest::runInStep([&] {
      xinit(nullptr);
      StepOutputContext* ctx = qorStepOutput();
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(ctx->syntaxDebug, c.syn) << c.debug;
      EXPECT_EQ(ctx->semanticsDebug, c.sem) << c.debug;
      EXPECT_GT(ctx->printLineSize, 0);
      EXPECT_GT(ctx->logLineSize, 0);
    });
  }
  // The keyword sits behind 500 other characters, so a value cut to a shorter buffer would lose
  // it.
  std::string longValue(500, 'x');
  longValue += "SEM";
  setDebug(longValue);
  qortest::runInStep([] {
    xinit(nullptr);
    EXPECT_EQ(qorStepOutput()->semanticsDebug, 1);
  });
  setDebug("");
}

// Needs the handle of a running step. The length counts UTF-32 characters, not bytes.
void addEntry(int severity, const std::u32string& text) {
  HKJournal* j = Exported_HKHandle->journal;
  j->ops->append(j, severity, text.data(), (int64_t)text.size());
}

std::vector<std::string> logTexts() {
  std::vector<std::string> v;
  for (const auto& e : qortest::logEntries()) v.push_back(e.text);
  return v;
}

// Four entries give three lines: severity 2 has its text up to the colon replaced by "NOTE:", and
// with nothing after the colon gives no line. Severity 1 keeps its colon, and severity 3 without
// one is printed whole.
TEST(Jnltolog, KindPrefixesAndColons) {
  qortest::clearLog();
  qortest::runInStep([] {
    EXPECT_EQ(jnltolog(nullptr, Exported_HKHandle->journal, 8), 0u);  // empty journal
    addEntry(2, U"hkmclsm: simulation used 100% of the time");
    addEntry(2, U"ends at its colon:");
    addEntry(1, U"info: stays as it is");
    addEntry(3, U"no colon here");
    EXPECT_EQ(jnltolog(nullptr, Exported_HKHandle->journal, 8), 0u);
  });
  std::vector<std::string> t = logTexts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "NOTE: simulation used 100% of the time");
  EXPECT_EQ(t[1], "info: stays as it is");
  EXPECT_EQ(t[2], "no colon here");
}

TEST(Jnltolog, LongLinesAndRawWritesAreChunked) {
  qortest::clearLog();
  qortest::runInStep([] {
    // 20000 characters split as 8180 + 8180 + 3640.
    addEntry(1, std::u32string(20000, U'a'));
    EXPECT_EQ(jnltolog(nullptr, Exported_HKHandle->journal, 0), 0u);
  });
  std::vector<std::string> t = logTexts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].size(), 8180u);
  EXPECT_EQ(t[1].size(), 8180u);
  EXPECT_EQ(t[2].size(), 3640u);
}

TEST(Jnltolog, FormatLinesPrintLiterallyAndEjectPages) {
  qortest::clearLog();
  qortest::runInStep([] {
    // Text used as a printf format would read arguments that do not exist for %s and %n.
    addEntry(1, U"rate %s %n 50%");
    addEntry(1, U"\x05\x05\x05\x05\x05\x05\x05\x05");
    EXPECT_EQ(jnltolog(nullptr, Exported_HKHandle->journal, 1), 0u);
  });
  std::vector<std::string> t = logTexts();
  ASSERT_EQ(t.size(), 1u);  // the eject prints no text
  EXPECT_EQ(t[0], "rate %s %n 50%");
}

// A packed name list of two blocks: names 0..1 and 2..3.
struct NameBlock {
  // The fields used are the next block's address at 8, the index of the block's last name at 0x18,
  // and from 0x20 the names, each after a length byte.
  uint8_t bytes[64];
};

TEST(Zgetnmr, WalksTheBlocks) {
  NameBlock a{}, b{};
  NameBlock* next = &b;
  std::memcpy(a.bytes + 8, &next, 8);
  int64_t last = 1;
  std::memcpy(a.bytes + 0x18, &last, 8);
  // 1 + 3 + 1 + 2 = 7 bytes. The literals are split because "\x03abc" would be read as one long
  // hex escape.
  std::memcpy(a.bytes + 0x20, "\x03" "abc" "\x02" "de", 7);
  NameBlock* none = nullptr;
  std::memcpy(b.bytes + 8, &none, 8);
  last = 3;
  std::memcpy(b.bytes + 0x18, &last, 8);
  std::memcpy(b.bytes + 0x20, "\x01" "f" "\x04" "ghij", 7);
  const char* text = nullptr;
  int64_t len = -1;
  const char* expect[] = {"abc", "de", "f", "ghij"};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(zgetnmr(&a, i, &text, &len), 0) << i;
    EXPECT_EQ(std::string(text, (size_t)len), expect[i]);
  }
  // Past the last index, 3, the call returns 1 and leaves text as it was.
  text = nullptr;
  EXPECT_EQ(zgetnmr(&a, 4, &text, &len), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(zgetnmr(nullptr, 0, &text, &len), 1);
}

}  // namespace
