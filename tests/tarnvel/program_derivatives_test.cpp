// Symbolic derivatives of programs against finite differences: random
// programs with IF, SELECT, DO loops and arrays, derivatives to the third
// order; closed forms; mixed derivatives of two variables; dependencies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

using programtest::withProgram;

// Builds the text of a random program in the variable x. One generator drives every draw, so a
// seed gives the same program each time with one standard library; the results of the std
// distributions may differ between libraries, which is why failures print the program and not only
// the seed.
class RandomProgram {
 public:
  explicit RandomProgram(unsigned seed) : rng_(seed) {}

  // Each statement is built from the names in leaves_, and its own target is added only
  // afterwards. An expression therefore reads x or variables that are already set, and f at the
  // end can depend on x through any of the branches and loops before it.
  std::string make() {
    std::string p;
    leaves_ = {"x"};
    p += "t1 = atan(" + expr(2) + ");\n";
    leaves_.push_back("t1");
    // The two arms differ, so t2 jumps where x passes the constant. That constant stays within
    // [-0.5, 0.5], and the finite difference test relies on this when it picks its points.
    p += "if x > " + constant(-0.5, 0.5) + " then t2 = sin(" + expr(2) + "); else t2 = " + expr(2) + " / 3;\n";
    leaves_.push_back("t2");
    // The selector takes whole values that change at quarter points of x. The two WHEN lists are
    // drawn separately and may share a value. For x = 1.4 the selector is round(2.8) = 3, which
    // the second list holds whatever was drawn.
    p += "select (round(x * 2)); when (" + std::to_string(pick(-2, 2)) + ") t3 = " + expr(2) +
         "; when (" + std::to_string(pick(-2, 2)) + ", 3) t3 = atan(" + expr(2) + "); otherwise t3 = cos(" + expr(2) +
         "); end;\n";
    leaves_.push_back("t3");
    // Neither i nor acc is a leaf yet, so the drawn expression E is the same in each pass and the
    // loop gives sin(E) * (1 + 2 + 3) / 3 = 2 * sin(E). The derivative must be carried through acc
    // from pass to pass.
    p += "acc = 0; do i = 1 to 3; acc = acc + i * sin(" + expr(2) + ") / 3; end;\n";
    leaves_.push_back("acc");
    // The elements are set through the index but read later by their own names, so a derivative
    // stored for a[k] must be found again under a1 and a2: a1 = atan(E), a2 = atan(2 * E).
    p += "array a[2] a1 a2; do k = 1 to 2; a[k] = atan(k * " + expr(1) + "); end;\n";
    leaves_.push_back("a1");
    leaves_.push_back("a2");
    // The body runs with s = 1 and s = 2 and overwrites t4, so the last pass counts: t4 = 2 * t1 +
    // a2.
    p += "s = 0; do while (s < 2); s = s + 1; t4 = t1 * s + a2; end;\n";
    leaves_.push_back("t4");
    p += "f = " + expr(3) + ";\n";
    return p;
  }

