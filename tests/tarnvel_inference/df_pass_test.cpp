// The df pass of a model without random effects on a small data set: the
// crossproduct of the design with and without workers against the one
// computed here from the rows, the rank and the residual df.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fixed/tvl_fixed_likelihood.h"
#include "inference/tvl_df.h"
#include "inference/tvl_df_random.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_sparse_crossproduct.h"
#include "qor/runtime/osk_bridge.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace df_pass_test {

struct Row {
  int a;
  double x, y, w;
};

std::vector<Row> rows() {
  std::vector<Row> r;
  for (int i = 0; i < 90; i++) r.push_back({i % 3, std::sin(i * 0.7) * 3, std::cos(i * 1.3) + i * 0.01, 1.0 + (i % 4)});
  r[5].w = 0;  // adds nothing
  return r;
}

std::string csv(const std::vector<Row>& r) {
  std::ostringstream o;
  o.precision(17);
  o << "a,x,x2,y,w\n";
  for (const Row& e : r) o << e.a << "," << e.x << "," << 2 * e.x << "," << e.y << "," << e.w << "\n";
  return o.str();
}

// Packed X'WX over the columns intercept, a=0, a=1, a=2, x, x*x (the last a
// copy of nothing new: x2 = 2x adds no rank).
std::vector<double> expected(const std::vector<Row>& r, bool weighted, bool magnitudes = false) {
  std::vector<double> s(21, 0.0);
  for (const Row& e : r) {
    const double v[6] = {1, e.a == 0 ? 1.0 : 0.0, e.a == 1 ? 1.0 : 0.0, e.a == 2 ? 1.0 : 0.0, e.x, 2 * e.x};
    const double w = weighted ? e.w : 1;
    for (int i = 0, k = 0; i < 6; i++)
      for (int j = 0; j <= i; j++) s[k++] += magnitudes ? std::fabs(w * v[i] * v[j]) : w * v[i] * v[j];
  }
  return s;
}

TEST(TvlDfPass, CrossproductWithAndWithoutWorkersAndTheResidualDf) {
  const std::vector<Row> data = rows();
  for (bool weighted : {false, true}) {
    const std::string path = writeData(weighted ? "dfw" : "df", csv(data));
    const std::string model = std::string("; class a; model y = a x x2;") + (weighted ? " weight w;" : "");
    const std::vector<double> want = expected(data, weighted);
    // Sums in another order differ by rounding relative to the sums of magnitudes.
    const std::vector<double> scale = expected(data, weighted, true);
    ASSERT_EQ(fitStep(path, model,
                      [&](TvlProcState* s) {
                        ASSERT_EQ(s->xColumns, 6);
                        // The data pass leaves out the row of weight 0.
                        EXPECT_EQ(s->recordsWritten, weighted ? 89 : 90);
                        OwnParmBlock own;
                        own.install(s, 7);
                        TvlThreadBuffers* threads = s->threads;
                        std::vector<double> serial;
                        for (int workers : {0, 1, 2, 8}) {
                          TvlThreadBuffers T;
                          std::memset(&T, 0, sizeof T);
                          T.count = workers;
                          s->threads = workers ? &T : nullptr;
                          s->xzpxz = nullptr;
                          ASSERT_EQ(tvldf(s), 0) << workers;
                          std::vector<double> got(s->xzpxz, s->xzpxz + 21);
                          if (workers == 0) serial = got;
                          for (int k = 0; k < 21; k++) {
                            EXPECT_NEAR(got[k], want[k], 1e-13 * scale[k]) << workers << " " << k;
                            EXPECT_EQ(got[k], serial[k]) << workers << " " << k;  // the same bits
                          }
                          // Intercept, two of the three levels, x: rank 4.
                          EXPECT_EQ(s->effectDf->residualDf, s->usedFreqSum - 4);
                        }
                        s->threads = threads;
                        own.remove(s);
                      }),
              1)
        << logText();
  }
}

