// The parallel supernodal Cholesky on the structure of the sparse symmetric
// package, against the sparse and dense factors, for several thread counts and
// block sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "qor/numerics/supernodal_cholesky.h"
#include "sparse_fixtures.h"
#include "la_fixtures.h"

using namespace sparsetest;

namespace {

// The factor of P A P' (the order of the ordering) through the supernodal phase.
struct Supernodal {
  std::unique_ptr<latest::Env> holder;
  LinearAlgebraEnv* env = nullptr;
  SupernodalCholFactor* factor = nullptr;
  SupernodalCholArena* area = nullptr;
  Structure st;
  std::vector<int32_t> start, rows;
  std::vector<double> values;
  Supernodal(const Dense& A, int32_t threads, int32_t b, const std::vector<int64_t>* given = nullptr) {
    Stored s = toStored(A);
    Structure structure = analyse(s, given);
    init(s, structure, threads, b);
  }
  Supernodal(const Stored& s, const Structure& structure, int32_t threads, int32_t b) {
    init(s, structure, threads, b);
  }
  void init(const Stored& s, const Structure& structure, int32_t threads, int32_t b) {
    holder = std::make_unique<latest::Env>(threads);
    env = holder->env;
    st = structure;
    // Lower triangle of P A P' by columns in step numbering.
    const int64_t n = s.n;
    std::vector<std::vector<std::pair<int32_t, double>>> columns((size_t)n);
    for (int64_t i = 0; i < n; i++) {
      const int64_t p = st.position[i];
      columns[p].push_back({(int32_t)p, s.values[i]});
      for (int64_t k = s.index[i]; k < s.index[i + 1]; k++) {
        const int64_t q = st.position[s.index[k]];
        columns[std::min(p, q)].push_back({(int32_t)std::max(p, q), s.values[k]});
      }
    }
    start.push_back(0);
    for (auto& c : columns) {
      std::sort(c.begin(), c.end());
      for (auto& e : c) {
        rows.push_back(e.first);
        values.push_back(e.second);
      }
      start.push_back((int32_t)rows.size());
    }
    EXPECT_EQ(InitMemoryAndStructsCholesky(env, (int32_t)n, (int64_t)rows.size(), &factor, &area), 0);
    EXPECT_EQ(SupernodalSymbolicAnalysis(env, factor, area, n, st.F.data(), b), 0);
  }
  ~Supernodal() {
    LA_CleanUpCholesky(env, &factor, &area);
    EXPECT_EQ(factor, nullptr);
  }
  int run() {
    SupernodalInputMatrix m{start.data(), rows.data(), values.data()};
    return NumericCholParallel(env, factor, &m);
  }
  // L (dense, step numbering) from the panels.
  Dense lower() const {
    const int64_t n = factor->order;
    Dense L(n);
    const int32_t b = factor->blockSize;
    for (int32_t s = 0; s < factor->supernodeCount; s++) {
      const int32_t w = factor->firstColumn[s + 1] - factor->firstColumn[s];
      const int32_t m = (int32_t)(factor->rowStart[s + 1] - factor->rowStart[s]);
      const int32_t* r = factor->rowIndices + factor->rowStart[s];
      for (int32_t c = 0; c < w; c++) {
        const int32_t k = c / b, bk = std::min(b, w - b * k);
        const int64_t base = factor->valueStart[s] + (int64_t)b * m * k - (int64_t)b * b * k * (k - 1) / 2;
        for (int32_t p = c; p < m; p++)
          L(r[p], factor->firstColumn[s] + c) = factor->values[base + (c - b * k) + (int64_t)(p - b * k) * bk];
      }
    }
    return L;
  }
};

double zsluLogDet(const Dense& A) {
  Stored s = toStored(A);
  Structure st = analyse(s);
  Factor f = choleskyFactor(s, st);
  double sum = 0;
  for (int64_t i = 0; i < A.n; i++) sum -= 2.0 * std::log(f.fv[i]);
  return sum;
}

}  // namespace

