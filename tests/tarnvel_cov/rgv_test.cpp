// R, G and V of one subject, their factors, inverses and log determinants
// against the reference subject; the cache states and flags, sub-subject
// assembling, replicated and diagonal-stored G blocks, and the derivative
// routines against central differences of the builders.
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_multinomial.h"
#include "covariance/tvl_rgv.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_cov_rgv_test {

using nlohmann::json;

namespace {

using Vec = std::vector<double>;
inline int64_t P(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

json reference() {
  std::ifstream in(qortest::sharedPath("reference/tarnvel-cov/rgv_subject.json"));
  return json::parse(in);
}

// The loading services of a test: subjects are what the fixture holds; a
// sub-subject is a slice of the fixture's rows.
struct Loading {
  std::vector<int32_t> counts;   // rows of each sub-subject
  double scale = 1.5;
  int32_t failingSubSubject = -1;  // this sub-subject's scale is at the floor
};
Loading* gLoading = nullptr;

struct Fixture {
  TvlProcState s{};
  TvlMatrixCache cache{};
  TvlSubjectInfo info{};
  std::vector<TvlRandomEffect> records;
  Vec parms, rScale, z1, z2, scaleValue{1.5};
  std::vector<int32_t> level, colOffsets1{2}, colOffsets2{3};
  Loading loading;
  // the full subject's arrays, which sub-subjects slice
  Vec allScale;
  std::vector<int32_t> allLevel;
  Vec allZ1, allZ2;
  int32_t subjectRows = 6;

  explicit Fixture(const json& r) {
    parms = {1.5, 0.3, 0.4, 0.7, 2, 0.5};  // UN(1,1), UN(2,1), UN(2,2), F, Variance, AR(1)
    allScale = r["r_factors"].get<Vec>();
    allLevel = r["obs_level"].get<std::vector<int32_t>>();
    for (const auto& row : r["z_block1"])
      for (double v : row) allZ1.push_back(v);
    for (const auto& row : r["z_block2"])
      for (double v : row) allZ2.push_back(v);
    rScale = allScale;
    level = allLevel;
    z1 = allZ1;
    z2 = allZ2;
    records.resize(4);
    // G: UN(2) over (intercept, time), then VC over a three-level factor.
    TvlRandomEffect& un = records[0];
    un.structure = TVL_COV_UN, un.order = 2, un.dim = 2, un.zColsTotal = 2, un.parmCount = 3, un.firstParm = 0;
    un.effectCount = 1, un.colOffsets = colOffsets1.data();
    TvlRandomEffect& vc = records[1];
    vc.structure = TVL_COV_VC, vc.dim = 3, vc.zColsTotal = 3, vc.parmCount = 1, vc.firstParm = 3;
    vc.effectCount = 1, vc.colOffsets = colOffsets2.data();
    // R: AR(1) with a variance over the positions of obsLevel.
    TvlRandomEffect& ar = records[2];
    ar.structure = TVL_COV_AR, ar.order = 1, ar.hasVariance = 1, ar.dim = 7, ar.parmCount = 2, ar.firstParm = 4;
    ar.side = 1;
    for (int k = 0; k < 3; k++) {
      TvlRandomEffect& b = records[k];
      b.firstOfStatement = b.lastOfStatement = 1;
      b.groupLevels = b.subjectLevels = b.subLevels = 1;
      b.subjectIndex = b.groupIndex = -1;
    }
    s.randomRecords = records.data();
    s.randomRecordCount = 3;
    s.covParmVector = parms.data();
    s.epsTol = s.cholTol = s.floorTol = 1e-12;
    s.scaleInR = 1;
    s.rSideStatementCount = 1;
    s.rSideParms = 2;
    s.gSideStatementCount = 2;
    s.subjectRandomColumns = 5;
    s.subjectCount = 1;
    info.processingIndex = 0;
    s.subjectInfo = &info;
    s.memSized = 1;
    cache.rvState = cache.gStateA = cache.gStateB = 17;
    s.matrixCache = &cache;
    point();
    tvlCacheGBlocks(&s);
    cache.zBlocks[0] = z1.data();
    cache.zBlocks[1] = z2.data();
    s.nObs = 6;
    s.rPackedSize = 21;
    s.loadedSubject = 0;
    loading.scale = 1.5;
    gLoading = &loading;
    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlCovLoaders.load = [](TvlProcState* st, int64_t subject) {
      st->loadedSubject = (int32_t)subject;
      return 0;
    };
    tvlCovLoaders.scale = [](TvlProcState* st, int32_t) {
      static double value;
      value = gLoading->failingSubSubject == st->currentSubSubject && st->subSubjectPass ? 1e-12 : gLoading->scale;
      st->curScale = &value;
    };
    tvlCovLoaders.mem = [](TvlProcState*, int32_t) { return 0; };
    tvlCovLoaders.subSubjects = [](TvlProcState*, const int32_t** counts, const double** weights, int64_t) {
      *counts = gLoading->counts.data();
      *weights = nullptr;
      return (int64_t)gLoading->counts.size();
    };
  }
  ~Fixture() {
    tvlCovLoaders = tvlCovDefaultLoaders();
    gLoading = nullptr;
  }
  void point() {
    records[2].obsLevel = level.data();
    s.rScale = rScale.data();
  }
};

// Sub-subjects: the fixture's rows sliced in order, the slice of sub-subject
// v starting after the rows of the ones before.
Fixture* gFixture = nullptr;
int32_t loadSlice(TvlProcState* st, const int32_t* counts, const double*, int64_t, int64_t* rows) {
  Fixture& f = *gFixture;
  int64_t start = 0;
  for (int32_t v = 0; v < st->currentSubSubject; v++) start += counts[v];
  *rows = counts[st->currentSubSubject];
  st->nObs = *rows;
  st->rScale = f.allScale.data() + start;
  f.records[2].obsLevel = f.allLevel.data() + start;
  f.cache.zBlocks[0] = f.allZ1.data() + start * 2;
  f.cache.zBlocks[1] = f.allZ2.data() + start * 3;
  return 0;
}

void expectMatrix(const double* packed, const json& full, int n, double tol, const std::string& what,
                  bool lower = false) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      const double want = full[i][j].get<double>();
      EXPECT_NEAR(packed[P(i, j)], want, tol * std::fmax(1.0, std::fabs(want))) << what << " " << i << "," << j;
      if (!lower) {
        EXPECT_NEAR(full[j][i].get<double>(), want, 1e-13) << what;
      }
    }
}

}  // namespace

