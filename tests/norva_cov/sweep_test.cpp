// The two sweep paths give the same count, statuses, log determinant and
// swept matrix: the pivot-by-pivot path and the threaded-sweep extension
// above the order threshold.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_sweep.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/hkswp.h"
#include "qor_test.h"

using covtest::CovFixture;

namespace {

// Packed lower rows of B'B/n + shift I, with optional row scaling, a copy of
// row 1 into the last row (rank deficiency) or negative diagonal shifts.
std::vector<double> testMatrix(int n, const char* kind, uint32_t seed) {
  // The generator is seeded by the caller, so the same order, kind and seed give the same matrix
  // within a run.
  std::mt19937 g(seed);
  std::normal_distribution<double> z;
  std::vector<double> B((size_t)n * n);
  for (double& b : B) b = z(g);
  std::vector<double> F((size_t)n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += B[k * n + i] * B[k * n + j];
      // B'B/n has no negative eigenvalue, so adding 0.5 to the diagonal keeps each one at 0.5 or
      // more. Both halves of F are filled because the kinds below edit whole rows and columns.
      F[i * n + j] = F[j * n + i] = s / n + (i == j ? 0.5 : 0.0);
    }
  std::string k = kind;
  if (k == "rank") {
    // Row and column n - 1 both become row 1, which keeps F symmetric and leaves nothing of the
    // last pivot once row 1 has been swept.
    for (int j = 0; j < n; ++j) F[(n - 1) * n + j] = F[j * n + n - 1] = F[1 * n + j];
    F[(n - 1) * n + n - 1] = F[1 * n + 1];
  }
  if (k == "indefinite")
    for (int i = 0; i < n; i += 3) F[i * n + i] -= 4.0;
  std::vector<double> scale(n, 1.0);
  if (k == "big") scale[2] = 1e3, scale[5] = 1e3;      // diagonals near 1e6
  if (k == "tiny") scale[2] = 3e-5, scale[5] = 3e-5;   // diagonals near 1e-9
  std::vector<double> P;
  // Scaling row and column alike keeps the signs of the pivots and multiplies a diagonal by the
  // square of its factor: 3e-5 turns 1.5 into 1.35e-9.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P.push_back(F[i * n + j] * scale[i] * scale[j]);
  return P;
}

struct Result {
  std::vector<double> A;
  std::string status;
  double logDet = 0;
  int count = 0;
};

// The matrix comes by value, since the sweep overwrites it and both paths must start from the same
// input.
Result run(NrvContext* ctx, std::vector<double> A, int n, int first, int count, double tol, int positive, bool ext) {
  Result r;
  // The status covers all n rows, not just the swept range, so a stray write outside that range
  // would show up in the comparison.
  r.status.assign(n, '0');
  std::vector<double> work(n), diag(n);
  // The two calls order their arguments differently: the extension path takes the tolerance before
  // the work array, the other one after it.
  r.count = ext ? nrvhkswp(ctx, A.data(), first, count, n, &r.status[0], tol, work.data(), diag.data(), &r.logDet,
                           positive)
                : nrvswp(A.data(), first, count, n, &r.status[0], work.data(), tol, diag.data(), &r.logDet, positive);
  r.A = std::move(A);
  return r;
}

void expectSame(const Result& a, const Result& b) {
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.status, b.status);
  // The tolerance is relative, but the floor of 1.0 keeps it usable when the log determinant is
  // near or exactly zero, as for an empty range.
  EXPECT_NEAR(a.logDet, b.logDet, 1e-12 * std::max(1.0, std::fabs(a.logDet)));
  // Elements are compared on the scale of the largest one, so small entries beside large ones may
  // carry the rounding of the large ones.
  double scale = 0;
  for (double x : a.A) scale = std::max(scale, std::fabs(x));
  for (size_t e = 0; e < a.A.size(); ++e) ASSERT_NEAR(a.A[e], b.A[e], 1e-12 * scale) << "element " << e;
}

