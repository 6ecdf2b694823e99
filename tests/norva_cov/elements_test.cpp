// Element values of every structure code against closed forms written here
// and against correlation matrices and Matern values of an independent
// package.
#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_covelem.h"
#include "qor_test.h"

namespace norva_cov_elements_test {

using covtest::CovFixture;
using covtest::Shape;

namespace {

// One row of the catalogue: shape, parms and rows go to CovFixture::add, and expect gives the
// element at zero-based (i, j). expect must be defined for all i and j below n, since the test
// walks the full square and not just one triangle.
struct ElemCase {
  const char* name;
  Shape shape;
  // The order matters. Variances come before correlations, and an SP entry with v = 1 puts its
  // variance in front of the correlation parameters, while v = 0 has no variance at all.
  std::vector<double> parms;
  std::vector<double> rows;  // SP coordinates / local-model columns per row
  int n;                     // block size tested
  std::function<double(int, int)> expect;
};

// Six sites in the plane.
const std::vector<double> kSites = {0, 0, 1, 0, 0, 2, 1.5, 1, 3, 3, 0.2, 0.1};
// The coordinates are interleaved, so site i sits at positions 2i and 2i + 1. Sites 0 and 3 are
// (0, 0) and (1.5, 1), which gives sqrt(3.25), about 1.803.
double dist(int i, int j) {
  double dx = kSites[2 * i] - kSites[2 * j], dy = kSites[2 * i + 1] - kSites[2 * j + 1];
  return std::sqrt(dx * dx + dy * dy);
}
// The spherical correlation 1 - 1.5r + 0.5r^3 in factored form. It reaches 0 at r = 1, so the
// cutoff leaves no jump; r = 0.5 gives 1 - 0.5 * 2.75 / 2 = 0.3125.
double sphere(double r) { return r > 1 ? 0.0 : 1 - r * (3 - r * r) / 2; }

// The lambdas are kept in std::function objects that outlive this call, so they capture var, h,
// lag and the parameters by value. A capture by reference would dangle once the vector is
// returned.
std::vector<ElemCase> catalogue() {
  const double var[4] = {2.0, 1.5, 3.0, 0.8};
  // Scale of an off-diagonal element in the heterogeneous structures: elements 0 and 2 give sqrt(2
  // * 3), about 2.449. Those cases return var[i] directly on the diagonal, which avoids a square
  // root's rounding there.
  auto h = [var](int i, int j) { return std::sqrt(var[i] * var[j]); };
  auto lag = [](int i, int j) { return std::abs(i - j); };
  std::vector<ElemCase> c = {
      {"VC", {1, 3}, {2.5}, {}, 3, [](int i, int j) { return i == j ? 2.5 : 0.0; }},
      {"CS v0", {2, 3, 1, 0}, {0.7}, {}, 3, [](int, int) { return 0.7; }},
      {"CS v1", {2, 3, 1, 1}, {2.0, 0.7}, {}, 3, [](int i, int j) { return i == j ? 2.7 : 0.7; }},
      {"UN", {3, 3, NRV_UNBANDED}, {4, 1, 5, 2, 3, 6}, {}, 3,
       [](int i, int j) { int a = std::max(i, j), b = std::min(i, j);
         // Packed lower triangle by rows: (2, 1) is at 2 * 3 / 2 + 1 = 4, the value 3. Taking max
         // and min first maps (1, 2) to the same place.
         const double p[] = {4, 1, 5, 2, 3, 6}; return p[a * (a + 1) / 2 + b]; }},
      {"UN(2) band", {3, 4, 2}, {4, 1, 5, 2, 3, 6, 7, 8, 9, 10}, {}, 4,
       [](int i, int j) { int a = std::max(i, j), b = std::min(i, j);
         // The parameters outside the band still occupy their packed positions. Element (2, 0) has
         // the value 2 at index 3, yet 0 is expected because the lag of 2 reaches the band limit.
         const double p[] = {4, 1, 5, 2, 3, 6, 7, 8, 9, 10}; return a - b >= 2 ? 0.0 : p[a * (a + 1) / 2 + b]; }},
      {"UN(1) diagonal", {3, 3, 1}, {4, 1, 5, 2, 3, 6}, {}, 3,
       [](int i, int j) { const double d[] = {4, 5, 6}; return i == j ? d[i] : 0.0; }},
      {"AR(1) v0 neg", {4, 5, 1, 0}, {-0.5}, {}, 5, [lag](int i, int j) { return std::pow(-0.5, lag(i, j)); }},
      {"AR(1) v1", {4, 5, 1, 1}, {2.0, 0.6}, {}, 5, [lag](int i, int j) { return 2.0 * std::pow(0.6, lag(i, j)); }},
      {"AR(1) rho 0", {4, 3, 1, 1}, {2.0, 1e-13}, {}, 3, [](int i, int j) { return i == j ? 2.0 : 0.0; }},
      {"ARH(1)", {5, 4}, {2.0, 1.5, 3.0, 0.8, -0.3}, {}, 4,
       [h, lag, var](int i, int j) { return i == j ? var[i] : h(i, j) * std::pow(-0.3, lag(i, j)); }},
      {"TOEP v1", {6, 4, NRV_UNBANDED, 1}, {3.0, 1.0, 0.5, -0.2}, {}, 4,
       [lag](int i, int j) { const double t[] = {3.0, 1.0, 0.5, -0.2}; return t[lag(i, j)]; }},
      {"TOEP(2) v1", {6, 4, 2, 1}, {3.0, 1.0}, {}, 4,
       [lag](int i, int j) { int l = lag(i, j); return l == 0 ? 3.0 : l == 1 ? 1.0 : 0.0; }},
      {"ARMA(1,1) v1", {13, 4, 1, 1}, {2.0, 0.6, 0.4}, {}, 4,
       [lag](int i, int j) { int l = lag(i, j); return 2.0 * (l == 0 ? 1.0 : 0.4 * std::pow(0.6, l - 1)); }},
      {"ARMA(1,1) v0 neg", {13, 4, 1, 0}, {-0.6, 0.4}, {}, 4,
       [lag](int i, int j) { int l = lag(i, j); return l == 0 ? 1.0 : 0.4 * std::pow(-0.6, l - 1); }},
      {"HF", {16, 3}, {2.0, 1.5, 3.0, 0.4}, {}, 3,
       [var](int i, int j) { return i == j ? var[i] : (var[i] + var[j]) / 2 - 0.4; }},
      {"CSH", {17, 4}, {2.0, 1.5, 3.0, 0.8, 0.3}, {}, 4,
       [h, var](int i, int j) { return i == j ? var[i] : h(i, j) * 0.3; }},
      {"TOEPH", {18, 4, NRV_UNBANDED}, {2.0, 1.5, 3.0, 0.8, 0.5, 0.3, -0.1}, {}, 4,
       [h, lag, var](int i, int j) { const double r[] = {1, 0.5, 0.3, -0.1}; return i == j ? var[i] : h(i, j) * r[lag(i, j)]; }},
      {"TOEPH(2)", {18, 4, 2}, {2.0, 1.5, 3.0, 0.8, 0.5}, {}, 4,
       [h, lag, var](int i, int j) { int l = lag(i, j); return i == j ? var[i] : l == 1 ? h(i, j) * 0.5 : 0.0; }},
      {"ANTE(1)", {20, 4}, {2.0, 1.5, 3.0, 0.8, 0.5, -0.4, 0.7}, {}, 4,
       [h, var](int i, int j) {
         const double r[] = {0.5, -0.4, 0.7}; if (i == j) return var[i];
         // The correlation between two positions is the product of the neighbouring correlations
         // between them. For (0, 2) that is 0.5 * -0.4 = -0.2, and the element is -0.2 * sqrt(6),
         // about -0.490.
         double p = 1; for (int k = std::min(i, j); k < std::max(i, j); ++k) p *= r[k]; return h(i, j) * p; }},
      {"UNR", {21, 3, NRV_UNBANDED}, {2.0, 1.5, 3.0, 0.5, 0.3, -0.2}, {}, 3,
       [h, var](int i, int j) {
         if (i == j) return var[i];
         int a = std::max(i, j), b = std::min(i, j);
         const double r[] = {0.5, 0.3, -0.2};
         // These correlations are packed without a diagonal, hence a * (a - 1) / 2 and not a * (a
         // + 1) / 2: (1, 0), (2, 0) and (2, 1) land at 0, 1 and 2. The formula is valid only for a
         // > b, so the diagonal has to return earlier.
         return h(i, j) * r[a * (a - 1) / 2 + b]; }},
      {"FA(1)", {14, 3, 1}, {0.5, 0.6, 0.7, 1.0, 2.0, -1.0}, {}, 3,
       [](int i, int j) { const double L[] = {1.0, 2.0, -1.0}, d[] = {0.5, 0.6, 0.7}; return L[i] * L[j] + (i == j ? d[i] : 0.0); }},
      {"FA0(2)", {14, 3, 2, 0, 0, 0, 0, 0}, {1.0, 2.0, 0.5, -1.0, 0.3}, {}, 3,
       [](int i, int j) { const double L[3][2] = {{1.0, 0}, {2.0, 0.5}, {-1.0, 0.3}}; return L[i][0] * L[j][0] + L[i][1] * L[j][1]; }},
      {"FA1(2)", {14, 3, 2, 0, 0, 0, 0, 1}, {0.9, 1.0, 2.0, 0.5, -1.0, 0.3}, {}, 3,
       [](int i, int j) { const double L[3][2] = {{1.0, 0}, {2.0, 0.5}, {-1.0, 0.3}}; return L[i][0] * L[j][0] + L[i][1] * L[j][1] + (i == j ? 0.9 : 0); }},
      {"none", {12, 3}, {}, {}, 3, [](int, int) { return 0.0; }},
      {"ARMAH", {19, 3}, {1, 2, 3, 0.5, 0.4}, {}, 3, [](int, int) { return 0.0; }},
      {"UN@AR(1) neg", {22, 6, 1, 0, 0, 2, 3}, {2.0, 0.5, 3.0, -0.5}, {}, 6,
       [](int i, int j) { const double U[] = {2.0, 0.5, 3.0}; int I = i / 3, J = j / 3;
         // The quotient by 3 picks the element of the outer matrix and the remainder the position
         // inside the block. For (0, 4) this is U(1, 0) = 0.5 times 0.5 at lag 1, so 0.25. The
         // base is 0.5 although the parameter is -0.5.
         return U[std::max(I, J) * (std::max(I, J) + 1) / 2 + std::min(I, J)] * std::pow(0.5, std::abs(i % 3 - j % 3)); }},
      {"UN@CS", {23, 6, 1, 0, 0, 2, 3}, {2.0, 0.5, 3.0, 0.3}, {}, 6,
       [](int i, int j) { const double U[] = {2.0, 0.5, 3.0}; int I = i / 3, J = j / 3;
         // Same split of the index. (0, 3) has equal remainders and gives the bare 0.5, while (0,
         // 4) has different ones and gives 0.5 * 0.3 = 0.15.
         return U[std::max(I, J) * (std::max(I, J) + 1) / 2 + std::min(I, J)] * (i % 3 == j % 3 ? 1.0 : 0.3); }},
      {"UN@UN", {24, 4, 1, 0, 0, 2, 2}, {2.0, 0.5, 3.0, 1.0, 0.2, 1.5}, {}, 4,
       [](int i, int j) { const double U[] = {2.0, 0.5, 3.0}, S[] = {1.0, 0.2, 1.5}; int I = i / 2, J = j / 2, u = i % 2, w = j % 2;
         // Both factors are packed lower triangles here, with blocks of 2. (3, 0) splits into I =
         // 1, J = 0, u = 1, w = 0, so the element is 0.5 * 0.2 = 0.1.
         return U[std::max(I, J) * (std::max(I, J) + 1) / 2 + std::min(I, J)] * S[std::max(u, w) * (std::max(u, w) + 1) / 2 + std::min(u, w)]; }},
  };
  // SP sub-types on the six sites, v = 0 and 1.
  auto sp = [](const char* name, int t, int v, std::vector<double> parms, std::function<double(double)> corr) {
    // The correlation function sees only the distance and is not called for i = j. Sub-types that
    // depend on direction therefore pass a dummy and have expect replaced right after the push,
    // while c.back() is still their entry.
    return ElemCase{name, {7, 6, t, v, 2}, parms, kSites, 6, [v, parms, corr](int i, int j) {
                      double s2 = v ? parms[0] : 1.0;
                      return s2 * (i == j ? 1.0 : corr(dist(i, j)));
                    }};
  };
  c.push_back(sp("SP(POW)", 1, 1, {2.0, 0.7}, [](double d) { return std::pow(0.7, d); }));
  c.push_back(sp("SP(SPH)", 2, 0, {2.5}, [](double d) { return sphere(d / 2.5); }));
  c.push_back(sp("SP(EXP)", 3, 1, {1.5, 2.0}, [](double d) { return std::exp(-d / 2.0); }));
  c.push_back(sp("SP(GAU)", 4, 0, {2.0}, [](double d) { return std::exp(-d * d / 4.0); }));
  // The clamp is reached on these sites: sites 0 and 4 are about 4.243 apart, where 1 - 0.3 *
  // 4.243 is negative, so the expected element is 0.
  c.push_back(sp("SP(LIN)", 5, 1, {2.0, 0.3}, [](double d) { return std::max(1 - 0.3 * d, 0.0); }));
  // Only the lower end is clamped. Sites 0 and 5 are about 0.224 apart, the logarithm is negative
  // and the expected value is about 1.6, above the diagonal's 1.
  c.push_back(sp("SP(LINL)", 6, 0, {0.4}, [](double d) { return std::max(1 - 0.4 * std::log(d), 0.0); }));
  c.push_back(sp("SP(EXP) range 0", 3, 1, {1.5, 1e-13}, [](double) { return 0.0; }));
  c.push_back(sp("SP(POWA)", 8, 1, {2.0, 0.7, -0.5},
                 [](double) { return 0.0; }));  // replaced below
  c.back().expect = [](int i, int j) {
    if (i == j) return 2.0;
    double dx = std::fabs(kSites[2 * i] - kSites[2 * j]), dy = std::fabs(kSites[2 * i + 1] - kSites[2 * j + 1]);
    // A negative parameter is carried to a fractional power as its absolute value times cos(pi *
    // dy). At dy = 1 this gives -0.5 and at dy = 2 it gives 0.25, the ordinary powers of -0.5;
    // std::pow on the negative base would return NaN for a fractional dy.
    double f = (dx == 0 ? 1.0 : std::pow(0.7, dx)) * (dy == 0 ? 1.0 : std::pow(0.5, dy) * std::cos(M_PI * dy));
    return 2.0 * f;
  };
  c.push_back(sp("SP(EXPA)", 9, 0, {0.5, 0.8, 1.5, 1.2}, [](double) { return 0.0; }));
  c.back().expect = [](int i, int j) {
    if (i == j) return 1.0;
    double dx = std::fabs(kSites[2 * i] - kSites[2 * j]), dy = std::fabs(kSites[2 * i + 1] - kSites[2 * j + 1]);
    // The parameters are two scales followed by two powers, one of each per axis. Sites 0 and 1
    // differ by 1 in x only, so s = 0.5 and the correlation is exp(-0.5), about 0.607.
    double s = (dx == 0 ? 0 : 0.5 * std::pow(dx, 1.5)) + (dy == 0 ? 0 : 0.8 * std::pow(dy, 1.2));
    return std::exp(-s);
  };
  c.push_back(sp("SP(MATERN) nu 0.5", 10, 1, {2.0, 1.3, 0.5}, [](double d) { return std::exp(-d / 1.3); }));
  // At smoothness 0.5 both Matern forms reduce to an exponential, but this one scales the distance
  // by 2 * sqrt(nu) / rho instead of 1 / rho.
  c.push_back(sp("SP(MATHSW) nu 0.5", 11, 0, {1.3, 0.5}, [](double d) { return std::exp(-2 * d * std::sqrt(0.5) / 1.3); }));
  // With a ratio of 1 the angle must not matter, because a rotation keeps lengths. The angles in
  // these three cases are nonzero, so an angle that leaked into the result would show.
  c.push_back(sp("SP(EXPGA) ratio 1", 13, 1, {2.0, 1.7, 1.0, 0.9}, [](double d) { return std::exp(-d / 1.7); }));
  c.push_back(sp("SP(GAUGA) ratio 1", 14, 0, {1.7, 1.0, -2.1}, [](double d) { return std::exp(-d * d / (1.7 * 1.7)); }));
  c.push_back(sp("SP(SPHGA) ratio 1", 15, 0, {2.9, 1.0, 0.3}, [](double d) { return sphere(d / 2.9); }));
  c.push_back(sp("SP(EXPGA) rotated", 13, 0, {1.7, 2.0, 0.5}, [](double) { return 0.0; }));
  c.back().expect = [](int i, int j) {
    if (i == j) return 1.0;
    double d0 = kSites[2 * i] - kSites[2 * j], d1 = kSites[2 * i + 1] - kSites[2 * j + 1];
    double c = std::cos(0.5), s = std::sin(0.5);
    // The ratio of 2 enters squared, as the factor 4 on the second rotated axis. For sites 1 and
    // 0, d0 = 1 and d1 = 0 give q = 0.770 + 4 * 0.230, about 1.690, and a correlation near 0.466.
    // Swapping the sites flips both differences and leaves q unchanged.
    double q = std::pow(d0 * c - d1 * s, 2) + 4.0 * std::pow(d0 * s + d1 * c, 2);
    return std::exp(-std::sqrt(q) / 1.7);
  };
  c.push_back(sp("SP(LINP)", 7, 1, {2.0}, [](double) { return 0.0; }));
  c.back().expect = [](int i, int j) { return i == j ? 2.0 : 0.0; };
  return c;
}

// Each case gets its own fixture, so parameters and coordinates of one structure cannot influence
// the next. The case name is in the failure text because the loop puts the whole catalogue under
// one test.
TEST(CovElements, CatalogueMatchesClosedForms) {
  for (const ElemCase& ec : catalogue()) {
    CovFixture fx;
    NrvCovStruct* cs = fx.add(ec.shape, ec.parms, ec.rows);
    for (int i = 0; i < ec.n; ++i)
      for (int j = 0; j < ec.n; ++j) {
        double got = nrvv(fx.ctx(), cs, i, j, i, j, 0, 0);
        double want = ec.expect(i, j);
        // The tolerance is relative for values above 1 and absolute below: 9 may be off by 9e-12,
        // an expected 0 by 1e-12.
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << ec.name << " (" << i << "," << j << ")";
        // Symmetry is compared exactly, so evaluating (j, i) has to give the same double and not
        // merely a close one.
        EXPECT_EQ(got, nrvv(fx.ctx(), cs, j, i, j, i, 0, 0)) << ec.name << " symmetry (" << i << "," << j << ")";
      }
  }
}

TEST(CovElements, EdgeCases) {
  CovFixture fx;
  // AR(1) rho = -0.5 at lag 3.
  NrvCovStruct* ar = fx.add({4, 4, 1, 1}, {3.0, -0.5});
  // An odd lag keeps the sign: (-0.5)^3 = -0.125, and the element is -0.375.
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), ar, 3, 0, 3, 0, 0, 0), -0.125 * 3.0);
  // SPH at r = 1 exactly, just above, and below 1.11e-16.
  std::vector<double> line = {0.0, 2.0, 2.0 + 1e-12, 1e-17};
  NrvCovStruct* sph = fx.add({7, 4, 2, 0, 1}, {2.0}, line);
  // With a range of 2 the scaled distances from the first point are 1, 1 + 5e-13 and 5e-18. The
  // comparisons are exact, so rounding residue near the cutoff or near zero would fail.
  EXPECT_EQ(nrvv(fx.ctx(), sph, 0, 1, 0, 1, 0, 0), 0.0);
  EXPECT_EQ(nrvv(fx.ctx(), sph, 0, 2, 0, 2, 0, 0), 0.0);
  EXPECT_EQ(nrvv(fx.ctx(), sph, 0, 3, 0, 3, 0, 0), 1.0);
  // SP at i = j is the scaled 1 whatever the coordinates.
  NrvCovStruct* ex = fx.add({7, 4, 3, 1, 1}, {2.5, 1.0}, line);
  // The element indices are equal while the rows are 0 and 2, about 2 apart. Taking the distance
  // would give 2.5 * exp(-2), about 0.338, so the index comparison has to decide.
  EXPECT_EQ(nrvv(fx.ctx(), ex, 1, 1, 0, 2, 0, 0), 2.5);
  // UN@AR(1) with a negative rho has no sign.
  NrvCovStruct* kr = fx.add({22, 6, 1, 0, 0, 2, 3}, {2.0, 0.5, 3.0, -0.5});
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), kr, 0, 2, 0, 2, 0, 0), 0.25 * 2.0);
  // The lag of 1 is what reveals the sign: 1.5 is expected, not -1.5. The lag of 2 above would be
  // positive either way.
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), kr, 4, 3, 4, 3, 0, 0), 0.5 * 3.0);
  // LEAR with dmax = dmin uses the exponent dmin at every distance.
  NrvCovStruct* lear = fx.add({7, 3, 12, 0, 1}, {0.8, 0.4}, {0.0, 1.0, 5.0});
  // Equal limits leave no span to divide by. The exponent stays 2 and 0.8^2 = 0.64 holds at
  // distances 1 and 5 alike.
  fx.setLear(lear, 2.0, 2.0);
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), lear, 0, 1, 0, 1, 0, 0), 0.64);
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), lear, 0, 2, 0, 2, 0, 0), 0.64);
  fx.setLear(lear, 1.0, 5.0);
  // At the largest distance the full 0.4 is added to the exponent, which gives 0.8^1.4, about
  // 0.732.
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), lear, 0, 2, 0, 2, 0, 0), std::pow(0.8, 1.0 + 0.4));
}

