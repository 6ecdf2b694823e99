// The sweep by blocks of the leading pivots of a bordered matrix leaves what
// the pivot-by-pivot sweep leaves: the inverse of the kept pivots, the border
// rows B'A^-1, the corner D - B'A^-1 B, zero rows for the pivots it drops,
// the statuses and the log determinant; and the same bits on any number of
// threads.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_sweep.h"
#include "qor_test.h"

using covtest::CovFixture;

namespace norva_cov_blocked_sweep_test {

// Packed lower rows of a bordered crossproduct W'W/60 + I/2 of order n. An
// aliased pivot repeats an earlier column; a zero pivot has a zero column
// (as an empty level leaves it); a tiny one is left at the tolerance.
std::vector<double> bordered(int n, uint32_t seed, const std::vector<int>& aliased, const std::vector<int>& zero) {
  std::mt19937 g(seed);
  std::normal_distribution<double> z;
  const int m = 60;
  std::vector<double> W((size_t)m * n);
  for (double& w : W) w = z(g);
  std::vector<double> F((size_t)n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int r = 0; r < m; ++r) s += W[(size_t)r * n + i] * W[(size_t)r * n + j];
      F[(size_t)i * n + j] = s / m + (i == j ? 0.5 : 0.0);
    }
  for (int a : aliased) {
    for (int j = 0; j < n; ++j) F[(size_t)a * n + j] = F[(size_t)(a / 3) * n + j];
    for (int i = 0; i < n; ++i) F[(size_t)i * n + a] = F[(size_t)i * n + a / 3];
  }
  for (int a : zero)
    for (int j = 0; j < n; ++j) F[(size_t)a * n + j] = F[(size_t)j * n + a] = 0.0;
  std::vector<double> P;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P.push_back(F[(size_t)i * n + j]);
  return P;
}

struct Swept {
  std::vector<double> A;
  std::string status;
  double logDet = 0;
  int count = 0;
};

Swept sweep(NrvContext* ctx, std::vector<double> A, int dim, int n, bool blocked) {
  Swept s;
  s.status.assign(n, '0');
  std::vector<double> work(n), diag(n);
  const double tol = 1e-8;
  s.count = blocked ? nrvBlockedSweep(ctx, A.data(), dim, n, &s.status[0], tol, &s.logDet)
                    : nrvswp(A.data(), 0, dim, n, &s.status[0], work.data(), tol, diag.data(), &s.logDet, 1);
  s.A = std::move(A);
  return s;
}

TEST(BlockedSweep, EqualsPivotByPivotSweep) {
  struct Case {
    const char* name;
    int n, dim;
    std::vector<int> aliased, zero;
  };
  // Blocks of 192 pivots and tiles of 256: the dropped pivots sit inside,
  // at the start and at the end of blocks.
  const Case cases[] = {
      {"positive definite, three border rows", 423, 420, {}, {}},
      {"no border", 400, 400, {}, {}},
      {"aliased and zero pivots", 421, 418, {191, 192, 300, 417}, {0, 250}},
      {"one block", 40, 38, {7}, {20}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::vector<double>> threadBits;
    const std::vector<double> A = bordered(k.n, 31u + k.n, k.aliased, k.zero);
    for (int threads : {1, 4}) {
      EXPECT_EQ(qortest::runInStep([&] {
                  CovFixture fx;
                  NrvContext* c = fx.ctx();
                  c->threadCount = threads;
                  const Swept blocked = sweep(c, A, k.dim, k.n, true);
                  threadBits.push_back(blocked.A);
                  if (threads != 1) return;
                  const Swept serial = sweep(c, A, k.dim, k.n, false);
                  EXPECT_EQ(blocked.status, serial.status);
                  EXPECT_EQ(blocked.count, k.dim - (int)(k.aliased.size() + k.zero.size()));
                  EXPECT_EQ(blocked.count, serial.count);
                  EXPECT_NEAR(blocked.logDet, serial.logDet, 1e-10 * std::fabs(serial.logDet));
                  double scale = 0;
                  for (double x : serial.A) scale = std::max(scale, std::fabs(x));
                  double worst = 0;
                  size_t where = 0;
                  for (size_t e = 0; e < A.size(); ++e) {
                    const double d = std::fabs(blocked.A[e] - serial.A[e]);
                    if (d > worst) worst = d, where = e;
                    // A dropped pivot's row and column are zero in both.
                    if (serial.A[e] == 0.0) {
                      ASSERT_EQ(blocked.A[e], 0.0) << "element " << e;
                    }
                  }
                  EXPECT_LT(worst, 1e-12 * scale) << "element " << where;
                }),
                0);
    }
    ASSERT_EQ(threadBits.size(), 2u);
    EXPECT_TRUE(threadBits[0] == threadBits[1]) << "four threads changed the swept matrix";
  }
}

// The pivot-by-pivot sweep's sign convention, fixed by hand on a 2 x 2 block
// with one border row: A^-1, b'A^-1 and c - b'A^-1 b, all with their signs.
TEST(BlockedSweep, LeavesInverseSolutionsAndResidual) {
  EXPECT_EQ(qortest::runInStep([] {
              CovFixture fx;
              // A = [4 2; 2 3], b = (2, 1), c = 5: A^-1 = [3 -2; -2 4] / 8.
              std::vector<double> P = {4, 2, 3, 2, 1, 5};
              const Swept s = sweep(fx.ctx(), P, 2, 3, true);
              const double want[] = {3.0 / 8, -2.0 / 8, 4.0 / 8, 0.5, 0.0, 5.0 - 1.0};
              for (int e = 0; e < 6; ++e) EXPECT_NEAR(s.A[(size_t)e], want[e], 1e-15) << e;
              EXPECT_EQ(s.status.substr(0, 2), "11");
              EXPECT_NEAR(s.logDet, std::log(8.0), 1e-15);
            }),
            0);
}

}  // namespace norva_cov_blocked_sweep_test