TEST(TvlRgv, ReferenceSubjectThroughTheCacheStates) {
  qortest::runInStep([] {
    const json r = reference();
    Fixture f(r);
    TvlProcState* s = &f.s;
    TvlMatrixCache& c = f.cache;
    tvlrmat(s, 0, 0);
    EXPECT_EQ(c.rvState, 0);
    EXPECT_EQ(c.nRows, 6);
    expectMatrix(c.storage, r["R"], 6, 1e-12, "R");
    tvlrc(s, 0, 0);
    EXPECT_EQ(c.rvState, 2);
    EXPECT_EQ(c.rFlags, 8);
    EXPECT_NEAR(c.rLogDet, r["R_logdet"].get<double>(), 1e-12);
    expectMatrix(c.storage, r["R_chol_lower"], 6, 1e-12, "L", true);
    tvlric(s, 0, 0);
    EXPECT_EQ(c.rvState, 3);
    expectMatrix(c.storage, r["R_inv_chol"], 6, 1e-12, "L^-1", true);
    tvlri(s, 0, 0);
    EXPECT_EQ(c.rvState, 1);
    EXPECT_NEAR(c.rLogDet, r["R_logdet"].get<double>(), 1e-12);
    EXPECT_EQ(c.rFlags, 8);
    expectMatrix(c.storage, r["R_inv"], 6, 1e-12, "R^-1");

    // G, both sets, the inverse and the log determinants.
    tvlgmat(s, 2);
    EXPECT_EQ(c.gStateA, 8);
    expectMatrix(c.gSet2Blocks[0], r["G1"], 2, 1e-15, "G1");
    for (int i = 0; i < 3; i++) EXPECT_EQ(c.gSet2Blocks[1][P(i, i)], 0.7);
    tvlgi(s, 1);
    EXPECT_EQ(c.gStateB, 9);
    EXPECT_EQ(c.gStateA, 8);  // set 2 keeps G
    expectMatrix(c.gSet1Blocks[0], r["G1_inv"], 2, 1e-13, "G1^-1");
    EXPECT_NEAR(c.gLogDets[0], r["G1_logdet"].get<double>(), 1e-13);
    EXPECT_NEAR(c.gLogDets[1], r["G2_logdet"].get<double>(), 1e-13);

    // V, its factor, inverse factor, and both inverses.
    tvlvmat(s, 0);
    EXPECT_EQ(c.rvState, 4);
    expectMatrix(c.storage, r["V"], 6, 1e-12, "V");
    tvlvc(s, 0);
    EXPECT_EQ(c.rvState, 6);
    EXPECT_EQ(c.vFlags, 8);
    const double vLogDet = r["V_logdet"].get<double>();
    EXPECT_NEAR(c.vLogDet, vLogDet, 1e-12);
    expectMatrix(c.storage, r["V_chol_lower"], 6, 1e-12, "L_V", true);
    tvlvic(s, 0);
    EXPECT_EQ(c.rvState, 7);
    expectMatrix(c.storage, r["V_inv_chol"], 6, 1e-12, "L_V^-1", true);

    // Woodbury: vFlags and vLogDet set by this path, equal to the factor's;
    // stale values from before must not survive.
    c.vFlags = 16;
    c.vLogDet = -99;
    c.gStateA = 17;
    tvlvi(s, 0);
    EXPECT_EQ(c.rvState, 5);
    EXPECT_EQ(c.vFlags, 8);
    EXPECT_NEAR(c.vLogDet, vLogDet, 1e-12);
    expectMatrix(c.storage, r["V_inv"], 6, 1e-12, "V^-1 (Woodbury)");
    // Direct: the swept V.
    c.directVInverse = 1;
    c.rvState = 17;
    c.vLogDet = -99;
    tvlvi(s, 0);
    EXPECT_EQ(c.rvState, 5);
    EXPECT_EQ(c.vFlags, 8);
    EXPECT_NEAR(c.vLogDet, vLogDet, 1e-12);
    expectMatrix(c.storage, r["V_inv"], 6, 1e-12, "V^-1 (swept)");
    c.directVInverse = 0;

    // Z'R^-1 Z + G^-1 and log|C| from the inverse factor of R.
    c.rvState = 17;
    tvlric(s, 0, 0);
    double logC = 0;
    tvlzrz(s, 1, 0, nullptr, nullptr, nullptr);
    const double* C = s->covWork->area[TVL_AREA_CROSS_C];
    const json& zrz = r["ZtRinvZ"];
    const json& g1 = r["G1_inv"];
    for (int i = 0; i < 5; i++)
      for (int j = 0; j <= i; j++) {
        double ginv = 0;
        if (i < 2) ginv = g1[i][j].get<double>();
        else if (i == j) ginv = 1 / 0.7;
        EXPECT_NEAR(C[P(i, j)] - ginv, zrz[i][j].get<double>(), 1e-12) << i << "," << j;
      }
    tvlzrz(s, 1, 0, nullptr, nullptr, &logC);
    EXPECT_NEAR(logC, r["C_logdet"].get<double>(), 1e-12);

    // Mode 0 with the root of G: C = L_G'Z'R^-1 Z L_G + I, so that
    // log|C| = log|G^-1 + Z'R^-1 Z| + log|G|; with x and s the products
    // W'x and s'W of the whitened design W = L^-1 Z.
    s->xColumns = 1;
    Vec x = {1, 2, 0, -1, 0.5, 3}, sv = {0.5, -1, 2, 0, 1, 1};
    const json& li = r["R_inv_chol"];
    std::vector<Vec> W(6, Vec(5, 0.0));
    for (int i = 0; i < 6; i++)
      for (int k = 0; k <= i; k++)
        for (int j = 0; j < 5; j++) {
          const double z = j < 2 ? r["z_block1"][k][j].get<double>() : r["z_block2"][k][j - 2].get<double>();
          W[i][j] += li[i][k].get<double>() * z;
        }
    double logC0 = 0;
    tvlzrz(s, 0, 0, x.data(), sv.data(), &logC0);
    EXPECT_NEAR(logC0, r["C_logdet"].get<double>() + r["G1_logdet"].get<double>() + r["G2_logdet"].get<double>(),
                1e-12);
    // mode 0 whitens with the root of G as well: W L_G.
    const double l00 = std::sqrt(1.5), l10 = 0.3 / l00, l11 = std::sqrt(0.4 - l10 * l10), g2 = std::sqrt(0.7);
    for (int j = 0; j < 5; j++) {
      double wx = 0, sw = 0;
      for (int i = 0; i < 6; i++) {
        double wl = 0;
        if (j == 0) wl = W[i][0] * l00 + W[i][1] * l10;
        else if (j == 1) wl = W[i][1] * l11;
        else wl = W[i][j] * g2;
        wx += wl * x[i];
        sw += sv[i] * wl;
      }
      EXPECT_NEAR(s->covWork->area[TVL_AREA_CROSS_X][j], wx, 1e-12) << j;
      EXPECT_NEAR(s->covWork->area[TVL_AREA_VECTOR][j], sw, 1e-12) << j;
    }
  });
}

