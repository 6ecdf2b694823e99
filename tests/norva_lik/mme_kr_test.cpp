// The final pass fills the Kenward-Roger derivative matrices over the
// random-effect columns of every subject: block o .. o+q-1 of firstDer[k] is
// G^-1 (dG/dtheta_k) G^-1, and the pair matrices hold
// A_k G A_l + A_l G A_k, formed densely here from G and its derivatives.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "mme_fixture.h"
#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

using covtest::CovFixture;
using covtest::Dense;
using covtest::inverse;
using covtest::multiply;
using mmetest::MmeFixture;

namespace {

// Derivative of a symmetric matrix by its element (i, j): ones at both mirrored places, and a
// single one when i equals j.
Dense unitPair(int q, int i, int j) {
  Dense E(q, std::vector<double>(q, 0.0));
  E[i][j] = E[j][i] = 1.0;
  return E;
}

Dense add(const Dense& a, const Dense& b) {
  Dense c = a;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a.size(); ++j) c[i][j] += b[i][j];
  return c;
}

}  // namespace

// Two passes are needed: the first gathers xpxV, the dense sweep turns it into the fixed-effect
// solution, and only then does the final pass fill the matrices.
TEST(MmeKenwardRoger, RandomColumnBlocksOfTheDerivativeMatrices) {
  for (int method : {2, 4}) {
    SCOPED_TRACE(method == 2 ? "Satterthwaite: first derivatives only" : "Kenward-Roger: with pairs");
    CovFixture fx;
    NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
    un->order = NRV_UNBANDED;
    fx.publishStructures();
    fx.setupG(false);
    MmeFixture mf(fx, 2, mmetest::makeSubjects(3, 5, 2, 2, 53));
    NrvContext* c = mf.ctx();
    // Two fixed columns and two random columns for each of three subjects give order 2 + 3 * 2 = 8
    // and 36 packed elements.
    const int cp = c->nCovParms, order = c->nColsMme;
    const int64_t elems = (int64_t)order * (order + 1) / 2;
    // The fill of 7.0 tells an entry that was cleared, which reads 0, from one never touched.
    std::vector<std::vector<double>> first(cp, std::vector<double>(elems, 7.0));
    std::vector<std::vector<double>> pairs(cp * (cp + 1) / 2, std::vector<double>(elems, 7.0));
    std::vector<double*> fp, pp;
    for (auto& m : first) fp.push_back(m.data());
    for (auto& m : pairs) pp.push_back(m.data());
    std::vector<double> storage((size_t)(cp + 1) * c->gPackedSize, 0.0);
    std::vector<int32_t> scale(cp + 1, 1);
    NrvDfRecord kr{};
    kr.krCount = cp;
    kr.krSize = elems;
    kr.krOrder = order;
    kr.krDerivs = fp.data();
    kr.krPairs = pp.data();
    kr.firstOrder = 1;
    c->dfRecord = &kr;
    c->krStorage = storage.data();
    c->profileScale = scale.data();
    c->ddfMethod = method;
    c->krOrder = order;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    mf.sweepFixedDensely();
    c->finalPass = 1;
    c->finalAfterEval = 1;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    Dense G = mf.G();
    Dense Gi = inverse(G);
    const int q = 2;
    // Parameter k is element pos[k] of G in packed row order; the table has three rows, so cp must
    // not exceed 3.
    const int pos[3][2] = {{0, 0}, {1, 0}, {1, 1}};
    std::vector<Dense> A;
    for (int k = 0; k < cp; ++k) A.push_back(multiply(multiply(Gi, unitPair(q, pos[k][0], pos[k][1])), Gi));
    for (int s = 0; s < mf.subjects(); ++s) {
      const int o = 2 + s * q;
      for (int k = 0; k < cp; ++k) {
        for (int i = 0; i < q; ++i)
          for (int j = 0; j <= i; ++j) {
            // Subject 1 starts at column 4; its element (1, 0) is row 5, column 4 of the whole, at
            // 5 * 6 / 2 + 4 = 19.
            const int64_t at = (int64_t)(o + i) * (o + i + 1) / 2 + o + j;
            EXPECT_NEAR(first[k][at], A[k][i][j], 1e-10 * (1 + std::fabs(A[k][i][j]))) << k << " " << s;
            if (method != 4) continue;
            for (int l = 0; l <= k; ++l) {
              // For k = l the matrix holds A_k G A_k once, not the doubled sum that the general
              // form would give.
              Dense want = k == l ? multiply(multiply(A[k], G), A[k])
                                  : add(multiply(multiply(A[k], G), A[l]), multiply(multiply(A[l], G), A[k]));
              EXPECT_NEAR(pairs[k * (k + 1) / 2 + l][at], want[i][j], 1e-10 * (1 + std::fabs(want[i][j])));
            }
          }
      }
    }
    // The fixed block is not written here (it comes from the subject-wise pass).
    EXPECT_EQ(first[0][0], 0.0) << "cleared at subject 0";
    // Pair pointers were supplied for both methods, so the surviving fill shows that method 2
    // leaves them alone.
    if (method == 2) {
      EXPECT_EQ(pairs[0][0], 7.0) << "no pair matrices for Satterthwaite";
    }
  }
}
