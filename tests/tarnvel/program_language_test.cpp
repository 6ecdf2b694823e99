// The programming-statement language on its own: programs with the values
// they must leave, the statements and limits it refuses, and the fatal runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

using programtest::number;
using programtest::text;
using programtest::withProgram;

// NaN is unequal to everything, itself included, so a case with this value is recognised by isnan
// and its result is tested with qorIsMissing instead of a comparison.
const double M = std::nan("");  // expects a missing value

struct NumberCase {
  const char* program;
  // Usually "a", but a loop's index can be the point: do i = 1 to 10 by 3 adds 1, 4, 7 and 10 to
  // 22 and leaves i at 13, the first value past the limit.
  const char* symbol;
  // For the sum, max, min and mean case this is 5 - 1 + 2 + 2 = 8: those functions pass over
  // missing arguments, while the + operator would make the whole result missing.
  double expected;
};

// Each case is compiled alone and run once.
const NumberCase kNumbers[] = {
    {"a = 1 + 2 * 3;", "a", 7},
    {"a = -2**2;", "a", -4},
    {"a = 2**-1;", "a", 0.5},
    {"a = 2**3**2;", "a", 512},
    {"a = (1 + 2) * 3 - 8 / 4 / 2;", "a", 8},
    {"a = 1 < 2 and 3 > 4 or 0;", "a", 0},
    {"a = 1 < 2 & (3 > 4 | 1);", "a", 1},
    {"a = not 0 + 1;", "a", 2},
    {"a = 3 >< 5;", "a", 3},
    {"a = 3 <> 5;", "a", 5},
    {"a = 2 ** 3 >< 4;", "a", 8},  // groups from the right: 2 ** (3 >< 4)
    {"a = 4 max 9;", "a", 9},
    {"a = (1 eq 1) + (2 ne 2) + (3 ge 3) + (2 lt 1) + (2 le 2) + (5 gt 4);", "a", 4},
    {"a = 5 in (1, 5, 7);", "a", 1},
    {"a = 4 not in (1 5 7);", "a", 1},
    // Missing values: propagate, compare below every number, ._ < . < .A < .Z.
    {"a = . + 1;", "a", M},
    {"a = (. < -1e300);", "a", 1},
    {"a = (.A > .) + (._ < .) + (.Z < -5) + (.A = .);", "a", 3},
    {"a = . >< 3;", "a", M},
    {"a = missing(.B) + missing(0);", "a", 1},
    {"a = sum(., 2, 3) + max(., -1) + min(4, ., 2) + mean(1, ., 3);", "a", 8},
    {"a = 1 / 0;", "a", M},
    {"a = log(-1);", "a", M},
    {"a = sqrt(16) + abs(-2) + exp(0) + log(exp(2)) + log10(1000);", "a", 12},
    {"a = round(2.345, 0.01) * 100;", "a", 235},
    {"a = round(0.25, 0.1) + int(-2.7) + floor(-2.5) + ceil(2.1) + mod(7, 3);", "a", 0.3 - 2 - 3 + 3 + 1},
    {"a = lgamma(5) - log(24);", "a", 0},
    {"a = gamma(5);", "a", 24},
    {"a = probnorm(0) + probit(0.5);", "a", 0.5},
    {"a = digamma(1) + 0.5772156649015329;", "a", 0},
    {"a = trigamma(1) - 3.141592653589793**2 / 6;", "a", 0},
    {"a = sin(0) + cos(0) + tan(0) + atan(1) * 4;", "a", 1 + 3.141592653589793},
    // Tests of a variable against constants, joined by OR, and values stored as they stand.
    {"x = .A; if (x = .) or (x < 0) then a = 1; else a = 2;", "a", 1},
    {"x = .; if (x = .) or (x < 0) then a = 1; else a = 2;", "a", 1},
    {"x = 5; if (x < 1) or (x > 4) then a = -1e20; else a = x;", "a", -1e20},
    {"x = 3; if (x < 1) or (x > 4) then a = -1e20; else a = x;", "a", 3},
    {"x = 0.5; if (x) then a = 1; else a = 2;", "a", 1},
    {"x = .; if (x) then a = 1; else a = 2;", "a", 2},
    {"x = 4; y = x; a = y + 1;", "a", 5},
    {"x = .; a = -.;", "a", M},
    {"x = .; a = -x;", "a", M},
    {"x = 3; a = -x * 2;", "a", -6},
    {"x = .; a = exp(x);", "a", M},
    {"a = exp(1000);", "a", M},
    {"x = 0; a = log(x);", "a", M},
    {"x = 2; a = log(exp(x)) - 2;", "a", 0},
    {"x = 1000; a = exp(x);", "a", M},
    {"x = 2; a = exp(x); b = log(a);", "b", 2},
    // Statements.
    {"if 2 > 1 then a = 1; else a = 2;", "a", 1},
    {"x = 150; if x < 100 then a = 1; else if x < 200 then a = 2; else a = 3;", "a", 2},
    {"if . then a = 1; else a = 0;", "a", 0},
    {"if 1 then do; a = 1; a = a + 1; end; else do; a = 5; end;", "a", 2},
    {"x = 2; select (x); when (1) a = 10; when (2, 3) a = 20; otherwise a = 30; end;", "a", 20},
    {"x = 9; select (x); when (1) a = 10; otherwise a = 30; end;", "a", 30},
    {"x = 9; select; when (x > 5) a = 1; otherwise a = 2; end;", "a", 1},
    {"x = 9; a = 0; select (x); when (1) a = 10; otherwise; end;", "a", 0},
    {"length k $4; k = 'mid'; select (k); when ('small') a = 1; when ('mid') a = 2; otherwise a = 3; end;", "a", 2},
    {"a = 0; do i = 1 to 10 by 3; a = a + i; end;", "a", 22},
    {"a = 0; do i = 1 to 10 by 3; a = a + i; end;", "i", 13},
    {"a = 0; do i = 5 to 1 by -2; a = a * 10 + i; end;", "a", 531},
    {"a = 0; do i = 1 to 0; a = 1; end;", "a", 0},
    {"a = 0; do while (a < 5); a = a + 1; end;", "a", 5},
    {"a = 10; do until (a > 12); a = a + 1; end;", "a", 13},
    {"a = 10; do until (1); a = a + 1; end;", "a", 11},
    {"a = 0; do j = 1, 4, 9; a = a + j; end;", "a", 14},
    {"a = 0; do i = 1 to 10 while (a < 6); a = a + i; end;", "a", 6},
    {"a = 0; do i = 1 to 10 until (a > 6); a = a + i; end;", "a", 10},
    {"do i = 1 to 100; if i > 3 then leave; a = i; end;", "a", 3},
    {"a = 0; do i = 1 to 5; if mod(i, 2) = 0 then continue; a = a + i; end;", "a", 9},
    {"a = 0; do i = 1 to 3; do j = 1 to i; a = a + 1; end; end;", "a", 6},
    {"a = 0; do; a = 7; end;", "a", 7},
    {"array v[3] a1 a2 a3; do i = 1 to 3; v[i] = i * i; end; a = a1 + a2 + a3;", "a", 14},
    {"array t[3] _temporary_ (5 6 7); a = t{2} + t(3);", "a", 13},
    {"array w{*} p q; p = 2; q = 3; a = w[1] * w[2];", "a", 6},
    {"array r[0:2] _temporary_ (1 2 3); a = r[0] + r[2];", "a", 4},
    {"a = .; b = a + 1;", "b", M},
    {"'odd name'n = 3; a = 'odd name'n * 2;", "a", 6},
    {"label a = 'A label'; a = 1;", "a", 1},
    {"__pgsegment__; a = 4; __procinsert__;", "a", 4},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NumberCase. With it a failed parameter is shown as its program text rather than as raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.program; }

