// One run of the program per observation with its checks: a program mean
// whose slope changes sign is reported once in the step, a nominal
// multinomial mean below the tolerance once.
#include <gtest/gtest.h>

#include "families/tvl_exec.h"
#include "program_fixture.h"
#include "state/tvl_state.h"

namespace {

// Counts one message number of catalog 839. The log is cleared at the start of withProgram, so the
// count covers just the latest program, even when a loop runs several.
int countMessages(int32_t number) {
  int n = 0;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 839 && e.number == number) n++;
  return n;
}

TEST(ProgramExec, ASignChangeOfTheMeanSlopeIsReportedOnce) {
  TvlProcState s{};
  TvlUserProgramFlags flags{};
  flags.assignsMu = 1;
  s.userProgramFlags = &flags;
  s.runDerivLevel = 1;
  double linp = 0, mu = 0;
  std::vector<int32_t> status;
  programtest::withProgram(
      "_MU_ = _LINP_ ** 2;",
      [&](CmpContext* c, int32_t) {
        // The context exists just while withProgram runs this body, so the state is pointed at it
        // here and the tvlexec calls stay inside.
        s.compilerContext = c;
        s.cellMu = &mu;
        CmpSymbolList *f = nullptr, *v = nullptr;
        cmplsta(&f, 1, c);
        cmplsta(&v, 1, c);
        cmplst(f, cmpsyms("_MU_", 4, c), c);
        cmplst(v, cmpsyms("_LINP_", 6, c), c);
        TvlDerivative d{};
        // The derivative of _MU_ by _LINP_ is requested before cmpgen, and its record is hung in
        // dMu for tvlexec to find.
        ASSERT_EQ(cmpder(&d.record, f, v, 101, 112, 0, 0, c), 0);
        s.dMu[0] = &d;
        ASSERT_EQ(cmpgen(c), 0);
        // The slope is 2x: 2, 4, -2, -4, 6. The sign turns at the third run and turns back at the
        // fifth, yet one message is expected and each run returns 0.
        for (double x : {1.0, 2.0, -1.0, -2.0, 3.0}) {
          linp = x;
          status.push_back(tvlexec(&s));
        }
      },
      [&](CmpContext* c) {
        cmpsyma("_LINP_", 6, QOR_CMP_NUMERIC, 8, &linp, c);
        cmpsyma("_MU_", 4, QOR_CMP_NUMERIC, 8, &mu, c);
      });
  EXPECT_EQ(status, (std::vector<int32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(countMessages(80), 1);
  EXPECT_EQ(s.errorFlag, 1);
  EXPECT_GE(s.returnCode, 4);
  EXPECT_EQ(s.meanSlopeSign, 1);
}

TEST(ProgramExec, ANominalMultinomialMeanBelowTheToleranceIsReportedOnce) {
  for (int16_t cumulative : {0, 1}) {
    TvlProcState s{};
    TvlUserProgramFlags flags{};
    flags.assignsMu = 1;
    s.userProgramFlags = &flags;
    s.distCode = 14;
    s.cumulative = cumulative;
    s.singular = 1e-8;
    // exp(-30) is about 9.4e-14, far below the tolerance of 1e-8.
    double linp = -30, mu = 0;
    programtest::withProgram(
        "_MU_ = exp(_LINP_);",
        [&](CmpContext* c, int32_t) {
          s.compilerContext = c;
          s.cellMu = &mu;
          ASSERT_EQ(cmpgen(c), 0);
          tvlexec(&s);
          // The second run meets the same small mean and must add no message.
          tvlexec(&s);
        },
        [&](CmpContext* c) {
          cmpsyma("_LINP_", 6, QOR_CMP_NUMERIC, 8, &linp, c);
          cmpsyma("_MU_", 4, QOR_CMP_NUMERIC, 8, &mu, c);
        });
    // With cumulative set, the same mean is expected to pass without the message.
    EXPECT_EQ(countMessages(81), cumulative ? 0 : 1) << cumulative;
  }
}

}  // namespace
