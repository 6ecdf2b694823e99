// The sparse mixed-model equations of the machines model (Machine fixed with
// three columns, Worker and Worker*Machine random): reserved from the level
// counts, accumulated through the levelization of the step, compacted and
// ordered. The result must be R's crossprod([X Z y]) with its zero entries
// dropped, the response row without off-diagonal entries.
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crossprod/nrv_sparse_mme.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "output/document.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_model.h"
#include "qor_test.h"
#include "state/nrv_context.h"
#include "state/sparse_mme.h"

namespace norva_sparse_mme_test {

namespace {

inline int64_t T(int64_t n) { return n * (n + 1) / 2; }

std::vector<double> ReferenceCrossprod(bool weighted) {
  std::vector<double> v(T(29), std::nan(""));
  for (const auto& f : qortest::readCsvRows(QOR_SHARED_DIR "/reference/norva-data/machines_crossproducts.csv"))
    if (f[0] == (weighted ? "1" : "0")) v[(size_t)std::stoi(f[1])] = std::stod(f[4]);
  return v;
}

std::vector<double> Weights() {
  std::vector<double> w;
  const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/reference/norva-data/machines_weights.csv");
  for (size_t r = 1; r < rows.size(); r++) w.push_back(std::stod(rows[r][4]));
  return w;
}

struct Result {
  int64_t N = 0, length = 0, factorLength = 0, reserved = 0;
  std::vector<int64_t> index;
  std::vector<double> value;
  double logWeightSum = 0;
  std::vector<double> dense;  // packed [X Z y]'W[X Z y] from the design rows
};

Result RunSparse(const std::string& data, const std::vector<double>* weights) {
  static Result out;
  static const std::vector<double>* w;
  out = Result{};
  w = weights;
  NrvStages saved = nrvStages;
  nrvStages.data = [](NrvContext* c) -> int32_t {
    LevelizeHandle* h = &c->levelizer;
    const int32_t p = h->model->columnCount, q = c->randomModel->columnCount;
    c->nFixedColumns = p;
    c->nColsZ = q;
    c->nColsMme = p + q;
    c->nColsMmeY = p + q + 1;
    for (int32_t b = 0; b < c->nCovStructs; b++)
      c->covStructs[b].nColumns = c->covStructs[b].dim * c->covStructs[b].blockSubjects;
    c->logWeightSum = 0;
    SparseMme s{};
    nrvSparseReserve(c, &s);
    out.reserved = s.length;
    h->iterInit(h);
    size_t obs = 0;
    const int32_t m = p + q + 1;
    out.dense.assign((size_t)T(m), 0.0);
    std::vector<double> v((size_t)m);
    while (h->iterNext(h)) {
      double y = 0;
      if (zlevrgd(h, &y, nullptr, nullptr) != 0) continue;
      const double wt = w ? (*w)[obs] : 1.0;
      nrvSparseAccumulate(c, &s, y, wt, nullptr, nullptr);
      // The same observation as a dense row, for the second method.
      LevelizeModel* fixed = h->model;
      zlevrgx(h, nullptr, nullptr, v.data());
      h->model = c->randomModel;
      zlevrgd(h, nullptr, nullptr, nullptr);
      zlevrgx(h, nullptr, nullptr, v.data() + p);
      h->model = fixed;
      v[(size_t)(p + q)] = y;
      for (int32_t i = 0; i < m; i++)
        for (int32_t j = 0; j <= i; j++) out.dense[(size_t)(T(i) + j)] += wt * v[(size_t)i] * v[(size_t)j];
      obs++;
    }
    nrvSparseCompact(c, &s);
    nrvSparseOrder(c, &s);
    out.N = s.order;
    out.length = s.length;
    out.factorLength = s.factorLength;
    out.index.assign(s.index, s.index + s.length);
    out.value.assign(s.value, s.value + s.length);
    out.logWeightSum = c->logWeightSum;
    return 1;
  };
  qortest::clearLog();
  qor::host::currentDocument().clear();
  qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                             "NORVA DATA='" + data +
                                 "' ; class Worker Machine; model score = Machine; "
                                 "random Worker Worker*Machine;",
                             1);
  nrvStages = saved;
  return out;
}

// The sparse form against the packed matrix want: diagonal, row pointers,
// the stored count, every entry right of the diagonal once when non-zero.
void ExpectSameMatrix(const Result& r, const std::vector<double>& want) {
  // Diagonal, row pointers and the stored count.
  for (int64_t i = 0; i < r.N; i++)
    EXPECT_NEAR(r.value[(size_t)i], want[(size_t)T(i) + i], 1e-12 * want[(size_t)T(i) + i]) << i;
  EXPECT_EQ(r.index[0], r.N + 1);
  EXPECT_EQ(r.index[(size_t)r.N], r.length);
  EXPECT_EQ(r.index[(size_t)r.N - 1], r.index[(size_t)r.N]) << "the response row has no off-diagonal entry";
  EXPECT_EQ(r.value[(size_t)r.N], (double)(r.length - r.N - 1));
  // Every entry right of the diagonal: stored once when non-zero, never when zero.
  std::map<std::pair<int64_t, int64_t>, double> stored;
  for (int64_t i = 0; i + 1 < r.N; i++)
    for (int64_t k = r.index[(size_t)i]; k < r.index[(size_t)i + 1]; k++) {
      const int64_t j = r.index[(size_t)k];
      EXPECT_GT(j, i);
      EXPECT_TRUE(stored.emplace(std::make_pair(i, j), r.value[(size_t)k]).second) << i << "," << j;
    }
  size_t nonZero = 0;
  for (int64_t j = 1; j < r.N; j++)
    for (int64_t i = 0; i < j; i++) {
      const double x = want[(size_t)(T(j) + i)];
      auto it = stored.find({i, j});
      if (x == 0) {
        EXPECT_EQ(it, stored.end()) << i << "," << j;
        continue;
      }
      nonZero++;
      ASSERT_NE(it, stored.end()) << i << "," << j;
      EXPECT_NEAR(it->second, x, 1e-12 * std::fabs(x)) << i << "," << j;
    }
  EXPECT_EQ(stored.size(), nonZero);
  EXPECT_GT(r.factorLength, 0);
}

TEST(SparseMme, CompactedEquationsAreTheDenseCrossproductsWithoutZeros) {
  const std::vector<double> weights = Weights();
  for (bool weighted : {false, true}) {
    const Result r = RunSparse(QOR_SHARED_DIR "/data/machines.csv", weighted ? &weights : nullptr);
    ASSERT_EQ(r.N, 29) << weighted;
    ExpectSameMatrix(r, ReferenceCrossprod(weighted));
    ExpectSameMatrix(r, r.dense);
    double logs = 0;
    if (weighted)
      for (double x : weights) logs += x == 1.0 ? 0.0 : std::log(x);
    EXPECT_NEAR(r.logWeightSum, logs, 1e-12);
  }
}

// Worker 1 never runs machine C: the slots reserved for it stay zero and go.
TEST(SparseMme, EntriesThatStayZeroAreDropped) {
  const std::string path = ::testing::TempDir() + "/machines_unbalanced_" + std::to_string(getpid()) + ".csv";
  {
    std::ofstream out(path);
    const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/data/machines.csv");
    out << "Worker,Machine,score\n";
    for (size_t r = 1; r < rows.size(); r++)
      if (!(rows[r][0] == "1" && rows[r][1] == "C")) out << rows[r][0] << "," << rows[r][1] << "," << rows[r][2] << "\n";
  }
  const Result r = RunSparse(path, nullptr);
  std::remove(path.c_str());
  ASSERT_EQ(r.N, 4 + 6 + 17 + 1);
  ExpectSameMatrix(r, r.dense);
  EXPECT_LT(r.length, r.reserved);
}

}  // namespace

}  // namespace norva_sparse_mme_test
