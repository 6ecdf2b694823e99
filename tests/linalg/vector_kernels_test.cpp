// Vector kernels: packed indexing, the cases the kernels must get exactly, the
// packed walkers against dense references, and the two processor forms.
#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "linalg_fixtures.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/status.h"

using namespace linalgtest;

// Checks the vector kernels and the packed lower-triangle indexing they walk over. Small inputs
// pin exact results and edge cases, and seeded random inputs are compared with plain loops, with
// cblas_ddot or with another form of the same kernel. Where two forms must do the same arithmetic
// the comparison is exact, often bit for bit; where additions may be reordered it allows a small
// tolerance. A change in summation order inside a kernel can therefore break the exact checks
// though the result is still accurate.
TEST(PackedIndex, BothOrdersAndLargeRows) {
  // The larger index is taken as the row whichever comes first: 5 * 6 / 2 + 3 = 18.
  EXPECT_EQ(zisub(3, 5), 18);
  EXPECT_EQ(zisub(5, 3), 18);
  EXPECT_EQ(zisub(0, 0), 0);
  EXPECT_EQ(zisub(2, 2), 5);  // diagonal at i(i+3)/2
  // Row 70000: i(i+1)/2 is past 2^31 - 1 and must be exact.
  EXPECT_EQ(zisub(70000, 12), 70000LL * 70001 / 2 + 12);
  // About 2.3e18, which still fits a signed 64-bit integer, as does the product before halving.
  EXPECT_EQ(zisub(2147483000, 2147483000), 2147483000LL * 2147483001LL / 2 + 2147483000LL);
}

TEST(VectorKernels, LengthsBelowOneDoNothing) {
  double x[2] = {1, 2}, y[2] = {3, 4};
  EXPECT_EQ(hzinner(x, y, 0), 0.0);
  EXPECT_EQ(hzinner(x, y, -3), 0.0);
  EXPECT_EQ(hzvdot11(x, y, 0), 0.0);
  EXPECT_EQ(zvamx(x, 0), 0.0);
  EXPECT_EQ(zvenorm(0, 1, x), 0.0);
  hzvaxpy(y, y, x, 0, 5.0);
  hzvxay11(y, x, -1, 5.0);
  EXPECT_EQ(y[0], 3.0);
  EXPECT_EQ(y[1], 4.0);
}

TEST(VectorKernels, BlasHandOffAtFiveHundred) {
  std::mt19937_64 g(1);
  auto x = RandomVector(g, 500), y = RandomVector(g, 500);
  // Exact equality: at length 500 the kernels must return the very bits of one cblas_ddot call.
  EXPECT_EQ(hzinner(x.data(), y.data(), 500), cblas_ddot(500, x.data(), 1, y.data(), 1));
  EXPECT_EQ(hzvdot11(x.data(), y.data(), 500), cblas_ddot(500, x.data(), 1, y.data(), 1));
}

// OpenBLAS shares a dot product longer than 10000 out over its threads:
// given in pieces the result is the same bits whatever their number.
TEST(VectorKernels, LongDotsDoNotFollowTheBlasThreadCount) {
  std::mt19937_64 g(7);
  // Three whole pieces and a tail of 77, so the last call is a short one.
  const int n = 3 * ZV_DOT_BLAS_PIECE + 77;
  auto x = RandomVector(g, n), y = RandomVector(g, n);
  // The reference starts from the first piece and adds the others in ascending order; another
  // order could round differently and fail the exact comparison.
  double pieces = cblas_ddot(ZV_DOT_BLAS_PIECE, x.data(), 1, y.data(), 1);
  for (int at = ZV_DOT_BLAS_PIECE; at < n; at += ZV_DOT_BLAS_PIECE)
    pieces += cblas_ddot(std::min<int>(ZV_DOT_BLAS_PIECE, n - at), x.data() + at, 1, y.data() + at, 1);
  // The OpenBLAS thread count is process-wide, so it is put back for the tests that follow.
  const int saved = openblas_get_num_threads();
  for (int threads : {1, 4}) {
    openblas_set_num_threads(threads);
    EXPECT_EQ(hzinner(x.data(), y.data(), n), pieces) << threads;
    EXPECT_EQ(hzvdot11(x.data(), y.data(), n), pieces) << threads;
  }
  openblas_set_num_threads(saved);
}

