// The crossproduct the final pass leaves for the degrees of freedom and the
// tests, through whole steps, against the design built densely in the test:
// X'V^-1X without random effects, the whole [X Z]'R^-1[X Z] of the mixed
// model equations with them (both on the scale of the profiled residual
// variance, where R = I).
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "output/document.h"
#include "qor_test.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"

using qor::host::currentDocument;

namespace {

struct Captured {
  int32_t p = 0, q = 0;
  std::vector<double> buffer;  // packed, order p + q
};
Captured captured;

int32_t capturingDf(NrvContext* ctx) {
  captured.p = ctx->nFixedColumns;
  captured.q = ctx->nColsZ;
  int64_t m = captured.p + captured.q;
  // Where the final pass left it in its record, read as the degrees of freedom read it.
  nrvKeptCrossproductMaterialize(ctx);
  captured.buffer.assign(ctx->xpxBuffer, ctx->xpxBuffer + m * (m + 1) / 2);
  return nrvdf(ctx);
}

int64_t runCapturing(const std::string& data, const std::string& statements) {
  captured = Captured{};
  int32_t (*saved)(NrvContext*) = nrvStages.df;
  nrvStages.df = capturingDf;
  qortest::clearLog();
  currentDocument().clear();
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "'; " + statements;
  int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  nrvStages.df = saved;
  return rc;
}

// Indicator columns of the levels of one column of the data, in sorted order.
std::vector<std::vector<double>> indicators(const std::vector<std::vector<std::string>>& rows, size_t col) {
  std::map<std::string, int> levels;
  for (size_t r = 1; r < rows.size(); ++r) levels[rows[r][col]] = 0;
  int k = 0;
  for (auto& [name, index] : levels) index = k++;
  std::vector<std::vector<double>> out(rows.size() - 1, std::vector<double>((size_t)k, 0.0));
  for (size_t r = 1; r < rows.size(); ++r) out[r - 1][(size_t)levels[rows[r][col]]] = 1.0;
  return out;
}

// The packed lower triangle of W'W.
std::vector<double> packedCross(const std::vector<std::vector<double>>& W) {
  size_t m = W.empty() ? 0 : W[0].size();
  std::vector<double> out;
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double s = 0;
      for (const auto& row : W) s += row[i] * row[j];
      out.push_back(s);
    }
  return out;
}

void expectPackedNear(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t e = 0; e < want.size(); ++e) EXPECT_NEAR(got[e], want[e], 1e-9 * (1 + std::fabs(want[e]))) << e;
}

}  // namespace

TEST(FinalCrossproduct, FixedEffectsOnlyHoldsXtX) {
  int64_t rc = runCapturing("warpbreaks.csv", "class wool tension; model breaks = wool tension;");
  ASSERT_EQ(rc, 0);
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
  auto wool = indicators(rows, 1), tension = indicators(rows, 2);
  std::vector<std::vector<double>> X;
  for (size_t i = 0; i < wool.size(); ++i) {
    std::vector<double> row{1.0};
    row.insert(row.end(), wool[i].begin(), wool[i].end());
    row.insert(row.end(), tension[i].begin(), tension[i].end());
    X.push_back(row);
  }
  ASSERT_EQ(captured.p, 6);
  ASSERT_EQ(captured.q, 0);
  expectPackedNear(captured.buffer, packedCross(X));
}

TEST(FinalCrossproduct, MixedModelEquationsHoldTheWholeCrossproduct) {
  int64_t rc = runCapturing("machines.csv",
                            "class Worker Machine; model score = Machine; random Worker Worker*Machine;");
  ASSERT_EQ(rc, 0);
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
  auto worker = indicators(rows, 0), machine = indicators(rows, 1);
  std::vector<std::vector<double>> W;
  for (size_t i = 0; i < worker.size(); ++i) {
    std::vector<double> row{1.0};
    row.insert(row.end(), machine[i].begin(), machine[i].end());
    row.insert(row.end(), worker[i].begin(), worker[i].end());
    // Worker*Machine: the machine level varies fastest.
    for (double w : worker[i])
      for (double m : machine[i]) row.push_back(w * m);
    W.push_back(row);
  }
  ASSERT_EQ(captured.p, 4);
  ASSERT_EQ(captured.q, 24);
  expectPackedNear(captured.buffer, packedCross(W));
}
