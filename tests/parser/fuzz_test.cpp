// No input crashes or hangs the parser: random token streams and random bytes
// over the test grammar, for a bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "parser_fixture.h"

namespace {

const char* const kWords[] = {
    "TESTPROC", "DATA", "=", "pigs", "MODEL", "y", "a", "b", "*", "(", ")", "|", "@", "2", "-", "--",
    "/", "CLASS", "REF", "FIRST", "'txt'", ";", ";", ";", "CONTRAST", "ESTIMATE", "LSMEANS", ",", "1.5",
    "-3", "PARMS", "TO", "BY", "ALT", ".", ".A", "OUTPUT", "OUT", "o(keep=y)", "STORE", "CODE", "LINESIZE",
    "METABASE", "cat(READ=x)", "SLICE", "DIFF", "CONTROL", "ADJUST", "SIMULATE", "THREADS", "NO", "ID",
    "x1", "x3", ":", "_ALL_", "BY", "DESCENDING", "NOTSORTED", "WEIGHT", "RUN", "QUIT", "'01JAN2000'd",
    "NONE", "TECHNIQUE", "METHOD", "#", "'open", "INTERCEPT", "[", "]", "1e999", "zz", "lib.x", "best12.",
};

TEST(ParserFuzz, RandomTokenStreamsTerminate) {
  std::mt19937 rng(12345);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // At least a fixed number of streams, however slow the machine (sanitizer
  // builds on a loaded two-core runner), and more while time is left.
  int runs = 0;
  while (runs < 200 || std::chrono::steady_clock::now() < until) {
    std::string text = rng() % 4 ? "TESTPROC DATA=pigs; " : "";
    int n = 1 + (int)(rng() % 60);
    for (int i = 0; i < n; i++) {
      text += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
      text += rng() % 5 ? " " : "\n";
    }
    parsertest::ParseRun run;
    run.parse(text);
    // Every node that made it into the list is complete and not failed.
    for (ParsedStatement* s : run.nodes()) ASSERT_EQ(s->failed, 0) << text;
    runs++;
  }
}

TEST(ParserFuzz, RandomBytesTerminate) {
  std::mt19937 rng(777);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    std::string text;
    int n = (int)(rng() % 200);
    for (int i = 0; i < n; i++) text += (char)(rng() % 128);
    parsertest::ParseRun run;
    run.parse(text);
  }
  SUCCEED();
}

}  // namespace