TEST(VectorKernels, SpecialCases) {
  std::vector<double> y = {1, -2, 3.5};
  // Source and destination are one array, so each element must be read before it is overwritten: 1
  // + 2 * 1 = 3.
  hzvxay11(y.data(), y.data(), 3, 2.0);  // y + 2y
  EXPECT_EQ(y, (std::vector<double>{3, -6, 10.5}));
  std::vector<double> same = y;
  hzvxay11(y.data(), same.data(), 3, 0.0);
  EXPECT_EQ(y, same);

  double v1[2] = {3, 4}, zero[3] = {0, 0, 0}, big[2] = {1e300, 1e300};
  EXPECT_DOUBLE_EQ(zvenorm(2, 1, v1), 5.0);
  EXPECT_EQ(zvenorm(3, 1, zero), 0.0);
  // 1e300 squared overflows a double, so the norm cannot be a plain root of a sum of squares.
  // Dividing by 1e300 brings the result to a size where 1e-15 is a usable tolerance.
  EXPECT_NEAR(zvenorm(2, 1, big) / 1e300, std::sqrt(2.0), 1e-15);
  // Stride 2 must read 3 and 4 only; a 99 picked up by mistake would spoil the 5.
  double strided[4] = {3, 99, 4, 99};
  EXPECT_DOUBLE_EQ(zvenorm(2, 2, strided), 5.0);

  double rx[2] = {1, 2}, ry[2] = {5, 6};
  // With cosine 0 and sine 1 the rotation gives x the old y, and y the negated old x.
  zvrotg(rx, 1, ry, 1, 2, 0.0, 1.0);
  EXPECT_EQ(rx[0], 5.0);
  EXPECT_EQ(rx[1], 6.0);
  EXPECT_EQ(ry[0], -1.0);
  EXPECT_EQ(ry[1], -2.0);
}

TEST(Crossproduct, ZscpSkipsMissingAndZeroWeights) {
  const double x[3] = {1, 0, 2};
  std::vector<double> S(6, 0.0);
  EXPECT_EQ(zscp(x, 3, S.data(), 1.0), 1);
  // The packed form of xx' for x = (1, 0, 2) is 1; 0, 0; 2, 0, 4.
  EXPECT_EQ(S, (std::vector<double>{1, 0, 0, 2, 0, 4}));  // row 1 untouched

  std::vector<double> before = S;
  EXPECT_EQ(zscp(x, 3, S.data(), 0.0), 0);
  EXPECT_EQ(zscp(x, 3, S.data(), qorMissing()), 0);
  const double withMissing[3] = {1, qorMissingOf('A'), 2};
  // One missing element drops the whole observation: the return is 0 and not even the products of
  // the valid elements may reach S.
  EXPECT_EQ(zscp(withMissing, 3, S.data(), 1.0), 0);
  EXPECT_EQ(S, before);
}

