// zquad1 / zq1k15: closed-form integrals, end singularities, the result codes and
// the bounded selection loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qor/distributions/gauss_kronrod.h"

namespace distributions_gauss_kronrod_test {

namespace {

const double kPi = 3.14159265358979323846;

struct Probe {
  double (*g)(double);
  double lowestX = std::numeric_limits<double>::infinity();
  double highestX = -std::numeric_limits<double>::infinity();
  int calls = 0;
};

double Call(void* data, double x) {
  Probe* p = static_cast<Probe*>(data);
  p->calls++;
  p->lowestX = std::fmin(p->lowestX, x);
  p->highestX = std::fmax(p->highestX, x);
  return p->g(x);
}

struct Workspace {
  explicit Workspace(int limit) : limit(limit), records(limit + 3) {}  // 16 doubles = 2.67 records
  QuadSubinterval* data() { return records.data(); }
  int limit;
  std::vector<QuadSubinterval> records;
};

struct QuadRun {
  int32_t rc;
  double result, error, fmin, fmax;
  int32_t count, evaluations;
};

QuadRun Integrate(Probe* p, double a, double b, double tol, Workspace& ws, int32_t count = 1) {
  QuadRun r{};
  r.count = count;
  r.rc = zquad1(Call, p, &r.result, &r.error, &r.count, 0, a, b, tol, ws.data(), ws.limit, &r.fmin,
                &r.fmax, &r.evaluations);
  return r;
}

TEST(GaussKronrod, ClosedFormIntegrals) {
  struct Case {
    const char* name;
    double (*g)(double);
    double a, b, exact;
  };
  const Case cases[] = {
      {"1/sqrt(x)", [](double x) { return 1.0 / std::sqrt(x); }, 0.0, 1.0, 2.0},
      {"log(x)", [](double x) { return std::log(x); }, 0.0, 1.0, -1.0},
      {"exp", [](double x) { return std::exp(x); }, 0.0, 1.0, std::exp(1.0) - 1.0},
      {"sin", [](double x) { return std::sin(x); }, 0.0, kPi, 2.0},
      {"1/(1+x^2)", [](double x) { return 1.0 / (1.0 + x * x); }, -1.0, 1.0, kPi / 2},
      {"1/sqrt(1-x^2)", [](double x) { return 1.0 / std::sqrt(1.0 - x * x); }, -1.0, 1.0, kPi},
      {"sqrt|x-0.3|", [](double x) { return std::sqrt(std::fabs(x - 0.3)); }, 0.0, 1.0,
       (2.0 / 3.0) * (std::pow(0.3, 1.5) + std::pow(0.7, 1.5))},
  };
  for (const Case& c : cases) {
    Probe p{c.g};
    Workspace ws(100);
    QuadRun r = Integrate(&p, c.a, c.b, 1e-12, ws);
    EXPECT_LE(r.rc, 2) << c.name;
    EXPECT_NEAR(r.result, c.exact, 1e-10 * std::max(1.0, std::fabs(c.exact))) << c.name;
    EXPECT_LE(std::fabs(r.result - c.exact), std::fmax(r.error, 1e-15)) << c.name;
    EXPECT_EQ(r.evaluations, p.calls) << c.name;
    // The ends of the range are never evaluated.
    EXPECT_GT(p.lowestX, c.a) << c.name;
    EXPECT_LT(p.highestX, c.b) << c.name;
  }
}

TEST(GaussKronrod, InverseSquareRootReportsItsExtremes) {
  Probe p{[](double x) { return 1.0 / std::sqrt(x); }};
  Workspace ws(50);
  QuadRun r = Integrate(&p, 0.0, 1.0, 1e-6, ws);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NEAR(r.result, 2.0, 1e-10);
  EXPECT_TRUE(std::isfinite(r.fmax));
  EXPECT_DOUBLE_EQ(r.fmax, 1.0 / std::sqrt(p.lowestX));
  EXPECT_DOUBLE_EQ(r.fmin, 1.0 / std::sqrt(p.highestX));
}

TEST(GaussKronrod, EqualEndsAndSmallestRun) {
  Probe p{[](double x) { return 3.0 * x * x; }};
  Workspace ws(10);
  QuadRun r = Integrate(&p, 2.0, 2.0, 1e-8, ws);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.evaluations, 1);
  EXPECT_EQ(r.result, 0.0);
  EXPECT_EQ(r.error, 0.0);
  EXPECT_EQ(r.fmin, 12.0);
  EXPECT_EQ(r.fmax, 12.0);

  // A polynomial is done by the first midpoint split: 30 evaluations.
  Probe q{[](double x) { return 3.0 * x * x; }};
  r = Integrate(&q, 0.0, 2.0, 1e-8, ws);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.evaluations, 30);
  EXPECT_EQ(r.count, 2);
  EXPECT_NEAR(r.result, 8.0, 1e-12);
}

TEST(GaussKronrod, CancellingIntegralStopsAtOnce) {
  // sin over a symmetric range cancels to zero: the first split settles it.
  Probe p{[](double x) { return std::sin(x); }};
  Workspace ws(50);
  QuadRun r = Integrate(&p, -1.0, 1.0, 1e-10, ws);
  EXPECT_LE(r.rc, 1);
  EXPECT_EQ(r.evaluations, 30);
  EXPECT_NEAR(r.result, 0.0, 1e-15);
}