class ProgramValue : public testing::TestWithParam<NumberCase> {};

// The program is checked, generated and run inside the step, and the results are copied to locals
// because the context and its symbols are gone once withProgram returns.
TEST_P(ProgramValue, RunLeavesTheExpectedValue) {
  const NumberCase& c = GetParam();
  double value = 0;
  // An ASSERT inside the lambda leaves just the lambda, and the checks below still run. The -1
  // left in gen then makes them fail too.
  int32_t gen = -1, status = -1;
  withProgram(c.program, [&](CmpContext* ctx, int32_t kept) {
    ASSERT_GT(kept, 0);
    int32_t all = 0, syntax = 0, limits = 0;
    cmpdfla(nullptr, 0, 0, 0, 1, ctx);
    EXPECT_EQ(cmpchck(1, &all, &syntax, &limits, ctx), 0);
    gen = cmpgen(ctx);
    status = cmpfrun(ctx);
    value = number(ctx, c.symbol);
  });
  EXPECT_EQ(gen, 0) << c.program;
  // Statuses 1 and 2 are let through because many cases make missing values on purpose, such as 1
  // / 0. Status 3 is what a fatal run returns.
  EXPECT_LT(status, 3) << c.program;
  // The tolerance is absolute up to 1 and relative above it: 1e-12 for an expected 0, but 1e8 for
  // the expected -1e20, where a fixed 1e-12 would be finer than a double can resolve.
  if (std::isnan(c.expected)) EXPECT_TRUE(qorIsMissing(value)) << c.program << " gave " << value;
  else EXPECT_NEAR(value, c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected))) << c.program;
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramValue, testing::ValuesIn(kNumbers),
                         [](const testing::TestParamInfo<NumberCase>& info) {
                           // Test names may hold just letters, digits and underscores, so the
                           // program text can't serve. The index follows the row's place in the
                           // table: a row put in the middle renumbers those after it.
                           return "Case" + std::to_string(info.index);
                         });

