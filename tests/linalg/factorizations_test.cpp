// Cholesky rows, triangular inverse, LU and Gram-Schmidt: closed forms from
// small cases and reconstructions of random inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "linalg_fixtures.h"
#include "qor/linalg/factorizations.h"

using namespace linalgtest;

TEST(Cholesky, RowStepClosedForms) {
  double A[3] = {4, 2, 5};
  EXPECT_EQ(zchol(0, A, 0.0), 4.0);
  EXPECT_EQ(A[0], 2.0);
  EXPECT_EQ(zchol(1, A, 0.0), 4.0);
  EXPECT_EQ(A[1], 1.0);
  EXPECT_EQ(A[2], 2.0);
  double B[3] = {1, 1, 1};
  zchol(0, B, 0.0);
  EXPECT_EQ(zchol(1, B, 0.0), 0.0);
  EXPECT_EQ(B[1], 1.0);
  EXPECT_EQ(B[2], 0.0);
  EXPECT_EQ(zchol(-1, B, 0.0), 0.0);
}

TEST(Cholesky, FactorsReconstructAndInvert) {
  std::mt19937_64 g(8);
  for (int n : {1, 2, 7, 40}) {
    auto A = RandomSpd(g, n);
    auto L = A;
    for (int k = 0; k < n; k++) zchol(k, L.data(), 1e-12);
    std::vector<double> Ld((size_t)n * n, 0.0);
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) Ld[(size_t)i * n + j] = L[Pos(i, j)];
    auto LLt = Multiply(Ld, Transpose(Ld, n, n), n, n, n);
    EXPECT_LT(MaxAbsDiff(Pack(LLt, n), A) / MaxAbs(A), 1e-12) << n;
    auto Linv = L;
    std::vector<double> w(n);
    ASSERT_EQ(zinvlo(Linv.data(), n, w.data(), 1e-14), 0);
    std::vector<double> Lid((size_t)n * n, 0.0);
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) Lid[(size_t)i * n + j] = Linv[Pos(i, j)];
    auto I = Multiply(Ld, Lid, n, n, n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) EXPECT_NEAR(I[(size_t)i * n + j], i == j ? 1.0 : 0.0, 1e-12);
  }
}

TEST(TriangularInverse, TwoByTwoAndTolerance) {
  const double a = 2, c = 3, d = 5;
  double L[3] = {a, c, d}, w[2];
  EXPECT_EQ(zinvlo(L, 2, w, 0.0), 0);
  EXPECT_DOUBLE_EQ(L[0], 1 / a);
  EXPECT_DOUBLE_EQ(L[1], -c / (a * d));
  EXPECT_DOUBLE_EQ(L[2], 1 / d);
  double M[3] = {a, c, d};
  EXPECT_EQ(zinvlo(M, 2, w, 2.0), 1);
  EXPECT_EQ(M[0], a);
  EXPECT_EQ(M[1], c);
}

TEST(Lu, DeterminantsAndPivots) {
  {
    double A[4] = {0, 1, 1, 0}, det[2];
    int64_t ipvt[2];
    EXPECT_EQ(zludec(2, 2, det, A, ipvt, 0.0), 0);
    EXPECT_EQ(det[0], -1.0);
    EXPECT_EQ(det[1], 0.0);
    EXPECT_EQ(ipvt[0], 1);
  }
  {
    double A[4] = {1, 0, 2, 0}, det[2];  // zero second column
    int64_t ipvt[2];
    EXPECT_EQ(zludec(2, 2, det, A, ipvt, 0.0), 1);
    EXPECT_EQ(det[0], 0.0);
    EXPECT_EQ(det[1], 0.0);
  }
  {
    double A[1] = {-250}, det[2];
    int64_t ipvt[1];
    EXPECT_EQ(zludec(1, 1, det, A, ipvt, 0.0), 0);
    EXPECT_EQ(ipvt[0], 0);
    EXPECT_DOUBLE_EQ(det[0], -2.5);
    EXPECT_EQ(det[1], 2.0);
  }
  {
    double A[1] = {1}, det[2];
    EXPECT_EQ(zludec(0, 1, det, A, nullptr, 0.0), -1);
  }
}

