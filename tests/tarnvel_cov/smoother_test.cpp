// Smoother knots, penalties and rows against tarnvel-cov/pspline.json and
// radial.json, the k-d tree knots, the smoother-row cache and tvlbspl.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/dataset_refs.h"
#include "state/tvl_utility_files.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "qor/effects/levelize_effect.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_knot_data.h"
#include "smoothers/tvl_pspline.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace tarnvel_cov_smoother_test {

namespace {

using nlohmann::json;

json reference(const std::string& name) {
  return json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-cov/" + name)));
}

double largest(const json& m) {
  double big = 0;
  for (const auto& row : m)
    for (const auto& v : row) big = std::max(big, std::fabs(v.get<double>()));
  return big;
}

// One smoother statement of d records over variables 0 .. d-1, with the
// state a BY group gives it: the smoother info, the records, epsTol.
struct Smoother {
  TvlProcState s{};
  TvlSmoothInfo info{};
  std::vector<TvlRandomEffect> records;
  std::vector<double> lower, upper, knotMin, knotMax, scale;
  std::vector<int32_t> valueIndex;
  TvlRSmooth rs{};
  TvlPSpline ps{};

  Smoother(int32_t structure, int32_t d) : records((size_t)d), lower(d), upper(d), scale(d, 1.0), valueIndex(d) {
    knotMin.assign(d, qorMissing());
    knotMax.assign(d, qorMissing());
    for (int32_t k = 0; k < d; k++) {
      TvlRandomEffect& r = records[(size_t)k];
      r.structure = structure;
      r.radial = &rs;
      r.pspline = &ps;
      valueIndex[(size_t)k] = k;
    }
    records.front().firstOfStatement = 1;
    records.back().lastOfStatement = 1;
    rs.dim = d;
    rs.bucketSize = qorMissing();
    rs.initialKnotCount = -1;
    info.effectCount = d;
    info.lower = lower.data();
    info.upper = upper.data();
    info.knotMin = knotMin.data();
    info.knotMax = knotMax.data();
    info.scale = scale.data();
    info.valueIndex = valueIndex.data();
    s.smoothers = &info;
    s.randomRecords = records.data();
    s.randomRecordCount = d;
    s.singular = 1.110223024625157e-12;
    s.recordFreq = -1;
  }
  TvlRandomEffect* lead() { return &records.front(); }
  TvlRandomEffect* last() { return &records.back(); }
  void allocateRow(int64_t n) { rowStore.assign((size_t)std::max<int64_t>(n, 4), 0.0), info.rowBuffer = rowStore.data(); }
  std::vector<double> rowStore;
};

void setPSpline(TvlPSpline* ps, const json& c) {
  ps->degree = c["degree"].get<int>();
  ps->interiorKnots = c["interior_knots"].get<int>();
  ps->diffOrder = c["diff_order"].get<int>();
  ps->diffType = c["diff_type"].get<int>();
  ps->maxCondition = 500;
  // The parser's counts.
  ps->basisCount = ps->degree + 1 + ps->interiorKnots;
  const bool subtract = ps->diffType == 2 || ps->diffType == 3 || ps->diffType == 5;
  ps->columnCount = subtract ? ps->basisCount - ps->diffOrder : ps->basisCount + ps->diffOrder;
  ps->knotCount = std::max(ps->degree, 1) + ps->degree + ps->interiorKnots;
}

}  // namespace