// The sparse forms give the dense form's bits: rows with few nonzeros, a row
// with none, rows past the dense form's long updates, an infinite value;
// zscpSparseAt told the places that may be nonzero (some of them zeros, a
// missing value among them).
TEST(Crossproduct, ZscpSparseMatchesDenseBitForBit) {
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int n : {1, 7, 57, 249, 300}) {
    std::vector<double> dense(n * (n + 1) / 2, 0.0), sparse = dense, placed = dense;
    for (int obs = 0; obs < 40; obs++) {
      std::vector<double> x(n, 0.0);
      std::vector<int32_t> at;
      // Observations 0, 9, 18, 27 and 36 skip this loop and stay all zero.
      for (int k = 0; k < 6 && obs % 9 != 0; k++) {
        const int i = (int)(g() % n);
        // The first place gets an exact 1 and the fourth an explicit 0, so a listed place can hold
        // a zero. A place drawn twice keeps the later value.
        x[i] = k == 0 ? 1.0 : k == 3 ? 0.0 : u(g);
        at.push_back(i);
      }
      if (obs == 17) x[n - 1] = std::numeric_limits<double>::infinity();
      // at.back() needs a nonempty list; 23 is no multiple of 9, so the loop above has filled it.
      if (obs == 23) x[at.back()] = qorMissing();
      // The last place is listed for every observation, which covers the infinity stored there at
      // 17. Sorting and removing duplicates then gives zscpSparseAt distinct places in ascending
      // order.
      at.push_back(n - 1);
      std::sort(at.begin(), at.end());
      at.erase(std::unique(at.begin(), at.end()), at.end());
      const double w = obs % 5 == 0 ? 2.5 : 1.0;
      const int32_t want = zscp(x.data(), n, dense.data(), w);
      EXPECT_EQ(zscpSparse(x.data(), n, sparse.data(), w), want);
      EXPECT_EQ(zscpSparseAt(x.data(), n, at.data(), (int32_t)at.size(), placed.data(), w), want) << obs;
      if (obs == 17) {  // the NaNs of inf x 0 land in the same places
        for (size_t k = 0; k < dense.size(); k++) {
          EXPECT_EQ(std::isnan(dense[k]), std::isnan(sparse[k]));
          EXPECT_EQ(std::isnan(dense[k]), std::isnan(placed[k]));
        }
        // NaNs would stay in the sums for good, so all three restart from zero and the byte
        // comparison at the end covers what observations 18 to 39 add.
        for (auto* S : {&dense, &sparse, &placed}) std::fill(S->begin(), S->end(), 0.0);
      }
    }
    for (size_t k = 0; k < dense.size(); k++) {
      // Comparing the eight bytes also tells 0.0 from -0.0.
      ASSERT_EQ(std::memcmp(&dense[k], &sparse[k], 8), 0) << n << " " << k;
      ASSERT_EQ(std::memcmp(&dense[k], &placed[k], 8), 0) << n << " " << k;
    }
  }
  const double missing[2] = {1, qorMissing()};
  std::vector<double> S(3, 0.0);
  EXPECT_EQ(zscpSparse(missing, 2, S.data(), 1.0), 0);
  EXPECT_EQ(zscpSparse(missing, 1, S.data(), 0.0), 0);
  EXPECT_EQ(S, std::vector<double>(3, 0.0));
}

// The packed walkers read the right elements: compare with dense sums.
TEST(VectorKernels, PackedWalkersMatchDense) {
  std::mt19937_64 g(7);
  const int n = 9;
  auto A = RandomVector(g, n * (n + 1) / 2), B = RandomVector(g, n * (n + 1) / 2);
  auto y = RandomVector(g, 3 * n);
  for (int k = 0; k < n; k++)
    for (int len : {1, k, k + 1, n}) {
      // k = 0 puts a length of 0 in the list. Lengths k and k + 1 stop just before and just on the
      // diagonal, where the walk turns from along row k to down column k.
      if (len < 1) continue;
      double dense = 0, denseStrided = 0, lower = 0;
      for (int j = 0; j < len; j++) {
        dense += A[Pos(k, j)] * y[j];
        denseStrided += A[Pos(k, j)] * y[3 * j];
        // zvdott1 starts at the diagonal and goes down column k, so only places from k on count,
        // and a length of k or less sums to 0.
        if (j >= k) lower += A[Pos(j, k)] * y[j];
      }
      EXPECT_NEAR(zvdots1(&A[Pos(k, 0)], k, y.data(), len), dense, 1e-14) << k << " " << len;
      EXPECT_NEAR(zvdotsj(&A[Pos(k, 0)], k, y.data(), 3, len), denseStrided, 1e-14);
      EXPECT_NEAR(zvdott1(&A[Pos(k, k)], k, y.data(), len), lower, 1e-14);
      for (int j = 0; j < n; j++) {
        double ss = 0;
        for (int l = 0; l < len; l++) ss += A[Pos(k, l)] * B[Pos(j, l)];
        EXPECT_NEAR(zvdotss(&A[Pos(k, 0)], k, &B[Pos(j, 0)], j, len), ss, 1e-14);
      }
    }
}

