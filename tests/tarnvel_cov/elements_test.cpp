// Elements and their derivatives beyond the reference structures: central
// differences of tvlcov where the derivative tables of the Parts were wrong
// (UN@AR(1) and SP(LEAR) with a negative correlation, CHOL(2) with a nonzero
// parameter outside the band), the sign rule, the structures that give 0,
// and the Matern cache.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "qor/distributions/bessel_k_matern.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

struct Block {
  TvlProcState s{};
  TvlRandomEffect b{};
  std::vector<double> theta, coords, lear;
  Block(int32_t code, int32_t dim, int32_t order, int16_t h, std::vector<double> parms) : theta(std::move(parms)) {
    s.epsTol = 1e-12;
    s.floorTol = 1e-10;
    b.structure = code;
    b.dim = dim;
    b.order = order;
    b.hasVariance = h;
    b.groupLevels = 1;
    b.parmCount = (int32_t)theta.size();
  }
  double element(int32_t i, int32_t j) { return tvlcov(&s, &b, theta.data(), i, j, i, j, 0, 0); }
};

// Every first and second derivative against central differences of the
// element and of the first derivative.
void expectDerivativesOfTheElements(Block& k, const char* what) {
  const int32_t U = k.b.dim, n = (int32_t)k.theta.size();
  for (int32_t a = 0; a < n; a++) {
    const double step = 1e-5 * std::max(1.0, std::fabs(k.theta[(size_t)a]));
    for (int32_t i = 0; i < U; i++)
      for (int32_t j = 0; j < U; j++) {
        std::vector<double> up = k.theta, down = k.theta;
        up[(size_t)a] += step;
        down[(size_t)a] -= step;
        const double fd = (tvlcov(&k.s, &k.b, up.data(), i, j, i, j, 0, 0) -
                           tvlcov(&k.s, &k.b, down.data(), i, j, i, j, 0, 0)) / (2 * step);
        EXPECT_NEAR(tvlcvd(&k.s, &k.b, k.theta.data(), a, i, j, i, j, 0, 0), fd, 1e-7)
            << what << " d/dtheta" << a << " (" << i << "," << j << ")";
        for (int32_t c = 0; c < n; c++) {
          const double fd2 = (tvlcvd(&k.s, &k.b, up.data(), c, i, j, i, j, 0, 0) -
                              tvlcvd(&k.s, &k.b, down.data(), c, i, j, i, j, 0, 0)) / (2 * step);
          EXPECT_NEAR(tvlcvdd(&k.s, &k.b, k.theta.data(), c, a, i, j, i, j, 0, 0), fd2, 1e-6)
              << what << " d2/dtheta" << c << "dtheta" << a << " (" << i << "," << j << ")";
        }
      }
  }
}

TEST(TarnvelCovElements, DerivativesFollowTheElementsWhereThePartsDiffered) {
  {
    // UN(2) @ AR(1) on 2 x 3 with rho < 0: |rho|^lag is differentiated with sign(rho).
    Block k(TVL_COV_UN_AR, 6, 1, 0, {2, 0.5, 1.5, -0.6});
    k.b.kronDimA = 2;
    k.b.kronDimB = 3;
    expectDerivativesOfTheElements(k, "UN@AR(1), rho -0.6");
  }
  {
    // SP(LEAR) with rho < 0: the decay derivatives carry the derivative of cos(pi e).
    Block k(TVL_COV_SP, 4, TVL_SP_LEAR, 1, {1.3, -0.7, 0.4});
    k.coords = {0, 1.3, 2.5, 4.2};
    k.lear = {1, 5};
    k.b.coordinateCount = 1;
    k.b.coords = k.coords.data();
    k.b.learRange = k.lear.data();
    expectDerivativesOfTheElements(k, "SP(LEAR), rho -0.7");
  }
  {
    // CHOL(2) on 3: the element is the full L L', L(3,1) = -0.3 included.
    Block k(TVL_COV_CHOL, 3, 2, 0, {1.5, 0.5, 1.2, -0.3, 0.4, 0.9});
    EXPECT_DOUBLE_EQ(k.element(2, 0), -0.3 * 1.5);
    expectDerivativesOfTheElements(k, "CHOL(2), L(3,1) -0.3");
  }
}