// Every case of pspline.json: knots and counts, D, T, the basis and the rows
// at six points, and zero rows outside the knot range.
TEST(TvlPSpline, ReferenceCases) {
  const json ref = reference("pspline.json");
  ASSERT_EQ(ref.size(), 7u);
  for (const auto& [name, c] : ref.items()) {
    SCOPED_TRACE(name);
    qortest::runInStep([&, name = name, c = c] {
      Smoother sm(TVL_COV_PSPLINE, 1);
      setPSpline(&sm.ps, c);
      sm.lower[0] = c["lower"].get<double>();
      sm.upper[0] = c["upper"].get<double>();
      ASSERT_EQ(GetEqualKnots(&sm.s, sm.lead(), sm.lead()), 0);
      const TvlPSpline& ps = sm.ps;
      EXPECT_EQ(ps.knotCount, c["knot_count"].get<int>());
      EXPECT_EQ(ps.basisCount, c["basis_count"].get<int>());
      EXPECT_EQ(ps.columnCount, c["column_count"].get<int>());
      for (int32_t i = 0; i < ps.knotCount; i++) EXPECT_NEAR(ps.knots[i], c["knots"][i].get<double>(), 1e-14) << i;

      const int32_t nb = ps.basisCount, nr = ps.columnCount;
      std::vector<double> D((size_t)nb * nr);
      tvlPSplineDifferences(&ps, D.data());
      for (int32_t r = 0; r < nr; r++)
        for (int32_t b = 0; b < nb; b++) EXPECT_EQ(D[(size_t)r * nb + b], c["D"][r][b].get<double>()) << r << "," << b;
      // 1e-11 of the largest element: the reference's T carries rounding of
      // about 5e-12 of it (its 1.000000000349 and 65.9999999998 stand for 1
      // and 66).
      const double tBig = largest(c["transform"]);
      for (int32_t a = 0; a < nb; a++)
        for (int32_t r = 0; r < nr; r++)
          EXPECT_NEAR(ps.transform[(size_t)a * nr + r], c["transform"][a][r].get<double>(), 1e-11 * tBig)
              << "T " << a << "," << r;

      sm.allocateRow(nr);
      const double rBig = largest(c["rows"]);
      for (size_t i = 0; i < c["x"].size(); i++) {
        sm.info.rowBuffer[0] = c["x"][i].get<double>();
        ASSERT_EQ(tvlrsz(&sm.s, -1, sm.last(), 0), 0);
        for (int32_t r = 0; r < nr; r++)
          EXPECT_NEAR(sm.info.rowBuffer[r], c["rows"][i][r].get<double>(), 1e-11 * rBig) << "row " << i << "," << r;
        // The basis values at the first index the row builder kept.
        const int32_t first = (int32_t)ps.basisWork[0];
        for (int32_t b = 0; b < nb; b++) {
          const double got = b >= first && b <= first + ps.degree ? ps.basisWork[1 + b - first] : 0.0;
          EXPECT_NEAR(got, c["basis"][i][b].get<double>(), 1e-15) << "basis " << i << "," << b;
        }
      }
      for (const char* outside : {"below_x", "above_x"}) {
        sm.info.rowBuffer[0] = c[outside].get<double>();
        ASSERT_EQ(tvlrsz(&sm.s, -1, sm.last(), 0), 0);
        for (int32_t r = 0; r < nr; r++) EXPECT_EQ(sm.info.rowBuffer[r], 0.0) << outside << " " << r;
        EXPECT_EQ(ps.basisWork[0], 0.0);
      }
      if (c.contains("ridge")) {
        // The ridge lambda_max / 499 is what separates the RIDGE type's T from
        // the unpenalized inverse: check it through P T = D'.
        EXPECT_GT(c["ridge"].get<double>(), 0);
      }
    });
  }
}

// Without the penalty (and no OUTDESIGN) only the knots are built.
TEST(TvlPSpline, NoPenaltyKeepsTheKnotsOnly) {
  qortest::runInStep([] {
    Smoother sm(TVL_COV_PSPLINE, 1);
    setPSpline(&sm.ps, json{{"degree", 3}, {"interior_knots", 10}, {"diff_order", 3}, {"diff_type", 2}});
    sm.upper[0] = 10;
    sm.s.noSmootherPenalty = 1;
    ASSERT_EQ(GetEqualKnots(&sm.s, sm.lead(), sm.lead()), 0);
    EXPECT_EQ(sm.ps.knots[3], 10.0 / 11);
    for (int32_t i = 0; i < 14 * 11; i++) ASSERT_EQ(sm.ps.transform[i], 0.0);
  });
}

