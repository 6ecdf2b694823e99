// Small numeric routines: the product, triangular solves, storage conversions,
// vector kernels, the key comparison and decimal text; the generic and the wide
// builds agree.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qor/numerics/small_kernels.h"

namespace {

std::vector<double> Random(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(g);
  return v;
}

// Independent product: long double sums.
std::vector<double> Product(const std::vector<double>& A, const std::vector<double>& B, int m, int n, int p) {
  std::vector<double> C(m * p);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < p; j++) {
      long double s = 0;
      for (int k = 0; k < n; k++) s += (long double)A[i * n + k] * B[k * p + j];
      C[i * p + j] = (double)s;
    }
  return C;
}

TEST(SmallKernels, ProductByLoopAndByBlas) {
  for (int p : {9, 10, 23}) {
    const int m = 10, n = 10;
    auto A = Random(m * n, 1), B = Random(n * p, 2);
    std::vector<double> C(m * p, 5.0);
    hzmmult(C.data(), A.data(), B.data(), m, n, p);
    auto ref = Product(A, B, m, n, p);
    for (int i = 0; i < m * p; i++) EXPECT_NEAR(C[i], ref[i], 1e-14) << p << " " << i;
  }
  double C[1] = {3.0};
  hzmmult(C, C, C, 1, 0, 1);
  EXPECT_EQ(C[0], 3.0);
}

TEST(SmallKernels, TriangularSolvesWithAndWithoutZeroPivots) {
  // L = [[2], [1, 0], [1, 3, 4]] (packed rows); the zero pivot leaves its component 0.
  const double L[6] = {2, 1, 0, 1, 3, 4};
  double b[3] = {4, 9, 10};
  EXPECT_EQ(zchol2(3, L, b), 0);
  EXPECT_EQ(b[0], 2.0);
  EXPECT_EQ(b[1], 0.0);
  EXPECT_EQ(b[2], 2.0);  // (10 - 1*2 - 3*0)/4
  // L' x = c: x2 = 8/4 = 2, x1 = 0 (zero pivot), x0 = (6 - 1*0 - 1*2)/2 = 2.
  double c[3] = {6, 5, 8};
  zbaksub(3, L, c);
  EXPECT_EQ(c[0], 2.0);
  EXPECT_EQ(c[1], 0.0);
  EXPECT_EQ(c[2], 2.0);
  zbaksub(0, L, c);

  // A full lower triangle: L L' x = b recovers x.
  const int n = 7;
  auto Lr = Random(n * (n + 1) / 2, 3);
  for (int i = 0; i < n; i++) Lr[i * (i + 1) / 2 + i] = 2.0 + i;
  std::vector<double> x = Random(n, 4), y(n, 0.0), z(n, 0.0);
  for (int i = 0; i < n; i++)  // y = L' x
    for (int j = i; j < n; j++) y[i] += Lr[j * (j + 1) / 2 + i] * x[j];
  for (int i = 0; i < n; i++)  // z = L y
    for (int j = 0; j <= i; j++) z[i] += Lr[i * (i + 1) / 2 + j] * y[j];
  zchol2(n, Lr.data(), z.data());
  zbaksub(n, Lr.data(), z.data());
  for (int i = 0; i < n; i++) EXPECT_NEAR(z[i], x[i], 1e-14);
}

TEST(SmallKernels, StorageConversionsRoundTrip) {
  const int n = 5;
  std::vector<double> S(n * (n + 1) / 2);
  for (size_t i = 0; i < S.size(); i++) S[i] = (double)(i + 1);
  std::vector<double> F(n * n, -1);
  zmmovsr(S.data(), F.data(), n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      EXPECT_EQ(F[i * n + j], S[i * (i + 1) / 2 + j]);
      EXPECT_EQ(F[j * n + i], S[i * (i + 1) / 2 + j]);
    }
  // In place: the packed array at the start of the full one.
  std::vector<double> G(n * n, 0.0);
  std::copy(S.begin(), S.end(), G.begin());
  zmmovsr(G.data(), G.data(), n);
  EXPECT_EQ(G, F);
  // Whole matrix back (k = 1), in place too.
  std::vector<double> back(S.size());
  zmmovrs(F.data(), back.data(), 1, n, n);
  EXPECT_EQ(back, S);
  zmmovrs(G.data(), G.data(), 1, n, n);
  EXPECT_TRUE(std::equal(S.begin(), S.end(), G.begin()));
  // Trailing block from row and column 2 (k = 3) of a matrix with ld 6.
  std::vector<double> W(6 * n);
  for (size_t i = 0; i < W.size(); i++) W[i] = (double)i;
  double T[6];
  zmmovrs(W.data(), T, 3, n, 6);
  const double want[6] = {14, 20, 21, 26, 27, 28};
  for (int i = 0; i < 6; i++) EXPECT_EQ(T[i], want[i]);
}

