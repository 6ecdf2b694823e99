// Chi-square, F and t tails and quantiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/f_quantile.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/status.h"
#include "reference_csv.h"

namespace {

bool IsHostMissing(double v) { return qorDoubleBits(v) == 0xFFFFFE0000000000ull; }

TEST(ChiSquareFT, ChiSquareUpperTailReference) {
  reftable::Table t = reftable::Load("chisq.csv");
  int cx = t.col("x"), cd = t.col("df"), cc = t.col("cdf"), cu = t.col("upper");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "x " << r[cx] << " df " << r[cd]);
    double Q = zpgx2f(r[cx], r[cd]);
    EXPECT_TRUE(reftable::TailClose(Q, r[cu], r[cc], 1e-13));
    EXPECT_EQ(zpgx2((int64_t)r[cd], r[cx]), Q);
    if (r[cd] == 1) {
      EXPECT_EQ(zpgx2DF1(r[cx]), Q);
    }
  }
}

TEST(ChiSquareFT, FUpperTailReference) {
  reftable::Table t = reftable::Load("f.csv");
  int cf = t.col("f"), c1 = t.col("df1"), c2 = t.col("df2"), cc = t.col("cdf"), cu = t.col("upper");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "F " << r[cf] << " df " << r[c1] << ", " << r[c2]);
    double p = zprbf(r[cf], r[c1], r[c2]);
    EXPECT_TRUE(reftable::TailClose(p, r[cu], r[cc], 1e-13));
    double out = -7;
    ASSERT_EQ(zprbfNew(&out, r[cf], r[c1], r[c2]), 0);
    EXPECT_EQ(out, p);
  }
}

TEST(ChiSquareFT, TTwoSidedReference) {
  reftable::Table t = reftable::Load("t.csv");
  int ct = t.col("t"), cd = t.col("df"), cc = t.col("cdf"), cu = t.col("upper");
  for (auto& r : t.rows) {
    double tv = r[ct], df = r[cd];
    SCOPED_TRACE(testing::Message() << "t " << tv << " df " << df);
    // P(T^2 > t^2) is twice the smaller tail; with df = 10000 the argument
    // df / (t^2 + df) lies next to 1, so its complement must come in exactly.
    double small = tv < 0 ? r[cc] : r[cu];
    double t2 = tv * tv;
    double p = zpgt2f(t2, df);
    EXPECT_TRUE(reftable::TailClose(p, 2 * small, 1 - 2 * small, 1e-13));
    double out = -7;
    ASSERT_EQ(zpgt2New(&out, t2, df), 0);
    EXPECT_EQ(out, p);
    if (df == std::floor(df)) {
      EXPECT_EQ(zpgt2((int64_t)df, t2), p);
    }
  }
}

TEST(ChiSquareFT, ChiSquareQuantileReference) {
  reftable::Table t = reftable::Load("chisq_quantile.csv");
  int cp = t.col("p"), cd = t.col("df"), cq = t.col("q");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "p " << r[cp] << " df " << r[cd]);
    double x = -1;
    ASSERT_EQ(zqc(&x, r[cp], r[cd]), 0);
    EXPECT_TRUE(reftable::RelClose(x, r[cq], 1e-10));
    double y = -1;
    if (r[cp] <= 0.9999999894632878) {
      ASSERT_EQ(zqcl(&y, r[cp], r[cd]), 0);
      EXPECT_TRUE(reftable::RelClose(y, r[cq], 1e-10));
    }
  }
}

TEST(ChiSquareFT, TQuantileReference) {
  reftable::Table t = reftable::Load("t_quantile.csv");
  int cp = t.col("p"), cd = t.col("df"), cq = t.col("q");
  for (auto& r : t.rows) {
    SCOPED_TRACE(testing::Message() << "p " << r[cp] << " df " << r[cd]);
    double x = -1;
    ASSERT_EQ(zqt(&x, r[cp], r[cd]), 0);
    EXPECT_TRUE(reftable::RelClose(x, r[cq], 1e-10, 1e-15));
  }
}