TEST(GaussKronrod, BreakpointsTransformEachPiece) {
  Probe p{[](double x) { return std::fabs(x - 0.25) + (x > 0.6 ? 1.0 : 0.0); }};
  Workspace ws(20);
  ws.records[0].lower = 0.0;
  ws.records[1].lower = 0.25;
  ws.records[2].lower = 0.6;
  ws.records[3].lower = 1.0;
  QuadRun r = Integrate(&p, 0.0, 1.0, 1e-12, ws, 3);
  EXPECT_EQ(r.rc, 0);
  const double exact = 0.25 * 0.25 / 2 + 0.75 * 0.75 / 2 + 0.4;
  EXPECT_NEAR(r.result, exact, 1e-13);
  EXPECT_EQ(r.evaluations, 45);

  ws.records[3].lower = 0.9;  // does not end at b
  EXPECT_EQ(Integrate(&p, 0.0, 1.0, 1e-12, ws, 3).rc, QUAD_BAD_BREAKPOINTS);
}

TEST(GaussKronrod, InvalidInputLeavesOutputs) {
  Probe p{[](double x) { return x; }};
  Workspace ws(10);
  struct Case {
    double tol;
    int32_t count;
  } cases[] = {{-1.0, 1}, {1e-6, -1}, {1e-6, 10}, {1e-6, 11}};
  for (const Case& c : cases) {
    QuadRun r{};
    r.result = 7.0;
    r.count = c.count;
    r.evaluations = 99;
    r.rc = zquad1(Call, &p, &r.result, &r.error, &r.count, 0, 0.0, 1.0, c.tol, ws.data(), ws.limit,
                  &r.fmin, &r.fmax, &r.evaluations);
    EXPECT_EQ(r.rc, QUAD_BAD_INPUT);
    EXPECT_EQ(r.evaluations, 0);
    EXPECT_EQ(r.result, 7.0);
    EXPECT_EQ(r.count, c.count);
  }
}

TEST(GaussKronrod, FullWorkspaceReturnsFive) {
  // An interior singularity never settles: every pass bisects until the table is full.
  Probe p{[](double x) { return 1.0 / std::sqrt(std::fabs(x - 1.0 / 3.0)); }};
  Workspace ws(50);
  QuadRun r = Integrate(&p, 0.0, 1.0, 1e-14, ws);
  EXPECT_EQ(r.rc, QUAD_NO_RECORD);
  EXPECT_EQ(r.count, 50);
  EXPECT_EQ(r.evaluations, 30 + 47 * 30);
  int held = 0;
  for (int i = 0; i < 50; i++) held += ws.records[i].error != 0.0;
  EXPECT_EQ(held, 49);
}

TEST(GaussKronrod, ResumeWithATighterTolerance) {
  Probe p{[](double x) { return std::log(x) * std::cos(x); }};
  Workspace ws(200);
  QuadRun r = Integrate(&p, 0.0, 1.0, 1e-4, ws);
  ASSERT_LE(r.rc, 2);
  // The exact value is -Si(1), the sine integral at 1.
  const double exact = -0.946083070367183;
  const int32_t firstEvaluations = r.evaluations;
  r.rc = zquad1(Call, &p, &r.result, &r.error, &r.count, 1, 0.0, 1.0, 1e-13, ws.data(), ws.limit,
                &r.fmin, &r.fmax, &r.evaluations);
  EXPECT_LE(r.rc, 2);
  EXPECT_GT(r.evaluations, firstEvaluations);
  EXPECT_EQ(r.evaluations, p.calls);
  EXPECT_NEAR(r.result, exact, 1e-12);
}

TEST(GaussKronrod, ZeroToleranceStopsAtTheFloor) {
  Probe p{[](double x) { return std::exp(-x); }};
  Workspace ws(100);
  QuadRun r = Integrate(&p, 0.0, 1.0, 0.0, ws);
  EXPECT_LE(r.rc, 6);
  EXPECT_NEAR(r.result, 1.0 - std::exp(-1.0), 1e-14);
}

// A resumed full table whose two live subintervals are one unit in the last place
// wide, each with an error below the bound while their sum exceeds it: neither can
// be split, so the selection used to pick them (and then record 0) for ever. The
// pass cap ends it.
TEST(GaussKronrod, UnsplittableRecordsEndWithAFailureCode) {
  Probe p{[](double x) { return x; }};
  Workspace ws(10);
  const double a = 1.0;
  const double m = std::nextafter(a, 2.0);
  const double b = std::nextafter(m, 2.0);
  ws.records[0] = {a, m, 0.6e-6, 0.5, a, b};
  ws.records[1] = {m, b, 0.6e-6, 0.5, a, b};
  for (int i = 2; i < 10; i++) ws.records[i] = {0, 0, 0, 0, 0, 0};
  QuadRun r{};
  r.result = 1.0;
  r.error = 1.2e-6;
  r.count = 10;
  r.rc = zquad1(Call, &p, &r.result, &r.error, &r.count, 1, a, b, 1e-6, ws.data(), ws.limit,
                &r.fmin, &r.fmax, &r.evaluations);
  EXPECT_EQ(r.rc, QUAD_ITERATION_CAP);
  EXPECT_EQ(p.calls, 0);
  EXPECT_EQ(r.result, 1.0);
}

TEST(GaussKronrod, RuleIsExactForTransformedPolynomials) {
  // On the whole transformation range the rule integrates f(phi) J; for f = 1
  // that is the polynomial J, integrated exactly.
  double scratch[16], integral, error, resabs, resasc, fmin, fmax;
  zq1k15([](void*, double) { return 1.0; }, nullptr, &integral, &error, &resabs, &resasc, -2.0,
         3.0, -2.0, 3.0, &fmin, &fmax, scratch);
  EXPECT_NEAR(integral, 5.0, 1e-14);
  EXPECT_LT(error, 1e-13);
  EXPECT_EQ(fmin, 1.0);
  EXPECT_EQ(fmax, 1.0);
  EXPECT_NEAR(resabs, 5.0, 1e-14);
}

}  // namespace

}  // namespace distributions_gauss_kronrod_test
