// The Kenward-Roger combination against full-matrix products.
#include <gtest/gtest.h>

#include <vector>

#include "dense_inference.h"
#include "inference/tvl_krsat.h"
#include "qor_test.h"

namespace kr_combine_test {

using tvlinf::Mat;

// The expected matrices are built from P, Phi, S and W with full products, then packed and
// compared element by element with what the call leaves in first, block and adjusted.
TEST(TvlKrCombine, DerivativesAndAdjustedCovarianceEqualTheDenseProducts) {
  qortest::runInStep([&] {
    const Mat Phi = {{0.6, 0.1, 0.0}, {0.1, 0.5, 0.2}, {0.0, 0.2, 0.7}};
    const std::vector<Mat> P = {{{1.0, 0.2, 0.1}, {0.2, 0.8, 0.0}, {0.1, 0.0, 0.6}},
                                {{0.4, -0.1, 0.2}, {-0.1, 0.9, 0.3}, {0.2, 0.3, 0.5}}};
    // Slots (0,0), (1,0), (1,1).
    const std::vector<Mat> S = {{{2.0, 0.3, 0.1}, {0.3, 1.5, 0.2}, {0.1, 0.2, 1.1}},
                                {{1.0, 0.1, 0.0}, {0.1, 1.2, 0.4}, {0.0, 0.4, 0.9}},
                                {{0.9, 0.0, 0.3}, {0.0, 1.7, 0.1}, {0.3, 0.1, 1.3}}};
    // With W zero each term of lam is multiplied by 0, so the adjusted covariance must come back
    // as Phi itself, while the derivatives are still replaced.
    for (const bool zeroW : {false, true}) {
      const Mat W = zeroW ? Mat{{0, 0}, {0, 0}} : Mat{{0.3, 0.05}, {0.05, 0.2}};
      // The call overwrites the matrices behind info.first, so both sets are packed afresh from P
      // and S on each pass; reusing them would feed Phi P Phi back in as P.
      std::vector<std::vector<double>> first, second;
      for (auto& x : P) first.push_back(tvlinf::packed(x));
      for (auto& x : S) second.push_back(tvlinf::packed(x));
      std::vector<double*> fp, sp;
      for (auto& x : first) fp.push_back(x.data());
      for (auto& x : second) sp.push_back(x.data());
      // A packed symmetric 3 x 3 matrix has 3 * 4 / 2 = 6 elements, so block has room for five of
      // them; the first six must hold a copy of phi after the call.
      std::vector<double> block(5 * 6, 0.0), phi = tvlinf::packed(Phi), adjusted(6);
      TvlKrSatInfo info{};
      info.dimension = 3;
      info.parmCount = 2;
      info.first = fp.data();
      info.second = sp.data();
      info.block = block.data();
      info.blockCapacity = (int64_t)block.size();
      ASSERT_EQ(tvlKrCombine(&info, phi.data(), tvlinf::packed(W).data(), 1, adjusted.data()), 0);
      Mat lam = tvlinf::zeros(3, 3);
      // Both orders of a pair share one slot: (1,0) and (0,1) map to 1, and (1,1) maps to 2.
      const int slot[2][2] = {{0, 1}, {1, 2}};
      for (int i = 0; i < 2; i++)
        for (int j = 0; j <= i; j++) {
          Mat c = tvlinf::mul(tvlinf::mul(P[i], Phi), P[j]);
          if (j < i) {  // the slot holds the pair sum
            const Mat d = tvlinf::mul(tvlinf::mul(P[j], Phi), P[i]);
            for (int r = 0; r < 3; r++)
              for (int k = 0; k < 3; k++) c[r][k] += d[r][k];
          }
          // An off-diagonal W enters once, not doubled, because S and c already carry both orders:
          // for i = 1, j = 0 the factor is 0.05 on the whole pair sum.
          for (int r = 0; r < 3; r++)
            for (int k = 0; k < 3; k++) lam[r][k] += W[i][j] * (S[slot[i][j]][r][k] - c[r][k]);
        }
      const std::vector<double> want = tvlinf::packed(tvlinf::mul(tvlinf::mul(Phi, lam), Phi));
      for (int e = 0; e < 6; e++) {
        EXPECT_NEAR(adjusted[e], phi[e] + 2 * want[e], 1e-13) << e;
        EXPECT_EQ(block[e], phi[e]);
        if (zeroW) {
          EXPECT_NEAR(adjusted[e], phi[e], 1e-15);
        }
      }
      // P still holds the inputs, since only the packed copies in first were handed over.
      for (int i = 0; i < 2; i++) {
        const std::vector<double> D = tvlinf::packed(tvlinf::mul(tvlinf::mul(Phi, P[i]), Phi));
        for (int e = 0; e < 6; e++) EXPECT_NEAR(first[i][e], D[e], 1e-14) << i << " " << e;
      }
    }
  });
}

// Satterthwaite: only the derivative matrices change; no block is needed.
TEST(TvlKrCombine, SatterthwaiteOnlyReplacesTheDerivatives) {
  qortest::runInStep([&] {
    const Mat Phi = {{0.6, 0.1}, {0.1, 0.5}};
    const Mat P = {{1.0, 0.2}, {0.2, 0.8}};
    // The -7 fill is a marker: it must survive the call, which shows that adjusted is not written
    // in this form.
    std::vector<double> first = tvlinf::packed(P), phi = tvlinf::packed(Phi), adjusted(3, -7.0);
    double* fp = first.data();
    // Value initialization leaves second and block null and blockCapacity 0, which the last call
    // of this test relies on.
    TvlKrSatInfo info{};
    info.dimension = 2;
    info.parmCount = 1;
    info.first = &fp;
    const std::vector<double> W = {0.3};
    ASSERT_EQ(tvlKrCombine(&info, phi.data(), W.data(), 0, adjusted.data()), 0);
    const std::vector<double> D = tvlinf::packed(tvlinf::mul(tvlinf::mul(Phi, P), Phi));
    for (int e = 0; e < 3; e++) {
      EXPECT_NEAR(first[e], D[e], 1e-15);
      EXPECT_EQ(adjusted[e], -7.0);
    }
    // The Kenward-Roger form refuses a missing block rather than write past it.
    EXPECT_EQ(tvlKrCombine(&info, phi.data(), W.data(), 1, adjusted.data()), 1016);
  });
}

}  // namespace kr_combine_test
