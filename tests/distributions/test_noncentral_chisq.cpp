// Noncentral chi-square on the log scale and on the plain scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/noncentral_chisq.h"
#include "reference_csv.h"

namespace distributions_test_noncentral_chisq {

namespace {

NoncentralChiSquareRecord Request(uint32_t request, double x, double df, double lambda) {
  // Fields not set here start at zero, among them p and q. Quantile tests must fill in p or q
  // before the call; they pass x = 0 because x is then the result.
  NoncentralChiSquareRecord r;
  std::memset(&r, 0, sizeof r);
  r.request = request;
  r.x = x;
  r.df = df;
  r.lambda = lambda;
  return r;
}

TEST(NoncentralChiSquare, ReferenceTable) {
  reftable::Table t = reftable::Load("noncentral.csv");
  int cx = t.col("x"), cd = t.col("df1"), cn = t.col("ncp"), cc = t.col("chisq_cdf");
  for (auto& r : t.rows) {
    double x = r[cx], df = r[cd], lambda = r[cn], cdf = r[cc];
    SCOPED_TRACE(testing::Message() << "x " << x << " df " << df << " ncp " << lambda);
    // zlogcnc refuses x = 0 for tails, where the lower tail is 0 and has no finite log.
    if (x == 0) continue;
    NoncentralChiSquareRecord n = Request(ZLOG_REQ_TAILS, x, df, lambda);
    ASSERT_EQ(zlogcnc(&n), 0);
    EXPECT_TRUE(reftable::LogTailClose(n.logLower, cdf, 1e-13));
    // The table has no upper column for this distribution, and 1 - cdf magnifies the rounding of
    // cdf. At cdf = 0.999 an error of 5.5e-17 is already 5.5e-14 of the upper tail, close to the
    // tolerance.
    if (cdf < 0.999) {
      EXPECT_TRUE(reftable::LogTailClose(n.logUpper, 1 - cdf, 1e-13));
    }
    double lo, up;
    ASSERT_EQ(zplbcnc(&lo, &up, x, df, lambda), 0);
    EXPECT_TRUE(reftable::TailClose(lo, cdf, 1 - cdf, 1e-13));
    EXPECT_EQ(lo + up, 1.0);
  }
}

TEST(NoncentralChiSquare, CentralCaseReferenceTables) {
  reftable::Table t = reftable::Load("chisq.csv");
  int cx = t.col("x"), cd = t.col("df"), cc = t.col("cdf"), cu = t.col("upper");
  for (auto& r : t.rows) {
    if (r[cx] == 0) continue;
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " df " << r[cd]);
    NoncentralChiSquareRecord n = Request(ZLOG_REQ_TAILS, r[cx], r[cd], 0.0);
    ASSERT_EQ(zlogcnc(&n), 0);
    EXPECT_TRUE(reftable::LogTailClose(n.logLower, r[cc], 1e-13));
    // The central table lists the upper tail itself, so it can be checked for cdf near 1 too.
    EXPECT_TRUE(reftable::LogTailClose(n.logUpper, r[cu], 1e-13));
    double lo, up;
    ASSERT_EQ(zplbcnc(&lo, &up, r[cx], r[cd], 0.0), 0);
    EXPECT_TRUE(reftable::TailClose(lo, r[cc], r[cu], 1e-13));
  }
  reftable::Table q = reftable::Load("chisq_quantile.csv");
  int cp = q.col("p"), qd = q.col("df"), cq = q.col("q");
  for (auto& r : q.rows) {
    // Below one half the subtraction can round: p = 1e-20 would give q = 1 and lose the point
    // altogether.
    if (r[cp] < 0.5) continue;  // 1 - p exact
    SCOPED_TRACE(testing::Message() << "p " << r[cp] << " df " << r[qd]);
    NoncentralChiSquareRecord n = Request(ZLOG_REQ_QUANTILE_Q, 0, r[qd], 0.0);
    n.q = 1 - r[cp];
    ASSERT_EQ(zlogcnc(&n), 0);
    EXPECT_TRUE(reftable::RelClose(n.x, r[cq], 1e-8));  // solver's logit tolerance
  }
}

// Poisson mixtures of regularized incomplete gammas at 30 digits.
struct MixtureCase { double x, df, lambda, lower, upper; };
// Both tails are stored because subtracting a rounded value from 1 would lose digits of the small
// one. The rows with lambda 500 and 500.5 lie on either side of the switch between series and
// integral.
const MixtureCase kMixtures[] = {
    {650, 5, 600, 0.82125347268618882142, 0.17874652731381117858},
    {500, 5, 600, 0.013220499196853130734, 0.98677950080314686927},
    {800, 5, 600, 0.9998977690330543946, 0.00010223096694560539541},
    {602, 10, 500.5, 0.97568241816585300169, 0.024317581834146998313},
    {300, 5, 600, 1.7835488028365141416e-13, 0.99999999999982164512},
    {510, 3, 500, 0.57063255153413959603, 0.42936744846586040397},
    {1.5, 1.5, 2.5, 0.28621107328692293451, 0.71378892671307706549},
    {40, 0.5, 10, 0.99935356798818207603, 0.00064643201181792396768},
};

TEST(NoncentralChiSquare, SeriesAndIntegralRegimes) {
  // lambda above 500 integrates the Bessel density (far lower tail: over (0, x)).
  for (auto& c : kMixtures) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " df " << c.df << " ncp " << c.lambda);
    NoncentralChiSquareRecord n = Request(ZLOG_REQ_TAILS, c.x, c.df, c.lambda);
    ASSERT_EQ(zlogcnc(&n), 0);
    EXPECT_TRUE(reftable::LogTailClose(n.logLower, c.lower, 1e-11));
    EXPECT_TRUE(reftable::LogTailClose(n.logUpper, c.upper, 1e-11));
  }
  // The mean is 605 and the standard deviation about 49, so x = 300 is some 6 deviations down. The
  // lower tail must be the side computed, and the record must not keep a pointer to integration
  // state after the call.
  NoncentralChiSquareRecord deep = Request(ZLOG_REQ_TAILS, 300, 5, 600);
  ASSERT_EQ(zlogcnc(&deep), 0);
  EXPECT_EQ(deep.lowerSide, 1);
  EXPECT_EQ(deep.integration, nullptr);
}