TEST(TvlRgv, CacheTransitionsAndTheFailedScale) {
  qortest::runInStep([] {
    const json r = reference();
    Fixture f(r);
    TvlProcState* s = &f.s;
    TvlMatrixCache& c = f.cache;
    // tvlric after tvlrc inverts the existing factor: a change of the
    // factors in between does not reach it.
    tvlrc(s, 0, 0);
    f.rScale[0] = 2.0;
    tvlric(s, 0, 0);
    expectMatrix(c.storage, r["R_inv_chol"], 6, 1e-12, "L^-1 of the factor", true);
    // tvlrc after tvlric for the same key rebuilds R.
    tvlrc(s, 0, 0);
    EXPECT_GT(std::fabs(c.storage[0] - r["R_chol_lower"][0][0].get<double>()), 0.1);
    f.rScale[0] = 1.0;
    // Another key rebuilds; a sub-subject of -1 never matches.
    tvlrmat(s, 0, -1);
    EXPECT_EQ(c.subSubject, -1);
    expectMatrix(c.storage, r["R"], 6, 1e-12, "R of key (0,-1)");
    // A scale of exactly 1 leaves the factors as they are.
    f.loading.scale = 1.0;
    c.rvState = 17;
    tvlrmat(s, 0, 0);
    EXPECT_NEAR(c.storage[0], 2.0, 1e-15);  // r0^2 Variance
    // A scale at floorTol fails R: bit 1, rvState -1 for R, its factors and V.
    f.loading.scale = 1e-12;
    c.rvState = 17;
    tvlrc(s, 0, 0);
    EXPECT_TRUE(c.rFlags & 1);
    EXPECT_EQ(c.rvState, -1);
    tvlri(s, 0, 0);
    EXPECT_EQ(c.rvState, -1);
    c.vFlags = 8;
    tvlvmat(s, 0);
    EXPECT_TRUE(c.vFlags & 1);
    EXPECT_EQ(c.rvState, -1);
    tvlvi(s, 0);
    EXPECT_EQ(c.rvState, -1);
    // ... and the bit goes once the scale is sound again.
    f.loading.scale = 1.5;
    tvlvc(s, 0);
    EXPECT_EQ(c.rvState, 6);
    EXPECT_EQ(c.rFlags & 1, 0);
    EXPECT_NEAR(c.vLogDet, r["V_logdet"].get<double>(), 1e-12);
    // G not positive definite (a zero variance): V^-1 by sweeping V, with
    // the flags and log determinant of that sweep, equal to the factor's.
    f.parms[3] = 0;
    c.gStateA = c.gStateB = 17;
    c.rvState = 17;
    tvlvc(s, 0);
    const double factorLogDet = c.vLogDet;
    c.vFlags = 16;
    c.vLogDet = -99;
    c.rvState = 17;
    tvlvi(s, 0);
    EXPECT_EQ(c.gPositive, 0);
    EXPECT_EQ(c.rvState, 5);
    EXPECT_EQ(c.vFlags, 8);
    EXPECT_NEAR(c.vLogDet, factorLogDet, 1e-12);
    f.parms[3] = 0.7;
    // An empty subject leaves an empty R.
    s->nObs = 0;
    c.rvState = 17;
    tvlrmat(s, 1, 0);
    EXPECT_EQ(c.nRows, 0);
    EXPECT_EQ(c.rvState, 0);
  });
}