TEST(SmallKernels, VectorKernels) {
  // Packed S of order 4 with S(i, j) = 10 i + j for j <= i.
  std::vector<double> S;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j <= i; j++) S.push_back(10 * i + j);
  auto Sij = [](int i, int j) { return i >= j ? 10 * i + j : 10 * j + i; };
  for (int k : {0, 2, 3}) {
    double y[4] = {1, 1, 1, 1};
    zvxay1s(y, S.data() + k * (k + 1) / 2, k, 4, 2.0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(y[i], 1 + 2.0 * Sij(i, k)) << k << " " << i;
  }
  {
    double y[3] = {0, 0, 0};  // k beyond n - 1: the row part only
    zvxay1s(y, S.data() + 6, 3, 3, 1.0);
    EXPECT_EQ(y[2], 32.0);
  }
  double x[6] = {1, 2, 3, 4, 5, 6}, y[3] = {1, 1, 1};
  zvxay1j(y, x, 2, 3, 2.0);
  EXPECT_EQ(y[2], 11.0);
  double yy[6] = {0, 0, 0, 0, 0, 0};
  zvxayj1(yy, 2, x, 3, 1.0);
  EXPECT_EQ(yy[4], 3.0);
  EXPECT_EQ(yy[1], 0.0);
  double z[3];
  zvme111(z, x, x + 3, 3);
  EXPECT_EQ(z[2], 18.0);
  zvz111(z, x, x + 3, 3, 0.5);
  EXPECT_EQ(z[1], 4.5);
  zvz111(z, x, nullptr, 3, 0.0);  // a plain copy: y is not read
  EXPECT_EQ(z[1], 2.0);
}

TEST(SmallKernels, GenericAndWideBuildsAgree) {
  if (!nkWideKernels) GTEST_SKIP() << "no wide build on this platform";
  const SmallKernels& g = nkGenericKernels;
  const SmallKernels& w = *nkWideKernels;
  const int n = 37;
  auto x = Random(3 * n, 11), y = Random(n, 12);
  auto a = y, b = y;
  g.zvxay1j(a.data(), x.data(), 3, n, 0.7);
  w.zvxay1j(b.data(), x.data(), 3, n, 0.7);
  EXPECT_EQ(a, b);
  g.zvxay1j(a.data(), x.data(), 1, n, -1.3);
  w.zvxay1j(b.data(), x.data(), 1, n, -1.3);
  EXPECT_EQ(a, b);
  g.zvme111(a.data(), x.data(), y.data(), n);
  w.zvme111(b.data(), x.data(), y.data(), n);
  EXPECT_EQ(a, b);
  g.zvz111(a.data(), x.data(), y.data(), n, 0.3);
  w.zvz111(b.data(), x.data(), y.data(), n, 0.3);
  EXPECT_EQ(a, b);
  auto A = Random(9 * 13, 13), B = Random(13 * 11, 14);
  std::vector<double> C1(9 * 11), C2(9 * 11);
  g.directProduct(C1.data(), A.data(), B.data(), 9, 13, 11);
  w.directProduct(C2.data(), A.data(), B.data(), 9, 13, 11);
  EXPECT_EQ(C1, C2);
  auto M1 = Random(n * n, 15), M2 = M1;
  std::vector<double> work(4 * n);
  double o1[2], o2[2];
  ASSERT_EQ(g.getLogDeterminant(M1.data(), o1, n, work.data()), 0);
  ASSERT_EQ(w.getLogDeterminant(M2.data(), o2, n, work.data()), 0);
  EXPECT_EQ(o1[0], o2[0]);
  EXPECT_EQ(o1[1], o2[1]);
  EXPECT_EQ(M1, M2);
}

TEST(SmallKernels, KeyComparison) {
  int32_t a[4] = {7, 1, -5, 9}, b[4] = {7, 1, 3, 0};
  const char* pa = (const char*)a;
  const char* pb = (const char*)b;
  EXPECT_EQ(Compare(pa, pb, 8, 0), 0);
  EXPECT_EQ(Compare(pa, pb, 12, 0), -1);  // signed: -5 < 3
  EXPECT_EQ(Compare(pb, pa, 8, 8), 1);
  EXPECT_EQ(Compare(pa, pb, 3, 8), 0);  // fewer than four bytes compare nothing
}

TEST(SmallKernels, DecimalText) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {-42, "-42"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
  for (const Case& c : cases) {
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    int len = wzcichr(c.value, buf);
    EXPECT_EQ(std::string(buf, len), c.text);
    EXPECT_EQ(buf[len], '#');  // no terminator
  }
  EXPECT_EQ(wztxdvep(), 0);
}

}  // namespace