 private:
  // Every draw advances this state, so one more or one fewer draw anywhere changes all the text
  // after it for every seed.
  std::mt19937 rng_;
  // The names an expression may read at this point of the program; never empty when leaf() runs,
  // since make() starts it with x.
  std::vector<std::string> leaves_;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // A negative constant gets parentheses so that its sign does not run into an operator before it:
  // -0.5 becomes (-0.500), and a difference reads (x - (-0.500)).
  std::string constant(double lo, double hi) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", std::uniform_real_distribution<double>(lo, hi)(rng_));
    return std::string(b[0] == '-' ? "(" : "") + b + (b[0] == '-' ? ")" : "");
  }
  // One leaf in five is a constant on average, so a subexpression, or even a whole program, may
  // turn out not to depend on x.
  std::string leaf() {
    if (pick(0, 4) == 0) return constant(-2, 2);
    return leaves_[(size_t)pick(0, (int)leaves_.size() - 1)];
  }
  // Both operands are drawn to the full depth even where the chosen form uses only the first. The
  // forms keep their functions inside their domains for finite operands: the divisor 1.5 + sin is
  // at least 0.5, the arguments of log and sqrt are at least 1, that of lgamma at least 1.5, and
  // the power has a base in [1, 3] and an exponent in [0.75, 1.25]. A new form needs the same
  // care, or the finite differences meet a pole.
  std::string expr(int depth) {
    if (depth == 0) return leaf();
    const std::string a = expr(depth - 1), b = expr(depth - 1);
    switch (pick(0, 13)) {
      case 0: return "(" + a + " + " + b + ")";
      case 1: return "(" + a + " - " + b + ")";
      case 2: return "(" + a + " * " + b + ")";
      case 3: return "(" + a + " / (1.5 + sin(" + b + ")))";
      case 4: return "(" + a + ")**2";
      case 5: return "(1 + (" + a + ")*(" + a + "))**0.5";
      case 6: return "exp(sin(" + a + "))";
      case 7: return "log(1 + (" + a + ")**2)";
      case 8: return "sqrt(2 + cos(" + a + "))";
      case 9: return "lgamma(1.5 + (" + a + ")*(" + a + "))";
      case 10: return "probnorm(" + a + ")";
      case 11: return "(2 + sin(" + a + "))**(1 + cos(" + b + ") / 4)";
      case 12: return "atan(" + a + " * " + b + ")";
      default: return "-" + a;
    }
  }
};

struct Values {
  double f = 0, d1 = 0, d2 = 0, d3 = 0;
};

// f and its three derivatives in x at each point.
std::vector<Values> derivativesAt(const std::string& program, const std::vector<double>& points, int* counts) {
  std::vector<Values> out;
  withProgram(program, [&](CmpContext* c, int32_t kept) {
    ASSERT_GT(kept, 0) << program;
    double x = 0;
    // Binds x to the local variable, so a run sees a new point as soon as x is assigned, without
    // generating the code again.
    CmpSymbol* xs = cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &x, c);
    CmpSymbol* fs = cmpsyms("f", 1, c);
    ASSERT_NE(fs, nullptr);
    CmpSymbolList *fl = nullptr, *vl = nullptr;
    cmplsta(&fl, 1, c);
    cmplsta(&vl, 1, c);
    cmplst(fl, fs, c);
    cmplst(vl, xs, c);
    CmpDerivative r1{}, r2{}, r3{};
    ASSERT_EQ(cmpder(&r1, fl, vl, 101, 112, 0, 0, c), 0);
    ASSERT_EQ(cmpder(&r2, r1.list, vl, 201, 112, 0, 0, c), 0);
    ASSERT_EQ(cmpder(&r3, r2.list, vl, 301, 112, 0, 0, c), 0);
    counts[0] = r1.count;
    counts[1] = r2.count;
    counts[2] = r3.count;
    // The code is generated once, after all three orders are requested, and then serves every
    // point.
    ASSERT_EQ(cmpgen(c), 0) << program;
    for (double p : points) {
      x = p;
      int32_t a = 0, b = 0;
      const int32_t status = cmprun(0, 0, 0, 1, 1, 3, 1, 1, &a, &b, c);
      EXPECT_LT(status, 3);
      Values v;
      v.f = *static_cast<double*>(fs->value);
      // The item is read even where the count is 0: for f = 5 it holds the derivative 0 that
      // ClosedForms expects.
      v.d1 = *static_cast<double*>(r1.list->items[0]->value);
      v.d2 = *static_cast<double*>(r2.list->items[0]->value);
      v.d3 = *static_cast<double*>(r3.list->items[0]->value);
      out.push_back(v);
    }
  });
  return out;
}

// True within 0.025 of a point where round(2x) jumps. For x = 0.74 the fraction of 1.48 is 0.48,
// which is 0.02 from the half, so the point is refused; for x = 0.8 it is 0.6 and the point is
// kept. Taking floor makes the fraction right for negative x too: -1.48 gives 0.52.
bool nearHalfPoint(double x) {
  // round(2x) changes at quarter points; the IF threshold lies in [-0.5, 0.5].
  const double q = x * 2 - std::floor(x * 2);
  return std::fabs(q - 0.5) < 0.05;
}