// Texts are compared with their trailing blanks, so each case fixes the length of a result as well
// as its characters.
struct TextCase {
  const char* program;
  const char* symbol;
  const char* expected;  // the whole blank-padded value
};

// A variable without a LENGTH takes the width of what it is assigned: c = 'Hello' is 5 wide, and
// substr(c, 2, 3) keeps that width, giving "ell" and two blanks. A $6 variable joined with 'x'
// gives 7 characters.
const TextCase kTexts[] = {
    {"length c $6; c = 'ab'; d = upcase(c) || 'x';", "d", "AB    x"},
    {"c = 'Hello'; d = substr(c, 2, 3);", "d", "ell  "},
    {"c = substr('abcdef', 3);", "c", "cdef  "},
    {"c = left('  ab');", "c", "ab  "},
    {"c = trim('ab  ') || 'c';", "c", "abc  "},  // TRIM keeps its argument's length
    {"length w $5; w = 'abcde'; substr(w, 2, 2) = 'XY';", "w", "aXYde"},
    {"length w $3; w = 'abcdef';", "w", "abc"},
    {"length kind $8; x = 6; select (x); when (4) kind = 'small'; when (6) kind = 'mid'; otherwise kind = 'big'; end;",
     "kind", "mid     "},
    {"c = upcase(left(substr('  clog', 1, 4)));", "c", "CL    "},  // SUBSTR keeps its source's length
    {"array s[2] $ 3 _temporary_ ('ab' 'cd'); c = s[2] || s[1];", "c", "cd ab "},
    // Texts longer than a short string's inline buffer: each string operation
    // frees what it held (the address sanitizer's leak check sees it).
    {"length w $40; array t[1] $ 40 _temporary_; t[1] = 'the first of two long texts, 36 bytes';"
     "w = t[1]; substr(w, 5, 5) = 'FIRST plus'; e = (w = t[1]); c = trim(w) || ' with a tail of 25 bytes';",
     "c", "the FIRST of two long texts, 36 bytes with a tail of 25 bytes   "},  // TRIM keeps 40
};

TEST(ProgramText, CharacterFunctionsAndLengths) {
  for (const TextCase& c : kTexts) {
    std::string value;
    withProgram(c.program, [&](CmpContext* ctx, int32_t) {
      cmpdfla(nullptr, 0, 0, 0, 1, ctx);
      ASSERT_EQ(cmpgen(ctx), 0) << c.program;
      cmpfrun(ctx);
      value = text(ctx, c.symbol);
    });
    EXPECT_EQ(value, c.expected) << c.program;
  }
  double n = 0;
  // LENGTH leaves out trailing blanks, so 3 * 10 = 30. INDEX finds 'll' at position 3, and texts
  // that differ just in trailing blanks compare equal, adding 100: 133 in all.
  withProgram("c = 'abc  '; a = length(c) * 10 + index('hello', 'll') + ('POI' = 'POI ') * 100;",
              [&](CmpContext* ctx, int32_t) {
                ASSERT_EQ(cmpgen(ctx), 0);
                cmpfrun(ctx);
                n = number(ctx, "a");
              });
  EXPECT_EQ(n, 133);
}

