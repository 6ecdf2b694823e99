// Singular value decomposition: reconstruction and orthogonality on random and
// structured inputs, and the ordering and sign rules on small cases.
#include <gtest/gtest.h>

#include <cmath>

#include "linalg_fixtures.h"
#include "qor/linalg/svd.h"
#include "qor/status.h"

using namespace linalgtest;

namespace {
// Runs zsvd on row-major matrices and checks what it leaves behind: a comes in as the matrix and
// goes out as U, v receives V with singular vectors in its columns, w the singular values, and rv1
// is scratch. This helper tests properties that must hold for any input it is given, while the
// small cases further down pin exact values and signs. The remaining tests share one buffer
// between a and v and pass refused arguments. A return of 0 means success and 99 a refusal.
void ExpectDecomposes(const std::vector<double>& A0, int m, int n, const char* what) {
  // zsvd overwrites a, so A0 is kept apart as the reference for the reconstruction.
  std::vector<double> a = A0, v((size_t)n * n), w(n), rv1(n);
  ASSERT_EQ(zsvd(m, n, a.data(), v.data(), w.data(), rv1.data()), 0) << what;
  // With the floor of 1 the tolerance is absolute for small matrices and grows with the entries of
  // large ones.
  double norm = std::fmax(1.0, MaxAbs(A0));
  for (int i = 1; i < n; i++) EXPECT_GE(w[i - 1], w[i]) << what;
  for (double s : w) EXPECT_GE(s, 0.0) << what;
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++) {
      long double s = 0;
      // Element (i,j) of U diag(w) V'. V is read as v[j * n + k], that is, not transposed in
      // storage.
      for (int k = 0; k < n; k++) s += (long double)a[(size_t)i * n + k] * w[k] * v[(size_t)j * n + k];
      EXPECT_NEAR((double)s, A0[(size_t)i * n + j], 1e-12 * norm) << what;
    }
  auto VtV = Multiply(Transpose(v, n, n), v, n, n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) EXPECT_NEAR(VtV[(size_t)i * n + j], i == j ? 1.0 : 0.0, 1e-12) << what;
  // Columns of U for nonzero singular values are orthonormal.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      // The U columns of negligible singular values are left unchecked, since only those with a
      // nonzero value are expected to be orthonormal.
      if (w[i] <= 1e-12 * norm || w[j] <= 1e-12 * norm) continue;
      double s = 0;
      for (int r = 0; r < m; r++) s += a[(size_t)r * n + i] * a[(size_t)r * n + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << what;
    }
}
}  // namespace

TEST(Svd, ReconstructsFixtureSet) {
  std::mt19937_64 g(77);
  for (int n : {1, 2, 5, 12, 30}) ExpectDecomposes(RandomVector(g, (size_t)n * n), n, n, "square");
  ExpectDecomposes(RandomVector(g, 8 * 3), 8, 3, "tall");
  auto r = RandomVector(g, 6 * 6);
  for (int i = 0; i < 6; i++) r[i * 6 + 5] = r[i * 6 + 0] + r[i * 6 + 1];  // rank 5
  ExpectDecomposes(r, 6, 6, "rank deficient");
  std::vector<double> id(16, 0.0);
  for (int i = 0; i < 4; i++) id[i * 4 + i] = 1.0;
  ExpectDecomposes(id, 4, 4, "identity");
}

TEST(Svd, ReconstructsSymmetricFixtureSet) {
  for (const SymmetricFixture& fx : SymmetricFixtureSet()) ExpectDecomposes(Unpack(fx.packed, fx.n), fx.n, fx.n, fx.name.c_str());
}

