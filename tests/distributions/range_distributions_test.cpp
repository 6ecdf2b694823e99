// Studentized range, Dunnett and maximum-modulus distributions against the
// independent reference tables, and the edge cases of their requests.
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/distributions/normal.h"
#include "qor/distributions/range_distributions.h"
#include "qor/status.h"
#include "reference_csv.h"

namespace {

double DfOf(double v) { return std::isinf(v) ? qorMissing() : v; }

// A quantile whose solver stops at a relative probability tolerance of 1e-5
// may stray from the reference by that tolerance over the density, where the
// density is small (heavy tails at low df); cdf is the probability function.
// refError is the reference's own probability error where it is known.
template <class Cdf>
::testing::AssertionResult QuantileClose(double got, double ref, double p, Cdf cdf, double refError = 0.0) {
  const double h = 1e-4 * ref;
  const double density = (cdf(ref + h) - cdf(ref - h)) / (2 * h);
  const double allowed = 1e-4 * std::fabs(ref) + (1.2e-5 * p + refError) / density;
  if (std::fabs(got - ref) <= allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " ref " << ref << " allowed " << allowed;
}

double RangeCdf(double q, int k, double df) {
  RangeDistRequest r;
  std::memset(&r, 0, sizeof r);
  r.mode = RANGE_MODE_PROBABILITY;
  r.quantile = q;
  r.count = k;
  r.df = df;
  EXPECT_EQ(zprbmrg(&r), 0);
  return r.probability;
}

TEST(StudentizedRange, ProbabilitiesAndQuantilesMatchReference) {
  reftable::Table t = reftable::Load("studentized_range.csv");
  int cq = t.col("q"), ck = t.col("nmeans"), cd = t.col("df"), cp = t.col("cdf");
  for (auto& row : t.rows) {
    RangeDistRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = RANGE_MODE_PROBABILITY;
    r.quantile = row[cq];
    r.count = (int32_t)row[ck];
    r.df = DfOf(row[cd]);
    ASSERT_EQ(zprbmrg(&r), 0) << row[cq] << " " << row[ck] << " " << row[cd];
    double ref = row[cp];
    // Two means at 2 df have the closed form a / sqrt(1 + a^2), a = q / 2, which
    // the reference misses by 3e-5 there.
    if (row[ck] == 2 && row[cd] == 2) ref = row[cq] / 2 / std::sqrt(1 + row[cq] * row[cq] / 4);
    EXPECT_NEAR(r.probability, ref, 1e-6) << row[cq] << " k=" << row[ck] << " df=" << row[cd];
  }
  reftable::Table u = reftable::Load("studentized_range_quantile.csv");
  int up = u.col("p"), uk = u.col("nmeans"), ud = u.col("df"), uq = u.col("q");
  for (auto& row : u.rows) {
    RangeDistRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = RANGE_MODE_QUANTILE;
    r.probability = row[up];
    r.count = (int32_t)row[uk];
    r.df = DfOf(row[ud]);
    ASSERT_EQ(zprbmrg(&r), 0) << row[up] << " " << row[uk] << " " << row[ud];
    const int k = (int)row[uk];
    const double df = DfOf(row[ud]);
    // At 2 df the reference probabilities are off by up to 3e-5 (see above).
    EXPECT_TRUE(QuantileClose(r.quantile, row[uq], row[up], [&](double q) { return RangeCdf(q, k, df); },
                              df == 2 ? 5e-5 : 0.0))
        << row[up] << " k=" << row[uk] << " df=" << row[ud];
  }
}

TEST(StudentizedRange, EdgeCases) {
  auto prob = [](double q, int k, double df, int32_t* rc) {
    RangeDistRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = RANGE_MODE_PROBABILITY;
    r.quantile = q;
    r.count = k;
    r.df = df;
    *rc = zprbmrg(&r);
    return r;
  };
  int32_t rc;
  // One mean has no range: the probability sits at the clamp.
  EXPECT_EQ(prob(0.7, 1, qorMissing(), &rc).probability, 0.999999999999);
  EXPECT_NEAR(prob(0.7, 1, 10, &rc).probability, 0.999999999999, 1e-10);
  // q = 0 with infinite df is the integrand floor, not 0.
  RangeDistRequest z = prob(0.0, 3, qorMissing(), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NEAR(z.probability, 1e-10, 2e-11);
  // 2147483648 is infinite df, 2147483647 finite.
  EXPECT_EQ(prob(3.0, 4, 2147483648.0, &rc).infiniteDf, 1);
  EXPECT_EQ(prob(3.0, 4, 2147483647.0, &rc).infiniteDf, 0);
  // Two means: P(|X1 - X2| <= q) = erf(q / 2) with infinite df.
  EXPECT_NEAR(prob(1.7, 2, qorMissing(), &rc).probability, std::erf(0.85), 1e-9);
  // The adaptive and the Laguerre branches meet at df 101 / 102.
  double p101 = prob(3.5, 5, 101, &rc).probability, p102 = prob(3.5, 5, 102, &rc).probability;
  EXPECT_GT(p102, p101);
  EXPECT_LT(p102 - p101, 1e-4);
  // 0 < df < 1 passes validation and fails in the integration.
  EXPECT_EQ(prob(3.0, 3, 0.5, &rc).prepared, 1);
  EXPECT_EQ(rc, 1);

  // Invalid requests; the result fields stay as they were.
  RangeDistRequest r;
  std::memset(&r, 0, sizeof r);
  r.mode = RANGE_MODE_QUANTILE;
  r.count = 3;
  r.df = 10;
  r.quantile = 42.0;
  for (double p : {1e-9, 0.99999999999}) {
    r.probability = p;
    EXPECT_EQ(zprbmrg(&r), 1);
    EXPECT_EQ(r.quantile, 42.0);
  }
  double s = 1.0, n = 3.0, w;
  RangeDistRequest g;
  std::memset(&g, 0, sizeof g);
  g.mode = RANGE_MODE_PROBABILITY;
  g.count = 1;
  g.df = 10;
  g.scales = &s;
  g.sizes = &n;
  g.work = &w;
  EXPECT_EQ(zprbmrg(&g), 1);  // groups need infinite df
  RangeDistRequest v;
  std::memset(&v, 0, sizeof v);
  v.count = 0;
  EXPECT_EQ(zprbmrg(&v), 1);
  v.count = 4;
  v.df = 12;
  EXPECT_EQ(zprbmrg(&v), 0);  // mode 0 only prepares
  EXPECT_EQ(v.prepared, 1);
  // A prepared record keeps its df.
  v.mode = RANGE_MODE_PROBABILITY;
  v.quantile = 3.2;
  v.df = 1000;
  ASSERT_EQ(zprbmrg(&v), 0);
  EXPECT_NEAR(v.probability, prob(3.2, 4, 12, &rc).probability, 1e-12);
}

TEST(StudentizedRange, GroupFormsAgreeWithPlainForm) {
  // One group of unit scale is the plain form.
  double s = 1.0, n = 5.0, w;
  RangeDistRequest g;
  std::memset(&g, 0, sizeof g);
  g.mode = RANGE_MODE_PROBABILITY;
  g.quantile = 3.3;
  g.count = 1;
  g.df = qorMissing();
  g.scales = &s;
  g.sizes = &n;
  g.work = &w;
  ASSERT_EQ(zprbmrg(&g), 0);
  RangeDistRequest p;
  std::memset(&p, 0, sizeof p);
  p.mode = RANGE_MODE_PROBABILITY;
  p.quantile = 3.3;
  p.count = 5;
  p.df = qorMissing();
  ASSERT_EQ(zprbmrg(&p), 0);
  EXPECT_NEAR(g.probability, p.probability, 1e-8);
  // Two groups of equal scale are one group of their total size.
  double s2[2] = {1.0, 1.0}, n2[2] = {2.0, 3.0}, w2[2];
  g.prepared = 0;
  g.count = 2;
  g.scales = s2;
  g.sizes = n2;
  g.work = w2;
  ASSERT_EQ(zprbmrg(&g), 0);
  EXPECT_NEAR(g.probability, p.probability, 1e-8);

  // Product form: P(4 means)^2 * erf(q/2) * 1, against the plain form.
  double h[3] = {4.0, 2.0, 1.0}, rep[3] = {2.9, 1.0, 5.0};
  RangeGroupRequest pr;
  std::memset(&pr, 0, sizeof pr);
  pr.mode = RANGE_MODE_PROBABILITY;
  pr.quantile = 3.1;
  pr.count = 3;
  pr.df = qorMissing();
  pr.sizes = h;
  pr.repeats = rep;
  ASSERT_EQ(zprbmrgGroup(&pr), 0);
  std::memset(&p, 0, sizeof p);
  p.mode = RANGE_MODE_PROBABILITY;
  p.quantile = 3.1;
  p.count = 4;
  p.df = qorMissing();
  ASSERT_EQ(zprbmrg(&p), 0);
  EXPECT_NEAR(pr.probability, p.probability * p.probability * std::erf(1.55), 1e-9);
  EXPECT_EQ(pr.exponent, 1.0);  // the h = 1 group sets the guess exponent
  // Finite df: a single group is the plain finite-df range, quantile round trip.
  double h1 = 4.0, r1 = 1.0;
  RangeGroupRequest f;
  std::memset(&f, 0, sizeof f);
  f.mode = RANGE_MODE_QUANTILE;
  f.probability = 0.95;
  f.count = 1;
  f.df = 15;
  f.sizes = &h1;
  f.repeats = &r1;
  ASSERT_EQ(zprbmrgGroup(&f), 0);
  std::memset(&p, 0, sizeof p);
  p.mode = RANGE_MODE_QUANTILE;
  p.probability = 0.95;
  p.count = 4;
  p.df = 15;
  ASSERT_EQ(zprbmrg(&p), 0);
  EXPECT_NEAR(f.quantile, p.quantile, 1e-3);
  double small[2] = {0.5, 0.9}, rr[2] = {1, 1};
  RangeGroupRequest bad;
  std::memset(&bad, 0, sizeof bad);
  bad.count = 2;
  bad.df = qorMissing();
  bad.sizes = small;
  bad.repeats = rr;
  EXPECT_EQ(zprbmrgGroup(&bad), 1);
}

// The multiple-comparison distribution table: text columns, so parsed here.
struct RangeRow {
  std::string distribution, kind;
  std::vector<double> lambdas, mult;
  double nu, q, p;
};

std::vector<double> Numbers(const std::string& s) {
  std::vector<double> v;
  std::stringstream ss(s);
  double x;
  while (ss >> x) v.push_back(x);
  return v;
}

std::vector<RangeRow> LoadRangeDists() {
  std::ifstream in(std::string(QOR_SHARED_DIR) + "/reference/hypotheses/range_dists.csv");
  EXPECT_TRUE(in.good());
  std::vector<RangeRow> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) c.push_back(cell);
    if (c.size() < 7) continue;
    RangeRow r;
    r.distribution = c[0];
    r.lambdas = Numbers(c[1]);
    r.mult = Numbers(c[2]);
    r.nu = reftable::ParseNumber(c[3]);
    r.kind = c[4];
    r.q = reftable::ParseNumber(c[5]);
    r.p = reftable::ParseNumber(c[6]);
    rows.push_back(r);
  }
  EXPECT_EQ(rows.size(), 200u);
  return rows;
}

// The probability (mode 1) or quantile (mode 2) of a reference row's distribution.
double Evaluate(const RangeRow& row, int32_t mode, double q, double p) {
  if (row.distribution == "smm") {
    double sigma = 1.0, n = row.mult[0];
    MaxModRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = mode;
    r.quantile = q;
    r.probability = p;
    r.df = DfOf(row.nu);
    r.count = 1;
    r.scales = &sigma;
    r.multiplicities = &n;
    EXPECT_EQ(zprbmxm(&r), 0);
    return mode == RANGE_MODE_QUANTILE ? r.quantile : r.probability;
  }
  const int m = (int)row.lambdas.size();
  std::vector<double> lam(3 * m), mult = row.mult;
  for (int i = 0; i < m; i++) lam[i] = row.lambdas[i];
  DunnettRequest r;
  std::memset(&r, 0, sizeof r);
  r.sides = row.distribution == "dunnett_two_sided" ? 1 : 2;
  r.mode = mode;
  r.quantile = q;
  r.probability = p;
  r.df = DfOf(row.nu);
  r.count = m;
  r.lambdas = lam.data();
  r.multiplicities = mult.data();
  EXPECT_EQ(zprbmdt(&r), 0);
  return mode == RANGE_MODE_QUANTILE ? r.quantile : r.probability;
}

TEST(DunnettAndMaxModulus, MatchReference) {
  for (const RangeRow& row : LoadRangeDists()) {
    SCOPED_TRACE(row.distribution + " " + row.kind + " nu=" + std::to_string(row.nu) +
                 " q=" + std::to_string(row.q) + " p=" + std::to_string(row.p));
    if (row.kind == "quantile") {
      // The reference's probabilities hold to about 1e-10, its quantiles to
      // that over the density.
      EXPECT_NEAR(Evaluate(row, RANGE_MODE_QUANTILE, 0.0, row.p), row.q, 1e-8 * row.q);
    } else {
      EXPECT_NEAR(Evaluate(row, RANGE_MODE_PROBABILITY, row.q, 0.0), row.p, 1e-6);
    }
  }
}

TEST(DunnettAndMaxModulus, EdgeCases) {
  auto dunnett = [](int sides, double q, double df, double lam, double n, int32_t* rc) {
    double l[3] = {lam, 0, 0}, m = n;
    DunnettRequest r;
    std::memset(&r, 0, sizeof r);
    r.sides = sides;
    r.mode = RANGE_MODE_PROBABILITY;
    r.quantile = q;
    r.df = df;
    r.count = 1;
    r.lambdas = l;
    r.multiplicities = &m;
    *rc = zprbmdt(&r);
    return r.probability;
  };
  int32_t rc;
  EXPECT_EQ(dunnett(1, 0.0, 10, 0.5, 2, &rc), 0.0);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::isnan(dunnett(1, -1.0, 10, 0.5, 2, &rc)));
  EXPECT_EQ(rc, 1);
  EXPECT_NEAR(dunnett(2, -0.4, 10, 0.5, 1, &rc), 0.3464, 0.01);  // one-sided takes q < 0
  EXPECT_EQ(rc, 0);
  EXPECT_NEAR(dunnett(2, 1.3, qorMissing(), 0.5, 1, &rc), zprbnrm(1.3), 1e-9);
  EXPECT_NEAR(dunnett(1, 1.3, qorMissing(), 0.5, 1, &rc), 2 * zprbnrm(1.3) - 1, 1e-9);
  dunnett(1, 1.0, 10, 1e-9, 1, &rc);
  EXPECT_EQ(rc, 1);
  dunnett(1, 1.0, 10, 0.5, -1, &rc);
  EXPECT_EQ(rc, 1);
  dunnett(1, 1.0, 0.5, 0.5, 1, &rc);
  EXPECT_EQ(rc, 1);
  // A class of 0.7 comparisons drops out.
  double l2[6] = {0.5, 0.3, 0, 0, 0, 0}, m2[2] = {2, 0.7};
  DunnettRequest r;
  std::memset(&r, 0, sizeof r);
  r.sides = 1;
  r.mode = RANGE_MODE_PROBABILITY;
  r.quantile = 2.0;
  r.df = qorMissing();
  r.count = 2;
  r.lambdas = l2;
  r.multiplicities = m2;
  ASSERT_EQ(zprbmdt(&r), 0);
  EXPECT_EQ(m2[1], 0.0);
  EXPECT_NEAR(r.probability, dunnett(1, 2.0, qorMissing(), 0.5, 2, &rc), 1e-12);
  // One-sided quantiles for small targets are negative.
  double l3[3] = {0.5, 0, 0}, m3 = 2;
  std::memset(&r, 0, sizeof r);
  r.sides = 2;
  r.mode = RANGE_MODE_QUANTILE;
  r.probability = 0.05;
  r.df = 20;
  r.count = 1;
  r.lambdas = l3;
  r.multiplicities = &m3;
  ASSERT_EQ(zprbmdt(&r), 0);
  EXPECT_LT(r.quantile, 0.0);

