// First and second derivatives of every structure against central
// differences of the element and first-derivative functions, at random
// admissible points away from the kinks.
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_covelem.h"

using covtest::CovFixture;
using covtest::Shape;

namespace {

// One structure to check: how to draw its parameters, the data rows it reads, and the number n of
// row indices to run over. n may differ from shape.dim: the local and POM cases have dimension 1
// or 2 but are evaluated on 3 rows.
struct DerivCase {
  const char* name;
  Shape shape;
  // Draws an admissible parameter vector.
  std::function<std::vector<double>(std::mt19937&)> draw;
  std::vector<double> rows;
  int n;
  int rSide = 0;
};

double U(std::mt19937& g, double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); }

// Five sites with distinct coordinate differences, none of them 1 or 2.
const std::vector<double> kSites = {0, 0, 1.3, 0.4, 0.3, 2.6, 2.2, 1.7, 3.1, 3.4};
// Sites on a grid of whole steps for POWA (differences 0, 1, 2, 3).
const std::vector<double> kGrid = {0, 0, 1, 0, 0, 2, 3, 1, 1, 3};

// Also used for whole parameter vectors, covariances included. The result need not give a positive
// definite matrix, because the tests only read single elements and never factor one.
std::vector<double> vars(std::mt19937& g, int m) {
  std::vector<double> p;
  for (int k = 0; k < m; ++k) p.push_back(U(g, 0.5, 3.0));
  return p;
}
std::vector<double> cat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The parameters each case draws must match parmCount in number and order, since add would
// silently pad or cut a vector of another length.
std::vector<DerivCase> cases() {
  auto rho = [](std::mt19937& g) { return U(g, -0.8, 0.8); };
  // Builds a spatial case on five sites with two coordinates. corr draws the correlation
  // parameters only; with v = 1 a variance is put in front of them, which moves their indices up
  // by one.
  auto sp = [](const char* name, int t, int v, std::function<std::vector<double>(std::mt19937&)> corr,
               const std::vector<double>& rows = kSites) {
    // The captures are copies because draw runs long after sp and its arguments are gone.
    return DerivCase{name, {7, 5, t, v, 2}, [v, corr](std::mt19937& g) {
                       std::vector<double> p = corr(g);
                       if (v) p.insert(p.begin(), U(g, 0.5, 3.0));
                       return p;
                     },
                     rows, 5};
  };
  // The ranges keep a step of the differences from crossing a kink. The longest distance in kSites
  // is sqrt(3.1^2 + 3.4^2), about 4.60, so SP(SPH) draws its range from 5.5 up, and SP(LIN) stops
  // at 0.15, where 0.15 * 4.60 = 0.69 stays below 1. Sites or ranges that change must keep these
  // margins.
  std::vector<DerivCase> c = {
      {"VC", {1, 3}, [](std::mt19937& g) { return vars(g, 1); }, {}, 3},
      {"CS v1", {2, 3, 1, 1}, [](std::mt19937& g) { return vars(g, 2); }, {}, 3},
      {"UN", {3, 3, NRV_UNBANDED}, [](std::mt19937& g) { return vars(g, 6); }, {}, 3},
      {"UN(2)", {3, 4, 2}, [](std::mt19937& g) { return vars(g, 10); }, {}, 4},
      {"AR(1) v0", {4, 5, 1, 0}, [rho](std::mt19937& g) { return std::vector<double>{rho(g)}; }, {}, 5},
      {"AR(1) v1", {4, 5, 1, 1}, [rho](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3), rho(g)}; }, {}, 5},
      {"ARH(1)", {5, 4}, [rho](std::mt19937& g) { return cat(vars(g, 4), {rho(g)}); }, {}, 4},
      {"TOEP(3) v1", {6, 4, 3, 1}, [](std::mt19937& g) { return cat(vars(g, 1), {U(g, -0.5, 0.5), U(g, -0.5, 0.5)}); }, {}, 4},
      {"ARMA(1,1) v1", {13, 5, 1, 1}, [rho](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3), rho(g), U(g, -0.8, 0.8)}; }, {}, 5},
      {"ARMA(1,1) v0", {13, 5, 1, 0}, [rho](std::mt19937& g) { return std::vector<double>{rho(g), U(g, -0.8, 0.8)}; }, {}, 5},
      {"FA(2)", {14, 3, 2}, [](std::mt19937& g) { auto p = vars(g, 3); for (int k = 0; k < 5; ++k) p.push_back(U(g, -1.5, 1.5)); return p; }, {}, 3},
      {"FA0(2)", {14, 4, 2, 0, 0, 0, 0, 0}, [](std::mt19937& g) { std::vector<double> p; for (int k = 0; k < 7; ++k) p.push_back(U(g, -1.5, 1.5)); return p; }, {}, 4},
      {"FA1(1)", {14, 3, 1, 0, 0, 0, 0, 1}, [](std::mt19937& g) { auto p = vars(g, 1); for (int k = 0; k < 3; ++k) p.push_back(U(g, -1.5, 1.5)); return p; }, {}, 3},
      {"HF", {16, 3}, [](std::mt19937& g) { return cat(vars(g, 3), {U(g, -0.5, 0.5)}); }, {}, 3},
      {"CSH", {17, 4}, [rho](std::mt19937& g) { return cat(vars(g, 4), {rho(g)}); }, {}, 4},
      {"TOEPH", {18, 4, NRV_UNBANDED}, [](std::mt19937& g) { return cat(vars(g, 4), {U(g, -0.5, 0.5), U(g, -0.5, 0.5), U(g, -0.5, 0.5)}); }, {}, 4},
      {"TOEPH(2)", {18, 4, 2}, [](std::mt19937& g) { return cat(vars(g, 4), {U(g, -0.5, 0.5)}); }, {}, 4},
      {"ANTE(1)", {20, 4}, [rho](std::mt19937& g) { return cat(vars(g, 4), {rho(g), rho(g), rho(g)}); }, {}, 4},
      {"UNR", {21, 3, NRV_UNBANDED}, [rho](std::mt19937& g) { return cat(vars(g, 3), {rho(g), rho(g), rho(g)}); }, {}, 3},
      {"UN@AR(1)", {22, 6, 1, 0, 0, 2, 3}, [rho](std::mt19937& g) { return cat(vars(g, 3), {rho(g)}); }, {}, 6},
      {"UN@CS", {23, 6, 1, 0, 0, 2, 3}, [rho](std::mt19937& g) { return cat(vars(g, 3), {rho(g)}); }, {}, 6},
      {"UN@UN", {24, 4, 1, 0, 0, 2, 2}, [](std::mt19937& g) { return vars(g, 6); }, {}, 4},
      {"local EXP", {9, 2, 1, 1, 2}, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3), U(g, -1, 1), U(g, -1, 1)}; }, {0.5, 1.0, -0.7, 0.2, 1.3, 0.4}, 3},
      {"local QUAD", {11, 2, 1, 1, 2}, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3), U(g, -1, 1), U(g, -1, 1)}; }, {0.5, 1.0, -0.7, 0.2, 1.3, 0.4}, 3},
      {"local ADD", {8, 1}, [](std::mt19937& g) { return vars(g, 1); }, {0.5, 2.0, 1.5}, 3},
      {"POM", {10, 1, 1, 1}, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3), U(g, -1, 1)}; }, {}, 3},
      sp("SP(POW)", 1, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.2, 0.9)}; }),
      sp("SP(SPH)", 2, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 5.5, 8.0)}; }),
      sp("SP(EXP)", 3, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3.0)}; }),
      sp("SP(GAU)", 4, 0, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3.0)}; }),
      sp("SP(LIN)", 5, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.01, 0.15)}; }),
      sp("SP(LINL)", 6, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.05, 0.5)}; }),
      sp("SP(POWA)", 8, 1, [rho](std::mt19937& g) { return std::vector<double>{rho(g), rho(g)}; }, kGrid),
      sp("SP(EXPA)", 9, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.2, 1), U(g, 0.2, 1), U(g, 0.5, 1.8), U(g, 0.5, 1.8)}; }),
      sp("SP(MATERN)", 10, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3.0), U(g, 0.3, 3.0)}; }),
      sp("SP(MATHSW)", 11, 0, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3.0), U(g, 0.3, 3.0)}; }),
      sp("SP(LEAR)", 12, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.2, 0.9), U(g, 0.2, 2.0)}; }),
      sp("SP(EXPGA)", 13, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3.0), U(g, 0.3, 3.0), U(g, -1.5, 1.5)}; }),
      sp("SP(GAUGA)", 14, 0, [](std::mt19937& g) { return std::vector<double>{U(g, 0.5, 3.0), U(g, 0.3, 3.0), U(g, -1.5, 1.5)}; }),
      sp("SP(SPHGA)", 15, 1, [](std::mt19937& g) { return std::vector<double>{U(g, 9.0, 12.0), U(g, 0.3, 1.0), U(g, -1.5, 1.5)}; }),
  };
  return c;
}