// Three kinds of storage over three runs: cnt is retained and counts up from 0, x is reset to
// missing before each run, so x + 1 stays missing, and _own_ lives in a variable of the test.
TEST(ProgramRuns, ComputedVariablesStartMissingUnlessRetained) {
  std::vector<double> counts, plain, procedure;
  double own = 5;
  withProgram("retain cnt 0; cnt = cnt + 1; x = x + 1; y = _own_ + 1; _own_ = y;", [&](CmpContext* ctx, int32_t) {
    // Bound after the statements are kept but before cmpgen, so the generated program reads and
    // writes own directly: 5 becomes 6, 7 and 8.
    cmpsyma("_own_", 5, QOR_CMP_NUMERIC, 8, &own, ctx);
    ASSERT_EQ(cmpgen(ctx), 0);
    for (int i = 0; i < 3; i++) {
      cmpfrun(ctx);
      counts.push_back(number(ctx, "cnt"));
      plain.push_back(number(ctx, "x"));
      procedure.push_back(own);
    }
  });
  EXPECT_EQ(counts, (std::vector<double>{1, 2, 3}));
  // Checked one by one, since a vector comparison would find missing values unequal even to
  // themselves.
  for (double v : plain) EXPECT_TRUE(qorIsMissing(v));
  EXPECT_EQ(procedure, (std::vector<double>{6, 7, 8}));  // the procedure's storage keeps its value
}

// The second statement has a missing operand in each run, while the first divides by zero just in
// runs one and three. The status is that of the worse problem, hence 2, 1, 2.
TEST(ProgramRuns, ProblemsAreCountedAndReportedOncePerKind) {
  int32_t s1 = -1, s2 = -1, s3 = -1;
  withProgram("d = 1 / x; e = . + 1;", [&](CmpContext* ctx, int32_t) {
    double x = 0;
    cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &x, ctx);
    ASSERT_EQ(cmpgen(ctx), 0);
    s1 = cmpfrun(ctx);
    // Each run's status is handed to cmppxrc before the next run starts, as the other tests that
    // look for run messages do.
    cmppxrc(s1);
    x = 2;
    s2 = cmpfrun(ctx);
    cmppxrc(s2);
    x = 0;
    s3 = cmpfrun(ctx);
    cmppxrc(s3);
  });
  EXPECT_EQ(s1, 2);  // a division by zero (and a missing operand)
  EXPECT_EQ(s2, 1);  // only the missing operand
  EXPECT_EQ(s3, 2);
  int divisions = 0;
  // The log outlives the step. The entry must carry the total of 2, which is reached at the third
  // run, and still there may be just one entry.
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 130 && e.number == 12) {
      divisions++;
      // Stops the test before the arguments are indexed, if the entry has fewer than two.
      ASSERT_GE(e.args.size(), 2u);
      EXPECT_EQ(e.args[0], "2");  // two divisions in the step
      EXPECT_EQ(e.args[1], "1");  // first at the first run
    }
  EXPECT_EQ(divisions, 1);
  EXPECT_NE(qortest::findMessage(130, 11), nullptr);
}

// Runs taken as made (a procedure reused a run's values for the same
// observation): they count in the observation counter and the problems as
// the runs would have.
TEST(ProgramRuns, RunsTakenAsMadeCountLikeRunsMade) {
  int64_t before[3] = {-1, -1, -1}, after[3] = {-1, -1, -1};
  // n copies _N_, so the last run shows how far the observation counter has moved.
  withProgram("d = 1 / x; n = _n_;", [&](CmpContext* ctx, int32_t) {
    double x = 2;
    cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &x, ctx);
    ASSERT_EQ(cmpgen(ctx), 0);
    cmppxrc(cmpfrun(ctx));
    x = 0;
    cmppxrc(cmpfrun(ctx));
    cmpprbg(ctx, before);
    // Slot 1 holds the divisions by zero. One real run made 1, the two added here give 3, and the
    // last run, with x still 0, brings the total in the message to 4.
    const int64_t repeated[3] = {0, 2, 0};
    // Four runs are added to the two made, so the next run is number 7.
    cmpprba(ctx, 4, repeated);  // two runs of each observation
    cmpprbg(ctx, after);
    cmppxrc(cmpfrun(ctx));
    EXPECT_EQ(number(ctx, "n"), 7);  // the runs taken as made advanced _N_
  });
  EXPECT_EQ(before[1], 1);
  EXPECT_EQ(after[1], 3);
  EXPECT_EQ(after[0], 0);
  const auto* m = qortest::findMessage(130, 12);
  ASSERT_NE(m, nullptr);
  ASSERT_GE(m->args.size(), 2u);
  EXPECT_EQ(m->args[0], "4");
  EXPECT_EQ(m->args[1], "2");  // the run that made the first one
}