TEST(CovElements, LocalModelsAndWeights) {
  // Rows: two local columns each.
  std::vector<double> x = {1.0, 2.0, -0.5, 0.3, 800.0, 0.0};
  struct Mode {
    int mode;
    // Mode 0 ignores the weight, mode 1 divides by it and mode 2 multiplies: a weight of 4 gives
    // 1, 0.25 and 4.
    double factor(double w) const { return mode == 0 ? 1.0 : mode == 1 ? 1.0 / w : w; }
  };
  for (int mode : {0, 1, 2}) {
    CovFixture fx;
    Mode md{mode};
    fx.setWeights({4.0, 0.5, 2.0}, mode);
    fx.setPomMeans({2.0, 0.0, -3.0});
    NrvCovStruct* add = fx.add({8, 3}, {1.5}, {2.0, 3.0, 4.0});
    NrvCovStruct* ex = fx.add({9, 2, 1, 1, 2}, {2.0, 0.3, -0.2}, x);
    NrvCovStruct* quad = fx.add({11, 2, 1, 1, 2}, {2.0, 0.3, -0.2}, x);
    NrvCovStruct* pom = fx.add({10, 1, 1, 1}, {2.0, 0.7});
    // Same as pom apart from the power of 0, which is needed to tell 0^0 from 0^0.7 at the row
    // whose mean is 0.
    NrvCovStruct* pom0 = fx.add({10, 1, 1, 1}, {2.0, 0.0});
    const double w[] = {4.0, 0.5, 2.0};
    // Row 2 is left out because its 800 is meant for the overflow checks; exp(240) could not meet
    // an absolute tolerance of 1e-13.
    for (int r = 0; r < 2; ++r) {
      EXPECT_NEAR(nrvv(fx.ctx(), add, r, r, r, r, 0, 0), 1.5 * (2.0 + r) * md.factor(w[r]), 1e-14);
      // The linear predictor of the two local columns: row 0 gives 0.3 - 0.4 = -0.1 and row 1
      // gives -0.15 - 0.06 = -0.21. In mode 0 the quadratic model then yields 2 * 0.9^2 = 1.62 for
      // row 0.
      double s = x[2 * r] * 0.3 - 0.2 * x[2 * r + 1];
      EXPECT_NEAR(nrvv(fx.ctx(), ex, r, r, r, r, 0, 1), 2.0 * std::exp(s) * md.factor(w[r]), 1e-13);
      EXPECT_NEAR(nrvv(fx.ctx(), quad, r, r, r, r, 0, 1), 2.0 * (1 + s) * (1 + s) * md.factor(w[r]), 1e-13);
      EXPECT_EQ(nrvv(fx.ctx(), ex, r, 1 - r, r, 1 - r, 0, 1), 0.0);
    }
    // Overflow guard of the EXP model: s = 800 * 0.3 * 3 >= 709.78.
    fx.theta()[ex->parmOffset + 1] = 3.0;
    // Row 2 has a weight of 2, yet DBL_MAX is expected in each mode, so the cap must not be scaled
    // by the weight; doubling it would give infinity.
    EXPECT_EQ(nrvv(fx.ctx(), ex, 2, 2, 2, 2, 0, 1), DBL_MAX);
    // Here s is 8e154, itself finite, but its square of about 6.4e309 exceeds the largest double.
    fx.theta()[quad->parmOffset + 1] = 1e152;
    EXPECT_EQ(nrvv(fx.ctx(), quad, 2, 2, 2, 2, 0, 1), DBL_MAX);
    EXPECT_NEAR(nrvv(fx.ctx(), pom, 0, 0, 0, 0, 0, 1), 2.0 * std::pow(2.0, 0.7) * md.factor(4.0), 1e-13);
    // The mean of row 2 is -3 and enters by its absolute value, since a negative base with power
    // 0.7 has no real result.
    EXPECT_NEAR(nrvv(fx.ctx(), pom, 2, 2, 2, 2, 0, 1), 2.0 * std::pow(3.0, 0.7) * md.factor(2.0), 1e-13);
    // mu = 0: the power term is 1 for power 0, else 0.
    EXPECT_EQ(nrvv(fx.ctx(), pom, 1, 1, 1, 1, 0, 1), 0.0);
    EXPECT_NEAR(nrvv(fx.ctx(), pom0, 1, 1, 1, 1, 0, 1), 2.0 * md.factor(0.5), 1e-14);
  }
}