TEST(TvlRgv, RunsGroupsAndSubSubjects) {
  qortest::runInStep([] {
    const json r = reference();
    Fixture f(r);
    gFixture = &f;
    TvlProcState* s = &f.s;
    TvlMatrixCache& c = f.cache;
    TvlRandomEffect& ar = f.records[2];
    // Runs of 2, 0 and 3 of the first five rows: R is block diagonal; the
    // empty run adds nothing.
    std::vector<int64_t> runs = {2, 0, 3};
    ar.subLevels = 3;
    ar.groupRows = runs.data();
    s->nObs = 5;
    tvlrmat(s, 0, 0);
    EXPECT_EQ(c.nRows, 5);
    for (int i = 0; i < 5; i++)
      for (int j = 0; j <= i; j++) {
        const bool same = (i < 2) == (j < 2);
        EXPECT_NEAR(c.storage[P(i, j)], same ? r["R"][i][j].get<double>() : 0.0, 1e-12) << i << "," << j;
      }
    ar.subLevels = 1;
    s->nObs = 6;
    // A GROUP= change between rows 2 and 3: zero between the groups, each
    // group with its own parameters.
    std::vector<int32_t> group = {0, 0, 0, 1, 1, 1};
    Vec two = {1.5, 0.3, 0.4, 0.7, 2, 0.5, 4, 0.25};
    s->covParmVector = two.data();
    ar.groupLevels = 2;
    ar.parmCount = 4;
    ar.obsGroup = group.data();
    c.rvState = 17;
    tvlrmat(s, 0, 0);
    EXPECT_EQ(c.storage[P(3, 2)], 0.0);
    EXPECT_NEAR(c.storage[P(1, 0)], r["R"][1][0].get<double>(), 1e-12);
    // Row 4 and 3: positions 5 and 4, scale 1.5, factors 0.9 and 1.1.
    EXPECT_NEAR(c.storage[P(4, 3)], 1.5 * 1.1 * 0.9 * 4 * 0.25, 1e-12);
    ar.obsGroup = nullptr;
    ar.groupLevels = 1;
    ar.parmCount = 2;
    s->covParmVector = f.parms.data();

    // Sub-subjects of 2 and 4 rows assemble R, its factor and V of the
    // subject; the R part is block diagonal, G couples all rows.
    f.info.subSubjecting = 1;
    f.loading.counts = {2, 0, 4};
    tvlCovLoaders.loadSubSubject = loadSlice;
    s->subjectObsCount = 6;
    tvlrmat(s, 0, 0);
    EXPECT_EQ(c.rvState, 0);
    EXPECT_EQ(c.nRows, 6);
    EXPECT_EQ(c.storage[P(2, 1)], 0.0);
    EXPECT_NEAR(c.storage[P(5, 3)], r["R"][5][3].get<double>(), 1e-12);
    EXPECT_EQ(s->subSubjectPass, 0);
    tvlrc(s, 0, 0);
    EXPECT_EQ(c.rvState, 2);
    EXPECT_EQ(c.rFlags & 8, 8);
    tvlvmat(s, 0);
    EXPECT_EQ(c.rvState, 4);
    for (int i = 0; i < 6; i++)
      for (int j = 0; j <= i; j++) {
        const bool same = (i < 2) == (j < 2);
        const double rPart = same ? r["R"][i][j].get<double>() : 0.0;
        const double zgz = r["V"][i][j].get<double>() - r["R"][i][j].get<double>();
        EXPECT_NEAR(c.storage[P(i, j)], rPart + zgz, 1e-12) << i << "," << j;
      }
    // Without a G side the inverse factor of V is R's, assembled from the
    // sub-subjects' inverse factors, with R's flags and log determinant.
    c.gBlockCount = 0;
    tvlvic(s, 0);
    EXPECT_EQ(c.rvState, 7);
    EXPECT_NEAR(c.storage[P(0, 0)], 1 / std::sqrt(r["R"][0][0].get<double>()), 1e-12);
    EXPECT_EQ(c.storage[P(2, 1)], 0.0);
    EXPECT_EQ(c.vFlags, c.rFlags);
    EXPECT_EQ(c.vLogDet, c.rLogDet);
    c.gBlockCount = 2;
    // The assembling stops after subCounts non-empty sub-subjects.
    std::vector<int32_t> subCounts = {1};
    f.info.subCounts = subCounts.data();
    s->subjectObsCount = 2;
    tvlrmat(s, 0, 0);
    EXPECT_EQ(c.nRows, 2);
    EXPECT_EQ(s->subSubjectRowOffset, 2);
    f.info.subCounts = nullptr;
    s->subjectObsCount = 6;

    // A sub-subject with a failing scale fails the subject's R and V (it
    // used to become a zero block of a V taken as valid).
    f.loading.failingSubSubject = 2;
    c.vFlags = 8;
    tvlrc(s, 0, 0);
    EXPECT_TRUE(c.rFlags & 1);
    EXPECT_EQ(c.rvState, -1);
    tvlvmat(s, 0);
    EXPECT_TRUE(c.rFlags & 1);
    EXPECT_TRUE(c.vFlags & 1);
    EXPECT_EQ(c.rvState, -1);
    tvlvi(s, 0);
    EXPECT_EQ(c.rvState, -1);
    gFixture = nullptr;
  });
}

