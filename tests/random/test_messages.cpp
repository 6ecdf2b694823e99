// Filtering, severity override and limits of the random-number messages.
#include "random_test_support.h"

using namespace rngtest;

namespace {

// Each test sets the message options, provokes messages through stream set-up, a descriptor fill
// or a direct zrngmsg call, and then searches the session journal for text. The fixture restores
// the options and empties the journal beforehand, so counts start at zero. Within a test the
// journal keeps growing, so a later phase that expects silence clears it first.
class Messages : public RngTest {};

// Fragments without a generator name, so one needle finds the message for whichever generator
// caused it.
const char* kFilled = "descriptor of the";      // severity 1
const char* kChoice = "random-number generator is used";  // severity 2
const char* kKeyIgnored = "takes no key";        // severity 3
const char* kKeyTooLarge = "exceeds the largest key";  // severity 4

TEST_F(Messages, ByDefaultOnlyErrorsReachTheJournal) {
  StreamPtr lcg = initStream("LCG31", 5, 3);        // choice note, key warning
  StreamPtr sub = initStream("SUBKEY32", 5, 1024);  // key error
  EXPECT_EQ(countJournal(kFilled), 0);
  EXPECT_EQ(countJournal(kChoice), 0);
  EXPECT_EQ(countJournal(kKeyIgnored), 0);
  // Must stop here on failure: with no matching entry the loop below would check nothing and still
  // pass.
  ASSERT_EQ(countJournal(kKeyTooLarge), 1);
  for (const auto& l : journal())
    if (l.text.find(kKeyTooLarge) != std::string::npos) {
      EXPECT_EQ(l.severity, 4);
      EXPECT_NE(l.text.find("1024"), std::string::npos);
      EXPECT_NE(l.text.find("1023"), std::string::npos);
      EXPECT_NE(l.text.find("SUBKEY32"), std::string::npos);
    }
}

TEST_F(Messages, ThresholdNoteLetsNotesWarningsAndErrorsThrough) {
  setOption("OSENV.QOR_RNG_MESSAGES", "note");
  StreamPtr lcg = initStream("LCG31", 5, 3);
  EXPECT_EQ(countJournal(kFilled), 0);
  EXPECT_EQ(countJournal("The LCG31 random-number generator is used with the seed 5 (0x5) and the key 3 (0x3)."), 1);
  EXPECT_EQ(countJournal("The LCG31 random-number generator takes no key; the key 3 was ignored."), 1);
  // The choice is reported once per stream.
  clearJournal();
  zrand_init(lcg.get());
  EXPECT_EQ(countJournal(kChoice), 0);
  setOption("OSENV.QOR_RNG_MESSAGES", "ALL");
  initStream("MT32", 5);
  EXPECT_EQ(countJournal("The descriptor of the 2002 32-bit Mersenne Twister random-number generator was filled."), 1);
  // Silences even severity 4, which the default threshold lets through.
  setOption("OSENV.QOR_RNG_MESSAGES", "none");
  clearJournal();
  initStream("SUBKEY32", 5, 1024);
  EXPECT_TRUE(journal().empty());
}

TEST_F(Messages, NoteLimitRunsOutAcrossStepsWhileErrorsGoOn) {
  setOption("OSENV.QOR_RNG_MESSAGES", "NOTES");
  setOption("OSENV.QOR_RNG_NOTE_LIMIT", "3");  // as the environment hands it over
  qortest::runInStep([] {
    for (int i = 0; i < 2; ++i) zrngmsg(RNG_SEV_NOTE, RNG_MSG_CHOICE, "ONE");
  });
  qortest::runInStep([] {
    // With a limit of 3, the two ONE notes leave room for one TWO; the other three are dropped,
    // and a single notice tells of the exhausted limit. The error still passes because errors have
    // their own limit, 100 after the reset.
    for (int i = 0; i < 4; ++i) zrngmsg(RNG_SEV_NOTE, RNG_MSG_CHOICE, "TWO");
    zrngmsg(RNG_SEV_ERROR, RNG_MSG_KEY_TOO_LARGE, 5ull, 4ull, "SUBKEY32");
  });
  EXPECT_EQ(countJournal("The ONE random-number generator is used."), 2);
  EXPECT_EQ(countJournal("The TWO random-number generator is used."), 1);
  EXPECT_EQ(countJournal("has run out"), 1);
  EXPECT_EQ(countJournal(kKeyTooLarge), 1);
  // The used-up limit is held as -1 in the option itself, so it outlasts the step that reached it.
  EXPECT_EQ(optionIntValue("OSENV.QOR_RNG_NOTE_LIMIT"), -1);
}

TEST_F(Messages, SeverityOverrideTurnsInformationIntoErrors) {
  setOption("OSENV.QOR_RNG_SEVERITY", "ERROR");
  RngMethod m;
  zrnfXOR64(&m, 0);
  auto lines = journal();
  // Severity 1 would be filtered by default; the entry arrives because the override raises it to
  // 4.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, 4);
  EXPECT_NE(lines[0].text.find("64-bit XORSHIFT64*"), std::string::npos);
  // Notes are not lifted by the override.
  clearJournal();
  zrngmsg(RNG_SEV_NOTE, RNG_MSG_CHOICE, "X");
  EXPECT_TRUE(journal().empty());
}

TEST_F(Messages, AnInvalidKeywordIsReportedOnceAndCleared) {
  setOption("OSENV.QOR_RNG_MESSAGES", "LOUDLY");
  zrngmsg(RNG_SEV_ERROR, RNG_MSG_KEY_TOO_LARGE, 5ull, 4ull, "SUBKEY32");
  // The first call has emptied the option, so this one finds no bad keyword to report and the
  // default threshold admits its error.
  zrngmsg(RNG_SEV_ERROR, RNG_MSG_KEY_TOO_LARGE, 5ull, 4ull, "SUBKEY32");
  EXPECT_EQ(countJournal("'LOUDLY'"), 1);
  EXPECT_EQ(countJournal(kKeyTooLarge), 2);
  EXPECT_EQ(optionValue("OSENV.QOR_RNG_MESSAGES"), "");
}

}  // namespace
