// V = Z G Z' + R of one subject and its diagonal against V assembled densely
// here from R written out per block and G written out per structure.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_vmatrix.h"
#include "dense_ref.h"
#include "rblock_ref.h"

using covtest::CovFixture;
using covtest::Dense;
using namespace covtest::rref;

namespace {

// Z is laid out by row, q values per observation, as expectV reads it. A fixed seed keeps the
// values the same within a run.
std::vector<double> randomZ(int n, int q, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> z((size_t)n * q);
  for (double& x : z) x = u(gen);
  return z;
}

// Checks blockV and nrvvvec against R + Z G Z'.
void expectV(NrvContext* c, const Dense& R, const Dense& G) {
  // Sizes come from the context, so the blocks and Z must be set before this is called.
  int n = c->nObsLoaded, q = c->nColsZ;
  Dense Z(n, std::vector<double>(q, 0.0));
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < q; ++k) Z[j][k] = c->zRows[j * q + k];
  // V starts as R, and the random part is added when Z has columns. With q = 0 the caller may pass
  // an empty G, which is then never read.
  Dense V = R;
  if (q > 0) {
    Dense ZGZ = covtest::multiply(covtest::multiply(Z, G), covtest::transpose(Z));
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) V[j][k] += ZGZ[j][k];
  }
  // blockV holds packed lower rows, so the comparison covers k up to j.
  nrvvmat(c);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k <= j; ++k) EXPECT_NEAR(c->blockV[j * (j + 1) / 2 + k], V[j][k], 1e-13) << j << ", " << k;
  std::vector<double> d(n);
  // The diagonal is also computed by its own routine into a separate array and checked against the
  // same dense V, not against blockV.
  nrvvvec(c, d.data());
  for (int j = 0; j < n; ++j) EXPECT_NEAR(d[j], V[j][j], 1e-13) << "diagonal " << j;
}

}  // namespace

// Random intercept and slope (UN(2)) with a REPEATED AR(1) over two R blocks
// in every weight mode, with and without the local part.
TEST(VMatrix, RandomInterceptAndSlopeWithRepeatedAr1) {
  const double u[3] = {1.2, -0.3, 0.5};
  for (const WeightSetup& s : kSetups) {
    SCOPED_TRACE(::testing::Message() << "mode " << s.mode << " local " << s.local << " weights " << s.weights
                                      << " unstruct " << s.unstructObsIndex);
    // A new fixture per setup keeps the weights and local settings of one mode out of the next.
    CovFixture fx;
    NrvCovStruct* un = fx.add({3, 2}, {u[0], u[1], u[2]});
    un->order = NRV_UNBANDED;
    NrvCovStruct* ar = fx.add({4, 4, 1, 1}, {2.0, -0.6});
    fx.setResidualRows(ar, kPresent, kPosition);
    fx.publishStructures();
    fx.setBlocks({3, 2});
    fx.setupG(false);
    NrvContext* c = fx.ctx();
    c->fitForm = 2;
    applyWeightSetup(c, s);
    // Each row is an intercept of 1 and a slope value running from 0 to 4 across both blocks. The
    // random part thus links the two R blocks, and V is full where R is zero.
    fx.setZ({1, 0, 1, 1, 1, 2, 1, 3, 1, 4});
    // R is block diagonal: rows 0 to 2 and rows 3 to 4 are filled below, and the elements between
    // the blocks stay zero.
    Dense R(5, std::vector<double>(5, 0.0));
    for (int b = 0; b < 2; ++b) {
      int b0 = b == 0 ? 0 : 3, n = b == 0 ? 3 : 2;
      std::vector<double> Rb = denseR(s, b, 2.0, -0.6);
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) R[b0 + j][b0 + k] = Rb[j * n + k];
    }
    // At slope value 2 the random part of the variance is 1.2 - 4 * 0.3 + 4 * 0.5 = 2.0, to which
    // R adds its diagonal.
    expectV(c, R, {{u[0], u[1]}, {u[1], u[2]}});
    EXPECT_EQ(c->curBlock, 2);  // nrvvvec leaves it at blockCount
  }
}