// P A = L U, with L unit lower (negated multipliers stored) and U upper; and the
// determinant against the independent reference.
TEST(Lu, ReconstructsRandomMatrix) {
  std::mt19937_64 g(31);
  const int n = 12, lda = 14;
  auto A0 = RandomVector(g, (size_t)n * n);
  std::vector<double> A((size_t)n * lda, 99.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) A[(size_t)i * lda + j] = A0[(size_t)i * n + j];
  double det[2];
  std::vector<int64_t> ipvt(n);
  ASSERT_EQ(zludec(n, lda, det, A.data(), ipvt.data(), 1e-14), 0);
  long double ld;
  InverseReference(A0, n, &ld);
  EXPECT_NEAR(std::log10(std::fabs(det[0])) + det[1], (double)(ld / std::log(10.0L)), 1e-11);
  EXPECT_GE(std::fabs(det[0]), 1.0);
  EXPECT_LT(std::fabs(det[0]), 10.0);
  // Solve A x = b with the factors and check the residual.
  auto b = RandomVector(g, n);
  std::vector<double> x = b;
  for (int k = 0; k + 1 < n; k++) {
    std::swap(x[k], x[ipvt[k]]);
    for (int i = k + 1; i < n; i++) x[i] += A[(size_t)i * lda + k] * x[k];
  }
  for (int i = n - 1; i >= 0; i--) {
    for (int j = i + 1; j < n; j++) x[i] -= A[(size_t)i * lda + j] * x[j];
    x[i] /= A[(size_t)i * lda + i];
  }
  auto Ax = Multiply(A0, x, n, n, 1);
  EXPECT_LT(MaxAbsDiff(Ax, b), 1e-12);
  EXPECT_EQ(A[(size_t)3 * lda + 13], 99.0);  // beyond the leading columns: untouched
}

TEST(GramSchmidt, OnesAndReconstruction) {
  {
    double X[4] = {1, 1, 1, 1}, Q[4], R[3];
    EXPECT_EQ(zgsorth(2, 2, X, Q, R), 1);
    EXPECT_NEAR(Q[0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(Q[2], std::sqrt(0.5), 1e-15);
    EXPECT_EQ(Q[1], 0.0);
    EXPECT_EQ(Q[3], 0.0);
    EXPECT_NEAR(R[0], std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(R[1], std::sqrt(2.0), 1e-15);
    EXPECT_EQ(R[2], 0.0);
  }
  std::mt19937_64 g(4);
  const int m = 9, n = 4;
  auto X = RandomVector(g, m * n);
  for (int r = 0; r < m; r++) X[r * n + 2] = 2 * X[r * n + 0] - X[r * n + 1];  // dependent column
  std::vector<double> Q(m * n), R(n * (n + 1) / 2);
  EXPECT_EQ(zgsorth(m, n, X.data(), Q.data(), R.data()), 1);
  for (int r = 0; r < m; r++) EXPECT_EQ(Q[r * n + 2], 0.0);
  // X = Q U with U(i, j) = stored R(j, i).
  std::vector<double> U(n * n, 0.0);
  for (int i = 0; i < n; i++)
    for (int j = i; j < n; j++) U[i * n + j] = R[Pos(j, i)];
  auto QU = Multiply(Q, U, m, n, n);
  for (int r = 0; r < m; r++)
    for (int c : {0, 1, 3}) EXPECT_NEAR(QU[r * n + c], X[r * n + c], 1e-12);
  auto QtQ = Multiply(Transpose(Q, m, n), Q, n, m, n);
  for (int i : {0, 1, 3})
    for (int j : {0, 1, 3}) EXPECT_NEAR(QtQ[i * n + j], i == j ? 1.0 : 0.0, 1e-12);
}