TEST(ProgramDerivatives, RandomProgramsAgreeWithFiniteDifferences) {
  // With central differences the truncation error falls as h squared and the rounding error grows
  // as 1 / h; at 1e-5 both are near 1e-11 for values of order 1, well below the tolerance of 1e-6.
  const double h = 1e-5;
  int checked = 0;
  for (unsigned seed = 1; seed <= 40; seed++) {
    RandomProgram gen(seed);
    const std::string program = gen.make();
    // A generator of its own, so the points do not depend on how many draws the program text took.
    std::mt19937 rng(seed * 7919u);
    std::vector<double> centres;
    while (centres.size() < 3) {
      const double x = std::uniform_real_distribution<double>(-1.4, 1.4)(rng);
      // Beyond 0.55 the centre and its neighbours at distance h lie on one side of the IF
      // threshold. A step across a jump would make the difference quotient meaningless.
      if (!nearHalfPoint(x) && std::fabs(x) > 0.55) centres.push_back(x);
    }
    std::vector<double> points;
    // Three points per centre in the order centre, up, down; the indices 3 * k, 3 * k + 1 and 3 *
    // k + 2 below depend on it.
    for (double x : centres)
      for (double dx : {0.0, h, -h}) points.push_back(x + dx);
    int counts[3] = {};
    const std::vector<Values> v = derivativesAt(program, points, counts);
    ASSERT_EQ(v.size(), points.size()) << program;
    EXPECT_LE(counts[0], 1) << program;
    for (size_t k = 0; k < centres.size(); k++) {
      const Values& c = v[3 * k];
      const Values& up = v[3 * k + 1];
      const Values& down = v[3 * k + 2];
      const double fd1 = (up.f - down.f) / (2 * h);
      // The second and third orders difference the symbolic derivative one order below.
      // Differencing f itself twice would divide its rounding error by h squared and lose the
      // tolerance.
      const double fd2 = (up.d1 - down.d1) / (2 * h);
      const double fd3 = (up.d2 - down.d2) / (2 * h);
      EXPECT_NEAR(c.d1, fd1, 1e-6 * (1 + std::fabs(fd1))) << "seed " << seed << " x " << centres[k] << "\n" << program;
      EXPECT_NEAR(c.d2, fd2, 1e-6 * (1 + std::fabs(fd2))) << "seed " << seed << " x " << centres[k] << "\n" << program;
      EXPECT_NEAR(c.d3, fd3, 1e-6 * (1 + std::fabs(fd3))) << "seed " << seed << " x " << centres[k] << "\n" << program;
      checked++;
    }
  }
  EXPECT_EQ(checked, 120);
}