TEST(ChiSquareFT, FQuantileThroughInverseBeta) {
  // F_p = (ddf/ndf)(1/x - 1) with I_x(ddf/2, ndf/2) = 1 - p.
  reftable::Table t = reftable::Load("f_quantile.csv");
  int cp = t.col("p"), c1 = t.col("df1"), c2 = t.col("df2"), cq = t.col("q");
  for (auto& r : t.rows) {
    if (r[cp] > 0.5) continue;  // 1 - p exact
    SCOPED_TRACE(testing::Message() << "p " << r[cp] << " df " << r[c1] << ", " << r[c2]);
    double x;
    ASSERT_EQ(zprobin(&x, r[cp], r[c1] / 2, r[c2] / 2), 0);  // I_x(ndf/2, ddf/2) = p
    double F = (r[c2] / r[c1]) * x / (1 - x);
    // The reference row at p = 1e-8 with (3, 1000) df is off by 1.6e-9; a
    // 30-digit root of the incomplete beta gives this value.
    double ref = (r[cp] == 1e-8 && r[c1] == 3 && r[c2] == 1000) ? 3.7392415032027577203e-6 : r[cq];
    EXPECT_TRUE(reftable::RelClose(F, ref, 1e-10));
  }
}

TEST(ChiSquareFT, TailEdges) {
  EXPECT_NEAR(zpgx2(1, 3.841458820694124), 0.05, 1e-12);
  EXPECT_EQ(zpgx2DF1(3.841458820694124), zpgx2(1, 3.841458820694124));
  EXPECT_EQ(zpgx2DF1(0.0), 1.0);
  EXPECT_TRUE(IsHostMissing(zpgx2(2, -1.0)));
  EXPECT_TRUE(IsHostMissing(zpgx2f(1.0, -2.0)));

  EXPECT_EQ(zprbf(0, 3, 10), 1.0);
  EXPECT_EQ(zprbf(-1, 3, 10), -1.0);
  EXPECT_EQ(zprbf(1, 0, 10), -1.0);
  EXPECT_EQ(zprbf(1e308, 10, 5), 0.0);
  EXPECT_EQ(zprbf(1, 1e17, 10), -2.0);

  EXPECT_EQ(zpgt2(10, 0.0), 1.0);
  EXPECT_EQ(zpgt2f(HUGE_VAL, 10), 0.0);
  EXPECT_EQ(zpgt2f(1e308, 10), 0.0);
  EXPECT_EQ(zprbf(HUGE_VAL, 3, 10), 0.0);
  EXPECT_EQ(zpgt2f(1.0, -1.0), -2.0);
}

TEST(ChiSquareFT, StatusFormsNeverReportMissingAsSuccess) {
  struct Case { double F, ndf, ddf; int32_t status; double out; } cases[] = {
      {0, 3, 10, 0, 1.0},
      {1e308, 10, 5, 0, 0.0},  // x underflows: the tail is 0, not missing
      {-1, 3, 10, -1, NAN},
      {1, 3, 0, -1, NAN},
      {1, 1e17, 10, -2, NAN},  // parameters beyond 2^53
  };
  for (auto& c : cases) {
    double out = 5;
    EXPECT_EQ(zprbfNew(&out, c.F, c.ndf, c.ddf), c.status) << c.F;
    if (c.status == 0) {
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(out, zprbf(c.F, c.ndf, c.ddf));
    } else if (c.status == -1) {
      EXPECT_TRUE(IsHostMissing(out));
    }
  }
  double out = 5;
  EXPECT_EQ(zpgt2New(&out, -1, 10), -1);
  EXPECT_TRUE(IsHostMissing(out));
  EXPECT_EQ(zpgt2New(&out, 1, 0), -1);
  EXPECT_EQ(zpgt2New(&out, 1, 1e17), -2);
  EXPECT_TRUE(IsHostMissing(out));
}

