// The sequential factorizations, triangular inverse and products, and the small
// kernels; the generic and wide builds agree.
#include "la_fixtures.h"
#include "numerics/la_kernels_internal.h"

// Checks the dense kernels in two ways: against LAPACK results or hand-worked numbers, and the
// generic build against the wide one. Matrices are column-major and many kernels overwrite their
// arguments, so the tests work on copies and keep the input or the reference factor for
// comparison. The factorizations report through a status: 0 is success, 5 a refused pivot and 8 a
// diagonal entry that is too large. In several tests one kernel's output is the next one's input,
// so an early error shows again further down.
extern "C" void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info);

// The fifth argument decides what happens to a pivot within the tolerance: with 0 the marker
// replaces it and factoring goes on, with 1 the call returns 5. A clearly negative pivot such as
// -1 gives 5 even with 0.
TEST(LaKernels, PivotRulesOfTheFactorizations) {
  const double marker = laSingularMarker();
  uint64_t bits;
  std::memcpy(&bits, &marker, 8);
  // All mantissa bits are set under a binary exponent of 255, so the marker is the largest double
  // below 2^256.
  EXPECT_EQ(bits, 0x4FEFFFFFFFFFFFFFull);
  EXPECT_EQ(marker, 1.1579208923731618e77);
  // A(1,1) - A(1,0)^2 / A(0,0) = 0.
  for (int upper : {0, 1}) {
    std::vector<double> A = {4, 2, 2, 1};
    auto f = upper ? LA_DenseCholeskyUFactorize : LA_DenseCholeskyFactorize;
    // The input is symmetric, so the same four numbers serve the lower and the upper variant. The
    // first pivot becomes sqrt(4) = 2 and the last one takes the marker.
    EXPECT_EQ(f(2, A.data(), 2, nullptr, 0, 1e-8), 0);
    EXPECT_EQ(A[3], marker);
    EXPECT_EQ(A[0], 2.0);
    std::vector<double> B = {4, 2, 2, 1};
    EXPECT_EQ(f(2, B.data(), 2, nullptr, 1, 1e-8), 5);
    std::vector<double> C = {-1, 0, 0, 1};
    EXPECT_EQ(f(2, C.data(), 2, nullptr, 0, 1e-8), 5);
    std::vector<double> D = {1e38, 0, 0, 1};
    EXPECT_EQ(f(2, D.data(), 2, nullptr, 0, 1e-8), 8);
    EXPECT_EQ(D[0], 1e38);  // no square root taken
    // Order 0 succeeds without looking at the array, which still holds the entry that just gave 8.
    EXPECT_EQ(f(0, D.data(), 1, nullptr, 0, 1e-8), 0);
  }
  std::vector<float> S = {4, 2, 2, 1};
  EXPECT_EQ(LA_DenseCholeskyFactorizeSingle(2, S.data(), 2, nullptr, 0, 1e-4f), 0);
  // The single-precision marker is 2^32. The size limit is lower too: 1e9 is already refused with
  // 8 below.
  EXPECT_EQ(S[3], 4294967296.0f);
  std::vector<float> S8 = {1e9f, 0, 0, 1};
  EXPECT_EQ(LA_DenseCholeskyFactorizeSingle(2, S8.data(), 2, nullptr, 0, 1e-4f), 8);
}

