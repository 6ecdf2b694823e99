// Matrix kernels against dense long-double references on random matrices,
// plus the identities and edge cases the kernels must keep.
#include <gtest/gtest.h>

#include <cmath>

#include "linalg_fixtures.h"
#include "qor/linalg/matrix_kernels.h"

using namespace linalgtest;

// Named rather than anonymous: the fixture is the base of the tests below.
namespace linalg_matrix_kernels_test {

std::vector<double> LowerDense(const std::vector<double>& L, int n) {
  std::vector<double> d((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) d[(size_t)i * n + j] = L[Pos(i, j)];
  return d;
}

class MatrixKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 g(42);
    S = RandomVector(g, n * (n + 1) / 2);
    B = RandomVector(g, n * (n + 1) / 2);
    L = RandomVector(g, n * (n + 1) / 2);
    for (int i = 0; i < n; i++) L[Pos(i, i)] += 2.0;  // well away from singular
    R = RandomVector(g, m * n);
    X = RandomVector(g, n * m);
    x = RandomVector(g, 2 * n);
    y = RandomVector(g, 3 * n);
    Sd = Unpack(S, n);
    Bd = Unpack(B, n);
    Ld = LowerDense(L, n);
  }
  static constexpr int n = 5, m = 3;
  std::vector<double> S, B, L, R, X, x, y, Sd, Bd, Ld;
};


TEST_F(MatrixKernels, FormsAndTraces) {
  std::vector<double> xc(x.begin(), x.begin() + n), yc(y.begin(), y.begin() + n);
  auto Sx = Multiply(Sd, xc, n, n, 1);
  double q = 0, bi = 0, tr = 0, ins = 0;
  for (int i = 0; i < n; i++) {
    q += xc[i] * Sx[i];
    tr += Sd[i * n + i];
    for (int j = 0; j < n; j++) {
      bi += xc[i] * Sd[i * n + j] * yc[j];
      ins += Sd[i * n + j] * Bd[j * n + i];
    }
  }
  std::vector<double> R0(1), W(n);
  EXPECT_NEAR(zmxtr(S.data(), n), tr, 1e-14);
  EXPECT_NEAR(zmxins(S.data(), B.data(), n), ins, 1e-13);
  EXPECT_NEAR(zmxq1(xc.data(), S.data(), n, 1), q, 1e-13);
  EXPECT_NEAR(zmxq2(xc.data(), Sd.data(), n, 1), q, 1e-13);
  EXPECT_NEAR(zqform(S.data(), n, xc.data(), 1, R0.data(), W.data(), 0), q, 1e-13);
  EXPECT_NEAR(R0[0], q, 1e-13);
  EXPECT_NEAR(zqform(S.data(), n, xc.data(), 1, R0.data(), W.data(), 1), 2 * q, 1e-13);
  EXPECT_NEAR(zmxbi(xc.data(), xc.data(), S.data(), n), q, 1e-13);
  EXPECT_NEAR(zmxbi(xc.data(), yc.data(), S.data(), n), bi, 1e-13);
  // Strided forms on every second / third element.
  std::vector<double> xs(2 * n), ys(3 * n);
  for (int i = 0; i < n; i++) {
    xs[2 * i] = xc[i];
    ys[3 * i] = yc[i];
  }
  EXPECT_NEAR(zmxq1(xs.data(), S.data(), n, 2), q, 1e-13);
  EXPECT_NEAR(zmxbi1(xs.data(), ys.data(), S.data(), n, 2, 3), bi, 1e-13);
  double in1 = 0;
  for (int i = 0; i < n; i++) in1 += xs[2 * i] * xs[2 * i];
  EXPECT_NEAR(zmxin1(xs.data(), xs.data(), n, 2), in1, 1e-14);
  double in2 = 0;
  for (int i = 0; i < n; i++) in2 += xc[i] * yc[i];
  EXPECT_NEAR(zmxin2(xs.data(), ys.data(), n, 2, 3), in2, 1e-14);
  // trace(X' S X) and the packed bilinear forms of several vectors.
  auto XtSX = Multiply(Transpose(X, n, m), Multiply(Sd, X, n, n, m), m, n, m);
  EXPECT_NEAR(zmxtq(X.data(), S.data(), n, m), XtSX[0] + XtSX[4] + XtSX[8], 1e-13);
  auto Xr = Transpose(X, n, m);  // m vectors of length n
  std::vector<double> Rq(m * (m + 1) / 2);
  zqform(S.data(), n, Xr.data(), m, Rq.data(), W.data(), 0);
  for (int i = 0; i < m; i++)
    for (int k = 0; k <= i; k++) EXPECT_NEAR(Rq[Pos(i, k)], XtSX[i * m + k], 1e-13);
}

