// Parallel inverse and L'L product against LAPACK's inverse, and the dense sweep.
#include "la_fixtures.h"

using latest::Env;

namespace {
// dpotri takes the Cholesky factor, not A, and fills only the lower triangle of the inverse, so
// the result is cut to that triangle.
std::vector<double> Potri(const std::vector<double>& A, int n) {
  auto P = latest::Potrf(A, n);
  int info = 0;
  dpotri_("L", &n, P.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return latest::Lower(P, n, n);
}
}  // namespace

// With A = LL', the inverse is L^-T L^-1, so the factor is first inverted in place and then
// multiplied by its own transpose. For A = 4, L is 2, its inverse 0.5 and the product 0.25.
TEST(LaInverse, InverseThenProductEqualsLapackForEveryThreadCountAndStorage) {
  for (int n : {97, 400}) {
    const auto A = latest::RandomSpd(n, 300 + n);
    const auto ref = Potri(A, n);
    for (int T : {1, 2, 4, 8})
      for (int storage : {0, 1}) {
        Env e(T);
        // The fixed sizes leave a partial last block: 97 is 13 blocks of 7 and one of 6, and 400
        // is 8 blocks of 48 and one of 16. The size n + 1 added below makes the whole matrix a
        // single block.
        std::vector<int> sizes = {LA_GetOptimalBlockSizeDenseChol(n, storage, e.env), n < 100 ? 7 : 48};
        if (n < 100) sizes.push_back(n + 1);
        for (int nb : sizes) {
          SCOPED_TRACE(::testing::Message() << "n " << n << " T " << T << " storage " << storage << " nb " << nb);
          int st = -1;
          std::vector<double> F;
          latest::FactorWith(A, n, storage, nb, e.env, &st, nullptr, &F);
          ASSERT_EQ(st, 0);
          ASSERT_EQ(LA_ParallelFindInverseTriang(n, storage, nb, n, F.data(), e.env), 0);
          ASSERT_EQ(LA_ParallelFormLtL(n, storage, nb, n, F.data(), e.env), 0);
          std::vector<double> R((size_t)n * n, 0.0), work((size_t)n * n);
          if (storage == 0) {
            R = latest::Lower(F, n, n);
          } else if (nb >= n) {
            // Hybrid storage in a single block keeps the result in the upper triangle, so it is
            // read with the indices swapped.
            for (int j = 0; j < n; j++)
              for (int i = j; i < n; i++) R[i + (size_t)j * n] = F[j + (size_t)i * n];
          } else {
            // Several hybrid blocks are turned back into LAPACK's layout inside F, with work as
            // scratch space, before the lower triangle is taken.
            LA_ConvertSymHybridToLapack(n, nb, F.data(), work.data());
            R = latest::Lower(F, n, n);
          }
          EXPECT_LE(latest::RelFrob(R, ref), 1e-10);
        }
      }
  }
}

// Sweeping the first k columns leaves three results in one matrix. For rows (4, 2) and (2, 5) with
// k = 1 they are 1/4, -2/4 = -0.5 and 5 - 2 * 2/4 = 4.
TEST(LaInverse, SweepOfTheLeadingBlock) {
  const int n = 260, k = 180, m = n - k;
  const auto A = latest::RandomSpd(n, 8);
  // References: A11^-1, -A21 A11^-1 and A22 - A21 A11^-1 A12 by dgemm.
  std::vector<double> A11((size_t)k * k), A21((size_t)m * k), S((size_t)m * m);
  for (int j = 0; j < k; j++)
    for (int i = 0; i < k; i++) A11[i + (size_t)j * k] = A[i + (size_t)j * n];
  for (int j = 0; j < k; j++)
    for (int i = 0; i < m; i++) A21[i + (size_t)j * m] = A[k + i + (size_t)j * n];
  for (int j = 0; j < m; j++)
    for (int i = 0; i < m; i++) S[i + (size_t)j * m] = A[k + i + (size_t)(k + j) * n];
  auto inv = Potri(A11, k);
  // dgemm reads the full square, and Potri returns only the lower triangle, so the other half has
  // to be filled first.
  LA_ConvertDenseSymLowerToFullLapack(k, inv.data(), k);
  std::vector<double> B((size_t)m * k, 0.0);
  const double one = 1.0, minus = -1.0, zero = 0.0;
  dgemm_("N", "N", &m, &k, &k, &minus, A21.data(), &m, inv.data(), &k, &zero, B.data(), &m);
  // B already carries the minus sign, so adding B A21' to the copy of A22 in S subtracts the
  // product. This call needs B from the one before it.
  dgemm_("N", "T", &m, &m, &k, &one, B.data(), &m, A21.data(), &m, &one, S.data(), &m);
  for (int T : {1, 4}) {
    Env e(T);
    auto M = A;
    // The filler 'x' is neither mark, so a pivot left unmarked would show.
    std::vector<char> marks(k, 'x');
    ASSERT_EQ(LA_ParallelDenseSweepBlock(n, k, n, M.data(), nullptr, marks.data(), e.env), 0);
    EXPECT_EQ(std::string(marks.begin(), marks.end()), std::string(k, '1'));
    // The two diagonal blocks are compared in their lower triangles only, with zeros above in both
    // result and reference. R21 lies wholly below the diagonal and is compared in full.
    std::vector<double> R11((size_t)k * k, 0.0), R21((size_t)m * k), R22((size_t)m * m, 0.0), E11((size_t)k * k, 0.0),
        E22((size_t)m * m, 0.0);
    for (int j = 0; j < k; j++)
      for (int i = j; i < k; i++) R11[i + (size_t)j * k] = M[i + (size_t)j * n], E11[i + (size_t)j * k] = inv[i + (size_t)j * k];
    for (int j = 0; j < k; j++)
      for (int i = 0; i < m; i++) R21[i + (size_t)j * m] = M[k + i + (size_t)j * n];
    for (int j = 0; j < m; j++)
      for (int i = j; i < m; i++) R22[i + (size_t)j * m] = M[k + i + (size_t)(k + j) * n], E22[i + (size_t)j * m] = S[i + (size_t)j * m];
    EXPECT_LE(latest::RelFrob(R11, E11), 1e-10) << "T " << T;
    EXPECT_LE(latest::RelFrob(R21, B), 1e-10) << "T " << T;
    EXPECT_LE(latest::RelFrob(R22, E22), 1e-10) << "T " << T;
  }
  // k = n is the whole inverse; a leading block that is not positive definite fails.
  Env e(2);
  auto M = A;
  ASSERT_EQ(LA_ParallelDenseSweepBlock(n, n, n, M.data(), nullptr, nullptr, e.env), 0);
  EXPECT_LE(latest::RelFrob(latest::Lower(M, n, n), Potri(A, n)), 1e-10);
  // The sweep above overwrote M, so it is copied again before a negative diagonal entry is put
  // inside the leading block.
  M = A;
  M[3 + 3 * (size_t)n] = -1;
  EXPECT_EQ(LA_ParallelDenseSweepBlock(n, k, n, M.data(), nullptr, nullptr, e.env), 5);
}

TEST(LaInverse, SweepMarksASingularPivotAndGoesOn) {
  // Column 2 repeats column 1: pivot 2 is singular.
  const int n = 4, k = 3;
  // The first two pivots are 4 and 5 - 1 = 4. The third is 5 - 1 - 4 = 0, which gives the mark '0'
  // while the call still returns 0.
  std::vector<double> A = {4, 2, 2, 1, 2, 5, 5, 1, 2, 5, 5, 1, 1, 1, 1, 3};
  Env e(1);
  std::vector<char> marks(k);
  ASSERT_EQ(LA_ParallelDenseSweepBlock(n, k, n, A.data(), nullptr, marks.data(), e.env), 0);
  EXPECT_EQ(std::string(marks.begin(), marks.end()), "110");
  // The swept pivot is checked to be negligible, not exactly zero.
  EXPECT_LT(std::fabs(A[2 + 2 * n]), 1e-70);
}
