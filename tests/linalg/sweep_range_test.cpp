// The sweep range driver through the host sweep service: inverse and log
// determinant, rank with dependent rows, the tie margin, options, negative
// tolerances and the threaded pool.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "linalg_fixtures.h"
#include "qor/linalg/sweep_range.h"
#include "qor_test.h"

using namespace linalgtest;

TEST(SweepRange, PositiveDefiniteGivesInverseAndLogDeterminant) {
  std::mt19937_64 g(21);
  for (int n : {50, 300}) {
    auto P = RandomSpd(g, n);
    auto A = Unpack(P, n);
    long double ld;
    auto inv = InverseReference(A, n, &ld);
    std::vector<double> diag(n), work(n);
    std::string st(n, '1');
    double logdet = -1;
    int32_t count = -1;
    ASSERT_EQ(qortest::runInStep([&] {
                count = zsweepr(P.data(), 0, n - 1, n, &st[0], diag.data(), 1e-12, work.data(), &logdet, "zd0",
                                nullptr, 0);
              }),
              0);
    EXPECT_EQ(count, n);
    EXPECT_EQ(st, std::string(n, '1'));
    EXPECT_LT(MaxAbsDiff(Unpack(P, n), inv) / MaxAbs(inv), 1e-10) << n;
    EXPECT_NEAR(logdet, (double)ld, 1e-10 * std::fmax(1.0, std::fabs((double)ld))) << n;
  }
}

TEST(SweepRange, DependentRowGivesRankDeficiencyAndZeroedRowColumn) {
  std::mt19937_64 g(22);
  const int n = 40, dep = 17;
  auto A = Unpack(RandomSpd(g, n), n);
  // Row and column dep are exactly twice row and column 3: every ratio of the
  // two rows is bit-identical, the tie goes to row 3, and row dep is left over.
  for (int j = 0; j < n; j++) A[dep * n + j] = 2 * A[3 * n + j];
  for (int j = 0; j < n; j++) A[j * n + dep] = A[dep * n + j];
  A[dep * n + dep] = 4 * A[3 * n + 3];
  auto P = Pack(A, n);
  std::vector<double> diag(n), work(n);
  std::string st(n, '0');
  int32_t count = 0;
  qortest::runInStep([&] {
    count = zsweepr(P.data(), 0, n - 1, n, &st[0], diag.data(), 1e-9, work.data(), nullptr, "zd0", nullptr, 0);
  });
  EXPECT_EQ(count, n - 1);
  std::string expect(n, '1');
  expect[dep] = '0';
  EXPECT_EQ(st, expect);
  for (int j = 0; j < n; j++) EXPECT_EQ(P[Pos(dep, j)], 0.0);
}

TEST(SweepRange, NearTiesGoToTheLowerRow) {
  // Two nearly collinear rows: only the first one swept passes tol 1e-3.
  auto run = [](double second) {
    double A[3] = {1.0, 0.99999, second}, work[2];
    char st[3] = "00";
    qortest::runInStep([&] { zsweepr(A, 0, 1, 2, st, nullptr, 1e-3, work, nullptr, "0", nullptr, 0); });
    return std::string(st, 2);
  };
  EXPECT_EQ(run(1.0 + 5e-9), "10");  // within the margin: the lower row wins
  EXPECT_EQ(run(1.0 + 2e-8), "01");  // beyond it: the larger ratio wins
}

TEST(SweepRange, EmptyRangeStillAppliesOptions) {
  double A[6] = {2, 0, 1e-17, 0, 0, 3}, diag[3] = {-1, -1, -1}, work[3], logdet = 5;
  char st[4] = "111";
  int32_t count = -1;
  qortest::runInStep([&] { count = zsweepr(A, 2, 1, 3, st, diag, 1e-12, work, &logdet, "fd0", nullptr, 0); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::string(st), "000");
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(diag[0], 2.0);
  EXPECT_EQ(diag[1], 0.0);  // 'f': negligible diagonal stored as 0 ...
  EXPECT_EQ(diag[2], 3.0);
  qortest::runInStep([&] { count = zsweepr(A, 0, 2, 3, st, diag, 1e-12, work, &logdet, "", nullptr, 0); });
  EXPECT_EQ(count, 2);  // ... and never chosen
  EXPECT_EQ(std::string(st), "101");
}

// A negative tolerance admits negative pivots: the log determinant is the sum
// of log|pivot| (never NaN) and the sign comes separately.
TEST(SweepRange, NegativeToleranceKeepsLogDeterminantFinite) {
  std::mt19937_64 g(23);
  const int n = 6;
  auto P = WithEigenvalues(g, {3, -2, 1.5, -0.5, 4, 0.25});
  long double ld;
  InverseReference(Unpack(P, n), n, &ld);
  std::vector<double> work(n);
  std::string st(n, '0');
  double logdet = 0;
  int32_t sign = 0, count = 0;
  qortest::runInStep([&] {
    count = zsweeprSigned(P.data(), 0, n - 1, n, &st[0], nullptr, -1e-10, work.data(), &logdet, &sign, "0",
                          nullptr, 0);
  });
  EXPECT_EQ(count, n);
  EXPECT_FALSE(std::isnan(logdet));
  EXPECT_NEAR(logdet, (double)ld, 1e-10);
  EXPECT_EQ(sign, 1);  // two negative eigenvalues
  // Positive tolerance on the same matrix refuses the negative directions.
  auto Q = WithEigenvalues(g, {3, -2, 1.5, -0.5, 4, 0.25});
  std::string st2(n, '0');
  qortest::runInStep(
      [&] { count = zsweepr(Q.data(), 0, n - 1, n, &st2[0], nullptr, 1e-10, work.data(), &logdet, "0", nullptr, 0); });
  EXPECT_LT(count, n);
  EXPECT_FALSE(std::isnan(logdet));
}

TEST(SweepRange, ThreadedPoolMatchesSingleThreadedBitForBit) {
  std::mt19937_64 g(24);
  const int n = 400;
  auto P0 = RandomSpd(g, n);
  std::vector<double> results[3];
  std::string statuses[3];
  const int32_t threadChoices[3] = {0, 4, -1};  // single, four, the host's count
  for (int r = 0; r < 3; r++) {
    auto P = P0;
    std::vector<double> diag(n), work(n);
    std::string st(n, '0');
    double logdet;
    ASSERT_EQ(qortest::runInStep([&] {
                zsweepr(P.data(), 0, n - 1, n, &st[0], diag.data(), 1e-12, work.data(), &logdet, "zd0", nullptr,
                        threadChoices[r]);
              }),
              0);
    results[r] = P;
    statuses[r] = st;
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  EXPECT_EQ(statuses[0], statuses[1]);
}