// The recursion (n = 97 splits 48/49, n = 300 two levels) gives LAPACK's factor,
// in both triangles and in single precision; a tolerance vector acts across the split.
TEST(LaKernels, RecursiveFactorsEqualLapack) {
  for (int n : {97, 300}) {
    auto A = latest::RandomSpd(n, n);
    auto ref = latest::Potrf(A, n);
    auto L = A;
    ASSERT_EQ(LA_DenseCholeskyFactorize(n, L.data(), n, nullptr, 0, 1e-8), 0);
    // The factor is cut to its lower triangle first, because ref has zeros above the diagonal
    // while L started as a full copy of A.
    EXPECT_LE(latest::RelFrob(latest::Lower(L, n, n), ref), 1e-13);
    auto U = A;
    ASSERT_EQ(LA_DenseCholeskyUFactorize(n, U.data(), n, nullptr, 0, 1e-8), 0);
    std::vector<double> Ut((size_t)n * n, 0.0);
    // With U = L', the transposed upper factor must equal the same reference. Only entries on and
    // above the diagonal are read.
    for (int j = 0; j < n; j++)
      for (int i = 0; i <= j; i++) Ut[j + (size_t)i * n] = U[i + (size_t)j * n];
    EXPECT_LE(latest::RelFrob(Ut, ref), 1e-13);
    std::vector<float> F(A.begin(), A.end());
    ASSERT_EQ(LA_DenseCholeskyFactorizeSingle(n, F.data(), n, nullptr, 0, 1e-4f), 0);
    double err = 0;
    for (int j = 0; j < n; j++)
      for (int i = j; i < n; i++) err = std::max(err, std::fabs(F[i + (size_t)j * n] - ref[i + (size_t)j * n]));
    EXPECT_LT(err, 1e-4);
    std::vector<double> tol(n, 0.0);
    // For n = 97 these are pivots 47 and 48, the last of the leading half and the first of the
    // trailing half. An offset error in handing the vector to the second half would mark the wrong
    // column.
    tol[n / 2 - 1] = 1e9;
    tol[n / 2] = 1e9;
    for (int upper : {0, 1}) {
      auto T = A;
      auto f = upper ? LA_DenseCholeskyUFactorize : LA_DenseCholeskyFactorize;
      // The vector takes the place of the scalar tolerance: if 1e30 counted, every pivot would be
      // marked, not just the two with 1e9.
      ASSERT_EQ(f(n, T.data(), n, tol.data(), 0, 1e30), 0);
      for (int i = 0; i < n; i++)
        EXPECT_EQ(T[i + (size_t)i * n] == laSingularMarker(), i == n / 2 - 1 || i == n / 2) << i;
    }
  }
}

// With the stop switch off a failing leading half is reported at once, and the
// inverse through the factor reports it instead of inverting a partial factor.
TEST(LaKernels, FailingLeadingHalfIsReported) {
  const int n = 200;
  auto A = latest::RandomSpd(n, 4);
  // Elimination only subtracts squares from this entry, so the pivot of column 10 is sure to be
  // negative, well inside the leading half.
  A[10 + 10 * (size_t)n] = -5;
  auto B = A;
  EXPECT_EQ(LA_DenseCholeskyFactorize(n, B.data(), n, nullptr, 0, 1e-8), 5);
  B = A;
  EXPECT_EQ(LA_FindInverseChol(n, B.data(), n, 0, 1e-8), 5);
  // The float copy is taken while the entry is still -5; the 1e39 set further down is beyond the
  // range of a float.
  std::vector<float> F(A.begin(), A.end());
  EXPECT_EQ(LA_DenseCholeskyFactorizeSingle(n, F.data(), n, nullptr, 0, 1e-4f), 5);
  A[10 + 10 * (size_t)n] = 1e39;
  B = A;
  EXPECT_EQ(LA_DenseCholeskyFactorize(n, B.data(), n, nullptr, 0, 1e-8), 8);
}

TEST(LaKernels, InverseAndProductsEqualLapack) {
  for (int n : {5, 200}) {
    auto A = latest::RandomSpd(n, 20 + n);
    auto L = latest::Potrf(A, n);
    // L^-1 (lower) and U^-1 (upper, U = L').
    auto X = L;
    int info = 0;
    ASSERT_EQ(LA_FindInverseTriang('L', n, X.data(), n), 0);
    auto R = L;
    dtrtri_("L", "N", &n, R.data(), &n, &info);
    // This comparison has to come before the product step, which overwrites X with the inverse of
    // A.
    EXPECT_LE(latest::RelFrob(X, R), 1e-13);
    std::vector<double> U((size_t)n * n, 0.0), Ur;
    for (int j = 0; j < n; j++)
      for (int i = 0; i <= j; i++) U[i + (size_t)j * n] = L[j + (size_t)i * n];
    Ur = U;
    ASSERT_EQ(LA_FindInverseTriang('U', n, U.data(), n), 0);
    dtrtri_("U", "N", &n, Ur.data(), &n, &info);
    EXPECT_LE(latest::RelFrob(U, Ur), 1e-13);
    // L^-T L^-1 = A^-1 by the lower product; U^-1 U^-T is the same by the upper one.
    auto P = latest::Potrf(A, n);
    int info2 = 0;
    // P enters as the Cholesky factor and leaves with the lower triangle of the inverse of A,
    // which serves as reference for both products and for the one-call inverse.
    dpotri_("L", &n, P.data(), &n, &info2);
    auto inv = latest::Lower(P, n, n);
    ASSERT_EQ(LA_FormLtLorUUt('L', n, X.data(), n), 0);
    EXPECT_LE(latest::RelFrob(latest::Lower(X, n, n), inv), 1e-12);
    ASSERT_EQ(LA_FormLtLorUUt('U', n, U.data(), n), 0);
    std::vector<double> Ul((size_t)n * n, 0.0);
    for (int j = 0; j < n; j++)
      for (int i = 0; i <= j; i++) Ul[j + (size_t)i * n] = U[i + (size_t)j * n];
    EXPECT_LE(latest::RelFrob(Ul, inv), 1e-12);
    // L L' gives A back; the inverse through the factor gives A^-1.
    auto M = L;
    // L itself has stayed unchanged, since every kernel so far got a copy; the solve below still
    // needs it as the factor.
    LA_FormLLt(n, M.data(), n);
    EXPECT_LE(latest::RelFrob(latest::Lower(M, n, n), latest::Lower(A, n, n)), 1e-13);
    auto C = A;
    ASSERT_EQ(LA_FindInverseChol(n, C.data(), n, 0, 1e-8), 0);
    EXPECT_LE(latest::RelFrob(latest::Lower(C, n, n), inv), 1e-12);
    // Solve against the inverse.
    std::vector<double> b(n), x(n, 0.0);
    for (int i = 0; i < n; i++) b[i] = 1.0 / (1 + i);
    auto y = b;
    LA_DenseCholeskySolve(n, L.data(), y.data());
    auto full = P;
    // P holds the inverse in its lower triangle only, so it is mirrored before the plain
    // matrix-vector product reads all n columns.
    LA_ConvertDenseSymLowerToFullLapack(n, full.data(), n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) x[i] += full[i + (size_t)j * n] * b[j];
    for (int i = 0; i < n; i++) EXPECT_NEAR(y[i], x[i], 1e-12 * (1 + std::fabs(x[i])));
  }
}