// The absolute part covers derivatives that are zero, where a difference quotient still leaves
// rounding noise; the relative part covers large ones. A wanted value of 2 allows about 2e-6. A
// NaN compares false and so fails.
bool close(double got, double want) { return std::fabs(got - want) <= 1e-9 + 1e-6 * std::fabs(want); }

TEST(CovDerivatives, MatchCentralDifferences) {
  // All cases draw from this one generator, so inserting a case or changing its draws moves the
  // points of those after it.
  std::mt19937 gen(20261217);
  for (const DerivCase& dc : cases()) {
    for (int point = 0; point < 3; ++point) {
      // A new fixture for each point puts the structure at offset 0 and carries no cached kernel
      // values over.
      CovFixture fx;
      NrvCovStruct* cs = fx.add(dc.shape, dc.draw(gen), dc.rows);
      if (dc.shape.code == 10) fx.setPomMeans({2.0, 0.7, 3.5});
      // The bounds 0.5 and 5 enclose the site distances, which run from about 1.36 to 4.60.
      if (dc.shape.code == 7 && dc.shape.order == 12) fx.setLear(cs, 0.5, 5.0);
      NrvContext* ctx = fx.ctx();
      // Points into the vector the context reads, so writing p[k] changes what the next evaluation
      // sees.
      double* p = fx.theta() + cs->parmOffset;
      int np = cs->nParms;
      for (int i = 0; i < dc.n; ++i)
        for (int j = 0; j <= i; ++j)
          for (int k = 0; k < np; ++k) {
            // The step grows with parameters above 1 in size: 0.5 moves by 1e-5, 8 by 8e-5.
            double save = p[k], hstep = 1e-5 * std::max(1.0, std::fabs(save));
            p[k] = save + hstep;
            // Each change of theta has to be followed by this flag, including the restore below;
            // otherwise values cached for the previous vector could enter the difference.
            ctx->covCacheStale = 1;
            double up = nrvv(ctx, cs, i, j, i, j, 0, dc.rSide);
            std::vector<double> dUp(np);
            // With p[k] moved, the first derivatives for every l are taken at once; their
            // differences give the whole row k of second derivatives.
            for (int l = 0; l < np; ++l) dUp[l] = nrvvd(ctx, cs, l, i, j, i, j, 0, dc.rSide);
            p[k] = save - hstep;
            ctx->covCacheStale = 1;
            double dn = nrvv(ctx, cs, i, j, i, j, 0, dc.rSide);
            std::vector<double> dDn(np);
            for (int l = 0; l < np; ++l) dDn[l] = nrvvd(ctx, cs, l, i, j, i, j, 0, dc.rSide);
            // Puts back the saved value itself, since adding the step again could leave a rounding
            // error that builds up over the loops.
            p[k] = save;
            ctx->covCacheStale = 1;
            double d1 = nrvvd(ctx, cs, k, i, j, i, j, 0, dc.rSide);
            EXPECT_TRUE(close(d1, (up - dn) / (2 * hstep)))
                << dc.name << " point " << point << " (" << i << "," << j << ") k=" << k << ": " << d1 << " vs "
                << (up - dn) / (2 * hstep);
            // l runs over all parameters, not just up to k, so a mixed derivative is checked
            // twice: by differencing in k and, on another pass, in l.
            for (int l = 0; l < np; ++l) {
              int hi = std::max(k, l), lo = std::min(k, l);
              double d2 = nrvvdd(ctx, cs, hi, lo, i, j, i, j, 0, dc.rSide);
              EXPECT_TRUE(close(d2, (dUp[l] - dDn[l]) / (2 * hstep)))
                  << dc.name << " point " << point << " (" << i << "," << j << ") pair " << k << "," << l << ": "
                  << d2 << " vs " << (dUp[l] - dDn[l]) / (2 * hstep);
              // Exact equality is meant: swapping the two parameter indices must give the same
              // bits, not just a close value.
              EXPECT_EQ(d2, nrvvdd(ctx, cs, lo, hi, i, j, i, j, 0, dc.rSide)) << dc.name << " symmetry";
            }
            EXPECT_EQ(d1, nrvvd(ctx, cs, k, j, i, j, i, 0, dc.rSide)) << dc.name << " (i,j) symmetry";
          }
    }
  }
}

