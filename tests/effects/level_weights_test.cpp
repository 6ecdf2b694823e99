// Design rows averaged over the levels of a CLASS variable: with a weight
// vector over wool's levels, the row of an observation is the weighted mean of
// its rows at each wool level (reference coding under fixed levels, the
// column table from the pass).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "warpbreaks_table.h"
#include "qor_test.h"

namespace {

using levtest::Levelization;
using levtest::Table;

Table Warpbreaks() { return levtest::WarpbreaksTable(false); }

TEST(LevelWeights, RowIsTheWeightedMeanOfTheLevelRows) {
  Table t = Warpbreaks();
  // Reference coding under fixed levels, and the full-indicator design.
  const struct {
    bool fixed;
    int32_t code;
  } cases[] = {{true, 2}, {false, 0}};
  for (const auto& k : cases) {
    const int32_t code = k.code;
    SCOPED_TRACE(k.fixed ? "fixed levels, reference coding" : "full indicators");
    qortest::runInStep([&] {
      Levelization L;
      L.Build(t, {"wool", "tension"}, {}, {"breaks"}, {{"wool"}, {"tension"}, {"wool", "tension"}});
      L.model.flags = (uint8_t)((L.model.flags | (k.fixed ? QOR_LEV_FIXED_LEVELS : 0)) & ~QOR_LEV_NO_NAMES);  // names: column tables
      for (auto& v : L.classVars) v.paramCode = code;
      L.source.pool = xmpoolc(0, 1024, 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      const int32_t n = L.model.columnCount;
      ASSERT_EQ(n, k.fixed ? 6 : 12);
      ASSERT_NE(L.model.effects[3].columnTable, nullptr);
      double woolWeights[2] = {0.25, 0.75};
      double* weights[2] = {woolWeights, nullptr};
      L.h.iterInit(&L.h);
      int rows = 0;
      while (L.h.iterNext(&L.h)) {
        double y = 0;
        ASSERT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
        int32_t levels[2] = {L.h.levels[0], L.h.levels[1]};
        std::vector<double> averaged(n), at[2] = {std::vector<double>(n), std::vector<double>(n)};
        L.h.levelWeights = weights;
        zlevrgx(&L.h, nullptr, levels, averaged.data());
        L.h.levelWeights = nullptr;
        for (int32_t a = 0; a < 2; a++) {
          int32_t one[2] = {a, levels[1]};
          zlevrgx(&L.h, nullptr, one, at[a].data());
        }
        std::vector<double> want(n);
        if (k.fixed) {
          for (int32_t c = 0; c < n; c++) want[c] = 0.25 * at[0][c] + 0.75 * at[1][c];
        } else {
          // Full indicators: the row's own effect levels, so the averaged row is written out.
          want[0] = 1;
          for (int32_t a = 0; a < 2; a++) want[1 + a] = woolWeights[a];
          want[3 + levels[1]] = 1;
          for (int32_t a = 0; a < 2; a++) want[6 + 3 * a + levels[1]] = woolWeights[a];
        }
        for (int32_t c = 0; c < n; c++)
          EXPECT_NEAR(averaged[c], want[c], 1e-15) << "row " << rows << " column " << c;
        rows++;
      }
      EXPECT_EQ(rows, t.rows);
      zlevtrm(&L.h, -17);
    });
  }
}

}  // namespace