// One run of a program per point at derivative level 3, with the reuse of
// repeated expressions on or off and the fused instructions on or off (off:
// the plain stack code of the tree): the bits of f and its derivatives, each
// run's status and the problem counts with their first observations.
struct Trace {
  std::vector<uint64_t> bits;
  std::vector<int64_t> problems;
  size_t codeSize = 0;
};
// The switches are global, so they are set before the program is built and both turned on again at
// the end. A failed ASSERT leaves only the lambda, so the resetting still runs and later tests are
// not affected.
Trace traceRuns(const std::string& program, const std::vector<double>& points, bool reuse, bool fused = true) {
  Trace t;
  qor::host::compiler::setCommonSubexpressions(reuse);
  qor::host::compiler::setPeephole(fused);
  withProgram(program, [&](CmpContext* c, int32_t kept) {
    ASSERT_GT(kept, 0) << program;
    double x = 0;
    CmpSymbol* xs = cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &x, c);
    CmpSymbol* fs = cmpsyms("f", 1, c);
    ASSERT_NE(fs, nullptr);
    CmpSymbolList *fl = nullptr, *vl = nullptr;
    cmplsta(&fl, 1, c);
    cmplsta(&vl, 1, c);
    cmplst(fl, fs, c);
    cmplst(vl, xs, c);
    CmpDerivative r1{}, r2{}, r3{};
    ASSERT_EQ(cmpder(&r1, fl, vl, 101, 112, 0, 0, c), 0);
    ASSERT_EQ(cmpder(&r2, r1.list, vl, 201, 112, 0, 0, c), 0);
    ASSERT_EQ(cmpder(&r3, r2.list, vl, 301, 112, 0, 0, c), 0);
    ASSERT_EQ(cmpgen(c), 0) << program;
    const CompilerProgram* prog = qor::host::compiler::programOf(c);
    t.codeSize = prog->code->code[3].size();
    for (double p : points) {
      x = p;
      int32_t a = 0, b = 0;
      // Five entries per point: the status, f and the three derivatives. Kept as bits, a NaN
      // equals itself and 0 differs from -0, which comparing doubles would not give.
      t.bits.push_back((uint64_t)cmprun(0, 0, 0, 1, 1, 3, 1, 1, &a, &b, c));
      for (const CmpSymbol* s : {fs, r1.list->items[0], r2.list->items[0], r3.list->items[0]}) {
        uint64_t u = 0;
        std::memcpy(&u, s->value, sizeof u);
        t.bits.push_back(u);
      }
    }
    for (int k = 0; k < qor::host::compiler::kProblemKinds; k++) {
      t.problems.push_back(prog->problems.count[k]);
      t.problems.push_back(prog->problems.firstObservation[k]);
    }
  });
  qor::host::compiler::setCommonSubexpressions(true);
  qor::host::compiler::setPeephole(true);
  return t;
}

TEST(ProgramDerivatives, ReusedExpressionsGiveTheSameBitsAndProblems) {
  // Missing values, overflows to infinity and NaN, and points where the
  // repeated expressions divide by zero or leave the domain of LOG.
  const std::vector<double> points = {-1.3, 0.7, 0, 1, -1, 2.5, 1e200, -1e300, qorMissing(), qorMissingOf('A')};
  // In the first program u changes after it took log(x) / (x - 1), so a reuse that read u for that
  // expression would show. In the second, x = 1e200 makes exp(-x) zero and mu 1, so log(1 - mu)
  // meets the log of 0.
  std::vector<std::string> programs = {
      "u = log(x) / (x - 1); v = log(x) / (x - 1) + exp(1 / x);\n"
      "if x > 0 then w = exp(1 / x) * log(x); else w = 1 / (x - 1);\n"
      "x2 = exp(1 / x); u = u + 1; f = u * v + exp(1 / x) * log(x) / (x - 1) + w * x2 + log(x) / (x - 1);\n",
      "mu = 1 / (1 + exp(-x)); f = 3 * log(mu) + 2 * log(1 - mu) + mu * (1 - mu);\n",
      // Two comparisons joined by OR that jump, a comparison of a computed
      // value with a constant, and a symbol added to or multiplied by EXP or
      // LOG of another, under every relation and with missing constants.
      "g = 0; y = x * 3;\n"
      "if (x < 0.5) or (y >= 2) then g = g + 1; if (x = .) or (y > 1e100) then g = g + 2;\n"
      "if (x <= -1) or (y ne 0.7) then g = g + 4; if (x = .A) or (y eq 3) then g = g + 8;\n"
      "if (x < 1) or ((1 - x) < 0.25) then g = g + 16; if ((x * 2) > 1) or ((x - 3) <= 0) then g = g + 32;\n"
      "h = ((x + 1) >= 0.5) + ((x - 1) ne .);\n"
      "f = g + h + y * log(x) + y * exp(x) + y + log(x) + y + exp(1 / x);\n",
  };
  for (unsigned seed = 1; seed <= 40; seed++) programs.push_back(RandomProgram(seed).make());
  // Points met twice in a row: the kept last value of EXP and LOG stands in
  // for the call, and must count the same problems.
  std::vector<double> repeated;
  for (double p : points) repeated.insert(repeated.end(), {p, p});
  int shorter = 0;
  for (const std::string& program : programs) {
    const Trace plain = traceRuns(program, points, false);
    const Trace reused = traceRuns(program, points, true);
    EXPECT_EQ(reused.bits, plain.bits) << program;
    EXPECT_EQ(reused.problems, plain.problems) << program;
    if (reused.codeSize != plain.codeSize) shorter++;
    // The first pair varies only the reuse; this one compares neither feature with both together,
    // on the doubled points.
    const Trace stack = traceRuns(program, repeated, false, false);
    const Trace fused = traceRuns(program, repeated, true, true);
    EXPECT_EQ(fused.bits, stack.bits) << program;
    EXPECT_EQ(fused.problems, stack.problems) << program;
  }
  // The derivative code repeats expressions in nearly every program.
  EXPECT_GT(shorter, 30);
}