// Expected values worked out by hand, for points the random draws do not reach: parameters at or
// near zero and indices out of range.
TEST(CovDerivatives, EdgeCases) {
  CovFixture fx;
  NrvContext* c = fx.ctx();
  NrvCovStruct* ar = fx.add({4, 4, 1, 0}, {0.5});
  EXPECT_EQ(nrvvd(c, ar, 0, 1, 0, 1, 0, 0, 0), 1.0);
  // The element is rho^3 at lag 3, so its derivative is 3 * 0.5^2 = 0.75.
  EXPECT_DOUBLE_EQ(nrvvd(c, ar, 0, 3, 0, 3, 0, 0, 0), 0.75);
  // At lag 2 the second derivative of rho^2 is 2 whatever rho is; at lag 1, next, it vanishes.
  EXPECT_EQ(nrvvdd(c, ar, 0, 0, 2, 0, 2, 0, 0, 0), 2.0);
  EXPECT_EQ(nrvvdd(c, ar, 0, 0, 1, 0, 1, 0, 0, 0), 0.0);
  fx.theta()[ar->parmOffset] = 1e-13;
  // The formula 3 rho^2 would give 3e-26; an exact zero is required for a rho this small.
  EXPECT_EQ(nrvvd(c, ar, 0, 3, 0, 3, 0, 0, 0), 0.0);
  // ARMA(1,1) at lag 2, also with rho at zero.
  for (double rho : {0.6, 0.0}) {
    // With parameters variance, rho and gamma, the lag 2 element is 2.0 * 0.4 * rho. At rho = 0
    // the element vanishes but its derivative in rho is still 0.8, so a form that divides by rho
    // would fail here.
    NrvCovStruct* am = fx.add({13, 3, 1, 1}, {2.0, rho, 0.4});
    EXPECT_DOUBLE_EQ(nrvvd(c, am, 0, 2, 0, 2, 0, 0, 0), rho * 0.4);
    EXPECT_DOUBLE_EQ(nrvvd(c, am, 1, 2, 0, 2, 0, 0, 0), 2.0 * 0.4);
    EXPECT_DOUBLE_EQ(nrvvd(c, am, 2, 2, 0, 2, 0, 0, 0), 2.0 * rho);
    EXPECT_DOUBLE_EQ(nrvvdd(c, am, 2, 1, 2, 0, 2, 0, 0, 0), 2.0);
  }
  // HF off the diagonal.
  NrvCovStruct* hf = fx.add({16, 3}, {1, 2, 3, 0.5});
  // The element (2,0) is (1 + 3)/2 - 0.5: half of each of its own two variances, less the last
  // parameter. Variance 1 belongs to neither row, hence the zero that follows.
  EXPECT_EQ(nrvvd(c, hf, 0, 2, 0, 2, 0, 0, 0), 0.5);
  EXPECT_EQ(nrvvd(c, hf, 1, 2, 0, 2, 0, 0, 0), 0.0);
  EXPECT_EQ(nrvvd(c, hf, 3, 2, 0, 2, 0, 0, 0), -1.0);
  // UN@AR(1): rho at |u - u'| = 1 gives U, with the sign of rho.
  NrvCovStruct* kr = fx.add({22, 6, 1, 0, 0, 2, 3}, {2.0, 0.5, 3.0, -0.5});
  EXPECT_EQ(nrvvd(c, kr, 3, 0, 1, 0, 1, 0, 0), -2.0);
  // Rows 3 and 5 lie in the second block of three, so the factor is its variance 3.0 and the lag
  // is 2: 3 * 2 * (-0.5) = -3.
  EXPECT_DOUBLE_EQ(nrvvd(c, kr, 3, 3, 5, 3, 5, 0, 0), -3.0 * 2 * 0.5);
  EXPECT_DOUBLE_EQ(nrvvdd(c, kr, 3, 0, 0, 2, 0, 2, 0, 0), -2 * 0.5);
  // Parameter indices outside the structure, and codes without a formula.
  EXPECT_EQ(nrvvd(c, hf, 4, 2, 0, 2, 0, 0, 0), 0.0);
  // parmCount gives code 19 of dimension 3 five parameters, so index 3 is in range and the zero is
  // due to the code, not to the index.
  NrvCovStruct* none = fx.add({19, 3}, {1, 2, 3, 0.5, 0.4});
  EXPECT_EQ(nrvvd(c, none, 3, 2, 0, 2, 0, 0, 0), 0.0);
}