TEST(ChiSquareFT, QuantileEdges) {
  double x = -3;
  ASSERT_EQ(zqc(&x, 0.95, 1), 0);
  EXPECT_NEAR(x, 3.841458820694124, 1e-9);
  x = -3;
  EXPECT_EQ(zqc(&x, 0.9999999999999, 5), 1);
  EXPECT_EQ(x, -3.0);
  EXPECT_EQ(zqc(&x, -0.1, 5), 1);
  EXPECT_EQ(zqc(&x, 0.5, 0), 1);
  EXPECT_EQ(zqc(&x, 0.5, 1e14), 1);
  ASSERT_EQ(zqc(&x, 0, 5), 0);
  EXPECT_EQ(x, 0.0);
  x = -3;
  EXPECT_EQ(zqcl(&x, 1.0, 5), 1);
  EXPECT_EQ(x, -3.0);
  ASSERT_EQ(zqcl(&x, 0.0, 5), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(zqcl(&x, 0.5, 2), 0);
  EXPECT_NEAR(x, 2 * std::log(2.0), 1e-12);

  ASSERT_EQ(zqt(&x, 0.5, 10), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(zqt(&x, 0.975, 10), 0);
  EXPECT_NEAR(x, 2.228138851986273, 1e-9);
  EXPECT_EQ(zqt(&x, 0.0, 10), 1);
  EXPECT_EQ(zqt(&x, 1.0, 10), 1);
  EXPECT_EQ(zqt(&x, 0.3, 0), 1);
  // Near the median the inversion runs on the series of the t distribution;
  // closed forms for 1 (Cauchy) and 2 degrees of freedom check it, the
  // t^5 term included.
  for (double p : {0.5005, 0.4991, 0.50000001, 0.50099, 0.4990001}) {
    ASSERT_EQ(zqt(&x, p, 1.0), 0);
    EXPECT_TRUE(reftable::RelClose(x, std::tan(M_PI * (p - 0.5)), 1e-13)) << p;
    ASSERT_EQ(zqt(&x, p, 2.0), 0);
    EXPECT_TRUE(reftable::RelClose(x, (2 * p - 1) / std::sqrt(2 * p * (1 - p)), 1e-13)) << p;
  }
  // df < 1 always uses the inverse incomplete beta; Cauchy-like check at df = 1.
  ASSERT_EQ(zqt(&x, 0.5005, 0.5), 0);
  double two = zpgt2f(x * x, 0.5);
  EXPECT_NEAR(1 - two / 2, 0.5005, 1e-13);
  ASSERT_EQ(zqt(&x, 0.75, 1.0), 0);
  EXPECT_NEAR(x, std::tan(M_PI * 0.25), 1e-12);
}

}  // namespace

// The upper-tail F quantile inverts the F tail of the reference table, and
// keeps its end points: p = 1 is 0, p outside (0, 1] or bad df is -1.
TEST(FQuantile, InvertsTheUpperTailAndKeepsItsEnds) {
  reftable::Table t = reftable::Load("f.csv");
  int cf = t.col("f"), c1 = t.col("df1"), c2 = t.col("df2"), cu = t.col("upper");
  for (auto& r : t.rows) {
    if (r[cu] < 1e-12 || r[cu] > 1 - 1e-12) continue;
    SCOPED_TRACE(testing::Message() << "F " << r[cf] << " df " << r[c1] << ", " << r[c2]);
    EXPECT_NEAR(zqunf(r[cu], r[c1], r[c2]), r[cf], 1e-9 * std::max(1.0, r[cf]));
  }
  EXPECT_EQ(zqunf(1.0, 3, 7), 0.0);
  EXPECT_EQ(zqunf(0.0, 3, 7), -1.0);
  EXPECT_EQ(zqunf(1.5, 3, 7), -1.0);
  EXPECT_EQ(zqunf(0.5, 0, 7), -1.0);
  EXPECT_EQ(zqunf(0.5, 3, -1), -1.0);
  // A closed form: F(2, 2) has P(F > f) = 1 / (1 + f).
  EXPECT_NEAR(zqunf(0.2, 2, 2), 4.0, 1e-12);
}
