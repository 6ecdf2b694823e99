// The packed-matrix helpers of the Tarnvel covariance code against dense
// computations and closed forms.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "covariance/tvl_packed.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

using Vec = std::vector<double>;
inline int64_t P(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Full symmetric element (i, j) of a packed matrix.
double sym(const Vec& A, int i, int j) { return A[P(i, j)]; }

// Dense product of two full n x n matrices given as packed symmetric (a) and
// packed lower triangle (l): element (i, j) of (a or l) (b or l').
Vec denseOfLower(const Vec& L, int n) {
  Vec D(n * n, 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) D[i * n + j] = L[i * (i + 1) / 2 + j];
  return D;
}
Vec matmul(const Vec& A, const Vec& B, int m, int k, int n) {
  Vec C(m * n, 0.0);
  for (int i = 0; i < m; i++)
    for (int l = 0; l < k; l++)
      for (int j = 0; j < n; j++) C[i * n + j] += A[i * k + l] * B[l * n + j];
  return C;
}
Vec fullOfSym(const Vec& S, int n) {
  Vec F(n * n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) F[i * n + j] = sym(S, i, j);
  return F;
}

// A positive-definite 4 x 4 packed matrix and its determinant.
const Vec kSpd = {4, 2, 5, 0.5, 1, 3, 1, -0.5, 0.25, 2};

double det4(const Vec& S) {
  // Laplace-free: Gaussian elimination on the full matrix.
  Vec F = fullOfSym(S, 4);
  double d = 1;
  for (int c = 0; c < 4; c++) {
    d *= F[c * 4 + c];
    for (int r = c + 1; r < 4; r++) {
      const double f = F[r * 4 + c] / F[c * 4 + c];
      for (int k = c; k < 4; k++) F[r * 4 + k] -= f * F[c * 4 + k];
    }
  }
  return d;
}

}  // namespace

TEST(TvlPacked, SweepTolerancesMaskAndLogDeterminant) {
  qortest::runInStep([&] {
    struct Case {
      const char* what;
      Vec A;
      double tol;
      int16_t positive;
      const char* mask;  // expected
      double logDet;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // A diagonal below the tolerance is judged against the tolerance itself.
        {"tiny diagonal", {1e-9}, 1e-8, 1, "0", 0},
        {"small but relative", {2e-8}, 1e-8, 1, "1", std::log(2e-8)},
        // A diagonal of 100 makes the tolerance 1e-6: a Schur pivot of 5e-7 stays.
        {"relative kept", {1, 10, 100 + 5e-7}, 1e-8, 1, "10", nan},
        {"relative swept", {1, 10, 100 + 4e-6}, 1e-8, 1, "11", nan},
        {"negative refused", {-5}, 1e-8, 1, "0", 0},
        {"negative swept", {-5}, 1e-8, 0, "1", std::log(5.0)},
    };
    for (const Case& c : cases) {
      Vec A = c.A;
      const int n = c.A.size() == 1 ? 1 : 2;
      std::string mask(n, 'x');
      Vec work(n), diag(n);
      double logDet = -1;
      const int32_t swept = tvlswp(A.data(), 0, n, n, mask.data(), work.data(), c.tol, diag.data(), &logDet,
                                   c.positive);
      EXPECT_EQ(mask, c.mask) << c.what;
      EXPECT_EQ(swept, (int)std::count(mask.begin(), mask.end(), '1')) << c.what;
      if (!std::isnan(c.logDet)) {
        EXPECT_NEAR(logDet, c.logDet, 1e-12) << c.what;
      }
      // An unswept pivot leaves its row and column zero.
      for (int i = 0; i < n; i++)
        if (mask[i] == '0') {
          for (int j = 0; j < n; j++) EXPECT_EQ(A[P(i, j)], 0.0) << c.what << " " << i << "," << j;
        }
    }
    // The full sweep of a positive-definite matrix is its inverse, with log|A|.
    Vec A = kSpd, work(4), diag(4);
    std::string mask(4, '0');
    double logDet = 0;
    EXPECT_EQ(tvlswp(A.data(), 0, 4, 4, mask.data(), work.data(), 1e-10, diag.data(), &logDet, 1), 4);
    EXPECT_NEAR(logDet, std::log(det4(kSpd)), 1e-12);
    const Vec I = matmul(fullOfSym(A, 4), fullOfSym(kSpd, 4), 4, 4, 4);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) EXPECT_NEAR(I[i * 4 + j], i == j ? 1 : 0, 1e-13);
  });
}

