// Dense LU: the scaled-pivoting solve and determinant (zrecsol), the log
// determinant of the same factoring, and the inverse from zludec's factors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "qor/linalg/factorizations.h"
#include "qor/numerics/lu_dense.h"
#include "qor/numerics/small_kernels.h"
#include "qor/status.h"

namespace {

std::vector<double> LuWork(int n) { return std::vector<double>(3 * n + (n + 1) / 2 + 1); }

std::vector<double> Hilbert(int n) {
  std::vector<double> h(n * n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) h[i * n + j] = 1.0 / (i + j + 1);
  return h;
}

std::vector<double> RandomMatrix(int n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n);
  for (double& v : a) v = u(g);
  return a;
}

// Largest |A X - I| for row-major A and X of order n.
double IdentityResidual(const std::vector<double>& A, const double* X, int64_t ldx, int n) {
  double worst = 0.0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double s = 0.0;
      for (int k = 0; k < n; k++) s += A[i * n + k] * X[k * ldx + j];
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

TEST(LuSolve, SmallPivotIsPassedOverByScaling) {
  // Scaled values 1e-20 and 1: the second row is the first pivot.
  double A[4] = {1e-20, 1, 1, 1}, B[2] = {1, 2};
  auto w = LuWork(2);
  ASSERT_EQ(zrecsol(A, B, 2, 1, w.data(), 0), 0);
  const int32_t* perm = (const int32_t*)(w.data() + 6);
  EXPECT_EQ(perm[0], 1);
  EXPECT_NEAR(B[0], 1.0, 1e-15);
  EXPECT_NEAR(B[1], 1.0, 1e-15);
}

TEST(LuSolve, SingularMatricesFailWithTheirColumn) {
  auto w = LuWork(3);
  double two[4] = {1, 2, 1, 2}, det = 7;
  EXPECT_EQ(zrecsol(two, &det, 2, 1, w.data(), 2), 3);
  EXPECT_EQ(det, 0.0);
  // Dependence shows in column 0 (all zeros) before the last.
  double zeroCol[9] = {0, 1, 2, 0, 3, 4, 0, 5, 7}, B[3] = {1, 2, 3};
  EXPECT_EQ(zrecsol(zeroCol, B, 3, 1, w.data(), 0), 2);
  EXPECT_EQ(B[0], 1.0);  // right-hand sides untouched on failure
  double A[4] = {1, 2, 1, 2}, out[2];
  EXPECT_EQ(getLogDeterminant(A, out, 2, w.data()), 3);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(qorDoubleBits(out[1]), qorDoubleBits(qorMissingOf('M')));
}

TEST(LuSolve, DeterminantOutcomes) {
  struct Case {
    std::vector<double> a;
    int rc;
    double det;
  } cases[] = {
      {{1e200, 0, 0, 1e200}, 100, DBL_MAX},          // pivot above the square root of the largest
      {{1e100, 0, 0, 1e100}, 0, 1e200},              //
      {{0, 1, 0, 0, 0, 1, 1, 0, 0}, 0, 1.0},         // even permutation
      {{0, 1, 0, 1, 0, 0, 0, 0, 1}, 0, -1.0},        // odd permutation
      {{-2, 0, 0, 3}, 0, -6.0},                      // sign from a negative pivot
      {{1e-160, 0, 0, 1e160}, 0, 0.0},               // an early tiny pivot decides
      {{1e150, 0, 0, 0, 1e150, 0, 0, 0, 1e150}, 100, DBL_MAX},  // log sum above 709.78
  };
  for (const Case& c : cases) {
    int n = (int)std::lround(std::sqrt((double)c.a.size()));
    auto a = c.a;
    auto w = LuWork(n);
    double det = 0;
    EXPECT_EQ(zrecsol(a.data(), &det, n, 1, w.data(), 2), c.rc) << c.a[0];
    EXPECT_NEAR(det, c.det, std::fabs(c.det) * 1e-13) << c.a[0];
  }
  double P[4] = {0, 1, 1, 0}, out[2];
  auto w = LuWork(2);
  ASSERT_EQ(getLogDeterminant(P, out, 2, w.data()), 0);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[1], 0.0);
}

