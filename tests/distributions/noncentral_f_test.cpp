// Noncentral F: log tails, density and moments against a 40-digit Poisson
// mixture, the quantiles and the noncentrality solver against their
// references, the request's edge cases and the large-df limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/distributions/noncentral_chisq.h"
#include "qor/distributions/noncentral_f.h"
#include "qor/distributions/normal.h"
#include "qor/status.h"
#include "reference_csv.h"

namespace {

const double kLargest = 1.7976931348623157e308;

NcfRequest Request(int32_t flags, double x, double df1, double df2, double lambda) {
  NcfRequest r;
  std::memset(&r, 0, sizeof r);
  r.flags = flags;
  r.x = x;
  r.df1 = df1;
  r.df2 = df2;
  r.noncentrality = lambda;
  return r;
}

// A log density: relative to itself, or to 1 when smaller (the relative
// error of the density).
::testing::AssertionResult LogClose(double got, double ref, double tol) {
  return reftable::RelClose(got, ref, tol, tol * std::fmax(0.0, 1.0 - std::fabs(ref)));
}

TEST(NoncentralF, TailsDensityAndMomentsAgainstReference) {
  reftable::Table t = reftable::Load("noncentral_f.csv", "ktl-means");
  int cx = t.col("x"), c1 = t.col("df1"), c2 = t.col("df2"), cn = t.col("ncp"), cl = t.col("log_cdf"),
      cu = t.col("log_sf"), cd = t.col("log_density"), cm = t.col("mean"), cs = t.col("std_dev");
  int nearOne = 0;
  for (auto& row : t.rows) {
    const double lambda = row[cn];
    SCOPED_TRACE(testing::Message() << "x " << row[cx] << " df " << row[c1] << "," << row[c2] << " ncp " << lambda);
    NcfRequest r = Request(NCF_TAILS | NCF_DENSITY, row[cx], row[c1], row[c2], lambda);
    ASSERT_EQ(zlogfnc(&r), 0);
    const double tol = lambda <= 500.0 ? 1e-8 : 1e-6;
    // Relative on the log of each tail: the log of a tail near 1 is about minus the other tail.
    EXPECT_TRUE(reftable::RelClose(r.log_cdf, row[cl], tol));
    EXPECT_TRUE(reftable::RelClose(r.log_sf, row[cu], tol));
    EXPECT_TRUE(LogClose(r.log_density, row[cd], 1e-8));
    if (std::fabs(row[cl]) < 1e-6 || std::fabs(row[cu]) < 1e-6) ++nearOne;
    if (std::isnan(row[cm])) {
      EXPECT_TRUE(qorIsMissing(r.mean));
    } else {
      EXPECT_TRUE(reftable::RelClose(r.mean, row[cm], 1e-14));
    }
    if (std::isnan(row[cs])) {
      EXPECT_TRUE(qorIsMissing(r.std_dev));
    } else {
      EXPECT_TRUE(reftable::RelClose(r.std_dev, row[cs], 1e-14));
    }
    // The separate operations agree with the request.
    double density, lower;
    ASSERT_EQ(zldnfnc(&density, row[cx], row[c1], row[c2], lambda), 0);
    EXPECT_TRUE(LogClose(density, row[cd], 1e-8));
    // The plain series refuses a first term below e^-708: only far in the lower tail.
    if (lambda <= 500.0) {
      if (zplbfnc(&lower, row[cx], row[c1], row[c2], lambda) == 0)
        EXPECT_TRUE(reftable::TailClose(lower, std::exp(row[cl]), std::exp(row[cu]), 1e-10));
      else
        EXPECT_LT(row[cl], -100.0);
    }
  }
  EXPECT_GT(nearOne, 0);
}

TEST(NoncentralF, RequestEdgeCases) {
  // x = 0, for any noncentrality; the density by the first df.
  for (double lambda : {0.0, 3.0}) {
    for (double df1 : {1.0, 2.0, 5.0}) {
      NcfRequest r = Request(NCF_TAILS, 0.0, df1, 10.0, lambda);
      ASSERT_EQ(zlogfnc(&r), 0);
      EXPECT_EQ(r.log_cdf, -kLargest);
      EXPECT_EQ(r.log_sf, 0.0);
      EXPECT_EQ(r.log_density, df1 < 2.0 ? kLargest : (df1 == 2.0 ? 0.0 : -kLargest));
    }
  }
  // The smallest numerator df accepted lies just above 2^-10.
  NcfRequest r = Request(NCF_TAILS, 1.0, 0.0009765625, 10.0, 1.0);
  EXPECT_EQ(zlogfnc(&r), 1);
  r = Request(NCF_TAILS, 1.0, 0.001, 10.0, 1.0);
  EXPECT_EQ(zlogfnc(&r), 0);
  EXPECT_LT(r.log_cdf, 0.0);
  r = Request(NCF_TAILS, 1.0, 3.0, 0.0009765625, 1.0);
  EXPECT_EQ(zlogfnc(&r), 1);
  r = Request(NCF_TAILS, 1.0, 3.0, 10.0, -1.0);
  EXPECT_EQ(zlogfnc(&r), 1);
  r = Request(NCF_TAILS, -1.0, 3.0, 10.0, 1.0);
  EXPECT_EQ(zlogfnc(&r), 1);

  for (int32_t flags : {0, 16, -1}) {
    r = Request(flags, 1.0, 3.0, 10.0, 1.0);
    EXPECT_EQ(zlogfnc(&r), 1) << flags;
  }
  // Flags 3: both tails and the density; flags 1 alone leaves the density of
  // a noncentral request alone.
  r = Request(NCF_TAILS | NCF_DENSITY, 2.0, 3.0, 20.0, 10.0);
  ASSERT_EQ(zlogfnc(&r), 0);
  double density;
  ASSERT_EQ(zldnfnc(&density, 2.0, 3.0, 20.0, 10.0), 0);
  EXPECT_EQ(r.log_density, density);
  EXPECT_NEAR(std::exp(r.log_cdf) + std::exp(r.log_sf), 1.0, 1e-15);
  r = Request(NCF_TAILS, 2.0, 3.0, 20.0, 10.0);
  r.log_density = 7.0;
  ASSERT_EQ(zlogfnc(&r), 0);
  EXPECT_EQ(r.log_density, 7.0);
  // The tolerances are raised to their floors.
  EXPECT_EQ(r.x_floor, 1.110223024625157e-16);
  EXPECT_EQ(r.x_tolerance, 1.053671212772351e-08);
  EXPECT_GE(r.tolerance, 8.881784197001256e-16);

  // Moments: none below 2 denominator df, no standard deviation up to 4.
  r = Request(NCF_TAILS, 1.0, 3.0, 2.0, 1.0);
  ASSERT_EQ(zlogfnc(&r), 0);
  EXPECT_TRUE(qorIsMissing(r.mean));
  EXPECT_TRUE(qorIsMissing(r.std_dev));
  r = Request(NCF_TAILS, 1.0, 3.0, 4.0, 1.0);
  ASSERT_EQ(zlogfnc(&r), 0);
  EXPECT_DOUBLE_EQ(r.mean, (4.0 / 3.0) * 4.0 / 2.0);
  EXPECT_TRUE(qorIsMissing(r.std_dev));
  r = Request(NCF_TAILS, 1.0, 3.0, 40.0, 1.0);
  r.skip_moments = 1;
  ASSERT_EQ(zlogfnc(&r), 0);
  EXPECT_EQ(r.mean, 0.0);
}

TEST(NoncentralF, SeriesUpToFiveHundredThenIntegral) {
  // Only the integral fills its working terms.
  NcfRequest series = Request(NCF_TAILS, 60.0, 5.0, 40.0, 500.0);
  ASSERT_EQ(zlogfnc(&series), 0);
  EXPECT_EQ(series.gamma_scale, 0.0);
  NcfRequest integral = Request(NCF_TAILS, 60.0, 5.0, 40.0, 500.5);
  ASSERT_EQ(zlogfnc(&integral), 0);
  EXPECT_EQ(integral.gamma_scale, 40.0 / (2.0 * 60.0 * 5.0));
  EXPECT_EQ(integral.integration, nullptr);
  // The plain series at 500.5 checks the integral.
  double lower;
  ASSERT_EQ(zplbfnc(&lower, 60.0, 5.0, 40.0, 500.5), 0);
  EXPECT_TRUE(reftable::RelClose(std::exp(integral.log_cdf), lower, 1e-6));
  EXPECT_LT(integral.log_cdf, series.log_cdf);
  // Both directions of the integral: the lower tail formed directly far left.
  for (double x : {30.0, 60.0, 200.0}) {
    NcfRequest r = Request(NCF_TAILS, x, 5.0, 40.0, 600.0);
    ASSERT_EQ(zlogfnc(&r), 0);
    ASSERT_EQ(zplbfnc(&lower, x, 5.0, 40.0, 600.0), 0);
    EXPECT_TRUE(reftable::TailClose(std::exp(r.log_cdf), lower, 1.0 - lower, 1e-6)) << x;
  }
}

TEST(NoncentralF, QuantilesAgainstReference) {
  reftable::Table t = reftable::Load("noncentral_f_quantile.csv", "ktl-means");
  int c1 = t.col("df1"), c2 = t.col("df2"), cn = t.col("ncp"), ct = t.col("target"), cx = t.col("x");
  std::ifstream in(std::string(QOR_SHARED_DIR) + "/reference/ktl-means/noncentral_f_quantile.csv");
  std::string line;
  std::getline(in, line);
  for (auto& row : t.rows) {
    ASSERT_TRUE((bool)std::getline(in, line));
    const bool upper = line.find(",upper,") != std::string::npos;
    SCOPED_TRACE(line);
    NcfRequest r = Request(upper ? NCF_QUANTILE_UPPER : NCF_QUANTILE_LOWER, 0.0, row[c1], row[c2], row[cn]);
    if (upper)
      r.upper_target = row[ct];
    else
      r.lower_target = row[ct];
    ASSERT_EQ(zlogfnc(&r), 0);
    EXPECT_TRUE(reftable::RelClose(r.x, row[cx], 1e-6));
    EXPECT_EQ(r.flags, upper ? NCF_QUANTILE_UPPER : NCF_QUANTILE_LOWER);
  }
  // Flags 12 is the upper-tail quantile alone.
  NcfRequest both = Request(NCF_QUANTILE_UPPER | NCF_QUANTILE_LOWER, 0.0, 3.0, 20.0, 4.0);
  both.upper_target = 0.05;
  both.lower_target = 0.5;
  ASSERT_EQ(zlogfnc(&both), 0);
  NcfRequest up = Request(NCF_QUANTILE_UPPER, 0.0, 3.0, 20.0, 4.0);
  up.upper_target = 0.05;
  ASSERT_EQ(zlogfnc(&up), 0);
  EXPECT_EQ(both.x, up.x);
  EXPECT_EQ(both.flags, 12);
  // Lower-tail targets outside (0, 0.9999999894632878] are refused.
  for (double p : {0.0, 0.99999999, -0.1}) {
    NcfRequest r = Request(NCF_QUANTILE_LOWER, 0.0, 3.0, 20.0, 4.0);
    r.lower_target = p;
    EXPECT_EQ(zlogfnc(&r), 1) << p;
  }
  // A failed upper-tail request leaves the missing value.
  NcfRequest bad = Request(NCF_QUANTILE_UPPER, 0.0, 3.0, 0.0001, 4.0);
  bad.upper_target = 0.05;
  EXPECT_NE(zlogfnc(&bad), 0);
  EXPECT_TRUE(qorIsMissing(bad.x));
}

TEST(NoncentralF, NoncentralityAgainstReference) {
  reftable::Table t = reftable::Load("noncentral_f_lambda.csv", "ktl-means");
  int cx = t.col("x"), c1 = t.col("df1"), c2 = t.col("df2"), ct = t.col("target"), cs = t.col("status"),
      cn = t.col("ncp");
  for (auto& row : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << row[cx] << " df " << row[c1] << "," << row[c2] << " target "
                                    << row[ct]);
    NcfRequest r = Request(0, row[cx], row[c1], row[c2], 0.0);
    r.lower_target = row[ct];
    EXPECT_EQ(zncf(&r), (int32_t)row[cs]);
    EXPECT_EQ(r.flags, NCF_TAILS);
    if (std::isinf(row[cn])) {
      EXPECT_EQ(r.noncentrality, kLargest);
    } else {
      EXPECT_NEAR(r.noncentrality, row[cn], 1e-4 * std::fmax(row[cn], 1.0));
    }
  }
  // A target equal to the central distribution function at x needs no
  // noncentrality; one just above it cannot be reached. The F value is chosen
  // so that some double has the central log distribution function as its log.
  double x = 0.0, p = 0.0, h = 0.0;
  for (double trial = 5.0; trial < 6.0 && x == 0.0; trial += 0.01) {
    NcfRequest central = Request(NCF_TAILS, trial, 2.0, 48.0, 0.0);
    ASSERT_EQ(zlogfnc(&central), 0);
    h = central.log_cdf;
    p = std::exp(h);
    if (std::log(p) == h) x = trial;
  }
  ASSERT_GT(x, 0.0);
  NcfRequest r = Request(0, x, 2.0, 48.0, 7.0);
  r.lower_target = p;
  EXPECT_EQ(zncf(&r), 0);
  EXPECT_EQ(r.noncentrality, 0.0);
  r = Request(0, x, 2.0, 48.0, 7.0);
  r.lower_target = std::nextafter(std::nextafter(p, 1.0), 1.0);
  EXPECT_EQ(zncf(&r), 2);
  EXPECT_EQ(r.noncentrality, kLargest);
  // The λ found reproduces the target.
  r = Request(0, 14.7, 2.0, 48.0, 0.0);
  r.lower_target = 0.025;
  ASSERT_EQ(zncf(&r), 0);
  NcfRequest check = Request(NCF_TAILS, 14.7, 2.0, 48.0, r.noncentrality);
  ASSERT_EQ(zlogfnc(&check), 0);
  EXPECT_NEAR(std::exp(check.log_cdf), 0.025, 1e-6);
}