TEST(VMatrix, RandomPartOnlyLayoutsAndForms) {
  // With no REPEATED structure and no weights, R is the identity.
  Dense eye3(3, std::vector<double>(3, 0.0)), eye4(4, std::vector<double>(4, 0.0));
  for (int i = 0; i < 3; ++i) eye3[i][i] = 1.0;
  for (int i = 0; i < 4; ++i) eye4[i][i] = 1.0;
  {
    SCOPED_TRACE("two structures, G of order 10, G's inverse held before");
    CovFixture fx;
    // Three subject blocks of order 2 and one AR(1) of order 4 make G of order 10, with 55 packed
    // elements.
    NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
    un->order = NRV_UNBANDED;
    fx.setSubjectBlocks(un, 3);
    fx.add({4, 4, 1, 1}, {3.0, -0.5});
    fx.publishStructures();
    fx.setBlocks({4});
    fx.setupG(false);
    NrvContext* c = fx.ctx();
    c->fitForm = 1;
    fx.setZ(randomZ(4, 10, 7));
    nrvg(c);
    // The dense copy of G must be taken here, before the array is overwritten below.
    Dense G = covtest::unpack(c->gMatrix, 10);
    c->gMatrixForm = 2;
    // None of these values belongs to G, so V can match only if nrvvmat builds G again instead of
    // using what the array holds.
    for (int e = 0; e < 55; ++e) c->gMatrix[e] = 99.0;
    expectV(c, eye4, G);
    EXPECT_EQ(c->gMatrixForm, 0);
    // The rebuilt G is left in place: its first element is the first UN parameter again.
    EXPECT_EQ(c->gMatrix[0], 2.0);
  }
  {
    SCOPED_TRACE("SP over two subject blocks at different coordinates, weighted identity");
    CovFixture fx;
    // The coordinates 0, 1 and 5, 7 put the pairs at distances 1 and 2, so the two subject blocks
    // have different covariances, 1.5 exp(-1/2) and 1.5 exp(-2/2).
    NrvCovStruct* sp = fx.add({7, 2, 3, 1, 1}, {1.5, 2.0}, {0.0, 1.0, 5.0, 7.0});
    fx.setSubjectBlocks(sp, 2);
    fx.publishStructures();
    fx.setBlocks({3});
    fx.setupG(false);
    NrvContext* c = fx.ctx();
    c->fitForm = 1;
    const std::vector<double> w = {2.0, 4.0, 0.5};
    // The context gets a pointer into w, so w must live until expectV is done. A weight divides
    // the residual variance: 2, 4 and 0.5 give 0.5, 0.25 and 2.
    c->weights = const_cast<double*>(w.data());
    c->haveWeight = 1;
    fx.setZ(randomZ(3, 4, 11));
    const double r1 = 1.5 * std::exp(-0.5), r2 = 1.5 * std::exp(-1.0);
    Dense G = {{1.5, r1, 0, 0}, {r1, 1.5, 0, 0}, {0, 0, 1.5, r2}, {0, 0, r2, 1.5}};
    Dense I = {{0.5, 0, 0}, {0, 0.25, 0}, {0, 0, 2.0}};
    expectV(c, I, G);
  }
  {
    SCOPED_TRACE("diagonal G with a zero variance");
    CovFixture fx;
    // Two variances are zero, so the first two columns of Z add nothing and V is the identity plus
    // 2.5 times the outer product of the third column.
    fx.add({1, 2}, {0.0});
    fx.add({1, 1}, {2.5});
    fx.publishStructures();
    fx.setBlocks({3});
    fx.setupG(true);
    NrvContext* c = fx.ctx();
    c->fitForm = 1;
    fx.setZ(randomZ(3, 3, 5));
    expectV(c, eye3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 2.5}});
  }
}

TEST(VMatrix, RepeatedOnlyAndEmptySubject) {
  CovFixture fx;
  NrvCovStruct* ar = fx.add({4, 4, 1, 1}, {2.0, 0.5});
  fx.setResidualRows(ar, {1, 1, 1}, {0, 1, 2});
  fx.publishStructures();
  fx.setBlocks({3});
  NrvContext* c = fx.ctx();
  c->fitForm = 0;
  // G points at two marked values and claims form 2. A build of G would change the form or the
  // values, which are checked after the call.
  double sentinel[2] = {7.0, 7.0};
  c->gMatrix = sentinel;
  c->gMatrixForm = 2;
  c->nColsZ = 0;
  Dense R(3, std::vector<double>(3, 0.0));
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k) R[j][k] = 2.0 * std::pow(0.5, std::abs(j - k));
  // With correlation 0.5 the elements of R fall from 2 on the diagonal to 1 and 0.5 beside it.
  expectV(c, R, {});
  EXPECT_EQ(c->gMatrixForm, 2);  // G untouched
  EXPECT_EQ(sentinel[0], 7.0);

  // A subject of no observations gets no V.
  fx.setBlocks({0});
  // The pointer and capacity are cleared so that an allocation for the empty subject would be
  // seen.
  c->blockV = nullptr;
  c->blockVCap = 0;
  nrvvmat(c);
  EXPECT_EQ(c->blockV, nullptr);
  EXPECT_EQ(c->blockVCap, 0);
  // A larger subject grows it from the work pool.
  fx.setBlocks({3});
  c->blockV = nullptr;
  c->blockVCap = 0;
  nrvvmat(c);
  EXPECT_NE(c->blockV, nullptr);
  // Three observations need 3 * 4 / 2 = 6 packed elements; the last, at 5, is the variance of the
  // third observation.
  EXPECT_EQ(c->blockVCap, 6);
  EXPECT_EQ(c->blockV[5], 2.0);
}