// Whether every run of a program depends on its observation alone: p is a
// symbol of the procedure (its storage keeps its value from run to run), flag
// a setting of the procedure that no statement assigns.
struct IndependenceCase {
  const char* program;
  double flag;
  // 1 when a run's results can't depend on earlier runs, 0 when they may.
  int32_t independent;
};

// What decides is whether p can be read before the run has surely assigned it. An IF on y counts
// as uncertain although y was just set to 2, so both branches must assign p, while an IF on flag
// is settled by its current value. A loop may run zero times. In the array case v[1] is p, yet
// reading q gives 0: a store through an array counts against its other elements as well.
const IndependenceCase kIndependence[] = {
    {"a = x + 1; b = a * 2;", 1, 1},
    {"a = 1; a = a + 1;", 1, 1},  // a starts each run missing
    {"retain c 0; c = c + 1;", 1, 0},
    {"a = _n_ * 2;", 1, 0},
    {"b = p; p = 1;", 1, 0},
    {"p = 1; b = p;", 1, 1},
    {"p = p + 1;", 1, 0},
    {"y = 2; if y > 1 then p = 1; b = p;", 1, 0},
    {"y = 2; if y > 1 then p = 1; else p = 2; b = p;", 1, 1},
    {"if 1 then do; p = 1; b = p; end;", 1, 1},
    {"if (flag) then p = 1; b = p;", 1, 1},
    {"if (flag) then p = 1; b = p;", 0, 1},  // p is never assigned: the procedure's value
    {"if (flag) then b = 1; else b = p; p = 3;", 0, 0},
    {"do i = 1 to 3; p = i; end; b = p;", 1, 0},  // the loop may not run
    {"do i = 1 to 3; p = i; b = p; end;", 1, 1},
    {"y = 2; select (y); when (1) p = 1; otherwise p = 2; end; b = p;", 1, 1},
    {"y = 2; select (y); when (1) p = 1; end; b = p;", 1, 0},
    {"array v[2] p q; v[1] = 1; b = q;", 1, 0},
};

TEST(ProgramRuns, RunsThatDependOnTheObservationAlone) {
  for (const IndependenceCase& c : kIndependence) {
    int32_t independent = -1;
    double p = 5, q = 6, flag = c.flag;
    withProgram(
        c.program, [&](CmpContext* ctx, int32_t kept) {
          ASSERT_GT(kept, 0) << c.program;
          // Asked of the kept statements alone: no cmpgen or cmpfrun comes first.
          independent = cmprowi(ctx);
        },
        [&](CmpContext* ctx) {
          // The bindings are made in setup, before the statements are kept, so p, q and flag are
          // known as the procedure's. Names not bound here, such as a, b and y, are the program's
          // own and start each run missing.
          cmpsyma("p", 1, QOR_CMP_NUMERIC, 8, &p, ctx);
          cmpsyma("q", 1, QOR_CMP_NUMERIC, 8, &q, ctx);
          cmpsyma("flag", 4, QOR_CMP_NUMERIC, 8, &flag, ctx);
        });
    EXPECT_EQ(independent, c.independent) << c.program << " (flag " << c.flag << ")";
  }
}

// Used for refused programs and for fatal runs alike; message is a number in catalog 130.
struct RefusedCase {
  const char* program;
  int32_t message;
};