TEST(SupernodalCholesky, FactorAndLogDeterminantForThreadsAndBlockSizes) {
  struct Fixture {
    const char* name;
    Dense A;
  };
  std::vector<Fixture> fixtures;
  fixtures.push_back({"laplacian 20x20", laplacian(20)});
  fixtures.push_back({"penicillin", penicillin()});
  fixtures.push_back({"random dominant order 300", randomSparse(300, 0.01, 21)});
  for (auto& fx : fixtures) {
    const double expected = zsluLogDet(fx.A);
    for (int32_t b : {1, 4, 64}) {
      std::vector<double> serial;  // the factor at T = 1
      for (int32_t T : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::string(fx.name) + " T=" + std::to_string(T) + " b=" + std::to_string(b));
        Supernodal sn(fx.A, T, b);
        ASSERT_EQ(sn.run(), 0);
        int32_t rank = -1;
        double logdet = 0;
        std::vector<unsigned char> marks((size_t)fx.A.n, 9);
        ASSERT_EQ(LA_GetLRankLogDeterminant(sn.factor, &rank, marks.data(), &logdet), 0);
        EXPECT_EQ(rank, fx.A.n);
        EXPECT_NEAR(logdet, expected, 1e-12 * std::fabs(expected));
        for (unsigned char m : marks) EXPECT_EQ(m, 1);
        // L L' against P A P' on the pattern of L.
        Dense L = sn.lower(), P = permuted(fx.A, sn.st.order);
        double diff = 0, scale = 0;
        for (int64_t i = 0; i < P.n; i++)
          for (int64_t j = 0; j <= i; j++) {
            if (L(i, j) == 0.0 && P(i, j) == 0.0) continue;
            double t = 0;
            for (int64_t k = 0; k <= j; k++) t += L(i, k) * L(j, k);
            diff = std::max(diff, std::fabs(t - P(i, j)));
            scale = std::max(scale, std::fabs(P(i, j)));
          }
        EXPECT_LE(diff, 1e-13 * scale);
        // Every run on the same structure, at every thread count, gives the same bits
        // as the serial one, though the updates reach the blocks in another order.
        const int64_t size = sn.factor->valueStart[sn.factor->supernodeCount];
        const std::vector<double> first(sn.factor->values, sn.factor->values + size);
        if (T == 1) serial = first;
        ASSERT_EQ(sn.run(), 0);
        const std::vector<double> second(sn.factor->values, sn.factor->values + size);
        EXPECT_EQ(std::memcmp(first.data(), serial.data(), sizeof(double) * size), 0);
        EXPECT_EQ(std::memcmp(second.data(), serial.data(), sizeof(double) * size), 0);
      }
    }
  }
}

TEST(SupernodalCholesky, LargeLaplacianMatchesTheClosedForm) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "order 10^4: the normal build covers it";
#endif
  const double expected = referenceScalar("laplacian", "logdet_m100");
  const Stored s = laplacianStored(100);
  const Structure structure = analyse(s);
  // The ordering of order 10^4 dominates: a few thread counts and block sizes here,
  // all of them on the smaller fixtures.
  const std::pair<int32_t, int32_t> runs[] = {{1, 64}, {4, 4}, {8, 64}};
  for (auto [T, b] : runs) {
      SCOPED_TRACE("T=" + std::to_string(T) + " b=" + std::to_string(b));
      Supernodal sn(s, structure, T, b);
      ASSERT_EQ(sn.run(), 0);
      int32_t rank = 0;
      double logdet = 0;
      ASSERT_EQ(LA_GetLRankLogDeterminant(sn.factor, &rank, nullptr, &logdet), 0);
      EXPECT_EQ(rank, 10000);
      EXPECT_NEAR(logdet, expected, 1e-12 * expected);
    }
}