// Powers of a negative correlation keep the sign of rho^d; an unusable
// correlation gives 0 off the diagonal; CS and TOEP without a variance.
TEST(TarnvelCovElements, SignRuleAndSmallCorrelations) {
  Block ar(TVL_COV_AR, 4, 1, 0, {-0.5});
  EXPECT_NEAR(ar.element(0, 2), 0.25, 1e-15);
  EXPECT_NEAR(ar.element(3, 0), -0.125, 1e-15);
  EXPECT_EQ(ar.element(1, 1), 1);
  ar.theta[0] = 1e-13;
  EXPECT_EQ(ar.element(0, 1), 0);
  EXPECT_EQ(tvlcvd(&ar.s, &ar.b, ar.theta.data(), 0, 0, 2, 0, 2, 0, 0), 0);
  Block cs(TVL_COV_CS, 3, 1, 0, {0.7});
  EXPECT_EQ(cs.element(1, 1), 0.7);
  Block toep(TVL_COV_TOEP, 3, 3, 0, {0.5, 0.2});
  EXPECT_EQ(toep.element(2, 2), 1);
  EXPECT_EQ(toep.element(2, 0), 0.2);
}

// Structures without a formula give 0 for every element and derivative.
TEST(TarnvelCovElements, StructuresWithoutAFormulaGiveZero) {
  for (int32_t code : {8, 9, 10, 11, 12, (int32_t)TVL_COV_ARMAH, (int32_t)TVL_COV_SCALE}) {
    Block k(code, 3, 1, 0, {1, 0.5, 0.3, 0.2, 0.1});
    for (int32_t i = 0; i < 3; i++)
      for (int32_t j = 0; j < 3; j++) {
        EXPECT_EQ(k.element(i, j), 0) << code;
        EXPECT_EQ(tvlcvd(&k.s, &k.b, k.theta.data(), 0, i, j, i, j, 0, 0), 0) << code;
      }
  }
}

// The Matern cache: a repeated request computes once, a request of a higher
// order replaces the node, a lower one reuses it; cached and computed values
// are the same.
TEST(TarnvelCovElements, MaternCache) {
  qortest::runInStep([] {
    MaternRecord request{}, plain{};
    MaternCache cache{};
    cache.cacheOn = 1;
    cache.resetPending = 1;
    cache.request = &request;
    MaternCache direct{};
    direct.request = &plain;
    TvlProcState s{};
    ASSERT_EQ(MaternClass(&s, &cache, 0, 1.5, 2.0, 0.8), 0);
    ASSERT_EQ(MaternClass(&s, &cache, 0, 1.5, 2.0, 0.8), 0);
    EXPECT_EQ(cache.besselCalls, 1);
    ASSERT_EQ(MaternClass(&s, &cache, 1, 1.5, 2.0, 0.8), 0);
    EXPECT_EQ(cache.besselCalls, 2);
    const double value = request.value, dRho = request.dX, dNu = request.dNu;
    ASSERT_EQ(MaternClass(&s, &cache, 0, 1.5, 2.0, 0.8), 0);
    ASSERT_EQ(MaternClass(&s, &cache, 1, 1.5, 2.0, 0.8), 0);
    EXPECT_EQ(cache.besselCalls, 2);
    EXPECT_EQ(request.dX, dRho);
    ASSERT_EQ(MaternClass(&s, &direct, 1, 1.5, 2.0, 0.8), 0);
    EXPECT_EQ(plain.value, value);
    EXPECT_EQ(plain.dX, dRho);
    EXPECT_EQ(plain.dNu, dNu);
    // Derivatives in rho and nu against differences of the value.
    auto at = [&](double rho, double nu) {
      MaternClass(&s, &direct, 0, 1.5, rho, nu);
      return plain.value;
    };
    EXPECT_NEAR(dRho, (at(2.0 + 1e-6, 0.8) - at(2.0 - 1e-6, 0.8)) / 2e-6, 1e-7);
    EXPECT_NEAR(dNu, (at(2.0, 0.8 + 1e-6) - at(2.0, 0.8 - 1e-6)) / 2e-6, 1e-7);
    EXPECT_EQ(MaternClass(&s, &direct, 0, 1.5, 2.0, 2e8), 1);
    EXPECT_GT(cache.bytesUsed, 0);
    tvlMaternRelease(&cache);
  });
}

}  // namespace