// The lower inverse of order 200 works on blocks [104, 200), [8, 104), [0, 8): a
// matrix whose only non-zeros outside the diagonal sit in rows 104.. of columns
// 100..103 mixes those blocks, and the result still inverts it.
TEST(LaKernels, LowerInverseBlocksFromTheBottom) {
  const int n = 200;
  std::vector<double> L((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++) L[i + (size_t)i * n] = 2.0 + (i % 5);
  for (int j = 100; j < 104; j++)
    for (int i = 104; i < n; i++) L[i + (size_t)j * n] = 0.01 * ((i * 7 + j) % 11 - 5);
  // The subdiagonal also links rows 7 and 8, the other block border, and it replaces the small
  // value just set at (104, 103).
  for (int i = 1; i < n; i++) L[i + (size_t)(i - 1) * n] = 0.5;
  auto X = L;
  LA_FindInverseTriang('L', n, X.data(), n);
  double err = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      long double s = 0;
      // Both factors are lower triangular, so only k from j to i can contribute to entry (i, j) of
      // L X.
      for (int k = j; k <= i; k++) s += (long double)L[i + (size_t)k * n] * X[k + (size_t)j * n];
      err = std::max(err, (double)std::fabs(s - (i == j ? 1.0L : 0.0L)));
    }
  EXPECT_LT(err, 1e-13);
}

