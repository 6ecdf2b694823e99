// The data as one block (no subject effect): the random-effect rows of its W
// are eliminated for the objective rather than swept. The elimination leaves
// the rows that stay as the sweep leaves them, and the W and QW objectives
// of crossed and nested one-block models equal the Q transform's.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "covariance/tvl_packed.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized_case.h"

using namespace tvllintest;

namespace {

// Deterministic values in (-1, 1).
struct Draws {
  uint64_t state;
  double next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(state >> 11) / 4503599627370496.0 - 1;
  }
};

// A packed W = T'T of order m = p + q + 1 plus a ridge on the random
// diagonal (the G^-1 of the fold); zRow fills row r's q random places.
Vec foldedW(int64_t p, int64_t q, int64_t n, double ridge, const std::function<void(int64_t, double*)>& zRow,
            Draws& draws, int64_t unloaded = -1) {
  const int64_t m = p + q + 1;
  Vec T((size_t)(n * m), 0.0), W((size_t)tvllin::rowAt(m), 0.0);
  for (int64_t r = 0; r < n; r++) {
    double* row = T.data() + r * m;
    for (int64_t k = 0; k < p; k++) row[k] = k == 0 ? 1 : draws.next();
    zRow(r, row + p);
    row[m - 1] = 2 + draws.next();
  }
  tvllin::addCrossproduct(T.data(), n, m, W.data());
  for (int64_t k = 0; k < q; k++)
    if (k != unloaded) W[(size_t)tvllin::at(p + k, p + k)] += ridge;
  return W;
}

TEST(TarnvelOneBlock, EliminatedRowsLeaveWhatTheSweepLeaves) {
  inCleanStep([] {
    struct Case {
      const char* what;
      int64_t p, locations, broods;  // broods nested two or three to a location
      bool dense;                     // every row loads every random effect
      int64_t unloaded;               // a brood no row loads and no ridge reaches (-1 none)
    };
    const Case cases[] = {
        {"nested, inner block last", 3, 4, 10, false, -1},
        {"dense random block", 2, 3, 5, true, -1},
        {"a level without rows is left out", 3, 4, 10, false, 6},
        // The filled block goes to one factor, which the zero pivot refuses:
        // then row by row.
        {"dense, a level without rows is left out", 2, 3, 5, true, 1},
        {"no fixed columns", 0, 3, 7, false, -1},
    };
    for (const Case& c : cases) {
      Draws draws{20261};
      const int64_t p = c.p, q = c.locations + c.broods, m = p + q + 1, n = 40;
      Vec W = foldedW(
          p, q, n, 0.8,
          [&](int64_t r, double* z) {
            int64_t brood = r % c.broods;
            if (brood == c.unloaded) brood = (brood + 1) % c.broods;
            for (int64_t k = 0; k < q; k++) z[k] = c.dense ? draws.next() : 0;
            if (c.dense && c.unloaded >= 0) z[c.locations + c.unloaded] = 0;
            if (!c.dense) {
              z[brood * c.locations / c.broods] = 1;
              z[c.locations + brood] = 1;
            }
          },
          draws, c.unloaded < 0 ? -1 : c.locations + c.unloaded);
      Vec swept = W, eliminated = W;
      std::string sweptStatus((size_t)m, '0'), status((size_t)m, '0');
      Vec work((size_t)m), diag((size_t)m), column((size_t)m);
      std::vector<int32_t> rows((size_t)m);
      double sweptLog = 0, log = 0;
      const int32_t sweptCount = tvlswp(swept.data(), (int32_t)p, (int32_t)q, (int32_t)m, &sweptStatus[0], work.data(),
                                        1e-12, diag.data(), &sweptLog, 1);
      const int32_t count = tvllin::eliminateRows(eliminated.data(), p, q, m, 1e-12, &status[0], diag.data(),
                                                  column.data(), rows.data(), &log);
      EXPECT_EQ(count, sweptCount) << c.what;
      EXPECT_EQ(count, q - (c.unloaded >= 0 ? 1 : 0)) << c.what;
      EXPECT_EQ(status.substr((size_t)p, (size_t)q), sweptStatus.substr((size_t)p, (size_t)q)) << c.what;
      expectRelative(log, sweptLog, 1e-12, std::string(c.what) + " log pivots");
      // The fixed rows and the response row: X'V^-1X, X'V^-1y, y'V^-1y.
      std::vector<int64_t> stay;
      for (int64_t k = 0; k < p; k++) stay.push_back(k);
      stay.push_back(m - 1);
      for (int64_t i : stay)
        for (int64_t j : stay)
          if (j <= i)
            expectRelative(eliminated[(size_t)tvllin::rowAt(i) + j], swept[(size_t)tvllin::rowAt(i) + j], 1e-12,
                           std::string(c.what) + " " + std::to_string(i) + "," + std::to_string(j));
    }
  });
}