TEST(CovElements, LinearCombinationsOfMatrices) {
  CovFixture fx;
  // Two packed 3 x 3 matrices.
  std::vector<double> mats = {1, 0.5, 2, 0, 0.1, 3, /**/ 0, 1, 0, 1, 0, 0};
  NrvCovStruct* g = fx.add({15, 3, 2}, {2.0, -1.0});
  fx.setLin(g, mats, false);
  NrvCovStruct* r = fx.add({15, 3, 2}, {0.5, 4.0});
  fx.setLin(r, {0, 0, 0, 0, 0, 0, /**/ 1, 1, 1, 1, 1, 1}, true);
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), g, 1, 0, 1, 0, 0, 0), 2.0 * 0.5 - 1.0);
  // An upper-triangle request has to be folded to (2, 0), packed index 3, where the matrices hold
  // 0 and 1: 2 * 0 - 1 * 1 = -1.
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), g, 0, 2, 0, 2, 0, 0), 0.0 - 1.0);
  EXPECT_DOUBLE_EQ(nrvv(fx.ctx(), r, 0, 2, 0, 2, 0, 1), 4.0);
}

TEST(CovElements, Mivque0EvaluatesFa0AsUn) {
  CovFixture fx;
  NrvCovStruct* fa = fx.add({14, 2, 2, 0, 0, 0, 0, 0}, {4.0, 1.0, 5.0});
  // While this flag is set, the three parameters are read as a packed matrix, so (1, 1) is 5
  // itself. Once cleared they are loadings again and (1, 1) is 1 * 1 + 5 * 5 = 26.
  fx.ctx()->mivque0Pending = 1;
  EXPECT_EQ(nrvv(fx.ctx(), fa, 1, 0, 1, 0, 0, 0), 1.0);
  EXPECT_EQ(nrvv(fx.ctx(), fa, 1, 1, 1, 1, 0, 0), 5.0);
  // The derivative follows the same switch: 1 for the parameter that is the element, where the
  // loading form would give 2 * 5 = 10.
  EXPECT_EQ(nrvvd(fx.ctx(), fa, 2, 1, 1, 1, 1, 0, 0), 1.0);
  fx.ctx()->mivque0Pending = 0;
  EXPECT_EQ(nrvv(fx.ctx(), fa, 1, 1, 1, 1, 0, 0), 1.0 + 25.0);
}

