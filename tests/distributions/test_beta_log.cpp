// Beta distribution on the log scale: tails, density and quantiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/distributions/beta_log.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "reference_csv.h"

namespace distributions_test_beta_log {

namespace {

BetaLogRecord Request(uint32_t request, double x, double a, double b) {
  BetaLogRecord r;
  std::memset(&r, 0, sizeof r);
  r.request = request;
  r.x = x;
  r.a = a;
  r.b = b;
  return r;
}

TEST(BetaLog, ReferenceTable) {
  reftable::Table t = reftable::Load("beta.csv");
  int cx = t.col("x"), ca = t.col("a"), cb = t.col("b"), cc = t.col("cdf"), cu = t.col("upper"),
      cl = t.col("logpdf");
  for (auto& r : t.rows) {
    double x = r[cx], a = r[ca], b = r[cb];
    SCOPED_TRACE(testing::Message() << "x " << x << " a " << a << " b " << b);
    BetaLogRecord g = Request(ZLOG_REQ_TAILS, x, a, b);
    if ((x == 0 && a != 1) || (x == 1 && b != 1)) {
      EXPECT_EQ(zlogbet(&g), 1);  // an end of the interval with the wrong parameter
      continue;
    }
    ASSERT_EQ(zlogbet(&g), 0);
    EXPECT_TRUE(reftable::LogTailClose(g.logLower, r[cc], 1e-13));
    EXPECT_TRUE(reftable::LogTailClose(g.logUpper, r[cu], 1e-13));
    // The log density sums terms of size about a + b: absolute floor to match.
    EXPECT_TRUE(reftable::RelClose(g.logDensity, r[cl], 2e-14, 1e-14 + 3e-16 * (a + b)));
    double d = 0;
    ASSERT_EQ(zldnbet(&d, x, a, b), 0);
    EXPECT_TRUE(reftable::RelClose(d, r[cl], 2e-14, 1e-14 + 3e-16 * (a + b)));
    EXPECT_EQ(g.x, x);  // restored
    EXPECT_EQ(g.a, a);
  }
}

TEST(BetaLog, QuantileReferenceTable) {
  reftable::Table t = reftable::Load("beta_quantile.csv");
  int cp = t.col("p"), ca = t.col("a"), cb = t.col("b"), cq = t.col("q");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "p " << r[cp] << " a " << r[ca] << " b " << r[cb]);
    BetaLogRecord g = Request(ZLOG_REQ_QUANTILE_P, 0, r[ca], r[cb]);
    g.p = r[cp];
    ASSERT_EQ(zlogbet(&g), 0);
    EXPECT_TRUE(reftable::RelClose(g.x, r[cq], 1e-10, 1e-15));
    if (r[cp] >= 0.5) {  // 1 - p exact
      BetaLogRecord h = Request(ZLOG_REQ_QUANTILE_Q, 0, r[ca], r[cb]);
      h.q = 1 - r[cp];
      ASSERT_EQ(zlogbet(&h), 0);
      EXPECT_TRUE(reftable::RelClose(h.x, r[cq], 1e-10, 1e-15));
      EXPECT_EQ(h.p, r[cp]);  // request 8 stores 1 - q in p
    }
  }
}

TEST(BetaLog, DeepUpperTailQuantile) {
  // 1 - I_x(1, b) = (1 - x)^b: q = 1e-200 with b = 2 gives x = 1 - 1e-100,
  // which rounds to 1 - the upper bracket holds it; q = 1e-20 gives 1 - 1e-10.
  BetaLogRecord h = Request(ZLOG_REQ_QUANTILE_Q, 0, 1.0, 2.0);
  h.q = 1e-20;
  ASSERT_EQ(zlogbet(&h), 0);
  EXPECT_NEAR(h.x, 1 - 1e-10, 1e-20);
  // I_x(a, 1) = x^a: p = 1e-250 with a = 0.5 gives x = 1e-500, below the
  // lower bracket; p = 1e-100 gives 1e-200.
  BetaLogRecord g = Request(ZLOG_REQ_QUANTILE_P, 0, 0.5, 1.0);
  g.p = 1e-100;
  ASSERT_EQ(zlogbet(&g), 0);
  EXPECT_TRUE(reftable::RelClose(g.x, 1e-200, 1e-10));
  g.p = 1e-250;
  EXPECT_EQ(zlogbet(&g), 1);
}

