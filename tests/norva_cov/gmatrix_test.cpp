// G from the RANDOM structures in its block layout, its inverse, root and log
// determinant, against matrices written out or computed densely here.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "dense_ref.h"

using covtest::CovFixture;
using covtest::Dense;

namespace {

// The tolerance is tol times (1 + |want|), so it is absolute for elements near zero and relative
// for large ones. Both loops run to want.size(), so the matrices must be square. A size mismatch
// ends only this helper, not the test that called it.
void expectMatrixNear(const Dense& got, const Dense& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    for (size_t j = 0; j < want.size(); ++j)
      EXPECT_NEAR(got[i][j], want[i][j], tol * (1.0 + std::fabs(want[i][j]))) << what << " (" << i << ", " << j << ")";
}

// UN(2) over three subject blocks, then AR(1) with its variance over one
// block of four: G of order 10.
void twoStructures(CovFixture& fx) {
  // Parameters follow the packed lower triangle by rows: 2.0 is (0, 0), -0.7 is (1, 0) and 1.5 is
  // (1, 1).
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  // Three blocks of 2 rows fill rows 0-5, so the AR(1) block starts at row 6.
  fx.setSubjectBlocks(un, 3);
  NrvCovStruct* ar = fx.add({4, 4, 1, 1}, {3.0, -0.5});
  fx.setSubjectBlocks(ar, 1);
  fx.publishStructures();
  fx.setupG(false);
}

// Must be kept in step with the parameters and block counts in twoStructures. Elements between two
// blocks, or between the two structures, stay zero.
Dense twoStructuresG() {
  Dense G(10, std::vector<double>(10, 0.0));
  for (int b = 0; b < 3; ++b) {
    G[2 * b][2 * b] = 2.0;
    G[2 * b + 1][2 * b] = G[2 * b][2 * b + 1] = -0.7;
    G[2 * b + 1][2 * b + 1] = 1.5;
  }
  // The negative rho makes the sign alternate with the lag: element (6, 7) is -1.5 and (6, 9) is 3
  // x (-0.5)^3 = -0.375.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) G[6 + i][6 + j] = 3.0 * std::pow(-0.5, std::abs(i - j));
  return G;
}

// UN(2) at rows 0-1, then SP(EXP) with its variance over two subject
// blocks whose points lie 1 apart in the first and 2 apart in the second.
void spatialTwoBlocks(CovFixture& fx) {
  NrvCovStruct* un = fx.add({3, 2}, {2.0, 0.4, 1.0});
  un->order = NRV_UNBANDED;
  // The four coordinates are taken two per block: 0 and 1 for rows 2-3, 5 and 7 for rows 4-5.
  NrvCovStruct* sp = fx.add({7, 2, 3, 1, 1}, {1.5, 2.0}, {0.0, 1.0, 5.0, 7.0});
  fx.setSubjectBlocks(sp, 2);
  fx.publishStructures();
  fx.setupG(false);
}

Dense spatialTwoBlocksG() {
  Dense G(6, std::vector<double>(6, 0.0));
  G[0][0] = 2.0;
  G[1][0] = G[0][1] = 0.4;
  G[1][1] = 1.0;
  const double dist[2] = {1.0, 2.0};
  for (int b = 0; b < 2; ++b) {
    int o = 2 + 2 * b;
    G[o][o] = G[o + 1][o + 1] = 1.5;
    // Gives 1.5 exp(-0.5), about 0.910, in the first block and 1.5 exp(-1), about 0.552, in the
    // second.
    G[o][o + 1] = G[o + 1][o] = 1.5 * std::exp(-dist[b] / 2.0);
  }
  return G;
}

}  // namespace

TEST(GMatrix, BlockLayoutOfTwoStructures) {
  CovFixture fx;
  twoStructures(fx);
  nrvg(fx.ctx());
  EXPECT_EQ(fx.ctx()->gMatrixForm, 0);
  expectMatrixNear(covtest::unpack(fx.ctx()->gMatrix, 10), twoStructuresG(), 1e-15, "G");
}

// Reusing the first block's distances for the second would give 0.910 instead of 0.552 at element
// (5, 4), which is why the two spacings differ.
TEST(GMatrix, SpatialBlocksUseTheirOwnCoordinates) {
  CovFixture fx;
  spatialTwoBlocks(fx);
  nrvg(fx.ctx());
  expectMatrixNear(covtest::unpack(fx.ctx()->gMatrix, 6), spatialTwoBlocksG(), 1e-15, "G");
}