// ---- Independent references

std::string sharedPath(const char* rel) { return std::string(QOR_SHARED_DIR) + "/reference/covariance/" + rel; }

// Drops the header line and splits at each comma, so a quoted cell must not contain one. A file
// that cannot be opened yields no rows, which is why callers assert on the row count first.
std::vector<std::vector<std::string>> readCsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) {
      if (!cell.empty() && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
      f.push_back(cell);
    }
    rows.push_back(f);
  }
  return rows;
}

TEST(CovElements, CorrelationMatricesOfTheReference) {
  auto rows = readCsv(sharedPath("corr_matrices.csv"));
  ASSERT_FALSE(rows.empty());
  std::map<std::string, std::vector<double>> C;  // 4 x 4, row-major
  for (auto& r : rows) {
    // rfind with position 0 can match only at the start, so this keeps the rows whose name begins
    // with the prefix.
    if (r[0].rfind("orthodont_", 0) != 0) continue;
    auto& m = C[r[0]];
    m.resize(16);
    // Row and column are 1-based in the file: (3, 2) is stored at 2 * 4 + 1 = 9.
    m[(std::stoi(r[1]) - 1) * 4 + std::stoi(r[2]) - 1] = std::stod(r[3]);
  }
  auto check = [](const char* name, const std::vector<double>& ref, Shape s, std::vector<double> parms) {
    // Looking up an absent name in C creates an empty vector, and this stops before it is indexed.
    // The assertion leaves only the lambda, so the remaining structures are still checked.
    ASSERT_EQ(ref.size(), 16u) << name;
    CovFixture fx;
    NrvCovStruct* cs = fx.add(s, parms);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(nrvv(fx.ctx(), cs, i, j, i, j, 0, 0), ref[i * 4 + j], 1e-14) << name << " " << i << j;
  };
  check("ar1", C["orthodont_ar1_C"], {4, 4, 1, 0}, {0.6});
  check("ar1neg", C["orthodont_ar1neg_C"], {4, 4, 1, 0}, {-0.4});
  const auto& arma = C["orthodont_arma11_C"];
  // Needed besides the size check in the lambda, because arma[1] is read while the arguments are
  // being built.
  ASSERT_EQ(arma.size(), 16u);
  check("arma11", arma, {13, 4, 1, 0}, {0.6, arma[1]});
  // gamma of ARMA(1,1) from (phi, theta).
  EXPECT_NEAR(arma[1], (1 + 0.6 * 0.3) * (0.6 + 0.3) / (1 + 2 * 0.6 * 0.3 + 0.09), 1e-15);
  const auto& cs = C["orthodont_cs_C"];
  // The diagonal is the sum of both parameters, so 1 - r and r give a diagonal of 1 with r
  // elsewhere.
  check("cs", cs, {2, 4, 1, 1}, {1 - cs[1], cs[1]});
  const auto& un = C["orthodont_un_C"];
  std::vector<double> packedUn;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b <= a; ++b) packedUn.push_back(un.size() == 16 ? un[a * 4 + b] : 0.0);
  check("un", un, {3, 4, NRV_UNBANDED}, packedUn);
  const auto& tp = C["orthodont_toep_C"];
  ASSERT_EQ(tp.size(), 16u);
  check("toep", tp, {6, 4, NRV_UNBANDED, 1}, {1.0, tp[1], tp[2], tp[3]});
}