TEST(LaKernels, SmallKernels) {
  double a = -3, b = 4, c = 0, s = 0;
  // The length is sqrt(9 + 16) = 5, so c = -3/5 and s = 4/5, and b is left at 0. For two zeros the
  // result is the identity rotation, with no division by the zero length.
  my_drotg(&a, &b, &c, &s);
  EXPECT_DOUBLE_EQ(a, 5);
  EXPECT_DOUBLE_EQ(c, -0.6);
  EXPECT_DOUBLE_EQ(s, 0.8);
  EXPECT_EQ(b, 0);
  a = 0, b = 0;
  my_drotg(&a, &b, &c, &s);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(s, 0);

  const std::vector<double> M = {1, 2, 3, 4, 5, 6};  // 3 x 2
  std::vector<double> T(6, 0), C(6, 0);
  my_copyTransposedMatrix(3, 2, M.data(), 3, T.data(), 2);
  EXPECT_EQ(T, (std::vector<double>{1, 4, 2, 5, 3, 6}));
  my_copyMatrix(3, 2, M.data(), 3, C.data(), 3);
  EXPECT_EQ(C, M);
  my_subtractMatrix(3, 2, M.data(), 3, C.data(), 3);
  EXPECT_EQ(C, std::vector<double>(6, 0.0));
  std::vector<double> S = {1, 2, 3, 4}, D(4, 9);
  // The 9 in D shows that the element above the diagonal is not written; the upper copy then
  // brings in the 3.
  my_copyLowerMatrix(2, S.data(), 2, D.data(), 2);
  EXPECT_EQ(D, (std::vector<double>{1, 2, 9, 4}));
  my_copyUpperMatrix(2, S.data(), 2, D.data(), 2);
  EXPECT_EQ(D, (std::vector<double>{1, 2, 3, 4}));
  my_setMatrixToID(2, D.data(), 2);
  EXPECT_EQ(D, (std::vector<double>{1, 0, 0, 1}));
  std::vector<double> x = {1, 2}, y = {3, 4, 5}, O(6);
  my_outer_prod(2, 3, x.data(), y.data(), O.data());
  EXPECT_EQ(O, (std::vector<double>{3, 6, 4, 8, 5, 10}));
  // A - alpha x x' on the lower triangle, x scaled by alpha.
  std::vector<double> A = {10, 20, 0, 30}, xv = {1, 2};
  // With alpha = 2 the entries become 10 - 2 = 8, 20 - 4 = 16 and 30 - 8 = 22. The update uses the
  // unscaled x, although x comes back scaled.
  my_dsyr_dscal(2, xv.data(), A.data(), 2, 2.0);
  EXPECT_EQ(A, (std::vector<double>{8, 16, 0, 22}));
  EXPECT_EQ(xv, (std::vector<double>{2, 4}));
  // y = A diag(d) A' x.
  std::vector<double> G = {1, 0, 1, 1}, d = {2, 3}, xx = {1, 1}, yy(2);
  // A'x = (1, 2), scaled by d it is (2, 6), and A times that is (2 + 6, 6) = (8, 6).
  my_dgemdmv(2, 2, G.data(), 2, d.data(), xx.data(), yy.data());
  EXPECT_EQ(yy, (std::vector<double>{8, 6}));
}

TEST(LaKernels, GenericAndWideBuildsAgree) {
  // The null test comes first because the table is reached through a pointer. The wide kernels are
  // also left alone when the generic table is the active one.
  if (!laWideKernels || laActiveKernels() == &laGenericKernels) GTEST_SKIP() << "no wide build on this processor";
  const int n = 130;
  auto A = latest::RandomSpd(n, 77);
  std::vector<double> tol(n, 1e-8);
  auto g = A, w = A;
  EXPECT_EQ(laGenericKernels.factorL(n, g.data(), n, tol.data(), 0, 0), laWideKernels->factorL(n, w.data(), n, tol.data(), 0, 0));
  // Equality is exact here and below: both builds must round alike, so a change in the order of
  // operations in just one of them can fail the test.
  EXPECT_TRUE(g == w);
  laGenericKernels.inverseTriang('L', n, g.data(), n);
  laWideKernels->inverseTriang('L', n, w.data(), n);
  EXPECT_TRUE(g == w);
  std::vector<float> fg(A.begin(), A.end()), fw = fg;
  laGenericKernels.factorSingle(n, fg.data(), n, nullptr, 0, 1e-4f);
  laWideKernels->factorSingle(n, fw.data(), n, nullptr, 0, 1e-4f);
  EXPECT_TRUE(fg == fw);
  std::vector<double> x(n), y(n), og((size_t)n * n), ow((size_t)n * n), yg(n), yw(n);
  for (int i = 0; i < n; i++) x[i] = std::cos(i), y[i] = std::sin(i);
  laGenericKernels.outerProd(n, n, x.data(), y.data(), og.data());
  laWideKernels->outerProd(n, n, x.data(), y.data(), ow.data());
  EXPECT_TRUE(og == ow);
  laGenericKernels.dgemdmv(n, n, A.data(), n, y.data(), x.data(), yg.data());
  laWideKernels->dgemdmv(n, n, A.data(), n, y.data(), x.data(), yw.data());
  EXPECT_TRUE(yg == yw);
  auto sg = A, sw = A, xg = x, xw = x;
  // Each build gets its own copy of x, because the kernel scales it in place.
  laGenericKernels.dsyrDscal(n, xg.data(), sg.data(), n, 0.5);
  laWideKernels->dsyrDscal(n, xw.data(), sw.data(), n, 0.5);
  EXPECT_TRUE(sg == sw && xg == xw);
  laGenericKernels.subtractMatrix(n, n, A.data(), n, sg.data(), n);
  laWideKernels->subtractMatrix(n, n, A.data(), n, sw.data(), n);
  EXPECT_TRUE(sg == sw);
}