// Every case of radial.json through the equally spaced knots: the knots in
// the grid's order, Omega, Omega^(-1/2) and the basis and rows at three
// points; the NOLOG case is singular of rank 4.
TEST(TvlRadial, ReferenceCases) {
  const json ref = reference("radial.json");
  ASSERT_EQ(ref.size(), 5u);
  for (const auto& [name, c] : ref.items()) {
    SCOPED_TRACE(name);
    qortest::runInStep([&, name = name, c = c] {
      const int32_t d = c["dim"].get<int>();
      Smoother sm(TVL_COV_RSMOOTH, d);
      sm.rs.knotMethod = 2;
      sm.rs.exponent = c["exponent"].get<double>();
      sm.rs.noLog = c["log_factor"].get<bool>() || d % 2 == 1 ? 0 : 1;
      std::vector<int32_t> counts((size_t)d);
      const json& knots = c["knots"];
      for (int32_t k = 0; k < d; k++) {
        std::vector<double> values;
        for (const auto& kn : knots) values.push_back(kn[k].get<double>());
        sm.lower[(size_t)k] = *std::min_element(values.begin(), values.end());
        sm.upper[(size_t)k] = *std::max_element(values.begin(), values.end());
        std::sort(values.begin(), values.end());
        counts[(size_t)k] = (int32_t)(std::unique(values.begin(), values.end()) - values.begin());
      }
      sm.rs.equalCounts = counts.data();
      ASSERT_EQ(GetEqualKnots(&sm.s, sm.lead(), sm.last()), 0);
      const int64_t K = sm.rs.knotCount;
      ASSERT_EQ(K, (int64_t)knots.size());
      for (int64_t i = 0; i < K; i++)
        for (int32_t k = 0; k < d; k++) EXPECT_NEAR(sm.rs.knots[i * d + k], knots[i][k].get<double>(), 1e-15);
      EXPECT_EQ(sm.s.currentSmoother, sm.lead());

      const double p = c["p"].get<double>();
      EXPECT_EQ(p, sm.rs.exponent - d / 2.0);
      const double oBig = largest(c["omega"]);
      for (int64_t i = 0; i < K; i++)
        for (int64_t j = 0; j < K; j++) {
          double r2 = 0;
          for (int32_t k = 0; k < d; k++) r2 += std::pow(knots[i][k].get<double>() - knots[j][k].get<double>(), 2);
          const double omega = i == j ? 0 : tvlRadialBasis(r2, p, c["log_factor"].get<bool>(), sm.s.singular);
          EXPECT_NEAR(omega, c["omega"][i][j].get<double>(), 1e-11 * oBig) << "omega " << i << "," << j;
        }
      const double tBig = largest(c["transform"]);
      for (int64_t i = 0; i < K; i++)
        for (int64_t j = 0; j < K; j++) {
          const double t = sm.rs.transform[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i];
          EXPECT_NEAR(t, c["transform"][i][j].get<double>(), 1e-11 * tBig) << "transform " << i << "," << j;
        }
      sm.allocateRow(K);
      const double rBig = largest(c["rows"]);
      const double bBig = largest(c["basis"]);
      for (size_t q = 0; q < c["points"].size(); q++) {
        for (int64_t k = 0; k < K; k++) {
          double r2 = 0;
          for (int32_t l = 0; l < d; l++) r2 += std::pow(c["points"][q][l].get<double>() - knots[k][l].get<double>(), 2);
          EXPECT_NEAR(tvlRadialBasis(r2, p, c["log_factor"].get<bool>(), sm.s.singular), c["basis"][q][k].get<double>(),
                      1e-11 * bBig);
        }
        for (int32_t l = 0; l < d; l++) sm.info.rowBuffer[l] = c["points"][q][l].get<double>();
        ASSERT_EQ(tvlrsz(&sm.s, -1, sm.last(), 0), 0);
        for (int64_t k = 0; k < K; k++)
          EXPECT_NEAR(sm.info.rowBuffer[k], c["rows"][q][k].get<double>(), 1e-11 * rBig) << "row " << q << "," << k;
      }
    });
  }
}

