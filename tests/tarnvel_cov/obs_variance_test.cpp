// The prediction variance of an observation: the residual part with and
// without R-side blocks and the distribution's scale, the marginal part over
// diagonal and full G blocks, the data scale and the Laplace method.
#include <cmath>
#include <vector>

#include "covariance/tvl_obs_variance.h"
#include "qor/status.h"
#include "qor_test.h"
#include "covariance/tvl_cov.h"
#include "random/tvl_random.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

// The scale reaches the builder as the distribution's residual covariance
// parameter, which the current-scale service reads.
struct ObsFixture {
  TvlProcState s{};
  TvlObsVariance out{};
  TvlDistTable dists{};
  TvlCovParm residual{};
  std::vector<int32_t> levels{0}, positions{0};
  double phi = 1;
  ObsFixture() {
    s.obsOutput = &out;
    for (int32_t& k : dists.scaleParameterOf) k = 0;
    s.distTable = &dists;
    residual.residual = 1;
    s.covParmList = &residual;
    s.covParmVector = &phi;
    s.method = TVL_METHOD_PL;
    s.linkCode = 1;
    s.residualScale = 1;
    s.floorTol = 1e-10;
    s.epsTol = 1e-12;
    out.groupLevels = levels.data();
    out.positions = positions.data();
  }
  void run(double stdPseudo, double varFunction) {
    TvlOutputObs obs{stdPseudo, varFunction};
    tvlobsv(&s, &obs);
  }
};

}  // namespace

// Without R-side blocks: v = stdPseudo^2 and w times the residual scale; a
// scale in R multiplies both unless the distribution is negative binomial
// or beta; a scale at or below the floor counts as 0.
TEST(TvlObsVariance, ResidualPartWithoutRSideBlocks) {
  qortest::runInStep([] {
    const struct {
      int32_t scaleInR, distCode;
      double phi, condVar, condDataVar;
    } cases[] = {
        {0, 3, 2.0, 4 * 1.5, 0.8 * 1.5},          // Poisson-like: no scale in R
        {1, 4, 2.0, 2 * 4 * 1.5, 2 * 0.8 * 1.5},  // the scale multiplies
        {1, 7, 2.0, 4 * 1.5, 0.8 * 1.5},          // negative binomial: not
        {1, 12, 2.0, 4 * 1.5, 0.8 * 1.5},         // beta: not
        {1, 4, 1e-11, 0, 0},                      // below the floor: 0
    };
    for (const auto& c : cases) {
      ObsFixture f;
      f.s.scaleInR = c.scaleInR;
      f.s.distCode = c.distCode;
      f.out.distCode = c.distCode;
      f.phi = c.phi;
      f.s.residualScale = 1.5;
      f.run(2.0, 0.8);
      EXPECT_DOUBLE_EQ(f.out.condVar, c.condVar) << c.distCode << " " << c.phi;
      EXPECT_DOUBLE_EQ(f.out.condDataVar, c.condDataVar) << c.distCode;
      EXPECT_DOUBLE_EQ(f.out.margVar, f.out.condVar);  // no G blocks
      EXPECT_DOUBLE_EQ(f.out.margDataVar, f.out.condDataVar);
    }
    // A missing standard deviation stays missing; the data scale goes on.
    ObsFixture f;
    f.run(qorMissing(), 0.8);
    EXPECT_TRUE(qorIsMissing(f.out.condVar));
    EXPECT_DOUBLE_EQ(f.out.condDataVar, 0.8);
  });
}

// An R-side AR(1) block: r is its variance for the observation's group
// level (1 without a variance parameter); an R-side VC block with a scale in
// R is divided by the scale again.
TEST(TvlObsVariance, RSideDiagonal) {
  qortest::runInStep([] {
    std::vector<double> theta = {9, 3.0, 0.5, 5.0, 0.7};  // a G-side parameter, then two group levels
    const struct {
      int32_t structure;
      int16_t hasVariance;
      int32_t parmCount, scaleInR;
      double phi, r;
    } cases[] = {
        {TVL_COV_AR, 1, 4, 0, 1, 5.0},  // group level 1: (5.0, 0.7)
        {TVL_COV_AR, 0, 2, 0, 1, 1.0},  // no variance: the correlation's diagonal
        {TVL_COV_VC, 0, 2, 1, 2, 0.5},  // VC: theta 0.5 of level 1, times 2 then over 2
    };
    for (const auto& c : cases) {
      ObsFixture f;
      TvlRandomEffect rec{};
      rec.structure = c.structure;
      rec.side = 1;
      rec.lastOfStatement = 1;
      rec.hasVariance = c.hasVariance;
      rec.groupLevels = 2;
      rec.parmCount = c.parmCount;
      rec.firstParm = 1;
      rec.dim = 3;
      f.s.randomRecords = &rec;
      f.s.randomRecordCount = 1;
      f.s.rSideStatementCount = 1;
      f.s.covKind = 3;
      f.s.covParmVector = theta.data();
      f.s.scaleInR = c.scaleInR;
      f.s.distCode = 4;
      f.phi = c.phi;
      f.levels[0] = 1;
      f.positions[0] = 2;
      f.out.row = 2;
      f.run(2.0, 0.8);
      EXPECT_DOUBLE_EQ(f.out.condVar, 4 * c.r) << c.structure << " " << c.hasVariance;
      EXPECT_DOUBLE_EQ(f.out.condDataVar, 0.8 * c.r);
      // Both values missing: both variances missing.
      f.run(qorMissing(), qorMissing());
      EXPECT_TRUE(qorIsMissing(f.out.condVar));
      EXPECT_TRUE(qorIsMissing(f.out.condDataVar));
    }
  });
}

// The marginal variance adds z'Gz of a diagonal and of a full block; off the
// identity link its data-scale value is missing; the Laplace method has no
// marginal values.
TEST(TvlObsVariance, MarginalPart) {
  qortest::runInStep([] {
    double z0[2] = {1, 2}, g0[2] = {0.5, 0.25};      // 0.5 + 1
    double z1[2] = {1, -1}, g1[3] = {2, 0.5, 1};     // 2 - 1 + 1
    int16_t diagonal[2] = {1, 0};
    int32_t dims[2] = {2, 2};
    double* g[2] = {g0, g1};
    double* z[2] = {z0, z1};
    TvlMatrixCache cache{};
    cache.gBlockCount = 2;
    cache.gDiagStored = diagonal;
    cache.gBlockDims = dims;
    cache.gSet2Blocks = g;
    cache.zBlocks = z;
    for (int32_t link : {1, 2}) {
      ObsFixture f;
      f.s.matrixCache = &cache;
      f.s.linkCode = link;
      f.run(2.0, 0.8);
      EXPECT_DOUBLE_EQ(f.out.margVar, 4 + 3.5);
      if (link == 1) EXPECT_DOUBLE_EQ(f.out.margDataVar, 7.5);
      else EXPECT_TRUE(qorIsMissing(f.out.margDataVar));
    }
    ObsFixture missing;
    missing.s.matrixCache = &cache;
    missing.run(qorMissing(), 0.8);
    EXPECT_TRUE(qorIsMissing(missing.out.margVar));
    ObsFixture laplace;
    laplace.s.matrixCache = &cache;
    laplace.s.method = TVL_METHOD_LAPLACE;
    laplace.run(2.0, 0.8);
    EXPECT_DOUBLE_EQ(laplace.out.condVar, 4);
    EXPECT_TRUE(qorIsMissing(laplace.out.margVar));
    EXPECT_TRUE(qorIsMissing(laplace.out.margDataVar));
  });
}
