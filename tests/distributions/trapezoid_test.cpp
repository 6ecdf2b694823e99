// Transformed trapezoidal integration: closed-form integrals in the three
// transformations, scaled mode, the first-pass rules and the failure signals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "qor/distributions/trapezoid.h"

namespace distributions_trapezoid_test {

namespace {

const double kPi = 3.14159265358979323846;

struct Fn {
  std::function<double(double)> f;
  int calls = 0;
};

int32_t CallFn(void* data, double* value, double x) {
  Fn* fn = static_cast<Fn*>(data);
  fn->calls++;
  *value = fn->f(x);
  return 0;
}

TrapezoidRecord ScalarSetup(int transformation, double centre, double a, double b, Fn* fn) {
  TrapezoidRecord r{};
  r.tolerance = 1e-12;
  r.transformation = transformation;
  r.centre = centre;
  r.lower = a;
  r.upper = b;
  r.initialStep = 1.0;
  r.maxPasses = 12;
  r.convergenceTest = 0;
  r.userData = fn;
  r.integrand = CallFn;
  return r;
}

TEST(Trapezoid, ScalarClosedForms) {
  struct Case {
    const char* name;
    int transformation;
    double centre, a, b;
    std::function<double(double)> f;
    double exact;
  };
  const Case cases[] = {
      {"gaussian", TRAPEZOID_REAL_LINE, 0.3, 0, 0, [](double x) { return std::exp(-0.5 * x * x); },
       std::sqrt(2 * kPi)},
      {"sech^2", TRAPEZOID_REAL_LINE, -1.0, 0, 0,
       [](double x) { return 1.0 / (std::cosh(x) * std::cosh(x)); }, 2.0},
      {"gamma(0.5)", TRAPEZOID_HALF_LINE, 1.0, 0, 0,
       [](double x) { return std::exp(-x) / std::sqrt(x); }, std::sqrt(kPi)},
      {"gamma(4.5) from 0", TRAPEZOID_HALF_LINE, 3.5, 0, 0,
       [](double x) { return std::pow(x, 3.5) * std::exp(-x); }, std::tgamma(4.5)},
      {"exp tail from 2", TRAPEZOID_HALF_LINE, 3.0, 2.0, 0,
       [](double x) { return std::exp(-x); }, std::exp(-2.0)},
      {"beta(2,3)", TRAPEZOID_INTERVAL, 0.4, 0, 1,
       [](double x) { return x * (1 - x) * (1 - x); }, 1.0 / 12},
      {"semicircle", TRAPEZOID_INTERVAL, 0.2, -1, 1,
       [](double x) { return std::sqrt(1 - x * x); }, kPi / 2},
      {"log on (0,1)", TRAPEZOID_INTERVAL, 0.5, 0, 1, [](double x) { return std::log(x); }, -1.0},
  };
  for (const Case& c : cases) {
    Fn fn{c.f};
    TrapezoidRecord r = ScalarSetup(c.transformation, c.centre, c.a, c.b, &fn);
    double result = 0;
    ASSERT_EQ(zhrdys(&r, &result), 0) << c.name;
    EXPECT_NEAR(result, c.exact, 1e-11 * std::fabs(c.exact)) << c.name;
    EXPECT_EQ(result, r.estimate) << c.name;
    EXPECT_GE(r.passes, 1) << c.name;
    EXPECT_EQ(r.endReached, 0) << c.name;
  }
}

// Gamma(1000) = integral of x^999 e^-x: far beyond the double range, carried with an
// exponent of e that the integrand raises.
struct ScaledGamma {
  TrapezoidRecord* rec;
  double a;
};

int32_t ScaledGammaIntegrand(void* data, double* value, double x) {
  ScaledGamma* g = static_cast<ScaledGamma*>(data);
  const double lv = (g->a - 1) * std::log(x) - x;
  const double t = std::trunc(lv);
  if (t > g->rec->requestedExponent) g->rec->requestedExponent = (int32_t)t;
  *value = std::exp(lv - g->rec->requestedExponent);
  return 0;
}

TEST(Trapezoid, ScaledModeCarriesTheExponent) {
  TrapezoidRecord r{};
  ScaledGamma g{&r, 1000.0};
  r.tolerance = 1e-12;
  r.transformation = TRAPEZOID_HALF_LINE;
  r.centre = 999.0;
  r.initialStep = 0.05;
  r.maxPasses = 20;
  r.convergenceTest = 1;
  r.scaledMode = 1;
  r.base = std::exp(1.0);
  r.currentExponent = r.requestedExponent = -2147483647;
  r.userData = &g;
  r.integrand = ScaledGammaIntegrand;
  double result = 0;
  ASSERT_EQ(zhrdys(&r, &result), 0);
  const double logIntegral = std::log(result) + r.currentExponent;
  EXPECT_NEAR(logIntegral, std::lgamma(1000.0), 1e-12 * std::lgamma(1000.0));
  EXPECT_GT(r.currentExponent, 5000);
}

TEST(Trapezoid, FirstPassRules) {
  // A zero centre value fails at once.
  Fn zero{[](double) { return 0.0; }};
  TrapezoidRecord r = ScalarSetup(TRAPEZOID_REAL_LINE, 0, 0, 0, &zero);
  double result = 123.0;
  EXPECT_EQ(zhrdys(&r, &result), 1);
  EXPECT_EQ(result, 123.0);
  EXPECT_EQ(zero.calls, 1);

  // A side stops once its last three terms are negligible against the sum, and
  // takes at least three points even when its first term already is.
  Fn spike{[](double x) { return std::exp(-200.0 * (x - 1) * (x - 1)); }};
  r = ScalarSetup(TRAPEZOID_REAL_LINE, 0, 0, 0, &spike);
  r.termTolerance = r.tolerance / 3;
  r.lowerCount = r.upperCount = 10000;
  r.offset = r.initialStep;
  ASSERT_EQ(shaccum(1, &r), 0);
  EXPECT_EQ(r.upperCount, 4);  // 1, e^-200, e^-800, 0
  EXPECT_EQ(r.lowerCount, 3);  // e^-800, 0, 0
  EXPECT_EQ(spike.calls, 8);
  EXPECT_DOUBLE_EQ(r.estimate, 1.0 + 2 * std::exp(-200.0) + 2 * std::exp(-800.0));

  // A half-line centre at or below a: the initial step becomes the scale.
  Fn e{[](double x) { return std::exp(-x); }};
  r = ScalarSetup(TRAPEZOID_HALF_LINE, -3.0, 0, 0, &e);
  r.initialStep = 0.75;
  r.lowerCount = r.upperCount = 10000;
  r.offset = r.initialStep;
  ASSERT_EQ(shaccum(1, &r), 0);
  EXPECT_EQ(r.centre, 0.75);

  // An interval centre next to b: the scale is 1.
  r = ScalarSetup(TRAPEZOID_INTERVAL, 1.0 - 1e-9, 0, 1, &e);
  r.lowerCount = r.upperCount = 10000;
  r.offset = r.initialStep;
  ASSERT_EQ(shaccum(1, &r), 0);
  EXPECT_EQ(r.centre, 1.0);
  EXPECT_EQ(r.width, 1.0);
}

TEST(Trapezoid, AbsoluteFloorEndsANearZeroIntegral) {
  Fn odd{[](double x) { return x * std::exp(-x * x); }};
  TrapezoidRecord r = ScalarSetup(TRAPEZOID_REAL_LINE, 0.5, 0, 0, &odd);
  r.tolerance = 1e-8;
  double result = 1;
  ASSERT_EQ(zhrdys(&r, &result), 0);
  EXPECT_LT(std::fabs(result), 1e-8);
}

TEST(Trapezoid, PointsRoundingOntoAnEnd) {
  // x = a + W rounds to a for W below a's spacing: the value there is dropped.
  const double a = 1e10;
  Fn f{[a](double x) { return std::exp(-(x - a)); }};
  TrapezoidRecord r = ScalarSetup(TRAPEZOID_HALF_LINE, a + 1.0, a, 0, &f);
  r.tolerance = 1e-10;
  double result = 0;
  ASSERT_EQ(zhrdys(&r, &result), 0);
  EXPECT_EQ(r.endReached, 1);
  EXPECT_EQ(r.endPoint, a);
  EXPECT_NE(r.valueBeforeEnd, 0.0);
  EXPECT_NEAR(result, 1.0, 1e-5);

  // With strict ends the significant value before the end makes it fail.
  Fn g{[a](double x) { return std::exp(-(x - a)); }};
  r = ScalarSetup(TRAPEZOID_HALF_LINE, a + 1.0, a, 0, &g);
  r.tolerance = 1e-10;
  r.strictEnds = 1;
  result = 5;
  EXPECT_EQ(zhrdys(&r, &result), 1);
  EXPECT_EQ(result, 5);
}

// A NaN value used to be replaced by the previous point's weighted value; it now
// fails the integration, as does an integrand failure or a stop request.
TEST(Trapezoid, ScalarFailuresAreReported) {
  Fn nan{[](double x) { return x > 4.0 ? std::nan("") : std::exp(-x); }};
  TrapezoidRecord r = ScalarSetup(TRAPEZOID_HALF_LINE, 1.0, 0, 0, &nan);
  double result = 9;
  EXPECT_EQ(zhrdys(&r, &result), 1);
  EXPECT_EQ(result, 9);

  struct Local {
    static int32_t Fails(void* data, double* value, double x) {
      *value = std::exp(-x * x);
      return (x > 2.5 && data == nullptr) ? 3 : 0;
    }
    static int32_t Stops(void* data, double* value, double x) {
      *value = std::exp(-x * x);
      if (x < -2.5) static_cast<TrapezoidRecord*>(data)->status = 4;
      return 0;
    }
  };
  r = ScalarSetup(TRAPEZOID_REAL_LINE, 0, 0, 0, nullptr);
  r.integrand = Local::Fails;
  EXPECT_EQ(zhrdys(&r, &result), 1);
  r = ScalarSetup(TRAPEZOID_REAL_LINE, 0, 0, 0, nullptr);
  r.userData = &r;
  r.integrand = Local::Stops;
  EXPECT_EQ(zhrdys(&r, &result), 1);
  r = ScalarSetup(7, 0, 0, 0, &nan);  // unknown transformation
  EXPECT_EQ(zhrdys(&r, &result), 1);
  EXPECT_EQ(result, 9);
}

// ---- Vector form --------------------------------------------------------------

struct VectorCase {
  TrapezoidRecord settings{};
  TrapezoidVectorRecord vec{};
  double work[6 * 4];
  std::function<void(double*, double)> f;
  int calls = 0;
  int failAtCall = -1;   // nonzero return at this call
  int statusAtCall = -1; // status 9 at this call
  int nanAtCall = -1;