TEST(TvlRgv, ReplicatesEffectsDiagonalBlocksAndTheRoot) {
  qortest::runInStep([] {
    // Block 0: UN(2) with three replicates (6 x 6, three equal blocks);
    // block 1: VC over two effects of 2 and 3 columns, held as a diagonal.
    TvlProcState s{};
    TvlMatrixCache c{};
    TvlSubjectInfo info{};
    info.processingIndex = 0;
    std::vector<TvlRandomEffect> rec(3);
    std::vector<int32_t> offsets0 = {2}, offsets1 = {2, 5};
    Vec parms = {1.5, 0.3, 0.4, 0.25, 4};
    rec[0].structure = TVL_COV_UN, rec[0].order = 2, rec[0].dim = 2, rec[0].zColsTotal = 6, rec[0].parmCount = 3;
    rec[0].subLevels = 3, rec[0].colOffsets = offsets0.data(), rec[0].effectCount = 1;
    rec[0].firstOfStatement = rec[0].lastOfStatement = 1;
    rec[1].structure = TVL_COV_VC, rec[1].firstOfStatement = 1, rec[1].effectCount = 2;
    rec[1].colOffsets = offsets1.data();
    rec[2] = rec[1];
    rec[2].firstOfStatement = 0, rec[2].lastOfStatement = 1, rec[2].dim = 5, rec[2].zColsTotal = 5;
    rec[2].parmCount = 2, rec[2].firstParm = 3, rec[2].singleColumn = 1, rec[2].subLevels = 1;
    for (auto& b : rec) b.groupLevels = b.subjectLevels = 1;
    s.randomRecords = rec.data();
    s.randomRecordCount = 3;
    s.covParmVector = parms.data();
    s.epsTol = s.cholTol = s.floorTol = 1e-12;
    s.subjectRandomColumns = 11;
    s.subjectInfo = &info;
    c.rvState = 17;
    s.matrixCache = &c;
    std::string pivots(11, 'x');
    s.pivotStatus = pivots.data();
    tvlCacheGBlocks(&s);
    ASSERT_EQ(c.gBlockCount, 2);
    EXPECT_EQ(c.gDiagStored[1], 1);
    s.gDiagCheck = 1;
    tvlgmat(&s, 2);
    const double* G = c.gSet2Blocks[0];
    for (int i = 0; i < 6; i++)
      for (int j = 0; j <= i; j++) {
        const bool same = i / 2 == j / 2;
        const double want = !same ? 0 : i == j ? (i % 2 ? 0.4 : 1.5) : 0.3;
        EXPECT_EQ(G[P(i, j)], want) << i << "," << j;
      }
    // The first effect's variance for rows 0-1, the second's for rows 2-4.
    EXPECT_EQ(Vec(c.gSet2Blocks[1], c.gSet2Blocks[1] + 5), (Vec{0.25, 0.25, 4, 4, 4}));
    EXPECT_EQ(s.gIsDiagonal, 0);  // the UN block couples its rows
    // Without the covariance the blocks are diagonal; an element next to the
    // diagonal alone is enough to clear it.
    parms[1] = 0;
    c.gStateA = 17;
    tvlgmat(&s, 2);
    EXPECT_EQ(s.gIsDiagonal, 1);
    parms[1] = 0.3;

    // The dense root: each UN replicate's factor, then the diagonal block's
    // roots on the main diagonal at rows 6 to 10; set 2 keeps G afterwards.
    c.gStateA = 17;
    tvlgmat(&s, 2);
    EXPECT_EQ(tvllmat(&s, 0), 3 * 3 + 5);
    EXPECT_EQ(c.gStateA, 8);
    const double l00 = std::sqrt(1.5), l10 = 0.3 / l00, l11 = std::sqrt(0.4 - l10 * l10);
    for (int t = 0; t < 3; t++) {
      EXPECT_NEAR(c.gFactor[(2 * t) * 11 + 2 * t], l00, 1e-15);
      EXPECT_NEAR(c.gFactor[(2 * t + 1) * 11 + 2 * t], l10, 1e-15);
      EXPECT_NEAR(c.gFactor[(2 * t + 1) * 11 + 2 * t + 1], l11, 1e-15);
    }
    EXPECT_NEAR(c.gFactor[6 * 11 + 6], 0.5, 1e-15);
    EXPECT_NEAR(c.gFactor[10 * 11 + 10], 2.0, 1e-15);
    EXPECT_EQ(tvllmat(&s, 1), -1);  // the root is reused
    if (tvllmatWide) {
      EXPECT_EQ(tvllmatWide(&s, 1), -1);
    }

    // A diagonal-stored variance of 0: root 0 with flag 16; the inverse by
    // sweeping gives 0 there; on set 1 at 17 the inverse builds and sweeps.
    parms[3] = 0;
    c.gStateA = c.gStateB = 17;
    tvlgc(&s, 2);
    EXPECT_EQ(c.gBlockFlags[1], 16);
    EXPECT_EQ(c.gSet2Blocks[1][0], 0.0);
    EXPECT_EQ(c.gPositive, 0);
    tvlgi(&s, 1);
    EXPECT_EQ(c.gStateB, 9);
    EXPECT_EQ(c.gSet1Blocks[1][0], 0.0);
    EXPECT_EQ(c.gSet1Blocks[1][2], 0.25);
    EXPECT_EQ(c.gBlockFlags[1] & 16, 16);
    EXPECT_EQ(c.gIndefinite, 0);
    // Set 2 at 17 factors first (then, not positive definite, sweeps G).
    c.gStateA = 17;
    tvlgi(&s, 2);
    EXPECT_EQ(c.gStateA, 9);
    EXPECT_EQ(c.gSet2Blocks[1][0], 0.0);
    EXPECT_NEAR(c.gSet2Blocks[0][0], 0.4 / (1.5 * 0.4 - 0.09), 1e-13);
    // Every replicate carries the same inverse; nothing between replicates.
    const double* Gi = c.gSet2Blocks[0];
    EXPECT_EQ(Gi[P(4, 4)], Gi[P(0, 0)]);
    EXPECT_EQ(Gi[P(5, 4)], Gi[P(1, 0)]);
    EXPECT_EQ(Gi[P(4, 1)], 0.0);
    EXPECT_EQ(c.gLogDets[0], 3 * std::log(1.5 * 0.4 - 0.09));
  });
}