// Statements and limits the compiler refuses, each with its message and no crash.
TEST(ProgramChecks, RefusedStatementsAndLimitsHaveTheirMessages) {
  // These are turned away while the text is being kept: keepProgramText gives -1 and the context
  // holds error 3000, with no call of cmpchck or cmpgen.
  const RefusedCase kCases[] = {
      {"file 'x.txt'; put a;", 2}, {"put a;", 2},          {"call system('ls');", 2}, {"goto here;", 2},
      {"stop;", 2},                {"return;", 2},         {"delete;", 2},            {"link here;", 2},
      {"include 'f';", 2},         {"function f(x);", 2}, {"subroutine s;", 2},
  };
  for (const RefusedCase& c : kCases) {
    int32_t kept = 0, code = 0;
    withProgram(c.program, [&](CmpContext* ctx, int32_t k) {
      kept = k;
      // Copied here because the context ends with withProgram.
      code = ctx->compileError;
    });
    EXPECT_EQ(kept, -1) << c.program;
    EXPECT_EQ(code, 3000) << c.program;
    EXPECT_NE(qortest::findMessage(130, c.message), nullptr) << c.program;
  }
  // 400 nested parentheses and 300 nested IFs are both expected to exceed the nesting limit,
  // message 3, instead of exhausting the stack.
  std::string deep = "a = ";
  for (int i = 0; i < 400; i++) deep += "(";
  deep += "1";
  for (int i = 0; i < 400; i++) deep += ")";
  deep += ";";
  std::string nested;
  for (int i = 0; i < 300; i++) nested += "if 1 then ";
  nested += "a = 1;";
  // The last two rows point into deep and nested, so those strings must not change or go away
  // while the table is in use.
  const RefusedCase kCompile[] = {
      {"a = 1 +;", 1},
      {"do i = 1 to 3; a = i;", 6},
      {"array a[20000000];", 7},
      {"length c $40000;", 8},
      {"a = nofunction(1);", 9},
      {"a = exp(1, 2);", 10},
      {"c = 'x'; a = c + 1;", 4},
      {"end;", 1},
      {"when (1) a = 1;", 1},
      {deep.c_str(), 3},
      {nested.c_str(), 3},
  };
  for (const RefusedCase& c : kCompile) {
    int32_t check = 0, gen = 0, all = 0, syntax = 0, limits = 0;
    withProgram(c.program, [&](CmpContext* ctx, int32_t) {
      cmpdfla(nullptr, 0, 0, 0, 1, ctx);
      check = cmpchck(1, &all, &syntax, &limits, ctx);
      // Called even though the check has failed, to show that generation refuses the program too.
      gen = cmpgen(ctx);
    });
    EXPECT_NE(check, 0) << c.program;
    EXPECT_GT(all, 0) << c.program;
    // Nesting, array size and character length are limits of the compiler;
    // the rest are errors of the program.
    const bool limit = c.message == 3 || c.message == 7 || c.message == 8;
    // Each program has errors of one kind, so one counter equals the total and the other is 0:
    // length c $40000 counts under limits, a = 1 + under syntax.
    EXPECT_EQ(limits, limit ? all : 0) << c.program;
    EXPECT_EQ(syntax, limit ? 0 : all) << c.program;
    EXPECT_NE(gen, 0) << c.program;
    EXPECT_NE(qortest::findMessage(130, c.message), nullptr) << c.program;
  }
}

// These programs compile cleanly, and what stops them shows up just when they run.
TEST(ProgramRuns, FatalRunsStopWithStatusThree) {
  // Subscripts 3 and 0 fall outside an array of two. The two loops have conditions that don't let
  // them end, so the run has to break them off itself, or this test would hang.
  const RefusedCase kCases[] = {
      {"array v[2] a b; i = 3; v[i] = 1;", 15},
      {"array v[2] a b; x = v[0];", 15},
      {"do while (1); end;", 14},
      {"a = 0; do until (0); a = a + 1; end;", 14},
      {"abort;", 16},
  };
  for (const RefusedCase& c : kCases) {
    int32_t status = 0;
    withProgram(c.program, [&](CmpContext* ctx, int32_t) {
      ASSERT_EQ(cmpgen(ctx), 0) << c.program;
      status = cmpfrun(ctx);
      // Passed on inside the step; the message is looked up after the step has ended.
      cmppxrc(status);
    });
    EXPECT_EQ(status, 3) << c.program;
    EXPECT_NE(qortest::findMessage(130, c.message), nullptr) << c.program;
  }
}

}  // namespace