// The Matern cache gives the values of a direct evaluation, in any order of
// requests, and the anisotropic forms follow a new parameter vector even
// when a Matern structure was evaluated first.
TEST(CovDerivatives, KernelCachesFollowTheParameters) {
  std::vector<double> rows;
  // Sites 4 apart in index share their second coordinate and lie 1.48 apart, up to rounding, so
  // many pairs ask for nearly the same distance.
  for (int k = 0; k < 15; ++k) rows.insert(rows.end(), {0.37 * k, 0.11 * (k % 4)});
  // Capacity 0 leaves the second fixture without a cache, which makes it the direct evaluation to
  // compare with.
  CovFixture on(60), off(0);
  NrvCovStruct* a = on.add({7, 15, 10, 1, 2}, {2.0, 1.4, 0.8}, rows);
  NrvCovStruct* b = off.add({7, 15, 10, 1, 2}, {2.0, 1.4, 0.8}, rows);
  // 0 asks for the element, 1 for a first and 2 for a second derivative. Starting with 2 and then
  // repeating 2 and 0 lets each kind of request meet a cache filled by another kind.
  for (int order : {2, 0, 1, 2, 0}) {
    for (int i = 0; i < 15; ++i)
      for (int j = 0; j < 15; ++j) {
        double x, y;
        if (order == 0) { x = nrvv(on.ctx(), a, i, j, i, j, 0, 0); y = nrvv(off.ctx(), b, i, j, i, j, 0, 0); }
        else if (order == 1) { x = nrvvd(on.ctx(), a, 2, i, j, i, j, 0, 0); y = nrvvd(off.ctx(), b, 2, i, j, i, j, 0, 0); }
        else { x = nrvvdd(on.ctx(), a, 2, 1, i, j, i, j, 0, 0); y = nrvvdd(off.ctx(), b, 2, 1, i, j, i, j, 0, 0); }
        // Absolute below 1 and relative above it, so tiny values far apart are not held to their
        // own scale.
        EXPECT_NEAR(x, y, 1e-13 * std::max(1.0, std::fabs(y))) << order << " " << i << " " << j;
      }
  }
  // A Matern and an anisotropic structure under one new parameter vector.
  CovFixture fx(60);
  NrvCovStruct* m = fx.add({7, 15, 10, 0, 2}, {1.4, 0.8}, rows);
  NrvCovStruct* g = fx.add({7, 15, 13, 0, 2}, {1.5, 2.0, 0.4}, rows);
  NrvContext* c = fx.ctx();
  // Evaluated first so that anything kept for the anisotropic form belongs to the old ratio 2.0
  // when theta changes.
  double before = nrvv(c, g, 3, 9, 3, 9, 0, 0);
  fx.theta()[g->parmOffset + 1] = 0.5;  // new ratio
  fx.theta()[m->parmOffset] = 1.1;
  c->covCacheStale = 1;
  // The Matern structure is the first to see the stale flag. Should its refresh use up the flag
  // without renewing the anisotropic terms, the next call would still work with ratio 2.0.
  nrvv(c, m, 2, 7, 2, 7, 0, 0);
  double after = nrvv(c, g, 3, 9, 3, 9, 0, 0);
  // A context that never held the old ratio gives the reference, and the comparison with it is
  // exact. The structure stands at offset 0 here and at 2 in fx, which must not matter.
  CovFixture fresh(60);
  NrvCovStruct* g2 = fresh.add({7, 15, 13, 0, 2}, {1.5, 0.5, 0.4}, rows);
  // Shows that the new ratio does change this element; without that, the equality below could hold
  // with stale terms.
  EXPECT_NE(before, after);
  EXPECT_EQ(after, nrvv(fresh.ctx(), g2, 3, 9, 3, 9, 0, 0));
}

}  // namespace