TEST(TvlRgv, DerivativesAgreeWithDifferencesOfTheBuilders) {
  qortest::runInStep([] {
    const json r = reference();
    Fixture f(r);
    TvlProcState* s = &f.s;
    TvlMatrixCache& c = f.cache;
    std::vector<uint8_t> zero(6, 9);
    s->zeroDerivFlags = zero.data();
    auto parm = [&](int32_t ordinal, TvlRandomEffect* b, int32_t k) {
      TvlCovParm p{};
      p.block = b;
      p.indexInBlock = k;
      p.ordinal = ordinal;
      p.structCode = b ? b->structure : TVL_COV_VC;
      return p;
    };
    // R at the current parameters.
    auto rAt = [&](int32_t ordinal, double h) {
      const double keep = f.parms[ordinal];
      f.parms[ordinal] += h;
      c.rvState = 17;
      tvlrmat(s, 0, 0);
      Vec out(c.storage, c.storage + 21);
      f.parms[ordinal] = keep;
      return out;
    };
    const double h = 1e-5;
    for (int k = 0; k < 2; k++) {
      TvlCovParm p = parm(4 + k, &f.records[2], k);
      Vec d(21);
      EXPECT_EQ(tvlrd(s, &p, d.data()), 1);
      const Vec up = rAt(4 + k, h), down = rAt(4 + k, -h);
      // R carries the scale 1.5, and so does its derivative.
      for (int e = 0; e < 21; e++) EXPECT_NEAR(d[e], (up[e] - down[e]) / (2 * h), 1e-8) << k << " " << e;
      EXPECT_EQ(zero[4 + k], 0);
    }
    // (rho, rho) against the second difference; (Variance, Variance) is 0.
    {
      TvlCovParm rho = parm(5, &f.records[2], 1), var = parm(4, &f.records[2], 0);
      Vec dd(21);
      EXPECT_EQ(tvlrdd(s, &rho, &rho, dd.data()), 1);
      const Vec up = rAt(5, 1e-4), mid = rAt(5, 0), down = rAt(5, -1e-4);
      for (int e = 0; e < 21; e++) EXPECT_NEAR(dd[e], (up[e] - 2 * mid[e] + down[e]) / 1e-8, 1e-5) << e;
      EXPECT_EQ(tvlrdd(s, &var, &var, dd.data()), 0);
      s->expectedHessian = 1;
      EXPECT_EQ(tvlrdd(s, &rho, &rho, dd.data()), 0);
      s->expectedHessian = 0;
    }
    // "Residual" as the scale 1.5 of the R-side block: R at unit scale.
    {
      TvlCovParm res = parm(5, nullptr, 0);
      Vec d(21);
      tvlrd(s, &res, d.data());
      const Vec R = rAt(0, 0);
      for (int e = 0; e < 21; e++) EXPECT_NEAR(d[e], R[e] / 1.5, 1e-13) << e;
      EXPECT_NE(d[P(1, 0)], 0.0);
      EXPECT_EQ(tvlrdd(s, &res, &res, d.data()), 0);
    }
    // G: each UN parameter's derivative is its element's indicator; the VC
    // variance has only its own rows.
    for (int k = 0; k < 3; k++) {
      TvlCovParm p = parm(k, &f.records[0], k);
      tvlgd(s, &p);
      EXPECT_EQ(c.gStateB, 12);
      for (int e = 0; e < 3; e++) EXPECT_EQ(f.records[0].derivBuffer[e], e == k ? 1.0 : 0.0) << k;
      EXPECT_EQ(tvlgdd(s, &p, &p), 0);
      EXPECT_EQ(c.gStateB, 13);
    }
    TvlCovParm var = parm(3, &f.records[1], 0);
    tvlgd(s, &var);
    for (int i = 0; i < 3; i++) EXPECT_EQ(f.records[1].derivBuffer[P(i, i)], 1.0);
    EXPECT_EQ(f.records[1].derivBuffer[P(1, 0)], 0.0);
    EXPECT_EQ(zero[3], 0);
  });
}