TEST(TvlPacked, CholeskyRankLogDeterminantAndInverseFactor) {
  qortest::runInStep([&] {
    // Not in place: A stays, rank and log determinant come back.
    Vec A = kSpd, diag(4);
    double logDet = 0;
    EXPECT_EQ(tvlchol(A.data(), 4, diag.data(), &logDet, 0, 1e-10), 4);
    EXPECT_EQ(A, kSpd);
    EXPECT_NEAR(logDet, std::log(det4(kSpd)), 1e-12);
    // In place: L L' = A.
    EXPECT_EQ(tvlchol(A.data(), 4, diag.data(), nullptr, 1, 1e-10), 4);
    const Vec L = denseOfLower(A, 4);
    Vec Lt(16);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) Lt[i * 4 + j] = L[j * 4 + i];
    const Vec LLt = matmul(L, Lt, 4, 4, 4);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) EXPECT_NEAR(LLt[i * 4 + j], sym(kSpd, i, j), 1e-13);
    // A singular matrix (row 2 = row 0 + row 1) has rank 2; the log
    // determinant counts the kept pivots only.
    Vec S = {1, 1, 2, 2, 3, 5};
    EXPECT_EQ(tvlchol(S.data(), 3, diag.data(), &logDet, 0, 1e-10), 2);
    EXPECT_NEAR(logDet, std::log(1.0 * 1.0), 1e-12);

    // The inverse factor times the factor is I.
    Vec M = kSpd;
    tvlicho(M.data(), 4, nullptr, 1e-10);
    const Vec I = matmul(denseOfLower(M, 4), L, 4, 4, 4);
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) EXPECT_NEAR(I[i * 4 + j], i == j ? 1 : 0, 1e-13);
    // A zero row gives a zero row and column of the inverse factor; the others
    // invert the rest.
    Vec Z = {4, 0, 0, 2, 0, 3};
    tvlicho(Z.data(), 3, diag.data(), 1e-10);
    EXPECT_EQ(Z[P(1, 0)], 0.0);
    EXPECT_EQ(Z[P(1, 1)], 0.0);
    EXPECT_EQ(Z[P(2, 1)], 0.0);
    EXPECT_NEAR(Z[P(0, 0)], 0.5, 1e-15);
    // Rows 0 and 2 factor as [[2, 0], [1, sqrt(2)]], whose inverse has
    // -1/(2 sqrt(2)) below the diagonal.
    EXPECT_NEAR(Z[P(2, 0)], -1 / (2 * std::sqrt(2.0)), 1e-15);
    EXPECT_NEAR(Z[P(2, 2)], 1 / std::sqrt(2.0), 1e-15);
  });
}

TEST(TvlPacked, SandwichOfAnInverse) {
  qortest::runInStep([&] {
    // S A^-1 S against a dense computation, with and without the caller's work.
    const Vec S = {2, 0.5, 1, -1, 0.25, 3, 0, 1, 0.5, 1.5};
    Vec Ainv(10);
    {
      // The dense inverse of kSpd by sweeping.
      Vec B = kSpd, work(4), diag(4);
      std::string mask(4, '0');
      tvlswp(B.data(), 0, 4, 4, mask.data(), work.data(), 1e-12, diag.data(), nullptr, 1);
      Ainv = B;
    }
    const Vec expect = matmul(matmul(fullOfSym(S, 4), fullOfSym(Ainv, 4), 4, 4, 4), fullOfSym(S, 4), 4, 4, 4);
    for (int withWork = 0; withWork < 2; withWork++) {
      Vec A = kSpd, inverse(10), work(20);
      tvlsias(S.data(), A.data(), 4, withWork ? work.data() : nullptr, inverse.data(), 1e-10);
      for (int i = 0; i < 4; i++)
        for (int j = 0; j <= i; j++) {
          EXPECT_NEAR(A[P(i, j)], expect[i * 4 + j], 1e-12) << withWork;
          EXPECT_NEAR(inverse[P(i, j)], Ainv[P(i, j)], 1e-13) << withWork;
        }
    }
  });
}