TEST(CovElements, MaternValuesOfTheReference) {
  // Kernel values in (x, nu) through a range of 1 at distance x:
  // d/drho = -x M_x, d2/drho2 = 2x M_x + x^2 M_xx, d2/drho dnu = -x M_nux.
  auto rows = readCsv(sharedPath("matern.csv"));
  ASSERT_GT(rows.size(), 10u);
  // The same values are expected with a cache size of 50 and of 0, so caching must not change a
  // result.
  for (int cacheOn : {0, 1}) {
    CovFixture fx(cacheOn ? 50 : 0);
    int16_t stale = 1;
    for (auto& r : rows) {
      double x = std::stod(r[0]), nu = std::stod(r[1]);
      double M = std::stod(r[2]), Mn = std::stod(r[3]), Mx = std::stod(r[4]);
      double Mnn = std::stod(r[5]), Mnx = std::stod(r[6]), Mxx = std::stod(r[7]);
      // The flag is passed by address, so it is set again before each call and does not depend on
      // what the previous row left in it.
      stale = 1;
      MaternClass(fx.matern(), 2, &stale, 10, x, 1.0, nu);
      const MaternRecord* q = fx.matern()->request;
      // The Bessel routine integrates numerically: about 1e-7 relative in the
      // first and 1e-5 in the second derivatives, with an absolute floor where
      // the smoothness derivatives vanish at tiny x.
      auto ok = [](double a, double b, double rel, double abs) { return std::fabs(a - b) <= rel * std::fabs(b) + abs; };
      EXPECT_PRED4(ok, q->value, M, 1e-9, 1e-12) << x << " " << nu;
      EXPECT_PRED4(ok, q->dNu, Mn, 1e-6, 1e-9) << x << " " << nu;
      // dX is a derivative by the range, not by x. For smoothness 0.5 and x = 1, M_x is -exp(-1),
      // so dX is +0.368.
      EXPECT_PRED4(ok, q->dX, -x * Mx, 1e-6, 1e-9) << x << " " << nu;
      EXPECT_PRED4(ok, q->dNuNu, Mnn, 1e-5, 1e-8) << x << " " << nu;
      EXPECT_PRED4(ok, q->dNuX, -x * Mnx, 1e-5, 1e-8) << x << " " << nu;
      EXPECT_PRED4(ok, q->dXX, 2 * x * Mx + x * x * Mxx, 1e-5, 1e-8) << x << " " << nu;
      if (nu == 0.5 && x >= 1e-6) {
        EXPECT_NEAR(q->value, std::exp(-x), 1e-12);
      }
    }
  }
}

