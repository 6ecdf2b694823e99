// The parallel dense Cholesky against LAPACK's own factor, with the rank, log
// determinant and solve of the result; singular pivots, tolerance vectors and
// the failures that must end every thread.
#include "la_fixtures.h"

using latest::Env;

namespace {

struct Setting {
  int threads, schedule, storage;
};

std::vector<Setting> AllSettings() {
  std::vector<Setting> s;
  // One thread always runs the dynamic schedule: its switch plays no part.
  for (int T : {1, 2, 4, 8})
    for (int schedule : {1, 0})
      for (int storage : {0, 1})
        if (T > 1 || schedule == 1) s.push_back({T, schedule, storage});
  return s;
}

// Hybrid storage of a full matrix (for the solve and the determinant).
std::vector<double> Hybrid(const std::vector<double>& A, int n, int nb) {
  std::vector<double> M = A, work((size_t)n * n);
  int32_t size = 0;
  LA_ConvertSymLapackToHybrid(n, nb, M.data(), &size, work.data());
  return M;
}

}  // namespace

TEST(LaCholesky, FactorEqualsLapackForEveryScheduleThreadCountAndStorage) {
  for (int n : {1, 50, 97, 500, 1300}) {
    const auto A = latest::RandomSpd(n, 100 + n);
    const auto ref = latest::Potrf(A, n);
    double refLog = 0;
    for (int i = 0; i < n; i++) refLog += 2 * std::log(ref[i + (size_t)i * n]);
    // The largest order only where it adds something: many blocks of the table
    // size under each schedule (one block and one thread are covered at 500).
    std::vector<Setting> settings = AllSettings();
    if (n == 1300) settings = {{8, 1, 1}, {4, 0, 0}};
    for (const Setting& s : settings) {
      Env e(s.threads, s.schedule);
      std::vector<int> sizes = {LA_GetOptimalBlockSizeDenseChol(n, s.storage, e.env)};
      if (n <= 50) sizes.push_back(1);
      if (n <= 97) sizes.insert(sizes.end(), {7, n + 5});
      if (n == 500) sizes.push_back(64);
      for (int nb : sizes) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " T " << s.threads << " static " << s.schedule
                                          << " storage " << s.storage << " nb " << nb);
        int st = -1;
        std::vector<double> raw;
        auto L = latest::FactorWith(A, n, s.storage, nb, e.env, &st, nullptr, &raw);
        ASSERT_EQ(st, 0);
        EXPECT_LE(latest::RelFrob(L, ref), 1e-11);
        int32_t rank = -1;
        double logdet = 0;
        ASSERT_EQ(LA_DenseGetLRankLogDeterminant(n, s.storage, nb, n, 1, raw.data(), &rank, nullptr, &logdet), 0);
        EXPECT_EQ(rank, n);
        EXPECT_LE(std::fabs(logdet - refLog), 1e-12 * std::max(1.0, std::fabs(refLog)));
        if (s.storage == 1) {
          std::vector<double> b(n), x(n);
          for (int i = 0; i < n; i++) b[i] = std::sin(1.0 + i);
          x = b;
          LA_DenseCholeskySolveHybrid(n, nb, raw.data(), x.data());
          double rmax = 0, amax = 0, xmax = 0;
          for (int i = 0; i < n; i++) {
            double r = -b[i], a = 0;
            for (int j = 0; j < n; j++) {
              r += A[i + (size_t)j * n] * x[j];
              a += std::fabs(A[i + (size_t)j * n]);
            }
            rmax = std::max(rmax, std::fabs(r));
            amax = std::max(amax, a);
            xmax = std::max(xmax, std::fabs(x[i]));
          }
          EXPECT_LE(rmax / (amax * xmax), 1e-13);
        }
      }
    }
  }
}