TEST(TvlPacked, QuadraticFormsSkipZeroEntries) {
  qortest::runInStep([&] {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Vec x = {1, 0, -2, 0.5};
    double expect = 0;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) expect += x[i] * sym(kSpd, i, j) * x[j];
    EXPECT_NEAR(tvlq1(x.data(), kSpd.data(), 4, 2.5), 2.5 * expect, 1e-13);
    // A NaN in the packed row of a zero entry does not reach the result.
    Vec A = kSpd;
    A[P(1, 0)] = A[P(1, 1)] = nan;
    EXPECT_NEAR(tvlq1(x.data(), A.data(), 4, 2.5), 2.5 * expect, 1e-13);
    Vec zero(4, 0.0);
    EXPECT_EQ(tvlq1(zero.data(), A.data(), 4, 3), 0.0);
    EXPECT_EQ(tvlq1(x.data(), A.data(), 0, 3), 0.0);
    // Both builds give the same bits on a random case.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    Vec y(50), B(50 * 51 / 2);
    for (double& v : y) v = u(rng) > 0.3 ? u(rng) : 0.0;
    for (double& v : B) v = u(rng);
    const double g = tvlq1Generic(y.data(), B.data(), 50, 1.5);
    EXPECT_EQ(tvlq1(y.data(), B.data(), 50, 1.5), g);
    if (tvlq1Wide) {
      EXPECT_EQ(tvlq1Wide(y.data(), B.data(), 50, 1.5), g);
    }
  });
}

TEST(TvlPacked, PredictionVarianceFormOfBothLayouts) {
  qortest::runInStep([&] {
    // p = 2 fixed columns, q = 2 random columns, two subjects; the second
    // subject's rows. Separate blocks: x'Cx + z'G_1 z + 2 z'B_1 x.
    TvlProcState s{};
    s.xColumns = 2;
    s.subjectRandomColumns = 2;
    s.subjectCount = 2;
    s.mmeBlockSize = 3;
    Vec C = {2, 0.5, 1}, G = {9, 9, 9, 3, 0.25, 1.5}, B = {9, 9, 9, 9, 0.1, -0.2, 0.3, 0.4};
    s.randomBlocks = G.data();
    s.crossBlocks = B.data();
    const Vec x = {1, 2}, z = {-1, 0.5};
    const double xCx = 2 + 2 * 0.5 * 2 + 4;
    const double zGz = 3 - 2 * 0.25 * 0.5 + 1.5 * 0.25;
    const double zBx = (-1 * 0.1 + 0.5 * 0.3) * 1 + (-1 * -0.2 + 0.5 * 0.4) * 2;
    Vec work(8);
    EXPECT_NEAR(tvlzxq(&s, x.data(), z.data(), C.data(), 1, work.data(), 2), 2 * (xCx + zGz + 2 * zBx), 1e-14);
    // One combined matrix of order p + 2q holding the same blocks.
    s.combinedMme = 1;
    s.combinedOrder = 6;
    Vec M(21, 0.0);
    auto put = [&](int i, int j, double v) { M[P(i, j)] = v; };
    put(0, 0, 2), put(1, 0, 0.5), put(1, 1, 1);
    put(4, 4, 3), put(5, 4, 0.25), put(5, 5, 1.5);
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) put(4 + r, c, B[4 + r * 2 + c]);
    put(2, 2, 7);  // the first subject's block: outside the row, no part of the form
    work.assign(8, 99.0);
    EXPECT_NEAR(tvlzxq(&s, x.data(), z.data(), M.data(), 1, work.data(), 2), 2 * (xCx + zGz + 2 * zBx), 1e-14);
  });
}