TEST(NoncentralChiSquare, LogDensity) {
  // ln of 0.5 e^-(x+lambda)/2 (x/lambda)^(nu/2) I_nu(sqrt(lambda x)) at 30 digits,
  // including orders below 0 (df < 2).
  struct Case { double x, df, lambda, ref; } cases[] = {
      {1.5, 1.5, 2.5, -1.8592957619979963491}, {40, 0.5, 10, -8.6378300331901382485},
      {650, 5, 600, -5.2723319126556978237},   {3.0, 4, 2, -2.1133169618863707386},
      // Large noncentralities: e^z must not be added to log I and taken off again.
      {1001000, 3, 1e6, -8.644778531781931844964}, {2.5e7, 10, 2.5e7, -10.12927922018086177785}};
  for (auto& c : cases) {
    double out = 0;
    ASSERT_EQ(zldncnc(&out, c.x, c.df, c.lambda), 0);
    // At lambda = 1e6 the Bessel argument is about 1e6, where neighbouring doubles are 1.2e-10
    // apart. Adding and removing such a term would swamp the 1.7e-12 allowed for a result of
    // -8.64.
    EXPECT_NEAR(out, c.ref, 2e-13 * std::fabs(c.ref)) << c.x;
    NoncentralChiSquareRecord n = Request(ZLOG_REQ_DENSITY, c.x, c.df, c.lambda);
    ASSERT_EQ(zlogcnc(&n), 0);
    // Both entry points must give the same bits, so a change to one density path has to reach the
    // other.
    EXPECT_EQ(n.logDensity, out);
  }
  // Central case: the chi-square density, log 2 below the gamma density at x/2.
  double out = 0;
  ASSERT_EQ(zldncnc(&out, 3.0, 2.0, 0.0), 0);
  EXPECT_NEAR(out, -1.5 - std::log(2.0), 1e-15);
  // A tails request fills in the log density as well. With 2 df the upper tail is e^(-x/2), so its
  // log at x = 3 is -1.5.
  NoncentralChiSquareRecord n = Request(ZLOG_REQ_TAILS, 3.0, 2.0, 0.0);
  ASSERT_EQ(zlogcnc(&n), 0);
  EXPECT_NEAR(n.logDensity, -1.5 - std::log(2.0), 1e-15);
  EXPECT_NEAR(n.logUpper, -1.5, 1e-15);
}