// Two crossed factors (every level of one meets every level of the other,
// so eliminating one fills the other's block) as one block with unequal
// weights, and the nested grouseticks block at a zero variance (the factor
// form): the W and QW objectives and solutions equal the Q transform's, and
// so do the random-effect solutions and prediction variances of the W
// transform, which come from the block's crossproduct (no V of its rows).
CaseData crossedRows() {
  CaseData d;
  d.p = 2;
  d.subjects = 1;
  d.blockCols = {4, 5};
  d.zValue.resize(2);
  d.zCol.resize(2);
  Draws draws{7};
  for (int32_t r = 0; r < 34; r++) {
    const int32_t a = r % 4, b = (r / 4 + r) % 5;
    const double x = draws.next();
    d.X.insert(d.X.end(), {1, x});
    d.y.push_back(1 + 0.5 * x + 0.3 * (a - 1.5) - 0.2 * (b - 2) + draws.next());
    d.rScale.push_back(1 / std::sqrt(1.5 + draws.next()));
    d.subject.push_back(0);
    d.zValue[0].push_back(1);
    d.zCol[0].push_back(a);
    d.zValue[1].push_back(1);
    d.zCol[1].push_back(b);
  }
  return d;
}

TEST(TarnvelOneBlock, WAndQWObjectivesEqualTheQTransform) {
  inCleanStep([] {
    const json ref = linearizedReference()["grouseticks_pl"];
    struct Case {
      const char* what;
      bool crossed;
      Vec point;
      int16_t allowFactorForm;
    };
    const Case cases[] = {
        {"crossed", true, {0.4, 0.7}, 0},
        {"crossed, a zero variance (factor form)", true, {0.4, 0}, 1},
        {"nested grouseticks, a zero variance (factor form)", false, {0, 0.5}, 1},
    };
    for (const Case& c : cases) {
      const CaseData rows = c.crossed ? crossedRows() : caseData(Kind::Grouse, ref);
      LinCase q(Kind::Grouse, rows, c.point, false, true);
      ASSERT_EQ(tvllik(&q.s), 0) << c.what;
      for (int32_t strategy : {TVL_STRATEGY_W, TVL_STRATEGY_QW}) {
        const std::string what = std::string(c.what) + ", strategy " + std::to_string(strategy);
        LinCase w(Kind::Grouse, rows, c.point, false, true);
        w.s.likeStrategy = strategy;
        w.s.forceTransform1 = w.s.forceTransform2 = c.allowFactorForm;
        ASSERT_EQ(tvllik(&w.s), 0) << what;
        EXPECT_EQ(w.s.lastTransform, strategy) << what;
        expectRelative(w.terms.logDetV, q.terms.logDetV, 1e-10, what + " logDetV");
        expectRelative(w.terms.quadForm, q.terms.quadForm, 1e-10, what + " quadForm");
        expectRelative(w.terms.logDetXVX, q.terms.logDetXVX, 1e-10, what + " logDetXVX");
        for (size_t k = 0; k < (size_t)rows.p; k++) expectRelative(w.solution[k], q.solution[k], 1e-10, what + " beta");
        if (strategy != TVL_STRATEGY_W) continue;
        // The random-effect solutions and their prediction variances: under
        // W from the block's crossproduct, under Q through its factored V.
        const Vec beta(q.solution.begin(), q.solution.begin() + rows.p);
        w.s.ebeCovWanted = q.s.ebeCovWanted = 1;
        ASSERT_EQ(tvlblup(&w.s, beta.data(), 1), 0) << what;
        ASSERT_EQ(tvlblup(&q.s, beta.data(), 1), 0) << what;
        const int64_t re = w.s.subjectRandomColumns;
        int64_t columns = 0;
        for (int32_t h : rows.blockCols) columns += h;
        ASSERT_EQ(re, columns) << what;
        for (int64_t k = 0; k < re; k++) {
          expectRelative(w.s.ebeSolutions[k], q.s.ebeSolutions[k], 1e-10, what + " solution " + std::to_string(k));
          expectRelative(w.s.ebeCov[k], q.s.ebeCov[k], 1e-10, what + " prediction variance " + std::to_string(k));
        }
      }
    }
  });
}

}  // namespace