TEST(BetaLog, RequestsAndEnds) {
  BetaLogRecord g = Request(0, 0.3, 2.0, 3.0);
  ASSERT_EQ(zlogbet(&g), 0);
  EXPECT_EQ(g.request, (uint32_t)ZLOG_REQ_TAILS);
  EXPECT_NEAR(std::exp(g.logLower), 0.3483, 1e-15);

  // Requests 1 and 4 together: tails, no quantile.
  BetaLogRecord both = Request(ZLOG_REQ_TAILS | ZLOG_REQ_QUANTILE_P, 0.3, 2.0, 3.0);
  both.p = 0.9;
  ASSERT_EQ(zlogbet(&both), 0);
  EXPECT_EQ(both.x, 0.3);
  EXPECT_NEAR(std::exp(both.logLower), 0.3483, 1e-15);

  BetaLogRecord d = Request(ZLOG_REQ_DENSITY, 0.3, 2.0, 3.0);
  ASSERT_EQ(zlogbet(&d), 0);
  EXPECT_NEAR(d.logDensity, std::log(12 * 0.3 * 0.49), 1e-15);

  BetaLogRecord e = Request(ZLOG_REQ_TAILS, 0.0, 1.0, 3.0);
  ASSERT_EQ(zlogbet(&e), 0);
  EXPECT_EQ(e.logDensity, std::log(3.0));
  EXPECT_EQ(e.logLower, -HUGE_VAL);
  EXPECT_EQ(e.logUpper, 0.0);
  BetaLogRecord f = Request(ZLOG_REQ_TAILS, 1.0, 3.0, 1.0);
  ASSERT_EQ(zlogbet(&f), 0);
  EXPECT_EQ(f.logDensity, std::log(3.0));
  EXPECT_EQ(f.logUpper, -HUGE_VAL);
  BetaLogRecord bad = Request(ZLOG_REQ_TAILS, 0.0, 2.0, 3.0);
  EXPECT_EQ(zlogbet(&bad), 1);

  double out = 0;
  ASSERT_EQ(zldnbet(&out, 0.0, 2.0, 3.0), 0);
  EXPECT_TRUE(std::isnan(out));
  ASSERT_EQ(zldnbet(&out, 1.0, 3.0, 1.0), 0);
  EXPECT_EQ(out, std::log(3.0));
  EXPECT_EQ(zldnbet(&out, 1.5, 3.0, 1.0), 1);

  struct Bad { uint32_t req; double x, a, b, p; } bads[] = {
      {ZLOG_REQ_TAILS, 0.5, 0.0, 1.0, 0},  {ZLOG_REQ_TAILS, 0.5, 1.0, -1.0, 0},
      {ZLOG_REQ_TAILS, 1.5, 1.0, 1.0, 0},  {ZLOG_REQ_QUANTILE_P, 0, 1.0, 1.0, 1.5},
      {ZLOG_REQ_TAILS, 0.5, 1e16, 1.0, 0}, {ZLOG_REQ_TAILS, NAN, 1.0, 1.0, 0},
  };
  for (auto& c : bads) {
    BetaLogRecord r = Request(c.req, c.x, c.a, c.b);
    r.p = c.p;
    EXPECT_EQ(zlogbet(&r), 1) << c.x << " " << c.a << " " << c.b;
  }
}

TEST(BetaLog, QuantileEdges) {
  BetaLogRecord g = Request(ZLOG_REQ_QUANTILE_P, 0, 2.0, 3.0);
  g.p = 0.0;
  ASSERT_EQ(zlogbet(&g), 0);
  EXPECT_EQ(g.x, 0.0);
  g.p = 1.0;
  ASSERT_EQ(zlogbet(&g), 0);
  EXPECT_EQ(g.x, 1.0);
  BetaLogRecord h = Request(ZLOG_REQ_QUANTILE_Q, 0, 2.0, 3.0);
  h.q = 0.0;
  ASSERT_EQ(zlogbet(&h), 0);
  EXPECT_EQ(h.x, 1.0);
  h.q = 1.0;
  ASSERT_EQ(zlogbet(&h), 0);
  EXPECT_EQ(h.x, 0.0);
  // A target below the lower tail at the lower bracket fails: I_x(0.01, 1) = x^0.01.
  BetaLogRecord t = Request(ZLOG_REQ_QUANTILE_P, 0, 0.01, 1.0);
  t.p = 1e-5;
  EXPECT_EQ(zlogbet(&t), 1);
}

TEST(BetaLog, LogScaleSearchNeverReturnsAClampedPointAsAnswer) {
  // Tiny parameters defeat the Newton search; the log-scale search takes over.
  // Whatever it returns as success must reproduce the probability.
  struct Case { double a, b, p; } cases[] = {
      {0.001, 0.001, 0.3}, {0.001, 0.01, 0.7}, {0.01, 0.001, 0.001}, {0.01, 0.01, 0.001},
      {0.01, 0.01, 0.3},   {0.05, 0.01, 1e-12}, {0.5, 0.001, 1e-12}, {0.01, 3, 0.7}};
  for (auto& c : cases) {
    BetaLogRecord g = Request(ZLOG_REQ_QUANTILE_P, 0, c.a, c.b);
    g.p = c.p;
    if (zlogbet(&g) != 0) continue;
    BetaLogRecord v = Request(ZLOG_REQ_TAILS, g.x, c.a, c.b);
    ASSERT_EQ(zlogbet(&v), 0);
    EXPECT_NEAR(v.logLower, std::log(c.p), 1e-6) << c.a << " " << c.b << " " << c.p;
  }
}

TEST(BetaLog, UnsettledFractionIsAFailureNotAValue) {
  // At the mean of a beta(1e6, 1e6) the fraction needs far more than 399
  // steps: the tails must either be right or be reported as failed, never a
  // last estimate (which is off by 6e-10 here).
  for (double x : {0.5, 0.4999}) {
    BetaLogRecord g = Request(ZLOG_REQ_TAILS, x, 1e6, 1e6);
    int32_t rc = zlogbet(&g);
    double ref = x == 0.5 ? 0.5 : 0.38864871817935;
    if (rc == 0) {
      EXPECT_TRUE(reftable::LogTailClose(g.logLower, ref, 1e-12)) << x;
    } else {
      EXPECT_EQ(rc, 1);
    }
  }
  // Smaller parameters settle and agree with the plain-scale routine.
  BetaLogRecord s = Request(ZLOG_REQ_TAILS, 0.45, 300, 300);
  ASSERT_EQ(zlogbet(&s), 0);
  double I, d;
  ASSERT_EQ(zibeta(&I, &d, 0.45, 300, 300), 0);
  EXPECT_TRUE(reftable::RelClose(std::exp(s.logLower), I, 1e-12));
}

}  // namespace

}  // namespace distributions_test_beta_log