  VectorCase(const VectorCase&) = delete;
  VectorCase(int n, int transformation, double centre, double a, double b) {
    settings.tolerance = 1e-13;
    settings.transformation = transformation;
    settings.centre = centre;
    settings.lower = a;
    settings.upper = b;
    settings.initialStep = 1.0;
    settings.maxPasses = 10;
    settings.convergenceTest = 1;
    settings.userData = this;  // not read by the vector form
    vec.settings = &settings;
    vec.n = n;
    vec.workspace = work;
    vec.integrand = Integrand;
  }

  static int32_t Integrand(double* values, TrapezoidVectorRecord* v, double x, double) {
    VectorCase* self = static_cast<VectorCase*>(v->settings->userData);
    int call = self->calls++;
    self->f(values, x);
    if (call == self->nanAtCall) values[v->n - 1] = std::nan("");
    if (call == self->statusAtCall) v->settings->status = 9;
    return call == self->failAtCall ? 1 : 0;
  }
};

TEST(TrapezoidVector, ComponentsShareTheirPoints) {
  // Gamma-function moments on the half line.
  VectorCase c(3, TRAPEZOID_HALF_LINE, 1.5, 0, 0);
  c.f = [](double* v, double x) {
    v[0] = std::exp(-x) / std::sqrt(x);
    v[1] = x * std::exp(-x);
    v[2] = std::pow(x, 2.5) * std::exp(-x);
  };
  ASSERT_EQ(zhrdyv(&c.vec), TRAPV_OK);
  EXPECT_EQ(c.vec.result, c.work);
  EXPECT_NEAR(c.work[0], std::sqrt(kPi), 1e-12);
  EXPECT_NEAR(c.work[1], 1.0, 1e-12);
  EXPECT_NEAR(c.work[2], std::tgamma(3.5), 1e-12 * std::tgamma(3.5));

  // Normal moments on the real line and beta integrals on an interval.
  VectorCase d(2, TRAPEZOID_REAL_LINE, 0.1, 0, 0);
  d.f = [](double* v, double x) {
    v[0] = std::exp(-0.5 * x * x);
    v[1] = x * x * std::exp(-0.5 * x * x);
  };
  ASSERT_EQ(zhrdyv(&d.vec), TRAPV_OK);
  EXPECT_NEAR(d.work[0], std::sqrt(2 * kPi), 1e-12);
  EXPECT_NEAR(d.work[1], std::sqrt(2 * kPi), 1e-12);

  VectorCase e(2, TRAPEZOID_INTERVAL, 2.0, 1, 3);
  e.f = [](double* v, double x) {
    v[0] = std::sqrt((x - 1) * (3 - x));
    v[1] = x;
  };
  ASSERT_EQ(zhrdyv(&e.vec), TRAPV_OK);
  EXPECT_NEAR(e.work[0], kPi / 2, 1e-12);
  EXPECT_NEAR(e.work[1], 4.0, 1e-12);
}

TEST(TrapezoidVector, ScaledMode) {
  struct Scaled {
    static int32_t F(double* v, TrapezoidVectorRecord* rec, double x, double) {
      const double lv = 999.0 * std::log(x) - x;
      TrapezoidRecord* s = rec->settings;
      if (std::trunc(lv) > s->requestedExponent) s->requestedExponent = (int32_t)std::trunc(lv);
      v[0] = std::exp(lv - s->requestedExponent);
      v[1] = x * v[0];
      return 0;
    }
  };
  TrapezoidRecord s{};
  double work[12];
  s.tolerance = 1e-13;
  s.transformation = TRAPEZOID_HALF_LINE;
  s.centre = 1.0;
  s.initialStep = 1.0;
  s.maxPasses = 10;
  s.convergenceTest = 1;
  s.strictEnds = 1;
  s.scaledMode = 1;
  s.base = 2.718281828459045;
  s.currentExponent = s.requestedExponent = -2147483647;
  TrapezoidVectorRecord v{};
  v.settings = &s;
  v.n = 2;
  v.workspace = work;
  v.integrand = Scaled::F;
  ASSERT_EQ(zhrdyv(&v), TRAPV_OK);
  EXPECT_NEAR(std::log(work[0]) + s.requestedExponent, std::lgamma(1000.0), 1e-11 * 5905.0);
  EXPECT_NEAR(work[1] / work[0], 1000.0, 1e-9);
  EXPECT_EQ(s.currentExponent, s.requestedExponent);
}

// The integrand's return value and NaN components used to go unexamined (the
// previous point's values stood in); both now fail the side they occur on.
TEST(TrapezoidVector, FailureCodes) {
  auto gaussian = [](double* v, double x) { v[0] = std::exp(-x * x); };
  auto kink = [](double* v, double x) { v[0] = std::exp(-std::fabs(x)); };
  struct Case {
    const char* name;
    int fail, status, nan, maxPasses;
    double tolerance;
    int expected;
  } cases[] = {
      {"integrand returns 1 in the first pass", 2, -1, -1, 10, 1e-13, TRAPV_FIRST_PASS},
      {"integrand returns 1 in a later pass", 40, -1, -1, 10, 1e-13, TRAPV_LOWER_SIDE},
      {"NaN component", 40, -1, 40, 10, 1e-13, TRAPV_LOWER_SIDE},
      {"status raised by the integrand", -1, 40, -1, 10, 1e-13, TRAPV_LOWER_SIDE},
      {"NaN at the centre", -1, -1, 0, 10, 1e-13, TRAPV_FIRST_PASS},
      {"too many passes", -1, -1, -1, 1, 1e-13, TRAPV_TOO_MANY_PASSES},
      {"term limit", -1, -1, -1, 40, 1e-300, TRAPV_TERM_LIMIT},  // the kink never settles
  };
  for (const Case& k : cases) {
    VectorCase c(1, TRAPEZOID_REAL_LINE, 0.0, 0, 0);
    c.f = k.expected == TRAPV_TERM_LIMIT ? kink : gaussian;
    c.failAtCall = k.fail;
    c.statusAtCall = k.status;
    c.nanAtCall = k.nan;
    c.settings.maxPasses = k.maxPasses;
    c.settings.tolerance = k.tolerance;
    const int32_t rc = zhrdyv(&c.vec);
    // Calls 0..~10 are the first pass; call 40 falls in the lower side of a pass.
    EXPECT_EQ(rc, k.expected) << k.name;
    EXPECT_EQ(c.settings.status, k.expected) << k.name;
  }

  VectorCase none(1, TRAPEZOID_REAL_LINE, 0.0, 0, 0);
  none.vec.integrand = nullptr;
  EXPECT_EQ(zhrdyv(&none.vec), TRAPV_NO_INTEGRAND);

  VectorCase bad(2, 5, 0.0, 0, 0);
  bad.f = [](double* v, double) { v[0] = v[1] = 1.0; };
  EXPECT_EQ(zhrdyv(&bad.vec), TRAPV_BAD_TRANSFORMATION);
  EXPECT_EQ(bad.calls, 0);
  EXPECT_EQ(bad.work[5 * 2], 1.3407807929943e154);  // the centre's values (third term buffer)

  VectorCase flat(1, TRAPEZOID_REAL_LINE, 0.0, 0, 0);
  flat.f = [](double* v, double) { v[0] = 1e-200; };
  EXPECT_EQ(zhrdyv(&flat.vec), TRAPV_FIRST_PASS);
}

}  // namespace

}  // namespace distributions_trapezoid_test