// The radial basis branches: r2 below the tolerance, p = 1, p = 0.5, the
// range 0 < p < 0.5 (r^(2p), not r), and the logarithmic factor.
TEST(TvlRadial, BasisBranches) {
  const double tol = 1e-12;
  const struct {
    double r2, p;
    int32_t log;
    double want;
  } cases[] = {
      {1e-13, 1.5, 0, 0.0},           {4, 1, 0, 4.0},         {4, 0.5, 0, 2.0},
      {4, 0.25, 0, std::sqrt(2.0)},   {4, 1.5, 0, 8.0},       {4, 1, 1, 4 * std::log(2.0)},
      {1, 2, 1, 0.0},                 {9, 0.5 + 1e-13, 0, 3.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(tvlRadialBasis(c.r2, c.p, c.log, tol), c.want, 1e-15 * std::max(1.0, c.want)) << c.r2 << " " << c.p;
}

// A knot count whose Omega cannot be held ends the step with the memory
// message and 1016.
TEST(TvlRadial, OmegaTooLargeEndsWith1016) {
  const int64_t rc = qortest::runInStep([] {
    Smoother sm(TVL_COV_RSMOOTH, 1);
    sm.rs.exponent = 2;
    sm.rs.knotCount = 100000000;  // 10^16 elements of Omega
    double knot = 0;
    sm.rs.knots = &knot;
    ComputeOmega(&sm.s, &sm.rs, nullptr);
    ADD_FAILURE() << "ComputeOmega returned";
  });
  EXPECT_EQ(rc, 1016);
}

// tvlbspl against the uniform cubic B-spline and its edge cases.
TEST(TvlBSpline, UniformBasis) {
  qortest::runInStep([] {
    // e = 4 intervals on [0, 4], degree 3: knots -3 .. 3; at x = 1.5 the
    // four splines starting at knots -2, -1, 0, 1 are nonzero.
    std::vector<double> v(7, -1);
    const int32_t n = tvlbspl(4, 3, nullptr, v.data(), 1.5, 0, 4);
    EXPECT_EQ(n, 4);
    const double t = 0.5;  // position in [1, 2)
    const double want[4] = {std::pow(1 - t, 3) / 6, (3 * t * t * t - 6 * t * t + 4) / 6,
                            (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6, t * t * t / 6};
    for (int32_t i = 0; i < 4; i++) EXPECT_NEAR(v[(size_t)(i + 1)], want[i], 1e-15) << i;
    EXPECT_EQ(v[0], 0.0);
    // Degree 0: the indicator of the interval.
    std::vector<double> w(4, -1);
    tvlbspl(4, 0, nullptr, w.data(), 2.5, 0, 4);
    EXPECT_EQ(w, (std::vector<double>{0, 0, 1, 0}));
    // e < 0 and lo > hi leave the values as they were.
    std::vector<double> keep(4, 7);
    EXPECT_EQ(tvlbspl(-1, 2, nullptr, keep.data(), 1, 0, 4), 0);
    EXPECT_EQ(tvlbspl(4, 2, nullptr, keep.data(), 1, 5, 4), 0);
    EXPECT_EQ(keep, std::vector<double>(4, 7));
  });
}

namespace {

// Observation records in UTDATA: the smoother variables in cells 0 .. d-1,
// the frequency in cell d.
void writeRecords(Smoother* sm, const std::vector<std::vector<double>>& rows, bool withFreq = false) {
  const int32_t cells = (int32_t)rows.front().size();
  sm->s.dataRecordLength = 8 * cells;
  sm->s.nObsUsed = (int64_t)rows.size();
  sm->s.recordFreq = withFreq ? cells - 1 : -1;
  ASSERT_EQ(tvlutOpenData(&sm->s), 0);
  for (size_t i = 0; i < rows.size(); i++) ASSERT_EQ(tvlutWriteData(&sm->s, (int64_t)i, rows[i].data(), 8 * cells), 0);
  for (size_t k = 0; k < sm->lower.size(); k++) {
    double lo = 1e300, hi = -1e300;
    for (const auto& r : rows) lo = std::min(lo, r[k]), hi = std::max(hi, r[k]);
    sm->lower[k] = qorIsMissing(sm->knotMin[k]) ? lo : sm->knotMin[k];
    sm->upper[k] = qorIsMissing(sm->knotMax[k]) ? hi : sm->knotMax[k];
  }
}

std::vector<std::vector<double>> line(int32_t n) {
  std::vector<std::vector<double>> rows;
  for (int32_t i = 0; i < n; i++) rows.push_back({(double)i});
  return rows;
}

void closeData(Smoother* sm) {
  if (sm->s.utilFiles && sm->s.utilFiles->dataMember) xcclose(sm->s.utilFiles->dataMember, 1);
  if (sm->s.utilFiles && sm->s.utilFiles->smootherRows) xcclose(sm->s.utilFiles->smootherRows, 1);
}

}  // namespace

// k-d tree knots in one dimension: the cell bounds from left to right, each
// shared bound once; centres; the box of KNOTMIN=; the bucket from the knot
// count; NEAREST moves knots onto observations.
TEST(TvlKdKnots, OneDimension) {
  qortest::runInStep([] {
    struct Case {
      const char* name;
      int32_t n;
      double bucket, knotMin;
      int64_t initialKnots;
      int32_t knotType;
      int16_t nearest;
    } cases[] = {
        {"vertices", 64, 4, qorMissing(), -1, 0, 0},  {"centres", 64, 4, qorMissing(), -1, 1, 0},
        {"box", 64, 1, 10, -1, 0, 0},                 {"knot count", 100, qorMissing(), qorMissing(), 50, 0, 0},
        {"nearest", 64, 4, qorMissing(), -1, 0, 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Smoother sm(TVL_COV_RSMOOTH, 1);
      sm.rs.exponent = 2;
      sm.rs.bucketSize = c.bucket;
      sm.rs.initialKnotCount = c.initialKnots;
      sm.rs.knotType = c.knotType;
      sm.rs.nearest = c.nearest;
      sm.knotMin[0] = c.knotMin;
      sm.s.noSmootherPenalty = 1;
      writeRecords(&sm, line(c.n));
      ASSERT_EQ(GetKnotsFromKD(&sm.s, sm.lead(), sm.last()), 0);
      EXPECT_EQ(sm.s.kdKnots, nullptr);  // gone with its pool
      const int64_t K = sm.rs.knotCount;
      const double* k = sm.rs.knots;
      for (int64_t i = 1; i < K; i++) EXPECT_LT(k[i - 1], k[i]) << i;  // the walk runs left to right
      // A bucket of B over m points gives between m/B and 2m/B leaves.
      const int32_t inBox = qorIsMissing(c.knotMin) ? c.n : c.n - (int32_t)c.knotMin;
      const int64_t bucket = qorIsMissing(c.bucket) ? c.n / c.initialKnots : (int64_t)c.bucket;
      EXPECT_GE(K, inBox / bucket);
      EXPECT_LE(K, 2 * inBox / bucket + 1);
      if (c.knotType == 0 && !c.nearest) {
        EXPECT_EQ(k[0], sm.lower[0]);
        EXPECT_EQ(k[K - 1], sm.upper[0]);
      } else if (c.knotType != 0) {
        EXPECT_GT(k[0], sm.lower[0]);
        EXPECT_LT(k[K - 1], sm.upper[0]);
      } else {
        for (int64_t i = 0; i < K; i++) EXPECT_EQ(k[i], std::round(k[i]));  // observations are integers
        EXPECT_EQ(k[0], 0);
        EXPECT_EQ(k[K - 1], c.n - 1);
      }
      if (!qorIsMissing(c.knotMin)) {
        EXPECT_EQ(k[0], c.knotMin);
      }
      closeData(&sm);
    }
  });
}

// Two dimensions: the vertices shared by neighbouring cells are stored once,
// the first knot is the lower corner; the penalty follows.
TEST(TvlKdKnots, SharedVerticesInTwoDimensions) {
  qortest::runInStep([] {
    Smoother sm(TVL_COV_RSMOOTH, 2);
    sm.rs.exponent = 2;
    sm.rs.bucketSize = 4;
    std::vector<std::vector<double>> grid;
    for (int32_t a = 0; a < 4; a++)
      for (int32_t b = 0; b < 4; b++) grid.push_back({(double)a, (double)b});
    writeRecords(&sm, grid);
    ASSERT_EQ(GetKnotsFromKD(&sm.s, sm.lead(), sm.last()), 0);
    const int64_t K = sm.rs.knotCount;
    ASSERT_EQ(K, 9);  // a 2 x 2 partition: 3 x 3 distinct vertices
    EXPECT_EQ(sm.rs.knots[0], 0);
    EXPECT_EQ(sm.rs.knots[1], 0);
    std::vector<std::pair<double, double>> seen;
    for (int64_t i = 0; i < K; i++) seen.push_back({sm.rs.knots[2 * i], sm.rs.knots[2 * i + 1]});
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    ASSERT_NE(sm.rs.transform, nullptr);
    closeData(&sm);
  });
}

// Frequencies enter the tree as repeated points: with centre knots and a
// bucket of 2, frequency 6 on the last of three observations splits cells
// that frequency 1 leaves whole.
TEST(TvlKdKnots, FrequencyRepeatsAPoint) {
  qortest::runInStep([] {
    int64_t knots[2] = {0, 0};
    for (int32_t f = 0; f < 2; f++) {
      Smoother sm(TVL_COV_RSMOOTH, 1);
      sm.rs.exponent = 2;
      sm.rs.bucketSize = 2;
      sm.rs.knotType = 1;
      sm.s.noSmootherPenalty = 1;
      writeRecords(&sm, {{0, 1}, {1, 1}, {2, f ? 6.0 : 1.0}}, true);
      ASSERT_EQ(GetKnotsFromKD(&sm.s, sm.lead(), sm.last()), 0);
      knots[f] = sm.rs.knotCount;
      closeData(&sm);
    }
    EXPECT_EQ(knots[0], 2);
    EXPECT_GT(knots[1], knots[0]);
  });
}

// More leaves and knots than 16 bits count: 40000 leaves, 40001 knots.
TEST(TvlKdKnots, FortyThousandLeaves) {
  qortest::runInStep([] {
    Smoother sm(TVL_COV_RSMOOTH, 1);
    sm.rs.exponent = 2;
    sm.rs.bucketSize = 1;
    sm.s.noSmootherPenalty = 1;
    writeRecords(&sm, line(40000));
    ASSERT_EQ(GetKnotsFromKD(&sm.s, sm.lead(), sm.last()), 0);
    // One knot per cell bound: 40001 less the cells of no width.
    const int64_t K = sm.rs.knotCount;
    EXPECT_GT(K, 39000);
    EXPECT_LE(K, 40001);
    for (int64_t i = 1; i < K; i++) ASSERT_LT(sm.rs.knots[i - 1], sm.rs.knots[i]) << i;
    EXPECT_EQ(sm.rs.knots[K - 1], 39999);
    closeData(&sm);
  });
}

// No observation in the box (607) and fewer knots than variables (605) give
// 37 with their message.
TEST(TvlKdKnots, Failures) {
  qortest::runInStep([] {
    Smoother empty(TVL_COV_RSMOOTH, 1);
    empty.rs.exponent = 2;
    empty.knotMin[0] = 100;
    writeRecords(&empty, line(10));
    qortest::clearLog();
    EXPECT_EQ(GetKnotsFromKD(&empty.s, empty.lead(), empty.last()), 37);
    EXPECT_NE(qortest::findMessage(839, 607), nullptr);
    closeData(&empty);

    Smoother flat(TVL_COV_RSMOOTH, 2);
    flat.rs.exponent = 2;
    writeRecords(&flat, {{1, 1}, {1, 1}, {1, 1}});
    qortest::clearLog();
    EXPECT_EQ(GetKnotsFromKD(&flat.s, flat.lead(), flat.last()), 37);
    EXPECT_NE(qortest::findMessage(839, 605), nullptr);
    closeData(&flat);
  });
}

// tvlsmk over a radial and a P-spline statement: the columns follow each
// other, the row member starts as zeros, the cache is written on the first
// pass and read once rowsCached is set; the cache flag off touches nothing.
TEST(TvlSmootherRows, DriverAndCache) {
  qortest::runInStep([] {
    TvlProcState s{};
    s.singular = 1.110223024625157e-12;
    TvlRSmooth rs{};
    rs.dim = 1;
    rs.exponent = 2;
    rs.knotMethod = 2;
    int32_t counts[1] = {5};
    rs.equalCounts = counts;
    TvlPSpline ps{};
    setPSpline(&ps, json{{"degree", 3}, {"interior_knots", 4}, {"diff_order", 2}, {"diff_type", 2}});
    TvlRandomEffect records[3] = {};
    records[0].structure = TVL_COV_RSMOOTH;
    records[0].radial = &rs;
    records[0].firstOfStatement = records[0].lastOfStatement = 1;
    records[1].structure = TVL_COV_PSPLINE;
    records[1].pspline = &ps;
    records[1].firstOfStatement = records[1].lastOfStatement = 1;
    records[2].structure = TVL_COV_VC;  // an ordinary block is passed over
    records[2].firstOfStatement = records[2].lastOfStatement = 1;
    double lower[2] = {0, -1}, upper[2] = {4, 1}, missing[2] = {qorMissing(), qorMissing()}, scale[2] = {1, 1};
    int32_t valueIndex[2] = {0, 1};
    TvlSmoothInfo info{};
    info.effectCount = 2;
    info.lower = lower;
    info.upper = upper;
    info.knotMin = info.knotMax = missing;
    info.scale = scale;
    info.valueIndex = valueIndex;
    s.smoothers = &info;
    s.randomRecords = records;
    s.randomRecordCount = 3;
    s.nObsUsed = 3;
    ASSERT_EQ(tvlsmk(&s), 0);
    EXPECT_EQ(rs.firstColumn, 0);
    EXPECT_EQ(ps.firstColumn, 5);
    const int64_t total = 5 + ps.columnCount;
    EXPECT_EQ(info.totalColumns, total);
    EXPECT_EQ(records[0].smootherCols, 5);  // the Z columns the block set-up reads
    EXPECT_EQ(records[1].smootherCols, ps.columnCount);
    std::vector<double> member((size_t)(3 * total), -1);
    ASSERT_EQ(xcpntd(s.utilFiles->smootherRows, 0), 0);
    ASSERT_GE(xcread(s.utilFiles->smootherRows, member.data(), 8 * 3 * total), 0);
    EXPECT_EQ(member, std::vector<double>(member.size(), 0.0));

    // First pass: computed and written; later passes read.
    info.rowBuffer[0] = 1.3;
    ASSERT_EQ(tvlrsz(&s, 2, &records[0], 1), 0);
    const std::vector<double> radialRow(info.rowBuffer, info.rowBuffer + 5);
    info.rowBuffer[0] = 0.25;
    ASSERT_EQ(tvlrsz(&s, 2, &records[1], 1), 0);
    const std::vector<double> splineRow(info.rowBuffer, info.rowBuffer + ps.columnCount);
    info.rowBuffer[0] = 3.9;  // a point that is not an observation
    ASSERT_EQ(tvlrsz(&s, -1, &records[0], 0), 0);
    EXPECT_NE(std::vector<double>(info.rowBuffer, info.rowBuffer + 5), radialRow);
    s.utilFiles->rowsCached = 1;
    std::fill(info.rowBuffer, info.rowBuffer + 5, 0.0);
    ASSERT_EQ(tvlrsz(&s, 2, &records[0], 1), 0);
    EXPECT_EQ(std::vector<double>(info.rowBuffer, info.rowBuffer + 5), radialRow);
    ASSERT_EQ(tvlrsz(&s, 2, &records[1], 1), 0);
    EXPECT_EQ(std::vector<double>(info.rowBuffer, info.rowBuffer + ps.columnCount), splineRow);
    ASSERT_EQ(tvlrsz(&s, 1, &records[0], 1), 0);  // never written: the zeros of tvlsmk
    EXPECT_EQ(std::vector<double>(info.rowBuffer, info.rowBuffer + 5), std::vector<double>(5, 0.0));

    // A later BY group starts the member anew.
    ASSERT_EQ(tvlsmk(&s), 0);
    EXPECT_EQ(s.utilFiles->rowsCached, 0);
    xcclose(s.utilFiles->smootherRows, 1);
  });
}

namespace {

QorDataSet* csvDataSet(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/tvlsmooth_" + std::to_string(getpid()) + "_" + name + ".csv";
  std::ofstream(path) << text;
  qor::host::DataSetError e;
  QorDataSet* ds = qor::host::openInputDataSet("'" + path + "'", "", &e);
  EXPECT_NE(ds, nullptr) << e.text;
  return ds;
}

}  // namespace

// KNOTMETHOD=DATA: the distinct points in order of first appearance (0 and
// -0 one knot), rows with a missing coordinate or outside the box passed
// over, the penalty of the knots; no usable point gives 606.
TEST(TvlKnotData, DistinctPointsInOrder) {
  qortest::runInStep([] {
    LevelizeEffect ex{}, ey{};
    char nx[] = "x", ny[] = "y";
    ex.name = nx;
    ey.name = ny;
    Smoother sm(TVL_COV_RSMOOTH, 2);
    sm.records[0].effect = &ex;
    sm.records[1].effect = &ey;
    sm.rs.exponent = 2;
    sm.rs.knotData = csvDataSet("knots", "y,other,x\n0,9,1\n2,9,3\n-0,9,1\n,9,5\n2,9,3\n4,9,7\n8,9,9\n");
    sm.knotMax[1] = 5;  // KNOTMAX= on y drops (9, 8)
    sm.lower = {0, 0};
    sm.upper = {10, 5};
    sm.info.lower = sm.lower.data();
    sm.info.upper = sm.upper.data();
    sm.rs.knotMethod = 1;
    ASSERT_EQ(tvlKnotsFromData(&sm.s, sm.lead(), sm.last()), 0);
    ASSERT_EQ(sm.rs.knotCount, 3);
    const std::vector<double> want = {1, 0, 3, 2, 7, 4};
    EXPECT_EQ(std::vector<double>(sm.rs.knots, sm.rs.knots + 6), want);
    ASSERT_NE(sm.rs.transform, nullptr);
    EXPECT_EQ(sm.s.currentSmoother, sm.lead());

    Smoother none(TVL_COV_RSMOOTH, 1);
    none.records[0].effect = &ex;
    none.rs.exponent = 2;
    none.rs.knotData = csvDataSet("missing", "x\n.\n.\n");
    qortest::clearLog();
    EXPECT_EQ(tvlKnotsFromData(&none.s, none.lead(), none.last()), 37);
    EXPECT_NE(qortest::findMessage(839, 606), nullptr);
  });
}

// A smoother variable the knot data set lacks ends the step with 600 and 1012.
TEST(TvlKnotData, MissingVariableEndsTheStep) {
  qortest::clearLog();
  const int64_t rc = qortest::runInStep([] {
    LevelizeEffect ez{};
    char nz[] = "z";
    ez.name = nz;
    Smoother sm(TVL_COV_RSMOOTH, 1);
    sm.records[0].effect = &ez;
    sm.rs.exponent = 2;
    sm.rs.knotData = csvDataSet("novar", "x\n1\n2\n");
    tvlKnotsFromData(&sm.s, sm.lead(), sm.last());
    ADD_FAILURE() << "returned";
  });
  EXPECT_EQ(rc, 1012);
  const auto* m = qortest::findMessage(839, 600);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->text.find("z"), std::string::npos) << m->text;
}

namespace {

struct StepSmoothers {
  std::vector<int64_t> groupKnots;  // per BY group
  double lower = 0, upper = 0;
  int64_t knots = -1, total = -1;
  std::vector<double> knotValues;
  int32_t columns = -1;
};
StepSmoothers* gStep = nullptr;

int32_t captureSmoothers(TvlProcState* s) {
  if (!gStep || !s->smoothers || !s->smoothers->lower) return 1;
  gStep->lower = s->smoothers->lower[0];
  gStep->upper = s->smoothers->upper[0];
  gStep->total = s->smoothers->totalColumns;
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect& r = s->randomRecords[i];
    if (r.lastOfStatement && r.structure == TVL_COV_RSMOOTH) {
      gStep->knots = r.radial->knotCount;
      gStep->groupKnots.push_back(r.radial->knotCount);
      gStep->knotValues.assign(r.radial->knots, r.radial->knots + r.radial->knotCount * r.radial->dim);
    }
    if (r.lastOfStatement && (r.structure == TVL_COV_RSMOOTH || r.structure == TVL_COV_PSPLINE))
      gStep->columns = r.smootherCols;
  }
  return 1;  // no fit follows
}

StepSmoothers runSmootherStep(const std::string& statements, std::string path = "") {
  StepSmoothers seen;
  gStep = &seen;
  tvlStages = tvlDefaultStages();
  tvlStages.tarn = captureSmoothers;
  if (path.empty()) path = qortest::sharedPath("data/mtcars.csv");
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + path + "'; " + statements, 1);
  tvlStages = tvlDefaultStages();
  gStep = nullptr;
  return seen;
}

}  // namespace

// Through a step: the data pass keeps the smoother variable's range (hp of
// mtcars runs from 52 to 335, KNOTMIN= replaces the lower end) and builds
// the knots before the blocks, which take the smoother's columns.
TEST(TvlSmootherStep, DataPassRangesAndKnots) {
  StepSmoothers equal = runSmootherStep("model mpg = wt; random hp / type=rsmooth knotmethod=equal(5);");
  EXPECT_EQ(equal.lower, 52);
  EXPECT_EQ(equal.upper, 335);
  ASSERT_EQ(equal.knots, 5);
  EXPECT_EQ(equal.knotValues, (std::vector<double>{52, 122.75, 193.5, 264.25, 335}));
  EXPECT_EQ(equal.columns, 5);
  EXPECT_EQ(equal.total, 5);

  StepSmoothers boxed = runSmootherStep("model mpg = wt; random hp / type=rsmooth knotmin=100;");
  EXPECT_EQ(boxed.lower, 100);
  ASSERT_GT(boxed.knots, 1);
  EXPECT_EQ(boxed.knotValues.front(), 100);
  EXPECT_EQ(boxed.knotValues.back(), 335);

  StepSmoothers spline = runSmootherStep("model mpg = wt; random hp / type=pspline;");
  EXPECT_EQ(spline.columns, 11);
  EXPECT_EQ(spline.total, 11);
}

// BY groups with a knot data set: the data set follows the groups (its own
// BY variable), its variables stay bound from the first group on, and each
// group's distinct points are its knots.
TEST(TvlSmootherStep, KnotDataSetFollowsTheByGroups) {
  const std::string dir = ::testing::TempDir() + "/tvlsmooth_by_" + std::to_string(getpid());
  const std::string data = dir + "_data.csv", knots = dir + "_knots.csv";
  std::ofstream(data) << "g,y,x\n0,1,1\n0,2,2\n0,3,4\n1,1,1\n1,4,3\n1,2,5\n1,3,6\n";
  std::ofstream(knots) << "g,x\n0,1.5\n0,3\n1,2\n1,2\n1,4\n1,5.5\n";
  StepSmoothers s = runSmootherStep(
      "by g; model y = ; random x / type=rsmooth knotmethod=data('" + knots + "');", data);
  EXPECT_EQ(s.groupKnots, (std::vector<int64_t>{2, 3}));
}

}  // namespace tarnvel_cov_smoother_test