TEST(NoncentralF, LargeDfLimits) {
  double lower = 0.0, upper = 0.0;
  EXPECT_EQ(zlogFNCApproxLarge(&lower, &upper, -1.0, 3.0, 10.0, 1.0), 1234567);
  EXPECT_EQ(zlogFNCApproxLarge(&lower, &upper, 1.0, 0.0, 10.0, 1.0), 1234567);
  EXPECT_EQ(zlogFNCApproxLarge(&lower, &upper, 1.0, 3.0, 10.0, -1.0), 1234567);
  ASSERT_EQ(zlogFNCApproxLarge(&lower, &upper, 0.0, 3.0, 10.0, 1.0), 0);
  EXPECT_EQ(lower, -1.3407807929943e154);
  EXPECT_EQ(upper, 0.0);
  // Where the exact computation works, its tails.
  NcfRequest r = Request(NCF_TAILS, 2.0, 3.0, 20.0, 10.0);
  ASSERT_EQ(zlogfnc(&r), 0);
  ASSERT_EQ(zlogFNCApproxLarge(&lower, &upper, 2.0, 3.0, 20.0, 10.0), 0);
  EXPECT_TRUE(reftable::RelClose(lower, r.log_cdf, 1e-7));
  EXPECT_TRUE(reftable::RelClose(upper, r.log_sf, 1e-7));

  // Denominator df beyond 2^53: df1 F is noncentral chi-square with df1 df.
  NoncentralChiSquareRecord c;
  std::memset(&c, 0, sizeof c);
  c.request = ZLOG_REQ_TAILS;
  c.x = 3.0 * 2.0;
  c.df = 3.0;
  c.lambda = 4.0;
  ASSERT_EQ(zlogcnc(&c), 0);
  ASSERT_EQ(zlogFNCApproxLarge(&lower, &upper, 2.0, 3.0, 1e17, 4.0), 0);
  EXPECT_TRUE(reftable::RelClose(lower, c.logLower, 1e-7));
  EXPECT_TRUE(reftable::RelClose(upper, c.logUpper, 1e-7));
  // Numerator df beyond 2^53: F <= x when the denominator's chi-square
  // exceeds df2 (1 + lambda/df1) / x; lambda/df1 vanishes.
  std::memset(&c, 0, sizeof c);
  c.request = ZLOG_REQ_TAILS;
  c.x = 10.0 / 1.5;
  c.df = 10.0;
  ASSERT_EQ(zlogcnc(&c), 0);
  ASSERT_EQ(zlogFNCApproxLarge(&lower, &upper, 1.5, 1e17, 10.0, 4.0), 0);
  EXPECT_TRUE(reftable::RelClose(lower, c.logUpper, 1e-7));
  EXPECT_TRUE(reftable::RelClose(upper, c.logLower, 1e-7));
  // Both df beyond 2^53: F is normal about 1 with variance 2/df1 + 2/df2.
  const double sd = std::sqrt(2.0 / 1e17 + 2.0 / 2e17);
  for (double z : {-2.0, 0.5, 3.0}) {
    const double x = 1.0 + z * sd;
    ASSERT_EQ(zlogFNCApproxLarge(&lower, &upper, x, 1e17, 2e17, 0.0), 0);
    double nl, nu, nd;
    ASSERT_EQ(zlognrm(&nl, &nu, &nd, (x - 1.0) / sd), 0);
    EXPECT_NEAR(lower, nl, 1e-3 * std::fmax(1.0, std::fabs(nl))) << z;
    EXPECT_NEAR(upper, nu, 1e-3 * std::fmax(1.0, std::fabs(nu))) << z;
  }
}

}  // namespace