// Generic and processor-specific forms compute the same function: sums to
// 1e-13 relative (another order of addition), element-wise results bit for bit.
TEST(VectorKernels, GenericAndWideFormsAgree) {
  if (!zvWideKernels) GTEST_SKIP() << "no processor-specific form on this platform";
  const VectorKernels& G = zvGenericKernels;
  const VectorKernels& W = *zvWideKernels;
  std::mt19937_64 g(11);
  // The 1e-300 floor keeps two zeros from giving 0 / 0.
  auto rel = [](double a, double b) { return std::fabs(a - b) / std::fmax(1e-300, std::fmax(std::fabs(a), std::fabs(b))); };
  for (int n : {1, 3, 7, 8, 16, 17, 33, 250, 499, 500, 1001, 1200}) {
    // All values lie between 0.5 and 2, so sums have no cancellation and a relative bound of 1e-13
    // is meaningful.
    auto x = RandomVector(g, (size_t)n * 2, 0.5, 2.0), y = RandomVector(g, (size_t)n * 2, 0.5, 2.0);
    // A middle row makes the packed walk run partly along the row and partly down the column for
    // all but the shortest lengths.
    const int k = n / 2;
    auto P = RandomVector(g, (size_t)n * (n + 1) / 2, 0.5, 2.0);
    EXPECT_LT(rel(G.hzinner(x.data(), y.data(), n), W.hzinner(x.data(), y.data(), n)), 1e-13) << n;
    EXPECT_LT(rel(G.hzvdot11(x.data(), y.data(), n), W.hzvdot11(x.data(), y.data(), n)), 1e-13);
    EXPECT_LT(rel(G.zvdotj1(x.data(), 2, y.data(), n), W.zvdotj1(x.data(), 2, y.data(), n)), 1e-13);
    EXPECT_LT(rel(G.zvdots1(&P[Pos(k, 0)], k, y.data(), n), W.zvdots1(&P[Pos(k, 0)], k, y.data(), n)), 1e-13);
    EXPECT_LT(rel(G.zvsum(x.data(), n), W.zvsum(x.data(), n)), 1e-13);
    EXPECT_LT(rel(G.zvenorm(n, 1, x.data()), W.zvenorm(n, 1, x.data())), 1e-13);
    // zvamx and zvasumj are held to exact equality, unlike the sums above.
    EXPECT_EQ(G.zvamx(x.data(), n), W.zvamx(x.data(), n));
    EXPECT_EQ(G.zvasumj(x.data(), 2, n), W.zvasumj(x.data(), 2, n));

    // First with the destination equal to an operand, then with a separate one. Being 2n long, a1
    // and a2 would also show a form that writes past n elements.
    std::vector<double> a1 = y, a2 = y, o1(n), o2(n);
    G.hzvaxpy(a1.data(), a1.data(), x.data(), n, -0.37);
    W.hzvaxpy(a2.data(), a2.data(), x.data(), n, -0.37);
    EXPECT_EQ(a1, a2);
    G.hzvaxpy(o1.data(), y.data(), x.data(), n, 1.7);
    W.hzvaxpy(o2.data(), y.data(), x.data(), n, 1.7);
    EXPECT_EQ(o1, o2);
    a1 = y, a2 = y;
    G.hzvxay11(a1.data(), x.data(), n, 0.3);
    W.hzvxay11(a2.data(), x.data(), n, 0.3);
    EXPECT_EQ(a1, a2);
    G.zvscl11(o1.data(), x.data(), n, 3.0);
    W.zvscl11(o2.data(), x.data(), n, 3.0);
    EXPECT_EQ(o1, o2);
    G.zvsca11(o1.data(), x.data(), n, 3.0);
    W.zvsca11(o2.data(), x.data(), n, 3.0);
    EXPECT_EQ(o1, o2);
    G.zvxy111(o1.data(), x.data(), y.data(), n);
    W.zvxy111(o2.data(), x.data(), y.data(), n);
    EXPECT_EQ(o1, o2);
  }
}

TEST(VectorKernels, MaxPassesOverNaN) {
  double x[9] = {1, std::numeric_limits<double>::quiet_NaN(), -7, 2, 3, 4, 5, 6, 0.5};
  // zvamx returns the largest magnitude, 7 from -7. The NaN comes before it, so a maximum that
  // took up the NaN could lose the later elements.
  EXPECT_EQ(zvGenericKernels.zvamx(x, 9), 7.0);
  if (zvWideKernels) {
    EXPECT_EQ(zvWideKernels->zvamx(x, 9), 7.0);
  }
}

TEST(VectorKernels, LargestElementPassesOverMissingValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double x[5] = {nan, -3, 2.5, nan, -1};
  // zvmx goes by signed value: 2.5 wins although -3 is larger in magnitude.
  EXPECT_EQ(zvmx(x, 5), 2.5);
  const double neg[3] = {-4, -2, -9};
  // A search that started from 0 would wrongly return 0 here.
  EXPECT_EQ(zvmx(neg, 3), -2.0);
  // With nothing but missing values, or no elements, there is no largest one and the result is
  // NaN.
  EXPECT_TRUE(std::isnan(zvmx(x, 1)));
  EXPECT_TRUE(std::isnan(zvmx(x, 0)));
}
