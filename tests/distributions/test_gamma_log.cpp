// Gamma distribution on the log scale: log tails, log density and quantiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/distributions/gamma_log.h"
#include "reference_csv.h"

namespace {

GammaLogRecord Request(uint32_t request, double x, double a) {
  GammaLogRecord r;
  std::memset(&r, 0, sizeof r);
  r.request = request;
  r.x = x;
  r.a = a;
  return r;
}

void ExpectTailsMatch(double x, double a, double cdf, double upper, double logpdf, double tol) {
  GammaLogRecord r = Request(ZLOG_REQ_TAILS, x, a);
  ASSERT_EQ(zloggam(&r), 0);
  EXPECT_TRUE(reftable::LogTailClose(r.logLower, cdf, tol));
  EXPECT_TRUE(reftable::LogTailClose(r.logUpper, upper, tol));
  if (x > 0) {
    EXPECT_TRUE(reftable::RelClose(r.logDensity, logpdf, 2e-14, 1e-14));
    double d = 0;
    ASSERT_EQ(zldngam(&d, x, a), 0);
    EXPECT_TRUE(reftable::RelClose(d, logpdf, 2e-14, 1e-14));
  }
  EXPECT_EQ(r.a, a);  // the shift never shows in the record
}

TEST(GammaLog, GammaReferenceTable) {
  reftable::Table t = reftable::Load("gamma.csv");
  int cx = t.col("x"), ca = t.col("shape"), cc = t.col("cdf"), cu = t.col("upper"),
      cl = t.col("logpdf");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " a " << r[ca]);
    ExpectTailsMatch(r[cx], r[ca], r[cc], r[cu], r[cl], 1e-13);
  }
}

TEST(GammaLog, ChiSquareReferenceTable) {
  reftable::Table t = reftable::Load("chisq.csv");
  int cx = t.col("x"), cd = t.col("df"), cc = t.col("cdf"), cu = t.col("upper");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " df " << r[cd]);
    GammaLogRecord g = Request(ZLOG_REQ_TAILS, r[cx] / 2, r[cd] / 2);
    ASSERT_EQ(zloggam(&g), 0);
    EXPECT_TRUE(reftable::LogTailClose(g.logLower, r[cc], 1e-13));
    EXPECT_TRUE(reftable::LogTailClose(g.logUpper, r[cu], 1e-13));
  }
}

TEST(GammaLog, QuantileReferenceTable) {
  reftable::Table t = reftable::Load("gamma_quantile.csv");
  int cp = t.col("p"), ca = t.col("shape"), cq = t.col("q");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "p " << r[cp] << " a " << r[ca]);
    GammaLogRecord g = Request(ZLOG_REQ_QUANTILE_P, 0, r[ca]);
    g.p = r[cp];
    if (r[cp] > 0.9999999894632878) {
      EXPECT_EQ(zloggam(&g), 1);  // beyond the lower-tail search: asked as q instead
    } else {
      ASSERT_EQ(zloggam(&g), 0);
      EXPECT_TRUE(reftable::RelClose(g.x, r[cq], 1e-10));
    }
    // The upper-tail quantile where 1 - p is exact. The solver accepts a point
    // whose logit is within 1.05e-8 relative of the target, so x carries about
    // 1e-8 relative.
    if (r[cp] >= 0.5) {
      GammaLogRecord h = Request(ZLOG_REQ_QUANTILE_Q, 0, r[ca]);
      h.q = 1.0 - r[cp];
      ASSERT_EQ(zloggam(&h), 0);
      EXPECT_TRUE(reftable::RelClose(h.x, r[cq], 1e-8));
    }
  }
}

TEST(GammaLog, DeepUpperTailQuantile) {
  // Q(1, x) = e^-x: the quantile of an upper tail e^-700 is 700.
  GammaLogRecord g = Request(ZLOG_REQ_QUANTILE_Q, 0, 1.0);
  g.q = std::exp(-700.0);
  ASSERT_EQ(zloggam(&g), 0);
  EXPECT_TRUE(reftable::RelClose(g.x, 700.0, 1e-8));
  // Q(0.5, x) = erfc(sqrt x).
  GammaLogRecord h = Request(ZLOG_REQ_QUANTILE_Q, 0, 0.5);
  h.q = std::erfc(5.0);
  ASSERT_EQ(zloggam(&h), 0);
  EXPECT_TRUE(reftable::RelClose(h.x, 25.0, 1e-8));
}