TEST(LuSolve, HilbertDeterminantsMatchTheExactValues) {
  std::ifstream in(std::string(QOR_SHARED_DIR) + "/reference/numerics/hilbert_determinants.csv");
  ASSERT_TRUE(in.good());
  std::string line;
  std::getline(in, line);
  int checked = 0;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f[7];
    for (auto& s : f) std::getline(ss, s, ',');
    int n = std::stoi(f[0]);
    if (n > 6) continue;
    double exact = std::stod(f[3]);
    auto h = Hilbert(n);
    auto w = LuWork(n);
    double det = 0;
    ASSERT_EQ(zrecsol(h.data(), &det, n, 1, w.data(), 2), 0);
    EXPECT_NEAR(det, exact, 1e-7 * exact) << n;
    h = Hilbert(n);
    double out[2];
    ASSERT_EQ(getLogDeterminant(h.data(), out, n, w.data()), 0);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_NEAR(std::exp(out[1]), exact, 1e-7 * exact) << n;
    checked++;
  }
  EXPECT_EQ(checked, 2);
}

TEST(LuSolve, RandomInverseBySolveAndSolveAgain) {
  const int n = 50;
  auto a0 = RandomMatrix(n, 50);
  auto a = a0;
  std::vector<double> X(n * n, 0.0);
  for (int i = 0; i < n; i++) X[i * n + i] = 1.0;
  auto w = LuWork(n);
  ASSERT_EQ(zrecsol(a.data(), X.data(), n, n, w.data(), 0), 0);
  EXPECT_LE(IdentityResidual(a0, X.data(), n, n), 1e-12);
  // A later call in the solve mode reuses the factors: A x = A e solves to e.
  std::vector<double> b(n);
  for (int i = 0; i < n; i++) b[i] = a0[i * n + 7];
  ASSERT_EQ(zrecsol(a.data(), b.data(), n, 1, w.data(), 1), 0);
  for (int i = 0; i < n; i++) EXPECT_NEAR(b[i], i == 7 ? 1.0 : 0.0, 1e-12);
  // No right-hand sides: factoring only.
  a = a0;
  EXPECT_EQ(zrecsol(a.data(), nullptr, n, 0, w.data(), 0), 0);
}

TEST(LuInverse, FromPartialPivotingFactors) {
  // Order 50 with a leading dimension wider than the order.
  const int n = 50, lda = 53;
  auto a0 = RandomMatrix(n, 77);
  std::vector<double> a(n * lda, -99.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) a[i * lda + j] = a0[i * n + j];
  std::vector<int64_t> ipvt(n);
  std::vector<double> work(n);
  ASSERT_EQ(zludec(n, lda, nullptr, a.data(), ipvt.data(), 0.0), 0);
  zluinv(n, lda, a.data(), ipvt.data(), work.data());
  EXPECT_LE(IdentityResidual(a0, a.data(), lda, n), 1e-12);
  EXPECT_EQ(a[lda - 1], -99.0);

  // 2 x 2 that needs an interchange: the exact inverse, columns in order.
  double b[4] = {1, 2, 3, 4}, inv[4] = {-2, 1, 1.5, -0.5};
  int64_t piv[2];
  ASSERT_EQ(zludec(2, 2, nullptr, b, piv, 0.0), 0);
  ASSERT_EQ(piv[0], 1);
  zluinv(2, 2, b, piv, work.data());
  for (int i = 0; i < 4; i++) EXPECT_NEAR(b[i], inv[i], 1e-15) << i;

  double one[1] = {4.0};
  int64_t p1[1] = {0};
  zluinv(1, 1, one, p1, work.data());
  EXPECT_EQ(one[0], 0.25);
}

}  // namespace