TEST(Svd, SmallCasesAndSigns) {
  {
    // The diagonal 1, 3, 2 must come out sorted as 3, 2, 1, so the columns of U and V are the unit
    // vectors of rows 1, 2 and 0.
    double a[9] = {1, 0, 0, 0, 3, 0, 0, 0, 2}, v[9], w[3], rv1[3];
    ASSERT_EQ(zsvd(3, 3, a, v, w, rv1), 0);
    EXPECT_EQ(std::vector<double>(w, w + 3), (std::vector<double>{3, 2, 1}));
    const double U[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 9; i++) {
      EXPECT_EQ(a[i], U[i]);
      EXPECT_EQ(v[i], U[i]);
    }
  }
  {
    // Singular values cannot be negative, so the sign of -2 has to sit in a vector: 1 * 2 * (-1),
    // with the minus in V.
    double a[4] = {-2, 0, 0, 1}, v[4], w[2], rv1[2];
    ASSERT_EQ(zsvd(2, 2, a, v, w, rv1), 0);
    EXPECT_EQ(w[0], 2.0);
    EXPECT_EQ(w[1], 1.0);
    EXPECT_EQ(a[0], 1.0);  // U's first column (1, 0): the leader is U's element
    EXPECT_EQ(a[2], 0.0);
    EXPECT_EQ(v[0], -1.0);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_EQ(a[3], 1.0);
    EXPECT_EQ(v[3], 1.0);
  }
  {
    double a[4] = {0, 0, 0, 0}, v[4], w[2], rv1[2];
    ASSERT_EQ(zsvd(2, 2, a, v, w, rv1), 0);
    EXPECT_EQ(w[0], 0.0);
    EXPECT_EQ(w[1], 0.0);
    for (int i = 0; i < 4; i++) {
      // i % 3 == 0 picks elements 0 and 3, the diagonal: a zero matrix still yields identity U and
      // V.
      EXPECT_EQ(a[i], i % 3 == 0 ? 1.0 : 0.0);
      EXPECT_EQ(v[i], i % 3 == 0 ? 1.0 : 0.0);
    }
  }
  {
    // The matrix of ones is 2uu' with u = (sqrt(0.5), sqrt(0.5)), hence the values 2 and 0.
    double a[4] = {1, 1, 1, 1}, v[4], w[2], rv1[2];
    ASSERT_EQ(zsvd(2, 2, a, v, w, rv1), 0);
    EXPECT_NEAR(w[0], 2.0, 1e-15);
    EXPECT_NEAR(w[1], 0.0, 1e-15);
    EXPECT_NEAR(a[0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(a[2], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(v[0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(v[2], std::sqrt(0.5), 1e-15);
  }
}

TEST(Svd, VInPlaceOfA) {
  std::mt19937_64 g(5);
  auto A0 = RandomVector(g, 16);
  std::vector<double> ref = A0, vr(16), wr(4), rv(4);
  ASSERT_EQ(zsvd(4, 4, ref.data(), vr.data(), wr.data(), rv.data()), 0);
  std::vector<double> a = A0, w(4);
  // Passing one buffer as both a and v gives up U: on return it holds V.
  ASSERT_EQ(zsvd(4, 4, a.data(), a.data(), w.data(), rv.data()), 0);
  for (int i = 0; i < 4; i++) EXPECT_NEAR(w[i], wr[i], 1e-13);
  // V alone (signs decided by V's columns): same columns up to sign.
  for (int c = 0; c < 4; c++) {
    double dot = 0;
    for (int r = 0; r < 4; r++) dot += a[r * 4 + c] * vr[r * 4 + c];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12);
  }
}

TEST(Svd, BadArguments) {
  double a[6] = {0}, v[9], w[3], rv1[3];
  EXPECT_EQ(zsvd(2, 3, a, v, w, rv1), 99);  // fewer rows than columns
  EXPECT_EQ(zsvd(3, 0, a, v, w, rv1), 99);
  EXPECT_EQ(zsvd(3, 2, nullptr, v, w, rv1), 99);
  double m1[1] = {qorMissing()}, v1[1], w1[1] = {5}, r1[1];
  EXPECT_EQ(zsvd(1, 1, m1, v1, w1, r1), 99);
  // A refused call leaves w as it was.
  EXPECT_EQ(w1[0], 5.0);
}