TEST(CovElements, MaternStructureDerivativesOfTheReference) {
  auto rows = readCsv(sharedPath("matern_derivs.csv"));
  ASSERT_FALSE(rows.empty());
  for (auto& r : rows) {
    int kind = r[0] == "MATERN" ? 10 : 11;
    double d = std::stod(r[1]), rho = std::stod(r[2]), nu = std::stod(r[3]);
    CovFixture fx;
    // The points 0 and d make the distance equal to d. Without a variance, parameter 0 is the
    // range and parameter 1 the smoothness, which are the indices used in the derivative calls
    // below.
    NrvCovStruct* cs = fx.add({7, 2, kind, 0, 1}, {rho, nu}, {0.0, d});
    NrvContext* c = fx.ctx();
    auto near = [](double a, double b, double tol) { return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b)); };
    EXPECT_TRUE(near(nrvv(c, cs, 0, 1, 0, 1, 0, 0), std::stod(r[5]), 1e-10)) << r[0] << " " << rho << " " << nu;
    EXPECT_TRUE(near(nrvvd(c, cs, 0, 0, 1, 0, 1, 0, 0), std::stod(r[6]), 1e-8)) << r[0] << " d_rho";
    EXPECT_TRUE(near(nrvvd(c, cs, 1, 0, 1, 0, 1, 0, 0), std::stod(r[7]), 1e-8)) << r[0] << " d_nu";
    EXPECT_TRUE(near(nrvvdd(c, cs, 0, 0, 0, 1, 0, 1, 0, 0), std::stod(r[8]), 1e-7)) << r[0] << " d_rho_rho";
    EXPECT_TRUE(near(nrvvdd(c, cs, 1, 0, 0, 1, 0, 1, 0, 0), std::stod(r[9]), 1e-7)) << r[0] << " d_rho_nu";
    EXPECT_TRUE(near(nrvvdd(c, cs, 1, 1, 0, 1, 0, 1, 0, 0), std::stod(r[10]), 1e-7)) << r[0] << " d_nu_nu";
  }
}

// A smoothness the Bessel evaluation refuses ends the step with 337/913.
TEST(CovElements, MaternSmoothnessOutOfRangeEndsTheStep) {
  CovFixture fx;
  NrvCovStruct* cs = fx.add({7, 2, 10, 0, 1}, {2.0, 2e8}, {0.0, 3.0});
  NrvContext* c = fx.ctx();
  // Clearing first ensures that the message found afterwards comes from this run.
  qortest::clearLog();
  EXPECT_EQ(qortest::runInStep([&] { nrvv(c, cs, 0, 1, 0, 1, 0, 0); }), 1012);
  const qor::host::LogEntry* m = qortest::findMessage(337, 913);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->args.size(), 2u);
  EXPECT_EQ(m->args[0], "2e+08");
}

}  // namespace

}  // namespace norva_cov_elements_test