// Random effects without a subject effect make the data one block, whose
// rows the pass sums in parts (5000 rows, more than a part holds): [X Z]'[X Z]
// over intercept, x and the levels of a (3) and b (2), X'X packed and the
// rest by its nonzeros, equals the sums of all rows, a row with a missing x
// on either side of a part's end left out.
TEST(TvlDfPass, CrossproductOfOneBlockReadInParts) {
  std::ostringstream o;
  o.precision(17);
  o << "a,b,x,y\n";
  std::vector<double> want(28, 0.0), scale(28, 0.0);
  int used = 0;
  for (int r = 0; r < 5000; r++) {
    const int a = r % 3, b = (r / 3) % 2;
    const double x = std::sin(r * 0.37) * 2, y = std::cos(r * 0.11) + 0.1 * a;
    if (r == 4090 || r == 4100) {
      o << a << "," << b << ",," << y << "\n";
      continue;
    }
    o << a << "," << b << "," << x << "," << y << "\n";
    used++;
    const double v[7] = {1, x, a == 0 ? 1.0 : 0.0, a == 1 ? 1.0 : 0.0, a == 2 ? 1.0 : 0.0, b == 0 ? 1.0 : 0.0,
                         b == 1 ? 1.0 : 0.0};
    for (int i = 0, k = 0; i < 7; i++)
      for (int j = 0; j <= i; j++, k++) {
        want[k] += v[i] * v[j];
        scale[k] += std::fabs(v[i] * v[j]);
      }
  }
  const std::string path = writeData("df_one_block", o.str());
  ASSERT_EQ(fitStep(path, "; class a b; model y = x; random a b;",
                    [&](TvlProcState* s) {
                      ASSERT_EQ(s->xColumns, 2);
                      ASSERT_EQ(s->subjectRandomColumns, 5);
                      EXPECT_EQ(s->recordsWritten, used);
                      OwnParmBlock own;
                      own.install(s, 3);
                      TvlThreadBuffers* threads = s->threads;
                      s->threads = nullptr;
                      s->xzpxz = nullptr;
                      TvlSparseCrossproduct random;
                      TvlRandomDfPass pass{0, 0, 0, nullptr, nullptr, 0, &random};
                      ASSERT_EQ(tvlRandomCrossproducts(s, &pass), 0);
                      ASSERT_EQ(pass.extended, 7);
                      std::vector<double> got(28, 0.0);
                      std::copy(s->xzpxz, s->xzpxz + 3, got.begin());
                      for (int j = 0; j < 5; j++) {
                        const int r = 2 + j;
                        for (int k = 0; k < 2; k++) got[r * (r + 1) / 2 + k] = random.zx[j * 2 + k];
                        for (int64_t e = random.start[j]; e < random.start[j + 1]; e++)
                          got[r * (r + 1) / 2 + 2 + random.row[e]] = random.value[e];
                      }
                      for (int k = 0; k < 28; k++) EXPECT_NEAR(got[k], want[k], 1e-13 * scale[k]) << k;
                      // a and b never meet themselves off the diagonal.
                      EXPECT_EQ(random.row.size(), 3u + 2u + 6u);
                      // The df pass on it: after X, a adds two ranks and b one.
                      ASSERT_EQ(tvldf(s), 0);
                      EXPECT_EQ(s->effectDf->fixedRank, 2);
                      ASSERT_EQ(s->effectDf->randomCount, 2);
                      EXPECT_EQ(s->effectDf->containmentDf[0], 2);
                      EXPECT_EQ(s->effectDf->containmentDf[1], 1);
                      EXPECT_EQ(s->effectDf->residualDf, used - 5);
                      s->threads = threads;
                      own.remove(s);
                    }),
            1)
      << logText();
}

struct Registration {
  int32_t kind, mode;
  std::vector<double> values;
};
std::vector<Registration> gRegistered;
int64_t gPacked = 0;

int32_t record(OskContext*, int32_t kind, void* data, int32_t mode) {
  const double* v = static_cast<const double*>(data);
  gRegistered.push_back({kind, mode, std::vector<double>(v, v + gPacked)});
  return 0;
}

// With the post-fit service bound, a copy of the crossproduct is registered
// as kind 7 for the output store.
TEST(TvlDfPass, TheCrossproductGoesToThePostFitService) {
  const std::string path = writeData("dfosk", csv(rows()));
  ASSERT_EQ(fitStep(path, "; class a; model y = a x;",
                    [&](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 6);
                      OskOps ops{};
                      ops.zoskreg = record;
                      OskContext bridge{};
                      bridge.ops = &ops;
                      OskContext* saved = s->oskContext;
                      const int16_t unused = s->serviceUnused;
                      s->oskContext = &bridge;
                      s->serviceUnused = 0;
                      gPacked = s->xColumns * (s->xColumns + 1) / 2;
                      gRegistered.clear();
                      EXPECT_EQ(tvldf(s), 0);
                      s->oskContext = saved;
                      s->serviceUnused = unused;
                      ASSERT_EQ(gRegistered.size(), 1u);
                      EXPECT_EQ(gRegistered[0].kind, OSK_XPX);
                      EXPECT_EQ(gRegistered[0].mode, 'C');
                      EXPECT_EQ(gRegistered[0].values, std::vector<double>(s->xzpxz, s->xzpxz + gPacked));
                      own.remove(s);
                    }),
            1)
      << logText();
}

TEST(TvlDfPass, RankOfACrossproduct) {
  // Columns 1, 2 and 1 + 2 of three rows: rank 2; a zero column adds none.
  const double X[3][4] = {{1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 2, 0}};
  std::vector<double> xpx(10, 0.0), work(10);
  for (auto& r : X)
    for (int i = 0, k = 0; i < 4; i++)
      for (int j = 0; j <= i; j++) xpx[k++] += r[i] * r[j];
  EXPECT_EQ(tvlRankOf(xpx.data(), 4, 1e-12, work.data()), 2);
  EXPECT_EQ(tvlRankOf(xpx.data(), 2, 1e-12, work.data()), 2);
}

}  // namespace df_pass_test