TEST(TvlPacked, BlockCopiesAndProducts) {
  qortest::runInStep([&] {
    // tvlrsr: rows of a wider matrix (stride 3, first 2 columns) times S.
    const Vec A = {1, 2, 9, 0, -1, 9, 3, 1, 9};
    const Vec S = {2, 0.5, 1};
    Vec Pk(6, 1.0);
    tvlrsr(A.data(), S.data(), Pk.data(), 3, 2, 3, 0);
    auto aSa = [&](int i, int j) {
      double t = 0;
      for (int k = 0; k < 2; k++)
        for (int l = 0; l < 2; l++) t += A[i * 3 + k] * sym(S, k, l) * A[j * 3 + l];
      return t;
    };
    for (int i = 0; i < 3; i++)
      for (int j = 0; j <= i; j++) EXPECT_NEAR(Pk[P(i, j)], aSa(i, j), 1e-14);
    Vec Padd = Pk;
    tvlrsr(A.data(), S.data(), Padd.data(), 3, 2, 3, -2);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(Padd[i], -Pk[i], 1e-14);

    // tvlrtrs skips a row with a missing value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Vec R = {1, 2, nan, 1, 3, -1};
    Vec T(3, 5.0);
    tvlrtrs(R.data(), 3, 2, T.data());
    EXPECT_EQ(T, (Vec{10, -1, 5}));

    // tvlmss and tvlmrs into a packed 4 x 4 at offset 1; tvlmrr into a dense 3 x 4.
    Vec B(10, 0.0);
    tvlmss(S.data(), 2, B.data(), 1, 0);
    tvlmss(S.data(), 2, B.data(), 1, 1);
    EXPECT_EQ(B[P(1, 1)], 4);
    EXPECT_EQ(B[P(2, 1)], 1);
    EXPECT_EQ(B[P(2, 2)], 2);
    const Vec Rr = {7, 8};
    tvlmrs(Rr.data(), 1, 2, B.data(), 3, 1, 0);
    EXPECT_EQ(B[P(3, 1)], 7);
    EXPECT_EQ(B[P(3, 2)], 8);
    EXPECT_EQ(B[P(3, 0)], 0);
    Vec D(12, 0.0);
    tvlmrr(Rr.data(), 1, 2, D.data(), 0, 4, 2, 1, 0);
    tvlmrr(Rr.data(), 1, 2, D.data(), 0, 4, 2, 1, 1);
    EXPECT_EQ(D[2 * 4 + 1], 14);
    EXPECT_EQ(D[2 * 4 + 2], 16);

    // tvlrra, tvlrtra, tvllr, tvlcoli against dense products.
    const Vec X = {1, 2, 3, 4, 5, 6};     // 3 x 2
    const Vec Y = {1, -1, 0.5, 2, 0, 1};  // 2 x 3
    Vec Z(9, 1.0);
    EXPECT_EQ(tvlrra(X.data(), Y.data(), Z.data(), 3, 2, 3, 0), 3);
    EXPECT_EQ(Z, matmul(X, Y, 3, 2, 3));
    tvlrra(X.data(), Y.data(), Z.data(), 3, 2, 3, 1);
    Vec twice = matmul(X, Y, 3, 2, 3);
    for (double& v : twice) v *= 2;
    EXPECT_EQ(Z, twice);
    const Vec W = {1, 0, 2, 1, -1, 3};  // 3 x 2
    Vec AtB(4, 0.0);
    tvlrtra(X.data(), W.data(), AtB.data(), 3, 2, 2, 0);
    Vec Xt = {1, 3, 5, 2, 4, 6};
    EXPECT_EQ(AtB, matmul(Xt, W, 2, 3, 2));
    const Vec L = {2, 1, 3};  // lower triangle of order 2
    Vec LR(6);
    tvllr(L.data(), Y.data(), LR.data(), 2, 3);
    EXPECT_EQ(LR, matmul(denseOfLower(L, 2), Y, 2, 2, 3));
    Vec col(3);
    tvlcoli(X.data(), 3, 2, 1, col.data());
    EXPECT_EQ(col, (Vec{2, 4, 6}));
  });
}

TEST(TvlPacked, MasksAndProbabilities) {
  qortest::runInStep([&] {
    const char mask[] = "1010";
    Vec full = {9, 9, 9, 9}, packed = {1, 2};
    tvlpup(full.data(), packed.data(), mask, 4, 'u', 0, 2);
    EXPECT_EQ(full, (Vec{2, 9, 4, 9}));
    tvlpup(full.data(), packed.data(), mask, 4, 'u', 1, 1);
    EXPECT_EQ(full, (Vec{3, 9, 6, 9}));
    tvlpup(full.data(), packed.data(), mask, 4, 'p', 0, 0.5);
    EXPECT_EQ(packed, (Vec{1.5, 3}));
    tvlpup(full.data(), packed.data(), mask, 4, 'p', 1, 1);
    EXPECT_EQ(packed, (Vec{4.5, 9}));
    // The 2 x 2 matrix of rows 0 and 2 expanded to order 4.
    const Vec reduced = {1, 2, 3};
    Vec out(10, 7.0);
    tvlpupm(reduced.data(), out.data(), mask, 4);
    EXPECT_EQ(out, (Vec{1, 0, 0, 2, 0, 3, 0, 0, 0, 0}));

    const double eps = 1e-6;
    struct Case {
      Vec p;
      int16_t ordered;
      int32_t expect;
    } cases[] = {
        {{0.2, 0.3}, 0, 0},       {{0.2, 0.2 + eps / 2}, 0, 0}, {{0.2, 0.2 + eps / 2}, 1, 1},
        {{0.2, eps / 2}, 0, 1},   {{1 - eps / 2}, 0, 1},        {{std::nan("")}, 0, 0},
        {{0.1, 0.4, 0.75}, 1, 0}, {{0.4, 0.1}, 1, 1},
    };
    for (const Case& c : cases)
      EXPECT_EQ(tvlchpr(c.p.data(), (int32_t)c.p.size(), c.ordered, eps), c.expect) << c.p[0] << " " << c.ordered;
  });
}