TEST(ProgramDerivatives, ClosedForms) {
  struct Case {
    const char* program;
    double x;
    double d1, d2, d3;
  };
  const double e1 = std::exp(1.0);
  // The expected values are worked by hand. The loop sums x + x**2 + x**3 + x**4, whose
  // derivatives at 1 are 10, 20 and 30; the two IF cases take one arm each, at 3 and at -3.
  const Case kCases[] = {
      {"f = exp(x);", 1, e1, e1, e1},
      {"f = x**3;", 2, 12, 12, 6},
      {"f = log(x);", 2, 0.5, -0.25, 0.25},
      {"f = 1 / x;", 2, -0.25, 0.25, -0.375},
      // psi(3) = 0.9227843350984671, psi'(3) = 0.3949340668482264, psi''(3) = -0.1541138063191886
      {"f = lgamma(x);", 3, 0.9227843350984671, 0.3949340668482264, -0.1541138063191886},
      {"if x > 0 then f = x * x; else f = -x;", 3, 6, 2, 0},
      {"if x > 0 then f = x * x; else f = -x;", -3, -1, 0, 0},
      {"f = 0; do i = 1 to 4; f = f + x**i; end;", 1, 1 + 2 + 3 + 4, 2 + 6 + 12, 6 + 24},
      {"f = 5;", 1, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    int counts[3] = {};
    const std::vector<Values> v = derivativesAt(c.program, {c.x}, counts);
    ASSERT_EQ(v.size(), 1u) << c.program;
    EXPECT_NEAR(v[0].d1, c.d1, 1e-12 * (1 + std::fabs(c.d1))) << c.program;
    EXPECT_NEAR(v[0].d2, c.d2, 1e-12 * (1 + std::fabs(c.d2))) << c.program;
    EXPECT_NEAR(v[0].d3, c.d3, 1e-9 * (1 + std::fabs(c.d3))) << c.program;
  }
  // A function that does not depend on x has no derivative: count 0.
  int counts[3] = {};
  derivativesAt("f = 5;", {1}, counts);
  EXPECT_EQ(counts[0], 0);
}

// The mixed derivatives of a value that its own first derivatives read (an
// exponential, a quotient at the top of the assignment): the derivative in
// x of df/dy reads df/dx, which the assignments of f set after df/dy.
TEST(ProgramDerivatives, TwoVariablesGiveSymmetricMixedDerivatives) {
  const double x = 0.5, y = 2, ez = std::exp(x * y);
  const struct {
    const char* program;
    double fx, fy, fxx, fxy, fyy;
  } cases[] = {
      {"z = x * y; f = exp(z) + x**2 * y;", y * ez + 2 * x * y, x * ez + x * x, y * y * ez + 2 * y,
       ez + x * y * ez + 2 * x, x * x * ez},
      {"f = exp(x * y);", y * ez, x * ez, y * y * ez, ez * (1 + x * y), x * x * ez},
      {"f = (x - y) / (x * y);", 1 / (x * x), -1 / (y * y), -2 / (x * x * x), 0, 2 / (y * y * y)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.program);
    std::vector<double> first, second;
    int32_t n1 = 0, n2 = 0;
    withProgram(k.program, [&](CmpContext* c, int32_t) {
      double xv = x, yv = y;
      CmpSymbol* xs = cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &xv, c);
      CmpSymbol* ys = cmpsyma("y", 1, QOR_CMP_NUMERIC, 8, &yv, c);
      CmpSymbolList *fl = nullptr, *vl = nullptr;
      cmplsta(&fl, 1, c);
      cmplsta(&vl, 2, c);
      cmplst(fl, cmpsyms("f", 1, c), c);
      cmplst(vl, xs, c);
      cmplst(vl, ys, c);
      CmpDerivative r1{}, r2{};
      ASSERT_EQ(cmpder(&r1, fl, vl, 103, 112, 0, 0, c), 0);
      ASSERT_EQ(cmpder(&r2, r1.list, vl, 203, 112, 0, 0, c), 0);
      n1 = r1.count;
      n2 = r2.count;
      ASSERT_EQ(cmpgen(c), 0);
      int32_t a = 0, b = 0;
      cmprun(0, 0, 0, 1, 1, 2, 1, 1, &a, &b, c);
      for (int i = 0; i < r1.list->count; i++) first.push_back(*static_cast<double*>(r1.list->items[i]->value));
      for (int i = 0; i < r2.list->count; i++) second.push_back(*static_cast<double*>(r2.list->items[i]->value));
    });
    EXPECT_EQ(n1, 2);
    EXPECT_EQ(n2, 4);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_NEAR(first[0], k.fx, 1e-12);
    EXPECT_NEAR(first[1], k.fy, 1e-12);
    // The second list holds, for each first derivative in turn, its derivatives in x and in y:
    // item 2 * i + j. Items 1 and 2 are thus the two mixed ones and must agree.
    EXPECT_NEAR(second[0], k.fxx, 1e-12);
    EXPECT_NEAR(second[1], k.fxy, 1e-12);
    EXPECT_NEAR(second[2], k.fxy, 1e-12);
    EXPECT_NEAR(second[3], k.fyy, 1e-12);
  }
}