  auto maxmod = [](double q, double df, double n, int32_t* rc) {
    double s = 1.0, m = n;
    MaxModRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = RANGE_MODE_PROBABILITY;
    r.quantile = q;
    r.df = df;
    r.count = 1;
    r.scales = &s;
    r.multiplicities = &m;
    *rc = zprbmxm(&r);
    return r.probability;
  };
  EXPECT_DOUBLE_EQ(maxmod(1.1, qorMissing(), 1, &rc), std::erf(1.1 / std::sqrt(2.0)));
  EXPECT_DOUBLE_EQ(maxmod(1.1, qorMissing(), 2.5, &rc), std::pow(std::erf(1.1 / std::sqrt(2.0)), 2.5));
  EXPECT_EQ(maxmod(1.1, qorMissing(), 1 + 1e-13, &rc), maxmod(1.1, qorMissing(), 1, &rc));
  EXPECT_EQ(maxmod(0.0, qorMissing(), 3, &rc), 0.0);
  EXPECT_EQ(maxmod(0.0, 8, 3, &rc), 0.0);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::isnan(maxmod(-1.0, 8, 3, &rc)));
  EXPECT_EQ(rc, 1);
  maxmod(1.0, 8, 0.0, &rc);
  EXPECT_EQ(rc, 1);
  // Scale classes: two of sigma 2 are one of sigma 1 at q / 2.
  double s2[2] = {2.0, 2.0}, n2[2] = {1.0, 2.0};
  MaxModRequest mr;
  std::memset(&mr, 0, sizeof mr);
  mr.mode = RANGE_MODE_PROBABILITY;
  mr.quantile = 5.0;
  mr.df = 12;
  mr.count = 2;
  mr.scales = s2;
  mr.multiplicities = n2;
  ASSERT_EQ(zprbmxm(&mr), 0);
  EXPECT_NEAR(mr.probability, maxmod(2.5, 12, 3, &rc), 1e-9);
}