TEST(TvlRgv, MultinomialAndDiagonalR) {
  qortest::runInStep([] {
    // Two observations of three categories (K - 1 = 2 rows each), no R-side
    // blocks: one block per observation, nothing between them.
    TvlProcState s{};
    TvlMatrixCache c{};
    TvlResponseDesc response{};
    response.levelCount = 3;
    Vec probs = {0.2, 0.3, 0.1, 0.6}, factors = {1, 1, 1.2, 0.8};
    s.response = &response;
    s.probs = probs.data();
    s.rScale = factors.data();
    s.distCode = 14;
    s.nObs = 4;
    s.rPackedSize = 10;
    s.epsTol = s.cholTol = s.floorTol = 1e-12;
    c.rvState = 17;
    s.matrixCache = &c;
    tvlCovLoaders = tvlCovDefaultLoaders();
    struct Form {
      int16_t cumulative, multWeights;
      int32_t method;
      std::function<void(double*, const double*, const double*)> block;
    };
    const Form forms[] = {
        {1, 0, 0, [](double* o, const double* p, const double* w) { tvlrcm(o, p, w, 2); }},
        {0, 0, 0, [](double* o, const double* p, const double*) { tvlrnm(o, p, nullptr, 2); }},
        {0, 1, 0, [](double* o, const double* p, const double* w) { tvlrnm(o, p, w, 2); }},
        {0, 0, 1, [](double* o, const double* p, const double*) { tvlrni(o, p, nullptr, 2, 1e-12); }},
        {0, 1, 1,
         [](double* o, const double* p, const double* w) {
           // Sigma^-1 (W Sigma W) Sigma^-1
           Vec A(3), W(3);
           tvlrni(A.data(), p, nullptr, 2, 1e-12);
           tvlrnm(W.data(), p, w, 2);
           auto at = [](const Vec& m, int i, int j) { return m[P(i, j)]; };
           for (int i = 0; i < 2; i++)
             for (int j = 0; j <= i; j++) {
               double t = 0;
               for (int k = 0; k < 2; k++)
                 for (int l = 0; l < 2; l++) t += at(A, i, k) * at(W, k, l) * at(A, l, j);
               o[P(i, j)] = t;
             }
         }},
    };
    for (const Form& f : forms) {
      s.cumulative = f.cumulative;
      s.multWeights = f.multWeights;
      s.method = f.method;
      c.rvState = 17;
      tvlrmat(&s, 0, 0);
      for (int m = 0; m < 2; m++) {
        Vec b(3);
        f.block(b.data(), probs.data() + 2 * m, factors.data() + 2 * m);
        for (int i = 0; i < 2; i++)
          for (int j = 0; j <= i; j++)
            EXPECT_NEAR(c.storage[P(2 * m + i, 2 * m + j)], b[P(i, j)], 1e-13) << f.cumulative << f.multWeights << f.method;
      }
      for (int i = 2; i < 4; i++)
        for (int j = 0; j < 2; j++) EXPECT_EQ(c.storage[P(i, j)], 0.0);
    }

    // R held as its diagonal: factor, inverse factor and inverse element by
    // element; a zero factor is singular.
    const json r = reference();
    Fixture f(r);
    f.cache.rDiagonal = 1;
    f.rScale[3] = 0;
    tvlrmat(&f.s, 0, 0);
    EXPECT_EQ(f.cache.storage[P(1, 0)], 0.0);
    EXPECT_NEAR(f.cache.storage[P(1, 1)], r["R"][1][1].get<double>(), 1e-12);
    tvlrc(&f.s, 0, 0);
    EXPECT_EQ(f.cache.rFlags, 16);
    EXPECT_NEAR(f.cache.storage[P(1, 1)], std::sqrt(r["R"][1][1].get<double>()), 1e-12);
    tvlric(&f.s, 0, 0);
    EXPECT_NEAR(f.cache.storage[P(1, 1)], 1 / std::sqrt(r["R"][1][1].get<double>()), 1e-12);
    EXPECT_EQ(f.cache.storage[P(3, 3)], 0.0);
    tvlri(&f.s, 0, 0);
    double logDet = 0;
    for (int i = 0; i < 6; i++)
      if (i != 3) logDet += std::log(r["R"][i][i].get<double>());
    EXPECT_NEAR(f.cache.rLogDet, logDet, 1e-12);
    EXPECT_NEAR(f.cache.storage[P(5, 5)], 1 / r["R"][5][5].get<double>(), 1e-12);
    EXPECT_EQ(f.cache.rFlags, 16);

    // Distributions by observation: a row whose distribution has no scale
    // (the current scale 1) keeps its factor.
    f.cache.rDiagonal = 0;
    f.rScale[3] = 1.1;
    std::vector<int32_t> dist = {1, 1, 2, 1, 1, 1};
    f.s.rowDist = dist.data();
    f.s.distCode = 15;
    tvlCovLoaders.scale = [](TvlProcState* st, int32_t code) {
      static double value;
      value = code == 2 ? 1.0 : 1.5;
      st->curScale = &value;
    };
    f.cache.rvState = 17;
    tvlrmat(&f.s, 0, 0);
    EXPECT_NEAR(f.cache.storage[P(2, 2)], r["R"][2][2].get<double>() / 1.5, 1e-12);
    EXPECT_NEAR(f.cache.storage[P(2, 1)], r["R"][2][1].get<double>() / std::sqrt(1.5), 1e-12);
    EXPECT_NEAR(f.cache.storage[P(1, 0)], r["R"][1][0].get<double>(), 1e-12);
  });
}

