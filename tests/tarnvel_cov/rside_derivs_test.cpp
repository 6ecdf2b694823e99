// First and second derivatives of a subject's R against central differences
// of the R builder, for the R-side structures with and without a leading
// variance, at unit scale (the profiled form) and with the residual scale in
// R (the unprofiled form, "Residual" among the parameters).
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_cov_rside_derivs_test {

namespace {

using Vec = std::vector<double>;
constexpr int kRows = 4;
constexpr int kPacked = kRows * (kRows + 1) / 2;

double gScale = 1;

struct Structure {
  const char* name;
  int32_t code, order;
  int16_t hasVariance;
  Vec theta;
};

// One subject of four rows of one R-side block; the scale slot is gScale.
struct Subject {
  TvlProcState s{};
  TvlMatrixCache cache{};
  TvlSubjectInfo info{};
  TvlRandomEffect block{};
  Vec parms, factors{0.9, 1.2, 1.0, 0.8};
  std::vector<int32_t> level{0, 2, 3, 1};
  std::vector<uint8_t> zero;

  Subject(const Structure& st, double scale) : parms(st.theta) {
    gScale = scale;
    block.structure = st.code, block.order = st.order, block.hasVariance = st.hasVariance, block.dim = kRows;
    block.parmCount = (int32_t)st.theta.size(), block.side = 1, block.obsLevel = level.data();
    block.firstOfStatement = block.lastOfStatement = 1;
    block.groupLevels = block.subjectLevels = block.subLevels = 1;
    block.subjectIndex = block.groupIndex = -1;
    zero.assign(parms.size() + 1, 9);
    s.randomRecords = &block, s.randomRecordCount = 1;
    s.covParmVector = parms.data();
    s.epsTol = s.cholTol = s.floorTol = 1e-12;
    s.scaleInR = 1;
    s.rSideStatementCount = 1, s.rSideParms = (int32_t)parms.size();
    s.subjectCount = 1, info.processingIndex = 0, s.subjectInfo = &info;
    s.memSized = 1;
    cache.rvState = cache.gStateA = cache.gStateB = 17;
    s.matrixCache = &cache;
    s.nObs = kRows, s.rPackedSize = kPacked, s.loadedSubject = 0;
    s.rScale = factors.data();
    s.zeroDerivFlags = zero.data();
    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlCovLoaders.scale = [](TvlProcState* st, int32_t) { st->curScale = &gScale; };
  }
  ~Subject() { tvlCovLoaders = tvlCovDefaultLoaders(); }

  // The parameter records: the block's, then "Residual" (no block).
  TvlCovParm parm(int32_t k) {
    TvlCovParm p{};
    p.ordinal = k, p.residual = 1;
    if (k < (int32_t)parms.size()) p.block = &block, p.indexInBlock = k, p.structCode = block.structure;
    else p.structCode = TVL_COV_VC;
    return p;
  }
  // The value of parameter k (the scale for the last).
  double& value(int32_t k) { return k < (int32_t)parms.size() ? parms[(size_t)k] : gScale; }
  Vec R() {
    cache.rvState = 17;
    tvlrmat(&s, 0, 0);
    return Vec(cache.storage, cache.storage + kPacked);
  }
  Vec dR(int32_t k) {
    TvlCovParm p = parm(k);
    Vec out(kPacked);
    tvlrd(&s, &p, out.data());
    return out;
  }
  // f at value(k) + h and value(k) - h: the central difference.
  template <typename F>
  Vec difference(int32_t k, F f) {
    const double keep = value(k), h = 1e-5 * std::max(1.0, std::fabs(keep));
    value(k) = keep + h;
    const Vec up = f();
    value(k) = keep - h;
    const Vec down = f();
    value(k) = keep;
    Vec d(up.size());
    for (size_t e = 0; e < d.size(); e++) d[e] = (up[e] - down[e]) / (2 * h);
    return d;
  }
};

const Structure kStructures[] = {
    {"AR1", TVL_COV_AR, 1, 0, {0.6}},
    {"AR1Variance", TVL_COV_AR, 1, 1, {2.0, -0.45}},
    {"CS", TVL_COV_CS, 0, 0, {0.7}},
    {"CSVariance", TVL_COV_CS, 0, 1, {1.8, 0.4}},
    {"UN", TVL_COV_UN, kRows, 0, {2.0, 0.3, 1.5, 0.2, 0.1, 1.2, -0.1, 0.25, 0.15, 1.1}},
    {"TOEPVariance", TVL_COV_TOEP, kRows, 1, {2.0, 0.8, 0.4, -0.2}},
    {"ARH1", TVL_COV_ARH, 1, 0, {1.5, 2.0, 0.8, 1.1, 0.55}},
};

void PrintTo(const Structure& st, std::ostream* os) { *os << st.name; }

void near(const Vec& got, const Vec& want, const std::string& what) {
  for (size_t e = 0; e < want.size(); e++)
    EXPECT_NEAR(got[e], want[e], 1e-7 * (1 + std::fabs(want[e]))) << what << " element " << e;
}

class TvlRSideDerivatives : public ::testing::TestWithParam<Structure> {};

// Profiled: unit scale, the block's parameters only. Unprofiled: the scale
// 1400 multiplies R and "Residual" is one more parameter.
TEST_P(TvlRSideDerivatives, AgreeWithDifferencesOfR) {
  const Structure& st = GetParam();
  qortest::runInStep([&] {
    for (const double scale : {1.0, 1400.0}) {
      Subject f(st, scale);
      const bool residual = scale != 1.0;
      const int32_t count = (int32_t)f.parms.size() + (residual ? 1 : 0);
      for (int32_t k = 0; k < count; k++) {
        const std::string what = std::string(st.name) + " scale " + std::to_string(scale) + " parm " + std::to_string(k);
        const Vec d = f.dR(k);
        near(d, f.difference(k, [&] { return f.R(); }), what);
        EXPECT_EQ(f.zero[(size_t)k], 0) << what;
        for (int32_t j = 0; j < count; j++) {
          TvlCovParm a = f.parm(k), b = f.parm(j);
          Vec dd(kPacked);
          const int32_t nonzero = tvlrdd(&f.s, &a, &b, dd.data());
          const Vec want = f.difference(j, [&] { return f.dR(k); });
          near(dd, want, what + " with " + std::to_string(j));
          // A zero answer promises a zero matrix.
          if (!nonzero) {
            for (double v : want) EXPECT_NEAR(v, 0.0, 1e-7) << what << " with " << j;
          }
        }
      }
    }
  });
}

std::string structureName(const ::testing::TestParamInfo<Structure>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Structures, TvlRSideDerivatives, ::testing::ValuesIn(kStructures), structureName);

}  // namespace

}  // namespace tarnvel_cov_rside_derivs_test