TEST(Sweep, ExtensionPathEqualsPivotByPivotPath) {
  EXPECT_EQ(qortest::runInStep([] {
              CovFixture fx;
              NrvContext* c = fx.ctx();
              void* word = nullptr;
              auto* x = static_cast<HkswpExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkswp", 5, 0, &word));
              ASSERT_NE(x, nullptr);
              // The extension serves all the cases, so it is released after the loop and not
              // inside it.
              c->sweepExtension = x;
              c->sweepSettings.threads = 2;
              c->sweepSettings.one = c->sweepSettings.one2 = 1;
              struct Case {
                const char* kind;
                int n, minOrder, first, count;
                double tol;
                int positive;
              };
              // Orders 499 and 500 lie on either side of the threshold 500; the other cases set
              // the threshold to their own order, 40. The range 3, 30 sweeps pivots 3 to 32 and
              // leaves both ends alone, and 5, 0 sweeps nothing.
              const Case cases[] = {
                  {"spd", 499, 500, 0, 499, 1e-8, 1}, {"spd", 500, 500, 0, 500, 1e-8, 1},
                  {"spd", 40, 40, 3, 30, 1e-8, 1},    {"rank", 40, 40, 0, 40, 1e-8, 1},
                  {"rank", 40, 40, 0, 40, 1e-8, 0},   {"indefinite", 40, 40, 0, 40, 1e-8, 1},
                  {"indefinite", 40, 40, 0, 40, 1e-8, 0}, {"big", 40, 40, 0, 40, 1e-8, 1},
                  {"tiny", 40, 40, 0, 40, 1e-8, 1},   {"tiny", 40, 40, 0, 40, 1e-8, 0},
                  {"spd", 40, 40, 5, 0, 1e-8, 1},
              };
              for (const Case& k : cases) {
                SCOPED_TRACE(::testing::Message() << k.kind << " n " << k.n << " positive " << k.positive);
                c->threadedSweepMin = k.minOrder;
                // Cases of order 40 share seed 47, so they differ in kind and flags but not in the
                // random numbers beneath.
                std::vector<double> A = testMatrix(k.n, k.kind, 7u + k.n);
                Result serial = run(c, A, k.n, k.first, k.count, k.tol, k.positive, false);
                Result ext = run(c, A, k.n, k.first, k.count, k.tol, k.positive, true);
                expectSame(serial, ext);
                std::string k2 = k.kind;
                // One duplicated row costs one pivot, 39 of 40, whether or not pivots must be
                // positive.
                if (k2 == "rank") { EXPECT_EQ(serial.count, k.n - 1); }
                // With the positive flag set, negative pivots are refused and the count drops;
                // without it they are swept like the others.
                if (k2 == "indefinite" && k.positive) { EXPECT_LT(serial.count, k.n); }
                if (k2 == "indefinite" && !k.positive) { EXPECT_EQ(serial.count, k.n); }
                if (k.count == 0) { EXPECT_EQ(serial.logDet, 0.0); }
              }
              x->ops->release(x);
            }),
            0);
}

TEST(Sweep, RelativeToleranceAndLogDeterminant) {
  // Diagonal of 1e6 at entry: the pivot must exceed 1e-2; of 1e-9: 1e-8 stays.
  EXPECT_EQ(qortest::runInStep([] {
              // The packed diagonals sit at 0, 2 and 5. Off-diagonals are zero, so no sweep
              // changes a later pivot and each is judged at its entry value.
              std::vector<double> A = {1e6, 0, 5e-3, 0, 0, 1e-9};
              std::vector<double> work(3), diag(3);
              std::string st(3, '0');
              // Starting at 7 shows that the call sets the log determinant and does not add to it:
              // 13.8155 - 5.2983 = 8.5172 is expected.
              double ld = 7;
              // Pivot 0 swept; pivot 1 is 5e-3 at entry (tolerance 1e-8): swept.
              int n = nrvswp(A.data(), 0, 3, 3, &st[0], work.data(), 1e-8, diag.data(), &ld, 1);
              EXPECT_EQ(n, 2);
              // A bound of 1e-8 times the diagonal itself would be 1e-17 and let 1e-9 through; the
              // last 0 shows that the bound does not shrink that way.
              EXPECT_EQ(st, "110");
              EXPECT_NEAR(ld, std::log(1e6) + std::log(5e-3), 1e-12);
              std::vector<double> B = {1e6, 0, 5e-3};
              std::string st2(2, '0');
              // With tol 1e-8 times 1e6 = 1e-2 applied to the second pivot's own diagonal only.
              EXPECT_EQ(nrvswp(B.data(), 0, 2, 2, &st2[0], work.data(), 1e-8, diag.data(), nullptr, 1), 2);
              std::vector<double> C = {1e6, 0, -5e-3};
              std::string st3(2, '0');
              EXPECT_EQ(nrvswp(C.data(), 0, 2, 2, &st3[0], work.data(), 1e-8, diag.data(), nullptr, 1), 1);
              // A refused pivot is left as an exact zero, not as its old negative value.
              EXPECT_EQ(C[2], 0.0);
              std::string st4(2, '0');
              // A fresh copy is needed because the call above changed C. With the flag off, -5e-3
              // is swept.
              std::vector<double> D = {1e6, 0, -5e-3};
              EXPECT_EQ(nrvswp(D.data(), 0, 2, 2, &st4[0], work.data(), 1e-8, diag.data(), nullptr, 0), 2);
            }),
            0);
}

}  // namespace