TEST_F(MatrixKernels, ProductsMatchDense) {
  std::vector<double> out(n * n), ref;
  zmxss(S.data(), B.data(), out.data(), n);
  EXPECT_LT(MaxAbsDiff(out, Multiply(Sd, Bd, n, n, n)), 1e-13);
  std::vector<double> outNm(n * m), outMn(m * n);
  zmxsr(S.data(), X.data(), outNm.data(), n, m);
  EXPECT_LT(MaxAbsDiff(outNm, Multiply(Sd, X, n, n, m)), 1e-13);
  zmxrs(R.data(), S.data(), outMn.data(), m, n);
  EXPECT_LT(MaxAbsDiff(outMn, Multiply(R, Sd, m, n, n)), 1e-13);
  zmxrr(R.data(), X.data(), out.data(), m, n, m);
  EXPECT_LT(MaxAbsDiff(std::vector<double>(out.begin(), out.begin() + m * m), Multiply(R, X, m, n, m)), 1e-13);
  zmxsl(S.data(), L.data(), out.data(), n);
  EXPECT_LT(MaxAbsDiff(out, Multiply(Sd, Ld, n, n, n)), 1e-13);
  zmxlr(L.data(), X.data(), outNm.data(), n, m);
  EXPECT_LT(MaxAbsDiff(outNm, Multiply(Ld, X, n, n, m)), 1e-13);
  zmxrl(R.data(), L.data(), outMn.data(), m, n);
  EXPECT_LT(MaxAbsDiff(outMn, Multiply(R, Ld, m, n, n)), 1e-13);
  zmxru(R.data(), L.data(), outMn.data(), m, n);
  EXPECT_LT(MaxAbsDiff(outMn, Multiply(R, Transpose(Ld, n, n), m, n, n)), 1e-13);
  std::vector<double> v(n);
  std::vector<double> xs(2 * n), xc(x.begin(), x.begin() + n);
  for (int i = 0; i < n; i++) xs[2 * i] = xc[i];
  zmxvs(xs.data(), S.data(), v.data(), 2, n);
  EXPECT_LT(MaxAbsDiff(v, Multiply(Sd, xc, n, n, 1)), 1e-13);

  std::vector<double> P(n * (n + 1) / 2);
  zmxs2(S.data(), P.data(), n);
  EXPECT_LT(MaxAbsDiff(P, Pack(Multiply(Sd, Sd, n, n, n), n)), 1e-13);
  zmxss1(S.data(), B.data(), P.data(), n);
  auto AB = Multiply(Sd, Bd, n, n, n), BA = Multiply(Bd, Sd, n, n, n);
  for (size_t i = 0; i < AB.size(); i++) AB[i] += BA[i];
  EXPECT_LT(MaxAbsDiff(P, Pack(AB, n)), 1e-13);
}

TEST_F(MatrixKernels, CongruencesAndUpdates) {
  // R S R' with sign 0, then subtracted again with sign -1.
  std::vector<double> Out(m * (m + 1) / 2, 0.0);
  auto RSRt = Multiply(Multiply(R, Sd, m, n, n), Transpose(R, m, n), m, n, m);
  zmxrsr(R.data(), S.data(), Out.data(), m, n, 0);
  EXPECT_LT(MaxAbsDiff(Out, Pack(RSRt, m)), 1e-13);
  zmxrsr(R.data(), S.data(), Out.data(), m, n, -1);
  EXPECT_LT(MaxAbs(Out), 1e-13);
  // P' S P for P = X' (m x n) columns of length m... use P dense n x m: columns of length n.
  std::vector<double> Op(m * (m + 1) / 2), w(n);
  zmxrts(X.data(), S.data(), Op.data(), n, m, w.data(), 0);
  EXPECT_LT(MaxAbsDiff(Op, Pack(Multiply(Transpose(X, n, m), Multiply(Sd, X, n, n, m), m, n, m), m)), 1e-13);
  std::vector<double> rrt(m * (m + 1) / 2, 1.0), rtr(n * (n + 1) / 2, 1.0);
  zmxrrt(R.data(), m, n, rrt.data());
  zmxrtr(R.data(), m, n, rtr.data());
  auto RRt = Multiply(R, Transpose(R, m, n), m, n, m), RtR = Multiply(Transpose(R, m, n), R, n, m, n);
  for (auto& v : RRt) v += 1.0;
  for (auto& v : RtR) v += 1.0;
  EXPECT_LT(MaxAbsDiff(rrt, Pack(RRt, m)), 1e-13);
  EXPECT_LT(MaxAbsDiff(rtr, Pack(RtR, n)), 1e-13);
  std::vector<double> M(n * m, 0.0), xc(x.begin(), x.begin() + n), yc(y.begin(), y.begin() + m);
  xc[2] = 0.0;
  zmxout(xc.data(), yc.data(), M.data(), n, m);
  EXPECT_LT(MaxAbsDiff(M, Multiply(xc, yc, n, 1, m)), 1e-15);
  std::vector<double> s1(n * (n + 1) / 2, 0.0), s2 = s1, s3 = s1;
  EXPECT_EQ(zmxsc1(xc.data(), n, s1.data()), 1);
  EXPECT_EQ(zmxscp(xc.data(), n, s2.data(), 1.0), 1);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(zmxscp(xc.data(), n, s3.data(), 0.0), 0);
  EXPECT_EQ(MaxAbs(s3), 0.0);
  EXPECT_LT(MaxAbsDiff(s1, Pack(Multiply(xc, xc, n, 1, n), n)), 1e-15);
}