TEST(GammaLog, ZeroArgument) {
  struct Case { double a, logDensity; } cases[] = {{2.0, -1.7976931348623157e308}, {1.0, 0.0},
                                                  {0.5, 1.7976931348623157e308}};
  for (auto& c : cases) {
    GammaLogRecord g = Request(ZLOG_REQ_TAILS, 0.0, c.a);
    ASSERT_EQ(zloggam(&g), 0);
    EXPECT_EQ(g.logLower, -1.7976931348623157e308);
    EXPECT_EQ(g.logUpper, 0.0);
    EXPECT_EQ(g.logDensity, c.logDensity);
  }
  double out = 0;
  ASSERT_EQ(zldngam(&out, 0.0, 2.0), 0);
  EXPECT_TRUE(std::isnan(out));
  ASSERT_EQ(zldngam(&out, 0.0, 1.0), 0);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(zldngam(&out, -1.0, 1.0), 1);
  EXPECT_EQ(zldngam(&out, 1.0, 0.0), 1);
}

TEST(GammaLog, Regimes) {
  // x = 100 a: the asymptotic expansion of the upper tail; Q(3, x) is
  // e^-x (1 + x + x^2/2) in closed form.
  double x = 300.0;
  GammaLogRecord g = Request(ZLOG_REQ_TAILS, x, 3.0);
  ASSERT_EQ(zloggam(&g), 0);
  EXPECT_NEAR(g.logUpper, -x + std::log(1 + x + x * x / 2), 1e-13 * x);
  GammaLogRecord h = Request(ZLOG_REQ_TAILS, 299.0, 3.0);  // upper fraction
  ASSERT_EQ(zloggam(&h), 0);
  EXPECT_EQ(h.method, 3);
  EXPECT_NEAR(h.logUpper, -299.0 + std::log(1 + 299.0 + 299.0 * 299.0 / 2), 1e-13 * 299);
  // Lower side series.
  GammaLogRecord s = Request(ZLOG_REQ_TAILS, 1.5, 3.0);
  ASSERT_EQ(zloggam(&s), 0);
  EXPECT_EQ(s.method, 0);
  EXPECT_NEAR(std::exp(s.logLower), 1 - std::exp(-1.5) * (1 + 1.5 + 1.125), 1e-15);
  // Shape 2e9 at x = a: the normal approximation.
  GammaLogRecord n = Request(ZLOG_REQ_TAILS, 2e9, 2e9);
  ASSERT_EQ(zloggam(&n), 0);
  EXPECT_EQ(n.method, 2);
  EXPECT_NEAR(std::exp(n.logLower), 0.50000297354019359621, 1e-9);
  // Shifted shape a < 1 on the upper side: Q(0.5, x) = erfc(sqrt x).
  GammaLogRecord u = Request(ZLOG_REQ_TAILS | ZLOG_REQ_DENSITY, 20.0, 0.5);
  ASSERT_EQ(zloggam(&u), 0);
  EXPECT_NEAR(u.logUpper, std::log(std::erfc(std::sqrt(20.0))), 1e-12);
  EXPECT_NEAR(u.logDensity, -0.5 * std::log(20.0) - 20.0 - 0.5 * std::log(M_PI), 1e-13);
  EXPECT_EQ(u.a, 0.5);
}

TEST(GammaLog, RequestsAndQuantileEdges) {
  GammaLogRecord g = Request(0, 1.0, 2.0);
  EXPECT_EQ(zloggam(&g), 1);
  g.request = 16;
  EXPECT_EQ(zloggam(&g), 1);
  g.request = ZLOG_REQ_TAILS;
  g.a = 1e-10;
  EXPECT_EQ(zloggam(&g), 1);
  g.a = 2.0;
  g.x = -1.0;
  EXPECT_EQ(zloggam(&g), 1);

  GammaLogRecord q = Request(ZLOG_REQ_QUANTILE_P, 0, 1.0);
  q.p = 0.5;
  ASSERT_EQ(zloggam(&q), 0);
  EXPECT_NEAR(q.x, std::log(2.0), 1e-12);
  EXPECT_EQ(q.request, (uint32_t)ZLOG_REQ_QUANTILE_P);
  q.p = 0.9999999;
  ASSERT_EQ(zloggam(&q), 0);
  EXPECT_NEAR(q.x, std::log(1e7), 1e-9);
  q.p = 0.9999999894632878 * (1 + 1e-15);
  EXPECT_EQ(zloggam(&q), 1);
  q.p = 0.0;
  EXPECT_EQ(zloggam(&q), 1);
  // Requests 4 and 8 together serve the p quantile.
  GammaLogRecord both = Request(ZLOG_REQ_QUANTILE_P | ZLOG_REQ_QUANTILE_Q, 0, 1.0);
  both.p = 0.5;
  both.q = 0.25;
  ASSERT_EQ(zloggam(&both), 0);
  EXPECT_NEAR(both.x, std::log(2.0), 1e-12);
}

}  // namespace