TEST(NoncentralChiSquare, Quantiles) {
  // Central: p = 0.5 with df = 2 is 2 ln 2.
  NoncentralChiSquareRecord c = Request(ZLOG_REQ_QUANTILE_P, 0, 2.0, 0.0);
  c.p = 0.5;
  ASSERT_EQ(zlogcnc(&c), 0);
  EXPECT_NEAR(c.x, 2 * std::log(2.0), 1e-12);
  // Noncentral lower- and upper-tail quantiles reproduce the reference tails;
  // the search accepts logits within 1.05e-8 relative of the target.
  for (auto& m : kMixtures) {
    SCOPED_TRACE(testing::Message() << "x " << m.x << " df " << m.df << " ncp " << m.lambda);
    // Only the row with lower tail 1.78e-13 falls outside these limits. The upper-tail search
    // below skips it too, its upper tail being above 0.9999.
    if (m.lower > 1e-12 && m.lower < 0.9999) {
      NoncentralChiSquareRecord p = Request(ZLOG_REQ_QUANTILE_P, 0, m.df, m.lambda);
      p.p = m.lower;
      ASSERT_EQ(zlogcnc(&p), 0);
      EXPECT_TRUE(reftable::RelClose(p.x, m.x, 1e-8));
    }
    if (m.upper > 0.9999) continue;  // 1 - q would carry the rounding of q
    NoncentralChiSquareRecord q = Request(ZLOG_REQ_QUANTILE_Q, 0, m.df, m.lambda);
    q.q = m.upper;
    // Requests 4 and 8 together serve request 8.
    q.request |= ZLOG_REQ_QUANTILE_P;
    // p = 0.5 is a decoy: if the lower-tail request were served, x would come out at the median
    // and miss m.x.
    q.p = 0.5;
    ASSERT_EQ(zlogcnc(&q), 0);
    EXPECT_TRUE(reftable::RelClose(q.x, m.x, 1e-8));
  }
  // Upper tail e^-200 of the central chi-square with 2 df: x = 400.
  NoncentralChiSquareRecord d = Request(ZLOG_REQ_QUANTILE_Q, 0, 2.0, 0.0);
  // e^-200 is about 1.4e-87. As a lower probability it would round to exactly 1, so a point this
  // far out can only be asked for through q.
  d.q = std::exp(-200.0);
  ASSERT_EQ(zlogcnc(&d), 0);
  EXPECT_TRUE(reftable::RelClose(d.x, 400.0, 1e-8));
}

TEST(NoncentralChiSquare, InvalidRequests) {
  // A request with no bit set is refused, and so is 32, which is not a known request.
  NoncentralChiSquareRecord n = Request(0, 1.0, 2.0, 1.0);
  EXPECT_EQ(zlogcnc(&n), 1);
  n.request = 32;
  EXPECT_EQ(zlogcnc(&n), 1);
  n.request = ZLOG_REQ_TAILS;
  for (double bad : {0.0, -1.0}) {
    n.x = bad;
    EXPECT_EQ(zlogcnc(&n), 1);
  }
  // Each bad value is put right before the next is tried, so a refusal can come only from the
  // argument under test.
  n.x = 1.0;
  n.lambda = -1.0;
  EXPECT_EQ(zlogcnc(&n), 1);
  n.lambda = 1.0;
  n.df = 1e-9;
  EXPECT_EQ(zlogcnc(&n), 1);
  NoncentralChiSquareRecord q = Request(ZLOG_REQ_QUANTILE_P, 0, 2.0, 1.0);
  // The upper bound on p lies below 1: 0.99999999 is refused although it is a proper probability.
  // The lower end 0 is refused as well.
  q.p = 0.99999999;
  EXPECT_EQ(zlogcnc(&q), 1);
  q.p = 0.0;
  EXPECT_EQ(zlogcnc(&q), 1);
  double lo = 0, up = 0;
  EXPECT_EQ(zplbcnc(&lo, &up, -1.0, 2.0, 1.0), 1);
  // On failure the plain-scale function overwrites both tails with NaN, so the zeros set above
  // must not survive.
  EXPECT_TRUE(std::isnan(lo));
  EXPECT_TRUE(std::isnan(up));
  // x = 0 is valid here, unlike in zlogcnc, because the plain tails 0 and 1 can be represented.
  ASSERT_EQ(zplbcnc(&lo, &up, 0.0, 2.0, 1.0), 0);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(up, 1.0);
}

}  // namespace

}  // namespace distributions_test_noncentral_chisq