TEST(GMatrix, ValuesOutsideTheStorableRangeBecomeZero) {
  CovFixture fx;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One structure of a single row per value, so entry i of the diagonal G comes from value i
  // alone. The limits apply to the magnitude: -1e-101 is kept with its sign, and NaN passes
  // through instead of turning into zero.
  for (double v : {1e-120, 1e120, 2.5, -1e-101, nan}) fx.add({1, 1}, {v});
  fx.publishStructures();
  fx.setupG(true);
  nrvg(fx.ctx());
  const double* g = fx.ctx()->gMatrix;
  EXPECT_EQ(g[0], 0.0);
  EXPECT_EQ(g[1], 0.0);
  EXPECT_EQ(g[2], 2.5);
  EXPECT_EQ(g[3], -1e-101);
  EXPECT_TRUE(std::isnan(g[4]));
}

// The inverse, log determinant and root of G against the dense
// computation, for the block layout and for SP blocks that differ.
TEST(GInverse, InverseRootAndLogDeterminantEqualTheDenseOnes) {
  // Pairs the function that fills a fixture with the one that writes out the same G densely; a new
  // case needs both.
  struct Case {
    const char* name;
    void (*build)(CovFixture&);
    Dense (*G)();
  };
  const Case cases[] = {{"two structures", twoStructures, twoStructuresG},
                        {"SP in two blocks", spatialTwoBlocks, spatialTwoBlocksG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CovFixture fx;
    c.build(fx);
    NrvContext* ctx = fx.ctx();
    int q = ctx->nColsZ;
    Dense G = c.G();
    double ld = 0;
    Dense Gi = covtest::inverse(G, &ld);
    // Called without nrvg first: nrvgi forms G from the structures itself and leaves the inverse
    // in gMatrix, marked by form 2.
    nrvgi(ctx);
    EXPECT_EQ(ctx->gMatrixForm, 2);
    EXPECT_EQ(ctx->gPosDef, 1);
    EXPECT_EQ(ctx->gSingular, 0);
    EXPECT_NEAR(ctx->logDetG, ld, 1e-12);
    expectMatrixNear(covtest::unpack(ctx->gMatrix, q), Gi, 1e-12, "inverse");
    // gMatrix still holds the inverse here, yet the root expected below is that of G, so nrvgc
    // must not take its input from the current contents.
    nrvgc(ctx);
    EXPECT_EQ(ctx->gMatrixForm, 1);
    Dense L = covtest::unpack(ctx->gMatrix, q);
    for (int i = 0; i < q; ++i) {
      EXPECT_EQ(ctx->gRootExtent[i], i + 1);
      // The unpacked matrix is symmetric, so the mirrored upper half has to be cleared before L L'
      // is formed.
      for (int j = i + 1; j < q; ++j) L[i][j] = 0.0;
    }
    expectMatrixNear(covtest::multiply(L, covtest::transpose(L)), G, 1e-12, "root");
  }
}

TEST(GInverse, SingleVariancesAndSingularBlocks) {
  {
    SCOPED_TRACE("VC -0.5 over two blocks, packed and diagonal");
    for (bool diag : {false, true}) {
      CovFixture fx;
      NrvCovStruct* vc = fx.add({1, 2}, {-0.5});
      fx.setSubjectBlocks(vc, 2);
      fx.publishStructures();
      fx.setupG(diag);
      NrvContext* c = fx.ctx();
      nrvgi(c);
      // A diagonal G stores row r at index r, a packed one at r(r+1)/2 + r, so row 3 is element 9.
      // The inverse of -0.5 keeps its sign.
      for (int r = 0; r < 4; ++r) EXPECT_EQ(c->gMatrix[diag ? r : r * (r + 1) / 2 + r], -2.0);
      // The log determinant sums the logs of the absolute values. A negative variance therefore
      // clears gPosDef but does not count as singular.
      EXPECT_NEAR(c->logDetG, 4 * std::log(0.5), 1e-14);
      EXPECT_EQ(c->gPosDef, 0);
      EXPECT_EQ(c->gSingular, 0);
    }
  }
  {
    SCOPED_TRACE("VC 1e-13");
    CovFixture fx;
    // Nonzero, but small enough to be treated as a zero pivot: its inverse is 0 and it adds
    // nothing to the log determinant.
    fx.add({1, 3}, {1e-13});
    fx.publishStructures();
    fx.setupG(false);
    NrvContext* c = fx.ctx();
    nrvgi(c);
    for (int e = 0; e < 6; ++e) EXPECT_EQ(c->gMatrix[e], 0.0);
    EXPECT_EQ(c->gSingular, 1);
    EXPECT_EQ(c->gPosDef, 0);
    EXPECT_EQ(c->logDetG, 0.0);
  }
  {
    SCOPED_TRACE("two VC of 2 and 3 rows");
    CovFixture fx;
    fx.add({1, 2}, {2.0});
    fx.add({1, 3}, {4.0});
    fx.publishStructures();
    fx.setupG(true);
    NrvContext* c = fx.ctx();
    nrvgi(c);
    const double want[5] = {0.5, 0.5, 0.25, 0.25, 0.25};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(c->gMatrix[r], want[r]);
    EXPECT_NEAR(c->logDetG, 2 * std::log(2.0) + 3 * std::log(4.0), 1e-14);
    EXPECT_EQ(c->gPosDef, 1);
    nrvgc(c);
    // The roots are those of the variances 2 and 4, not of the inverses 0.5 and 0.25 that nrvgi
    // has just left in the same array.
    EXPECT_NEAR(c->gMatrix[0], std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(c->gMatrix[4], 2.0, 1e-15);
  }
  {
    SCOPED_TRACE("UN(3) with a zero row");
    CovFixture fx;
    // Row and column 1 are zero while rows 0 and 2 stay correlated, so a pivot is dropped in the
    // middle of the block.
    NrvCovStruct* un = fx.add({3, 3}, {2.0, 0.0, 0.0, 0.5, 0.0, 1.5});
    un->order = NRV_UNBANDED;
    fx.publishStructures();
    fx.setupG(false);
    NrvContext* c = fx.ctx();
    nrvgi(c);
    EXPECT_EQ(c->gSingular, 1);
    EXPECT_EQ(c->gPosDef, 0);
    EXPECT_EQ(c->gPivotFlags[1], '0');
    double ld = 0;
    // The expected result is the inverse of the matrix without row 1, put back with zeros in that
    // row and column. The log determinant is that of the 2 x 2 remainder, log(2.75).
    Dense sub = covtest::inverse({{2.0, 0.5}, {0.5, 1.5}}, &ld);
    Dense want = {{sub[0][0], 0.0, sub[0][1]}, {0.0, 0.0, 0.0}, {sub[1][0], 0.0, sub[1][1]}};
    expectMatrixNear(covtest::unpack(c->gMatrix, 3), want, 1e-12, "inverse");
    EXPECT_NEAR(c->logDetG, ld, 1e-12);
  }
  {
    SCOPED_TRACE("single LIN(1)");
    CovFixture fx;
    fx.add({15, 2, 1}, {1.5});
    fx.publishStructures();
    fx.setupG(false);
    NrvContext* c = fx.ctx();
    // G is 1.5 times this matrix. The context gets only its inverse and log determinant, so nrvgi
    // has to scale them: the inverse by 1/1.5, and the log determinant from log(5) to log(5) + 2
    // log(1.5).
    double l0[3] = {2.0, 1.0, 3.0};
    double ld0 = 0;
    Dense inv0 = covtest::inverse(covtest::unpack(l0, 2), &ld0);
    std::vector<double> packedInv = {inv0[0][0], inv0[1][0], inv0[1][1]};
    // The context points into packedInv, which must stay alive and unresized until nrvgi has run.
    c->linGInverse = packedInv.data();
    c->linGLogDet = ld0;
    nrvgi(c);
    Dense G = covtest::unpack(l0, 2);
    for (auto& row : G)
      for (double& x : row) x *= 1.5;
    double ld = 0;
    expectMatrixNear(covtest::unpack(c->gMatrix, 2), covtest::inverse(G, &ld), 1e-14, "inverse");
    EXPECT_NEAR(c->logDetG, ld, 1e-14);
    EXPECT_EQ(c->gPosDef, 1);
  }
  {
    SCOPED_TRACE("root of a negative VC");
    CovFixture fx;
    fx.add({1, 2}, {-4.0});
    fx.publishStructures();
    fx.setupG(false);
    NrvContext* c = fx.ctx();
    nrvgc(c);
    // The root is taken of the absolute value, so L L' gives 4 here and not -4. Elements 0 and 2
    // are the packed diagonal.
    EXPECT_EQ(c->gMatrix[0], 2.0);
    EXPECT_EQ(c->gMatrix[2], 2.0);
    EXPECT_EQ(c->gRootExtent[0], 1);
    EXPECT_EQ(c->gRootExtent[1], 1);
  }
}