TEST_F(MatrixKernels, InPlaceTransformations) {
  std::vector<double> W(n * n);
  auto LSLt = Multiply(Multiply(Ld, Sd, n, n, n), Transpose(Ld, n, n), n, n, n);
  auto LtSL = Multiply(Multiply(Transpose(Ld, n, n), Sd, n, n, n), Ld, n, n, n);
  auto SBS = Multiply(Multiply(Sd, Bd, n, n, n), Sd, n, n, n);
  auto s = S;
  zmxlsu(L.data(), s.data(), n, W.data());
  EXPECT_LT(MaxAbsDiff(s, Pack(LSLt, n)), 1e-12);
  s = S;
  zmxusl(L.data(), s.data(), n, W.data());
  EXPECT_LT(MaxAbsDiff(s, Pack(LtSL, n)), 1e-12);
  auto b = B;
  zmxsss(S.data(), b.data(), n, W.data());
  EXPECT_LT(MaxAbsDiff(b, Pack(SBS, n)), 1e-12);
  // Full-length rows: the banded forms agree with the plain ones.
  std::vector<int32_t> full(n);
  for (int i = 0; i < n; i++) full[i] = i + 1;
  s = S;
  zmxls1(L.data(), s.data(), n, W.data(), full.data());
  EXPECT_LT(MaxAbsDiff(s, Pack(LSLt, n)), 1e-12);
  s = S;
  zmxus1(L.data(), s.data(), n, W.data(), full.data());
  EXPECT_LT(MaxAbsDiff(s, Pack(LtSL, n)), 1e-12);
  // A banded L (row i nonzero from column i-1): the len array skips the zeros.
  auto Lb = L;
  std::vector<int32_t> band(n);
  for (int i = 0; i < n; i++) {
    for (int j = 0; j + 1 < i; j++) Lb[Pos(i, j)] = 0.0;
    band[i] = i == 0 ? 1 : 2;
  }
  auto Lbd = LowerDense(Lb, n);
  s = S;
  zmxls1(Lb.data(), s.data(), n, W.data(), band.data());
  EXPECT_LT(MaxAbsDiff(s, Pack(Multiply(Multiply(Lbd, Sd, n, n, n), Transpose(Lbd, n, n), n, n, n), n)), 1e-12);
  s = S;
  zmxus1(Lb.data(), s.data(), n, W.data(), band.data());
  EXPECT_LT(MaxAbsDiff(s, Pack(Multiply(Multiply(Transpose(Lbd, n, n), Sd, n, n, n), Lbd, n, n, n), n)), 1e-12);
  // L L' and L' L in place equal the congruences of the identity.
  std::vector<double> I(n * (n + 1) / 2, 0.0);
  for (int i = 0; i < n; i++) I[Pos(i, i)] = 1.0;
  auto l1 = L, l2 = L, i1 = I, i2 = I;
  zmxllt(l1.data(), n);
  zmxlsu(L.data(), i1.data(), n, W.data());
  EXPECT_LT(MaxAbsDiff(l1, i1), 1e-13);
  zmxltl(l2.data(), n);
  zmxusl(L.data(), i2.data(), n, W.data());
  EXPECT_LT(MaxAbsDiff(l2, i2), 1e-13);
}

TEST(MatrixHelpers, UnpackPositionsAndTranspose) {
  struct Case {
    int64_t pos;
    int row, col;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 0}, {5, 2, 2}, {6, 3, 0},
               {70000LL * 70001 / 2 + 17, 70000, 17}};
  for (const Case& c : cases) {
    int32_t row = -1, col = -1;
    EXPECT_EQ(zmxun(c.pos, &col, &row), c.row);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(col, c.col);
  }
  double src[6] = {1, 2, 3, 4, 5, 6}, dst[6] = {0};
  hzmxrt(src, dst, 2, 3);
  EXPECT_EQ(std::vector<double>(dst, dst + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  double untouched[2] = {9, 9};
  hzmxrt(src, untouched, 0, 3);
  EXPECT_EQ(untouched[0], 9.0);
  double R0[1] = {7}, W[1];
  EXPECT_EQ(zqform(nullptr, 0, nullptr, 1, R0, W, 0), 0.0);
  EXPECT_EQ(R0[0], 0.0);
  R0[0] = 7;
  zqform(nullptr, 0, nullptr, 1, R0, W, 1);
  EXPECT_EQ(R0[0], 7.0);
}

}  // namespace linalg_matrix_kernels_test