TEST(TvlRgv, ScaleDerivativesFromTheStoredRAndSubSubjects) {
  qortest::runInStep([] {
    const json r = reference();
    Fixture f(r);
    gFixture = &f;
    TvlProcState* s = &f.s;
    // R is written to UTRMAT; the "Scale" derivatives read it back.
    s->saveRMatrix = 1;
    Vec V = {1, 2, 0.5, 1.5, 1, 3}, V1 = {0.2, 0.4, 0.1, 0.6, -0.2, 0.3}, V2 = {0.1, 0.3, -0.2, 0.2, 0.5, 0.1};
    s->rowVariance = V.data();
    s->rowVariance1 = V1.data();
    s->rowVariance2 = V2.data();
    s->secondDerivative = 1;
    tvlrmat(s, 0, 0);
    TvlCovParm scale{};
    scale.structCode = TVL_COV_SCALE;
    scale.ordinal = 5;
    Vec d(21), dd(21);
    tvlrd(s, &scale, d.data());
    auto g = [&](int k) { return 0.5 * V1[k] / V[k]; };
    auto h = [&](int k) { return V2[k] / V[k]; };
    for (int k = 0; k < 6; k++)
      for (int l = 0; l <= k; l++) {
        const double R = r["R"][k][l].get<double>();
        EXPECT_NEAR(d[P(k, l)], (g(k) + g(l)) * R, 1e-12) << k << "," << l;
      }
    EXPECT_EQ(tvlrdd(s, &scale, &scale, dd.data()), 1);
    for (int k = 0; k < 6; k++)
      for (int l = 0; l <= k; l++) {
        const double R = r["R"][k][l].get<double>();
        const double want = R * (0.5 * (h(k) + h(l)) - (g(k) - g(l)) * (g(k) - g(l)));
        EXPECT_NEAR(dd[P(k, l)], want, 1e-12) << k << "," << l;
      }
    // A cross pair with "Scale" uses the caller's first derivative.
    TvlCovParm rho{};
    rho.block = &f.records[2];
    rho.indexInBlock = 1;
    rho.ordinal = 5;
    rho.structCode = TVL_COV_AR;
    Vec dRho(21);
    tvlrd(s, &rho, dRho.data());
    f.cache.crossDerivR = dRho.data();
    EXPECT_EQ(tvlrdd(s, &scale, &rho, dd.data()), 1);
    EXPECT_NEAR(dd[P(4, 2)], (g(4) + g(2)) * dRho[P(4, 2)], 1e-14);

    // By sub-subjects of 2 and 4 rows: the blocks of each sub-subject's
    // derivative, nothing between them.
    Vec whole(21), parts(21);
    tvlrd(s, &rho, whole.data());
    f.info.subSubjecting = 1;
    f.loading.counts = {2, 0, 4};
    tvlCovLoaders.loadSubSubject = loadSlice;
    s->subjectObsCount = 6;
    s->maxSubSubjectSize = 4;
    tvlrdss(s, &rho, parts.data());
    EXPECT_EQ(s->subSubjectPass, 0);
    for (int i = 0; i < 6; i++)
      for (int j = 0; j <= i; j++)
        EXPECT_NEAR(parts[P(i, j)], (i < 2) == (j < 2) ? whole[P(i, j)] : 0.0, 1e-14) << i << "," << j;
    // Second derivatives in (rho, rho): the first sub-subject has lag 1 only,
    // where they vanish, so only the second one's block counts.
    EXPECT_EQ(tvlrddss(s, &rho, &rho, parts.data()), 1);
    EXPECT_EQ(parts[P(1, 0)], 0.0);
    EXPECT_NE(parts[P(5, 3)], 0.0);
    gFixture = nullptr;
  });
}

}  // namespace tarnvel_cov_rgv_test
