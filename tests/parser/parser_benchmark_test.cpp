// Benchmark, not part of the normal run:
//   test_parser --gtest_also_run_disabled_tests --gtest_filter='*Benchmark*'
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "parser_fixture.h"

namespace {

TEST(ParserBenchmark, DISABLED_TenThousandStatements) {
  const char* mix[] = {
      "MODEL y = a b*c a(b) x1-x3 / SOLUTION CL ALPHA=0.05 OUTP=po(keep=y);\n",
      "CONTRAST 'a vs b' a 1 -1, b 1 -1 | c 1 / E SINGULAR=1e-8;\n",
      "LSMEANS a b / DIFF=CONTROL('1' '2') ADJUST=SIMULATE(SEED=1 ACC=0.01) ALPHA=0.1;\n",
      "PARMS (1 2 TO 10 BY 2) (.5, -1 TO -3 BY -1);\n",
      "CLASS a b(REF=FIRST) sex(REF='F') / TRUNCATE=8;\n",
      "OUTPUT OUT=o(where=(x=1)) P=pred;\n",
      "ESTIMATE 'e' a 1 b -1 / DIVISOR=2;\n",
      "ID x1-x3 _CHARACTER_;\n",
  };
  std::string text = "TESTPROC DATA=pigs;\n";
  const int n = 10000;
  // The mix has eight entries, so each appears 1250 times.
  for (int i = 0; i < n; i++) text += mix[i % 8];
  parsertest::ParseRun run;
  run.effects.state.callback = nullptr;  // time the parser, not the stand-in's event log
  // The text is built before the clock starts; the timed span covers loading the anchor and
  // parsing.
  auto t0 = std::chrono::steady_clock::now();
  run.parse(text);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A message would mean that error handling was timed as well; the test stops before printing a
  // rate for such a run.
  ASSERT_EQ(run.messages.size(), 0u);
  // n + 1 counts the TESTPROC statement in front of the mix.
  std::printf("parsed %d statements (%zu bytes) in %.3f s: %.0f statements/s, %.1f MB/s\n", n + 1, text.size(), s,
              (n + 1) / s, text.size() / s / 1e6);
}

}  // namespace