TEST(SupernodalCholesky, SingularAndNegativePivots) {
  // Path Laplacian: the last pivot cancels exactly and is marked singular.
  Dense L(3);
  L(0, 0) = 1, L(1, 1) = 2, L(2, 2) = 1, L(0, 1) = L(1, 0) = -1, L(1, 2) = L(2, 1) = -1;
  for (int32_t T : {1, 2}) {
    Supernodal sn(L, T, 4);
    ASSERT_EQ(sn.run(), 0);
    int32_t rank = 0;
    double logdet = 0;
    std::vector<unsigned char> marks(3);
    ASSERT_EQ(LA_GetLRankLogDeterminant(sn.factor, &rank, marks.data(), &logdet), 0);
    EXPECT_EQ(rank, 2);
    EXPECT_EQ(marks[2], 0);
  }
  // A negative pivot ends every thread and returns 5.
  Dense A = randomSparse(200, 0.02, 5);
  A(150, 150) = -A(150, 150);
  for (int32_t T : {1, 2, 4, 8}) {
    SCOPED_TRACE("T=" + std::to_string(T));
    Supernodal sn(A, T, 4);
    EXPECT_EQ(sn.run(), 5);
  }
}

TEST(SupernodalCholesky, SupernodeShapesAndChunkClipping) {
  // Node 0 hangs on node 6 only; nodes 1..5 are linked to each other and to 6..9:
  // in the natural order the supernodes are {0}, {1..5} with 9 rows, and {6..9}.
  Dense A(10);
  for (int i = 0; i < 10; i++) A(i, i) = 20.0;
  A(0, 6) = A(6, 0) = 1.0;
  for (int i = 1; i <= 5; i++)
    for (int j = i + 1; j < 10; j++) A(i, j) = A(j, i) = 1.0 / (i + j);
  std::vector<int64_t> identity(10);
  for (int i = 0; i < 10; i++) identity[i] = i;
  for (int32_t T : {1, 2, 4}) {
    Supernodal sn(A, T, 4, &identity);
    ASSERT_EQ(sn.factor->supernodeCount, 3);
    EXPECT_EQ(sn.factor->firstColumn[1], 1);
    EXPECT_EQ(sn.factor->firstColumn[2], 6);
    EXPECT_EQ(sn.factor->rowStart[2] - sn.factor->rowStart[1], 9);
    ASSERT_EQ(sn.run(), 0);
    int32_t rank = 0;
    double logdet = 0;
    ASSERT_EQ(LA_GetLRankLogDeterminant(sn.factor, &rank, nullptr, &logdet), 0);
    EXPECT_NEAR(logdet, denseLogDet(A), 1e-13 * std::fabs(denseLogDet(A)));
  }
  // Single-column supernodes only (a star eliminated leaves first) with b > 1.
  Dense star(12);
  for (int i = 0; i < 12; i++) star(i, i) = 12.0;
  for (int i = 1; i < 12; i++) star(0, i) = star(i, 0) = 1.0;
  {
    Supernodal sn(star, 4, 4);
    EXPECT_EQ(sn.factor->supernodeCount, 12);
    ASSERT_EQ(sn.run(), 0);
    int32_t rank = 0;
    double logdet = 0;
    ASSERT_EQ(LA_GetLRankLogDeterminant(sn.factor, &rank, nullptr, &logdet), 0);
    EXPECT_NEAR(logdet, denseLogDet(star), 1e-13 * std::fabs(denseLogDet(star)));
  }
  // n = 10 with 8 threads: population chunks of 2 columns would start at columns 10 and 12.
  Dense D(10);
  for (int i = 0; i < 10; i++) D(i, i) = 2.0 + i;
  Supernodal sn(D, 8, 4);
  EXPECT_EQ(sn.factor->threadCount, 8);
  ASSERT_EQ(sn.run(), 0);
  int32_t rank = 0;
  double logdet = 0;
  ASSERT_EQ(LA_GetLRankLogDeterminant(sn.factor, &rank, nullptr, &logdet), 0);
  EXPECT_NEAR(logdet, denseLogDet(D), 1e-14 * denseLogDet(D));
}
