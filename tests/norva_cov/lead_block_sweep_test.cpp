// The sweep of the bordered mixed model equations with a diagonal block of
// random-effect columns taken first leaves what the blocked sweep in the
// index order leaves (the inverse, the solutions, the corner, the zero rows
// and statuses of the fixed columns it drops), and declines, with the
// matrix untouched, where the structure is missing or a pivot is near its
// limit.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_sweep.h"
#include "qor_test.h"

using covtest::CovFixture;

namespace norva_cov_lead_block_sweep_test {

constexpr int kP = 4, kRun = 300, kTail = 40;

// [X Z y]'[X Z y] + diag(0, 1/g, 0) of rows that each meet one level of the
// run and one of the tail; X: intercept, a covariate, a two-level factor
// (two columns, the second aliased with the intercept minus the first).
// off: added to the last fixed column (breaks or blurs the aliasing).
std::vector<double> equations(double off, bool runCrossed) {
  std::mt19937 g(7);
  std::normal_distribution<double> z;
  const int n = kP + kRun + kTail + 1, rows = 2400;
  std::vector<double> F((size_t)n * n, 0.0), w((size_t)n);
  for (int r = 0; r < rows; ++r) {
    std::fill(w.begin(), w.end(), 0.0);
    const double x = z(g), f = r % 3 == 0 ? 1.0 : 0.0;
    w[0] = 1.0, w[1] = x, w[2] = f, w[3] = 1.0 - f + off * z(g);
    const int a = r % kRun, b = (r * 7 + r / kRun) % kTail;
    w[(size_t)(kP + a)] = 1.0;
    w[(size_t)(kP + kRun + b)] = 1.0;
    // A second level of the run in the same row: the block is not diagonal.
    if (runCrossed && r == 5) w[(size_t)(kP + (a + 1) % kRun)] = 1.0;
    w[(size_t)(n - 1)] = 2.0 + 0.5 * x + f + 0.3 * z(g);
    for (int i = 0; i < n; ++i)
      if (w[(size_t)i] != 0.0)
        for (int j = 0; j < n; ++j) F[(size_t)i * n + j] += w[(size_t)i] * w[(size_t)j];
  }
  for (int i = kP; i < kP + kRun; ++i) F[(size_t)i * n + i] += 1.0 / 0.8;
  for (int i = kP + kRun; i < n - 1; ++i) F[(size_t)i * n + i] += 1.0 / 0.3;
  std::vector<double> P;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P.push_back(F[(size_t)i * n + j]);
  return P;
}

struct Swept {
  std::vector<double> A;
  std::string status;
  int taken = 0;
};

Swept sweep(NrvContext* c, std::vector<double> A, bool lead) {
  const int n = kP + kRun + kTail + 1, dim = n - 1;
  Swept s;
  s.status.assign((size_t)n, '0');
  const double tol = 1e-8;
  if (lead)
    s.taken = nrvLeadBlockSweep(c, A.data(), kP, dim, n, &s.status[0], tol);
  else
    nrvBlockedSweep(c, A.data(), dim, n, &s.status[0], tol, nullptr);
  s.A = std::move(A);
  return s;
}

TEST(LeadBlockSweep, EqualsTheSweepInTheIndexOrder) {
  struct Case {
    const char* name;
    double off;
    const char* fixedStatus;
  };
  const Case cases[] = {{"full rank", 0.5, "1111"}, {"an aliased fixed column", 0.0, "1110"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<double> A = equations(k.off, false);
    std::vector<std::vector<double>> bits;
    for (int threads : {1, 4})
      EXPECT_EQ(qortest::runInStep([&] {
                  CovFixture fx;
                  NrvContext* c = fx.ctx();
                  c->threadCount = threads;
                  const Swept lead = sweep(c, A, true), index = sweep(c, A, false);
                  ASSERT_EQ(lead.taken, 1);
                  bits.push_back(lead.A);
                  EXPECT_EQ(lead.status, index.status);
                  EXPECT_EQ(lead.status.substr(0, kP), k.fixedStatus);
                  double scale = 0, worst = 0;
                  size_t where = 0;
                  for (double x : index.A) scale = std::max(scale, std::fabs(x));
                  for (size_t e = 0; e < A.size(); ++e) {
                    const double d = std::fabs(lead.A[e] - index.A[e]);
                    if (d > worst) worst = d, where = e;
                    if (index.A[e] == 0.0 && lead.A[e] != 0.0) ADD_FAILURE() << "element " << e << " not zero";
                  }
                  EXPECT_LT(worst, 1e-10 * scale) << "element " << where;
                }),
                0);
    ASSERT_EQ(bits.size(), 2u);
    EXPECT_TRUE(bits[0] == bits[1]) << "four threads changed the result";
  }
}

TEST(LeadBlockSweep, DeclinesWithTheMatrixUntouched) {
  struct Case {
    const char* name;
    std::vector<double> A;
  };
  // A fixed column a hair from aliased sits near its limit: which way the
  // sweep in the index order goes is not for this one to guess.
  const Case cases[] = {{"no diagonal block", equations(0.5, true)}, {"a pivot near its limit", equations(8e-5, false)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(qortest::runInStep([&] {
                CovFixture fx;
                const Swept s = sweep(fx.ctx(), k.A, true);
                EXPECT_EQ(s.taken, 0);
                EXPECT_TRUE(s.A == k.A);
              }),
              0);
  }
}

}  // namespace norva_cov_lead_block_sweep_test