// B B' with row 5 of B a copy of row 2: row and column 5 of A repeat those of 2.
TEST(LaCholesky, DependentRowGivesTheMarkerAndRankOneLess) {
  const int n = 40, dep = 25;
  std::mt19937_64 g(7);
  std::uniform_int_distribution<int> u(-3, 3);
  std::vector<double> B((size_t)n * (n + 4));
  for (auto& x : B) x = u(g);
  for (int j = 0; j < n + 4; j++) B[dep + (size_t)j * n] = B[2 + (size_t)j * n];
  std::vector<double> A((size_t)n * n, 0.0);
  const int m = n + 4;
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "T", &n, &n, &m, &one, B.data(), &n, B.data(), &n, &zero, A.data(), &n);
  const double marker = laSingularMarker();
  for (const Setting& s : AllSettings()) {
    for (int nb : {8, 13, 40}) {
      SCOPED_TRACE(::testing::Message() << "T " << s.threads << " static " << s.schedule << " storage "
                                        << s.storage << " nb " << nb);
      Env e(s.threads, s.schedule);
      int st = -1;
      std::vector<double> raw;
      auto L = latest::FactorWith(A, n, s.storage, nb, e.env, &st, nullptr, &raw);
      ASSERT_EQ(st, 0);
      for (int i = 0; i < n; i++) EXPECT_EQ(L[i + (size_t)i * n] == marker, i == dep) << "pivot " << i;
      // Blocks below the diagonal block see the marker as a divisor: in effect zero.
      for (int i = dep + 1; i < n; i++) EXPECT_LT(std::fabs(L[i + (size_t)dep * n]), 1e-60);
      int32_t rank = 0;
      std::vector<char> marks(n);
      double logdet = 0;
      ASSERT_EQ(LA_DenseGetLRankLogDeterminant(n, s.storage, nb, n, 1, raw.data(), &rank, marks.data(), &logdet), 0);
      EXPECT_EQ(rank, n - 1);
      EXPECT_EQ(marks[dep], '0');
      EXPECT_EQ(marks[0], '1');
      // Cleared by the rank walk: exactly zero, the pivot included.
      std::vector<double> work((size_t)n * n);
      if (s.storage == 1 && nb < n) LA_ConvertSymHybridToLapack(n, nb, raw.data(), work.data());
      for (int i = dep; i < n; i++)
        EXPECT_EQ(s.storage == 1 && nb >= n ? raw[dep + (size_t)i * n] : raw[i + (size_t)dep * n], 0.0);
    }
  }
}

