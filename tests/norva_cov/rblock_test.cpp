// The R block of a subject against R formed densely here, in each weight
// mode with and without the local part, and its derivative blocks against
// central differences.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_covelem.h"
#include "covariance/nrv_rblock.h"
#include "rblock_ref.h"

using covtest::CovFixture;
using namespace covtest::rref;

namespace {

// The defaults for var and rho are the values the dense comparison passes to denseR; change them
// together. With rho negative, an odd lag gives a negative element: rows 0 and 2 of the first
// block are 3 apart, so theirs is 2 x (-0.6)^3 = -0.432 before weighting.
struct RFixture {
  CovFixture fx;
  NrvCovStruct* cs;
  explicit RFixture(const WeightSetup& s, double var = 2.0, double rho = -0.6) {
    NrvCovStruct* ar = fx.add({4, 4, 1, 1}, {var, rho});
    fx.setResidualRows(ar, kPresent, kPosition);
    fx.publishStructures();
    cs = &fx.ctx()->covStructs[0];
    fx.setBlocks({3, 2});
    applyWeightSetup(fx.ctx(), s);
  }
};

// The modes differ even on the diagonal. For the first row, with variance 2, weight 2 and the
// local part, mode 0 gives (2 + 1)/2 = 1.5, mode 1 gives 2 + 1/2 = 2.5 and mode 2 gives 2/2 + 1 =
// 2.
TEST(RBlock, MatchesDenseFormInEveryWeightMode) {
  for (const WeightSetup& s : kSetups) {
    SCOPED_TRACE(::testing::Message() << "mode " << s.mode << " local " << s.local << " weights " << s.weights
                                      << " unstruct " << s.unstructObsIndex);
    RFixture rf(s);
    NrvContext* c = rf.fx.ctx();
    std::vector<double> diag(5, 0.0);
    for (int b = 0; b < 2; ++b) {
      // nrvr builds the block selected by curBlock and leaves its packed lower triangle in blockV,
      // so this must be set first.
      c->curBlock = b;
      nrvr(c);
      int n = b == 0 ? 3 : 2, b0 = b == 0 ? 0 : 3;
      std::vector<double> R = denseR(s, b, 2.0, -0.6);
      for (int j = 0; j < n; ++j)
        for (int k = 0; k <= j; ++k) EXPECT_NEAR(c->blockV[j * (j + 1) / 2 + k], R[j * n + k], 1e-14) << b << j << k;
      // diag covers all five observations, and each call fills the n entries from b0 on.
      nrvrvec(c, diag.data(), b0, n);
      for (int j = 0; j < n; ++j) EXPECT_NEAR(diag[b0 + j], R[j * n + j], 1e-14) << "diagonal " << b << j;
    }
  }
}

TEST(RBlock, DerivativeBlocksMatchCentralDifferences) {
  for (const WeightSetup& s : kSetups) {
    if (s.unstructObsIndex) continue;  // the derivative pass scales the data instead
    SCOPED_TRACE(::testing::Message() << "mode " << s.mode << " local " << s.local << " weights " << s.weights);
    RFixture rf(s);
    NrvContext* c = rf.fx.ctx();
    double* th = rf.fx.theta();
    for (int b = 0; b < 2; ++b) {
      c->curBlock = b;
      int n = b == 0 ? 3 : 2, h = n * (n + 1) / 2;
      for (int p = 0; p < 2; ++p) {
        const double step = 1e-6;
        std::vector<double> up(h), dn(h), dUp[2], dDn[2];
        th[p] += step;
        nrvr(c);
        up.assign(c->blockV, c->blockV + h);
        // First derivatives for both parameters are taken while th[p] is displaced, so one pair of
        // steps serves the check of dR and that of d2R.
        for (int q = 0; q < 2; ++q) { dUp[q].resize(h); nrvrd(c, q, dUp[q].data()); }
        th[p] -= 2 * step;
        nrvr(c);
        dn.assign(c->blockV, c->blockV + h);
        for (int q = 0; q < 2; ++q) { dDn[q].resize(h); nrvrd(c, q, dDn[q].data()); }
        // Back to the starting point before the analytic derivatives are formed, and before the
        // next parameter is stepped.
        th[p] += step;
        std::vector<double> d(h);
        nrvrd(c, p, d.data());
        EXPECT_EQ(c->derivZero[p], 0);
        for (int e = 0; e < h; ++e) EXPECT_NEAR(d[e], (up[e] - dn[e]) / (2 * step), 1e-8) << "dR " << p << " " << e;
        for (int q = 0; q <= p; ++q) {
          int32_t any = nrvrdd(c, p, q);
          bool cdNonzero = false;
          // R is linear in the variance, so that second derivative is zero. The one for rho also
          // vanishes in the second block, where the lag is 1, but not in the first, where it is 3.
          // The threshold keeps rounding from counting as nonzero.
          for (int e = 0; e < h; ++e) cdNonzero |= std::fabs(dUp[q][e] - dDn[q][e]) > 1e-12;
          EXPECT_EQ(any, cdNonzero ? 1 : 0);
          for (int e = 0; e < h; ++e)
            EXPECT_NEAR(any ? c->blockDeriv2[e] : 0.0, (dUp[q][e] - dDn[q][e]) / (2 * step), 1e-7)
                << "d2R " << p << q << " " << e;
        }
      }
    }
  }
}

TEST(RBlock, EdgeCases) {
  // Every row absent from the structure: zero, or the identity with the local part.
  WeightSetup s{0, 1, 0, 0};
  CovFixture fx;
  NrvCovStruct* ar = fx.add({4, 4, 1, 1}, {2.0, 0.5});
  fx.setResidualRows(ar, {0, 0, 0}, {-1, -1, -1});
  // Its variance is parameter 2, after the two of AR(1).
  NrvCovStruct* vc = fx.add({1, 1}, {3.0});  // a RANDOM structure after it
  (void)vc;
  fx.publishStructures();
  fx.setBlocks({3});
  NrvContext* c = fx.ctx();
  c->extraResidual = (int16_t)s.local;
  nrvr(c);
  const double eye[] = {1, 0, 1, 0, 0, 1};
  for (int e = 0; e < 6; ++e) EXPECT_EQ(c->blockV[e], eye[e]);
  // The fill of 7 shows that nrvrd clears its output even when the structure has no row in the
  // block; derivZero then tells the caller so.
  std::vector<double> d(6, 7.0);
  nrvrd(c, 1, d.data());
  EXPECT_EQ(c->derivZero[1], 1);
  for (double x : d) EXPECT_EQ(x, 0.0);
  // Parameters of different structures: cleared and 0; a linear structure: untouched.
  c->blockDeriv2[0] = 9.0;
  EXPECT_EQ(nrvrdd(c, 1, 2), 0);
  EXPECT_EQ(c->blockDeriv2[0], 0.0);
  c->blockDeriv2[0] = 9.0;
  // The old value stays in blockDeriv2, so callers must test the return value before reading it.
  EXPECT_EQ(nrvrdd(c, 2, 2), 0);
  EXPECT_EQ(c->blockDeriv2[0], 9.0);
  // A block of size 0.
  fx.setBlocks({0});
  nrvr(c);
  // With n = 0 nothing may be written, so the marker 5 must survive.
  std::vector<double> none(1, 5.0);
  nrvrvec(c, none.data(), 0, 0);
  EXPECT_EQ(none[0], 5.0);
}

}  // namespace