TEST(ProgramDerivatives, LevelZeroSkipsTheDerivativeCode) {
  double fast = 0, full = 0;
  withProgram("f = x * x;", [&](CmpContext* c, int32_t) {
    double x = 3;
    CmpSymbol* xs = cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &x, c);
    CmpSymbolList *fl = nullptr, *vl = nullptr;
    cmplsta(&fl, 1, c);
    cmplsta(&vl, 1, c);
    cmplst(fl, cmpsyms("f", 1, c), c);
    cmplst(vl, xs, c);
    CmpDerivative r1{};
    ASSERT_EQ(cmpder(&r1, fl, vl, 101, 112, 0, 0, c), 0);
    ASSERT_EQ(cmpgen(c), 0);
    // This run must come first: the derivative's cell is still missing after it, while the run at
    // level 1 below fills it with 2 * 3 = 6.
    cmpfrun(c);
    fast = *static_cast<double*>(r1.list->items[0]->value);
    int32_t a = 0, b = 0;
    cmprun(0, 0, 0, 1, 1, 1, 1, 1, &a, &b, c);
    full = *static_cast<double*>(r1.list->items[0]->value);
  });
  EXPECT_TRUE(qorIsMissing(fast));
  EXPECT_EQ(full, 6);
}

TEST(ProgramDependencies, ThroughAssignmentsAndConditions) {
  std::vector<std::string> deps;
  int32_t none = -1;
  // w reads a directly, b through a, and c only through the condition that decides whether w is
  // set; k reads nothing and stays out of the list.
  withProgram("a = b + 1; if c > 0 then w = a * 2; k = 3;", [&](CmpContext* c, int32_t) {
    CmpSymbol* w = cmpsyms("w", 1, c);
    const int32_t n = cmpdeps(w, c);
    for (int32_t i = 0; i < n; i++) deps.push_back(cmpndep(w, i, c)->name);
    none = cmpdeps(cmpsyms("k", 1, c), c);
  });
  // Sorted so that the test does not depend on the order in which the dependencies are listed.
  std::sort(deps.begin(), deps.end());
  EXPECT_EQ(deps, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(none, 0);
}

}  // namespace
