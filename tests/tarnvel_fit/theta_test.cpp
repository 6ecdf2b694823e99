// Default starting values and bounds of the covariance parameters, by
// structure, and the clip of the starting values into the bounds.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "state/tvl_cov_codes.h"
#include "params/tvl_theta.h"
#include "random/tvl_random.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_fit_theta_test {

namespace {

const double M = 1.7976931348623157e308;
const double C = 0.9999999999999999;
const double NaN = std::numeric_limits<double>::quiet_NaN();

TvlRandomEffect block(int32_t structure, int32_t dim, int32_t order, int16_t variance, int32_t parms) {
  TvlRandomEffect b{};
  b.structure = structure;
  b.dim = dim;
  b.order = order;
  b.hasVariance = variance;
  b.parmCount = parms;
  b.groupLevels = 1;
  return b;
}

struct InitCase {
  const char* name;
  TvlRandomEffect b;
  const char* mask;  // '1' where a value was carried over
  std::vector<double> want;  // from a theta of all 9 (NaN: untouched is 9)
};

TEST(TarnvelTheta, DefaultStartingValuesByStructure) {
  const InitCase cases[] = {
      {"VC keeps a carried-over value", block(TVL_COV_VC, 1, 0, 0, 2), "01", {1, 9}},
      {"CS with a variance", block(TVL_COV_CS, 2, 0, 1, 2), "00", {1, 0}},
      {"UN(3) diagonal", block(TVL_COV_UN, 3, 3, 0, 6), "000000", {1, 9, 1, 9, 9, 1}},
      {"ARH(1)", block(TVL_COV_ARH, 2, 1, 0, 3), "000", {1, 1, 0}},
      {"SP(EXPSUM) three ranges", block(TVL_COV_SP, 1, TVL_SP_EXPSUM, 1, 4), "0000",
       {9, 141.9565425786768 / 4, 141.9565425786768 / 4, 141.9565425786768 / 4}},
      {"SP(MAT) smoothness only", block(TVL_COV_SP, 1, TVL_SP_MAT, 1, 3), "000", {9, 0.5, 9}},
      {"TOEPH(3) band 2", block(TVL_COV_TOEPH, 3, 2, 0, 4), "0000", {1, 1, 1, 0}},
      {"ANTE(1)", block(TVL_COV_ANTE, 3, 0, 0, 5), "00000", {1, 1, 1, 0, 0}},
      {"UNR(2)", block(TVL_COV_UNR, 2, 0, 0, 3), "000", {1, 1, 0}},
      {"UN@UN(2, 2)", [] {
         TvlRandomEffect b = block(TVL_COV_UN_UN, 4, 0, 0, 6);
         b.kronDimA = 2;
         b.kronDimB = 2;
         return b;
       }(), "000000", {1, 9, 1, 1, 9, 1}},
  };
  for (const InitCase& c : cases) {
    std::vector<double> theta(c.want.size(), 9.0);
    EXPECT_EQ(ThetaInit(&c.b, c.mask, theta.data(), (int32_t)theta.size()), 0);
    EXPECT_EQ(theta, c.want) << c.name;
  }
}

struct BoundCase {
  const char* name;
  TvlRandomEffect b;
  std::vector<double> lower, upper;
};

TEST(TarnvelTheta, DefaultBoundsByStructure) {
  const BoundCase cases[] = {
      // A band of 1 holds every covariance at 0.
      {"UN(3) band 1", block(TVL_COV_UN, 3, 1, 0, 6), {0, 0, 0, 0, 0, 0}, {M, 0, M, 0, 0, M}},
      {"UN(3) band 2", block(TVL_COV_UN, 3, 2, 0, 6), {0, -M, 0, 0, -M, 0}, {M, M, M, 0, M, M}},
      {"AR(1) with a variance", block(TVL_COV_AR, 1, 1, 1, 2), {0, -C}, {M, C}},
      {"CS", block(TVL_COV_CS, 2, 0, 1, 2), {0, -M}, {M, M}},
      {"residual VC", [] {
         TvlRandomEffect b = block(TVL_COV_VC, 1, 0, 0, 1);
         b.side = 1;
         return b;
       }(), {1e-4}, {M}},
      {"TOEP without a variance", block(TVL_COV_TOEP, 3, 3, 0, 2), {-C, -C}, {C, C}},
      {"ARH(1)", block(TVL_COV_ARH, 2, 1, 0, 3), {0, 0, -C}, {M, M, C}},
      {"SP(MAT)", block(TVL_COV_SP, 1, TVL_SP_MAT, 1, 3), {0, 0, 0.001}, {M, M, M}},
      {"two groups of VC", [] {
         TvlRandomEffect b = block(TVL_COV_CS, 2, 0, 1, 4);
         b.groupLevels = 2;
         return b;
       }(), {0, -M, 0, -M}, {M, M, M, M}},
  };
  for (const BoundCase& c : cases) {
    std::vector<double> lower(c.lower.size(), 7.0), upper(c.upper.size(), 7.0);
    tvlBlockBounds(&c.b, lower.data(), upper.data(), (int32_t)lower.size(), 0, 1e-4);
    EXPECT_EQ(lower, c.lower) << c.name;
    EXPECT_EQ(upper, c.upper) << c.name;
  }
  // NOBOUND: every parameter unbounded.
  TvlRandomEffect un = block(TVL_COV_UN, 2, 1, 0, 3);
  std::vector<double> lower(3), upper(3);
  tvlBlockBounds(&un, lower.data(), upper.data(), 3, 1, 1e-4);
  EXPECT_EQ(lower, (std::vector<double>{-M, -M, -M}));
  EXPECT_EQ(upper, (std::vector<double>{M, M, M}));
}

// Held parameters sit on their values, starting values move onto the bounds
// they cross, and the point receives theta behind the fixed effects.
TEST(TarnvelTheta, BoundsPinHeldParametersAndClipTheStart) {
  std::unique_ptr<TvlProcState> owned(new TvlProcState());
  TvlProcState* s = owned.get();
  TvlRandomEffect blocks[2] = {block(TVL_COV_UN, 2, 1, 0, 3), block(TVL_COV_AR, 1, 1, 1, 2)};
  blocks[1].firstParm = 3;
  std::vector<double> theta = {-0.5, 0.3, 2.0, 1.5, 1.2};
  std::vector<double> point(7, 0.0), lower(7, 0.0), upper(7, 0.0);
  TvlParmBlock pb{};
  pb.point = point.data();
  pb.lower = lower.data();
  pb.upper = upper.data();
  pb.parmCount = 7;
  std::string mask = "11101";
  s->parmBlock = &pb;
  s->covParmVector = theta.data();
  s->covParmCount = 5;
  s->randomRecords = blocks;
  s->randomRecordCount = 2;
  s->covParmMask = &mask[0];
  s->fixedInPoint = 1;
  s->fixedInPointCount = 2;
  ThetaBound(s, 0);
  // The variance below 0 moves to 0, the banded covariance to its [0, 0], the
  // held variance of the AR(1) block keeps 1.5 and its correlation moves to
  // the largest value below 1.
  EXPECT_EQ(theta, (std::vector<double>{0.0, 0.0, 2.0, 1.5, C}));
  EXPECT_EQ(lower[5], 1.5);
  EXPECT_EQ(upper[5], 1.5);
  EXPECT_EQ(std::vector<double>(point.begin() + 2, point.end()), theta);
  EXPECT_EQ(point[0], 0.0);
  EXPECT_EQ(s->freeCovParms, 5);
  (void)NaN;
}

}  // namespace

}  // namespace tarnvel_fit_theta_test