// A tolerance vector marks exactly the pivots whose entry exceeds them, on both
// sides of a block boundary.
TEST(LaCholesky, ToleranceVectorActsPivotByPivot) {
  const int n = 60, nb = 16;
  const auto A = latest::RandomSpd(n, 5);
  const auto ref = latest::Potrf(A, n);
  const double marker = laSingularMarker();
  for (const Setting& s : AllSettings()) {
    SCOPED_TRACE(::testing::Message() << "T " << s.threads << " static " << s.schedule << " storage " << s.storage);
    Env e(s.threads, s.schedule);
    std::vector<double> tol(n, 0.0);
    tol[15] = 1e6;  // last pivot of block 0
    tol[32] = 1e6;  // first pivot of block 2
    int st = -1;
    auto L = latest::FactorWith(A, n, s.storage, nb, e.env, &st, tol.data());
    ASSERT_EQ(st, 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(L[i + (size_t)i * n] == marker, i == 15 || i == 32) << "pivot " << i;
    // Before the first marked pivot the factor is LAPACK's.
    for (int j = 0; j < 15; j++) EXPECT_NEAR(L[j + (size_t)j * n], ref[j + (size_t)j * n], 1e-12);
    // With the stop switch on the first such pivot fails the call.
    LA_SetIntParam(e.env, 8, 1);
    latest::FactorWith(A, n, s.storage, nb, e.env, &st, tol.data());
    EXPECT_EQ(st, 5);
  }
}

// A negative pivot in the first, a middle and the last block: 5 under every
// schedule, thread count and stop switch, and the call returns (every worker ended).
TEST(LaCholesky, IndefiniteMatrixReturnsFiveAndEndsEveryThread) {
  const int n = 96, nb = 8;
  latest::WithinSeconds(30, [&] {
    for (int bad : {3, 50, 93}) {
      auto A = latest::RandomSpd(n, 9);
      A[bad + (size_t)bad * n] = -50.0;
      for (const Setting& s : AllSettings())
        for (int stop : {0, 1}) {
          Env e(s.threads, s.schedule, stop);
          int st = -1;
          latest::FactorWith(A, n, s.storage, nb, e.env, &st);
          EXPECT_EQ(st, 5) << "pivot " << bad << " T " << s.threads << " static " << s.schedule << " storage "
                           << s.storage << " stop " << stop;
          HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
          EXPECT_EQ(hkThreadInterrupted(self), 0u);
        }
      // Through the persistent pool as well.
      for (int schedule : {1, 0}) {
        Env e(4, schedule);
        ASSERT_EQ(LA_SetupLAThreadPool(e.env), 0);
        for (int rep = 0; rep < 2; rep++) {
          int st = -1;
          latest::FactorWith(A, n, 1, nb, e.env, &st);
          EXPECT_EQ(st, 5) << "pool, static " << schedule;
        }
        // The pool still works after a failure.
        auto good = latest::RandomSpd(n, 10);
        int st = -1;
        auto L = latest::FactorWith(good, n, 0, nb, e.env, &st);
        EXPECT_EQ(st, 0);
        EXPECT_LE(latest::RelFrob(L, latest::Potrf(good, n)), 1e-12);
      }
    }
  });
}

TEST(LaCholesky, SingleBlockAndOverflowReturnTheKernelStatus) {
  Env e(4, 0);
  std::vector<double> A = {1e38, 0, 0, 1};
  EXPECT_EQ(LA_ParallelDenseCholesky(2, 0, 4, 2, A.data(), nullptr, e.env), 8);
  // Under the dynamic schedule block 0 is factored first and its status returned.
  auto B = latest::RandomSpd(40, 3);
  B[1 + 1 * 40] = 2e38;
  EXPECT_EQ(LA_ParallelDenseCholesky(40, 0, 8, 40, B.data(), nullptr, e.env), 8);
  EXPECT_EQ(LA_ParallelDenseCholesky(0, 0, 8, 1, B.data(), nullptr, e.env), 0);
  EXPECT_EQ(LA_ParallelDenseCholesky(4, 0, 8, 2, B.data(), nullptr, e.env), 9);
}

TEST(LaCholesky, HybridSolveWithTheIdentityFactorLeavesXUnchanged) {
  const int n = 11;
  std::vector<double> I((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++) I[i + (size_t)i * n] = 1.0;
  for (int nb : {1, 3, 11, 20}) {
    auto F = Hybrid(I, n, nb);
    std::vector<double> x(n);
    for (int i = 0; i < n; i++) x[i] = i - 4.5;
    auto y = x;
    LA_DenseCholeskySolveHybrid(n, nb, F.data(), y.data());
    EXPECT_EQ(x, y) << "nb " << nb;
  }
}

TEST(LaCholesky, RankAndLogDeterminantOfMarkedAndInfinitePivots) {
  const double marker = laSingularMarker();
  std::vector<double> F = {2, 0.5, 0.25, 0, 3, 0.75, 0, 0, marker};
  int32_t rank = 0;
  char marks[3];
  double logdet = 0;
  ASSERT_EQ(LA_DenseGetLRankLogDeterminant(3, 0, 3, 3, 1, F.data(), &rank, marks, &logdet), 0);
  EXPECT_EQ(rank, 2);
  EXPECT_DOUBLE_EQ(logdet, 2 * (std::log(2.0) + std::log(3.0)));
  EXPECT_EQ(std::string(marks, 3), "110");
  EXPECT_EQ(F[8], 0.0);
  EXPECT_EQ(F[2], 0.25);  // only the singular column is cleared
  std::vector<double> G = {2, 0, 0, INFINITY};
  rank = -1;
  logdet = -1;
  EXPECT_EQ(LA_DenseGetLRankLogDeterminant(2, 0, 2, 2, 0, G.data(), &rank, nullptr, &logdet), 8);
  EXPECT_EQ(rank, -1);
  EXPECT_EQ(logdet, -1);
  EXPECT_EQ(LA_DenseGetLRankLogDeterminant(2, 0, 2, 2, 0, G.data(), &rank, nullptr, nullptr), 0);
  EXPECT_EQ(rank, 2);
  // Hybrid storage, two blocks: the cleared column runs through the block below.
  const int n = 5, nb = 3;
  std::vector<double> A((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) A[i + (size_t)j * n] = i == j ? 1.0 + i : 0.1 * (i + j);
  A[1 + 1 * n] = marker;
  auto H = Hybrid(A, n, nb);
  ASSERT_EQ(LA_DenseGetLRankLogDeterminant(n, 1, nb, 0, 1, H.data(), &rank, nullptr, nullptr), 0);
  EXPECT_EQ(rank, 4);
  std::vector<double> work((size_t)n * nb);
  LA_ConvertSymHybridToLapack(n, nb, H.data(), work.data());
  for (int i = 1; i < n; i++) EXPECT_EQ(H[i + 1 * n], 0.0) << "row " << i;
  EXPECT_EQ(H[2 + 0 * n], A[2]);
}