namespace {

TEST(GammaLog, IntegralFallbackMatchesReference) {
  // The numerical integral on its own, for unshifted and shifted shapes.
  reftable::Table t = reftable::Load("gamma.csv");
  int cx = t.col("x"), ca = t.col("shape"), cc = t.col("cdf"), cu = t.col("upper"),
      cl = t.col("logpdf");
  int used = 0;
  for (auto& r : t.rows) {
    if (!(r[cx] > 0) || r[cu] < 1e-300 || r[cu] > 0.999) continue;
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " a " << r[ca]);
    GammaLogRecord g = Request(ZLOG_REQ_TAILS, r[cx], r[ca]);
    g.tolerance = 1e-14;
    ASSERT_EQ(zintgam(&g), 0);
    EXPECT_TRUE(reftable::LogTailClose(g.logUpper, r[cu], 1e-11));
    // The lower tail is the complement: its relative error grows by upper/lower.
    if (r[cc] > 0.3) {
      EXPECT_TRUE(reftable::LogTailClose(g.logLower, r[cc], 1e-11));
    }
    EXPECT_TRUE(reftable::RelClose(g.logDensity, r[cl], 1e-13, 1e-14));
    EXPECT_EQ(g.integration, nullptr);
    ++used;
  }
  EXPECT_GT(used, 20);
}

}  // namespace

namespace {

TEST(GammaLog, UpperQuantileForLargeShapes) {
  // The solver's negligible-step test must be relative to x: for a large
  // quantile a log step of 1e-8 |x| is not negligible.
  for (double a : {60.0, 5e3, 5e5, 5e7}) {
    GammaLogRecord lower = Request(ZLOG_REQ_QUANTILE_P, 0, a);
    lower.p = 0.7;
    ASSERT_EQ(zloggam(&lower), 0);
    GammaLogRecord upper = Request(ZLOG_REQ_QUANTILE_Q, 0, a);
    upper.q = 0.3;
    ASSERT_EQ(zloggam(&upper), 0);
    // Both searches stop on steps of 1.05e-8 relative in x; the q search
    // reaches its target on the logit, so it is the sharper of the two.
    EXPECT_TRUE(reftable::RelClose(upper.x, lower.x, a > 1e6 ? 1e-8 : 1e-9)) << a;
    // The quantile reproduces the tail.
    GammaLogRecord t = Request(ZLOG_REQ_TAILS, upper.x, a);
    ASSERT_EQ(zloggam(&t), 0);
    EXPECT_NEAR(t.logUpper, std::log(0.3), 1e-7) << a;
  }
}

}  // namespace

namespace {

TEST(GammaLog, LargeShapeNearTheMean) {
  // Shape 1e7: the Stirling log density must not lose the digits of a - x to
  // the size of a. References: 30-digit log density, a direct 30-digit sum of
  // the lower series, and a 30-digit quadrature of the upper tail.
  const double a = 1e7;
  struct Dens { double x, logD; } dens[] = {{9990513.1670194957, -13.47988530986570813604},
                                           {9873508.8935932647, -815.7761034529607644532}};
  for (auto& d : dens) {
    double out = 0;
    ASSERT_EQ(zldngam(&out, d.x, a), 0);
    EXPECT_NEAR(out, d.logD, 1e-12 * std::fabs(d.logD)) << d.x;
  }
  struct Tail { double x, logTail; bool lower; } tails[] = {
      {9990513.1670194957, -6.6104968016575230807, true},
      {9873508.8935932647, -811.41928101364721917, true},
      {10009486.832980504, -6.6049596948347477376, false}};
  for (auto& t : tails) {
    GammaLogRecord g = Request(ZLOG_REQ_TAILS, t.x, a);
    ASSERT_EQ(zloggam(&g), 0);
    EXPECT_NEAR(t.lower ? g.logLower : g.logUpper, t.logTail, 1e-11 * std::fabs(t.logTail)) << t.x;
  }
}

}  // namespace