TEST(ChiAverage, LaguerreRuleIntegratesPolynomialsExactly) {
  // E[U^j] for U ~ Gamma(a, 1) is a (a+1) ... (a+j-1); the n-point rule is exact
  // to degree 2n - 1, and the adaptive branch agrees.
  struct Power {
    static int32_t F(ChiIntegralRequest* c, double* v, double u) {
      int j = *(int*)c->owner;
      double a = c->df / 2.0;
      *v = std::pow(u, j);
      if (c->method == 1) *v *= std::exp((a - 1) * std::log(u) - u - std::lgamma(a));
      return 0;
    }
  };
  for (double df : {9.0, 30.0, 150.0}) {
    for (int j : {1, 3, 6}) {
      double buf[200];
      for (int method : {0, -1}) {
        ChiIntegralRequest c;
        std::memset(&c, 0, sizeof c);
        c.method = method;
        c.buffer = buf;
        c.owner = &j;
        c.integrand = Power::F;
        c.df = df;
        c.tolerance = 1e-10;
        c.centre = df / 2;
        c.passes = 12;
        ASSERT_EQ(zfstchi(&c), 0);
        EXPECT_EQ(c.method, method == 0 ? 2 : 1);
        double a = df / 2, m = 1;
        for (int i = 0; i < j; i++) m *= a + i;
        EXPECT_NEAR(c.result / m, 1.0, method == 0 ? 1e-11 : 1e-8) << df << " " << j;
      }
    }
  }
  ChiIntegralRequest c;
  std::memset(&c, 0, sizeof c);
  c.df = 0.9;
  c.result = 7.0;
  EXPECT_EQ(zfstchi(&c), 1);
  EXPECT_EQ(c.result, 7.0);
}

}  // namespace
