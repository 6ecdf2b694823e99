// dG and d2G against central differences of G and dG over a model with every
// derivative kind, and every product of the nrvgda family against the same
// product formed here with the explicit dG, on G's side and on the R side.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_gderiv.h"
#include "covariance/nrv_gmatrix.h"
#include "dense_ref.h"

namespace norva_cov_gderiv_test {

using covtest::CovFixture;
using covtest::Dense;

namespace {

double U(std::mt19937& g, double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); }

// VC over two subject blocks, CS with its variance, UN(3) banded to 2,
// AR(1), and SP(EXP) over two subject blocks at different coordinates:
// the identity, ones, unit-pair and general kinds. Order 2+2+3+3+4 = 14.
void packedModel(CovFixture& fx, std::mt19937& g) {
  NrvCovStruct* vc = fx.add({1, 1}, {U(g, 0.5, 2)});
  fx.setSubjectBlocks(vc, 2);
  fx.add({2, 2, 1, 1}, {U(g, 1, 2), U(g, -0.3, 0.5)});
  NrvCovStruct* un = fx.add({3, 3}, {U(g, 1, 2), U(g, -.3, .3), U(g, 1, 2), 0.0, U(g, -.3, .3), U(g, 1, 2)});
  un->order = 2;
  fx.add({4, 3, 1, 1}, {U(g, 0.5, 2), U(g, -0.8, 0.8)});
  NrvCovStruct* sp = fx.add({7, 2, 3, 1, 1}, {U(g, 0.5, 2), U(g, 0.5, 3)}, {0.0, 1.3, 4.0, 6.1});
  fx.setSubjectBlocks(sp, 2);
  fx.publishStructures();
  fx.setupG(false);
}

// Diagonal G: VC over two blocks and TOEP(1) with its variance (general kind).
void diagonalModel(CovFixture& fx, std::mt19937& g) {
  NrvCovStruct* vc = fx.add({1, 2}, {U(g, 0.5, 2)});
  fx.setSubjectBlocks(vc, 2);
  fx.add({6, 3, 1, 1}, {U(g, 0.5, 2)});
  fx.publishStructures();
  fx.setupG(true);
}

Dense fullOf(const NrvContext* c, const double* m) {
  int q = c->nColsZ;
  return c->gDiagonal ? covtest::diagonalMatrix(m, q) : covtest::unpack(m, q);
}

Dense randomDense(std::mt19937& g, int rows, int cols) {
  Dense A(rows, std::vector<double>(cols));
  for (auto& r : A)
    for (double& x : r) x = U(g, -1, 1);
  return A;
}

// Random symmetric, zero outside the diagonal blocks given by their starts.
Dense blockSymmetric(std::mt19937& g, int n, const std::vector<int>& starts) {
  Dense S(n, std::vector<double>(n, 0.0));
  for (size_t b = 0; b < starts.size(); ++b) {
    int e = b + 1 < starts.size() ? starts[b + 1] : n;
    for (int i = starts[b]; i < e; ++i)
      for (int j = starts[b]; j <= i; ++j) S[i][j] = S[j][i] = U(g, -1, 1) + (i == j ? 2.0 : 0.0);
  }
  return S;
}

std::vector<double> pack(const Dense& S) {
  std::vector<double> p;
  for (size_t i = 0; i < S.size(); ++i)
    for (size_t j = 0; j <= i; ++j) p.push_back(S[i][j]);
  return p;
}

std::vector<double> rows(const Dense& A) {
  std::vector<double> r;
  for (auto& row : A) r.insert(r.end(), row.begin(), row.end());
  return r;
}

void expectNear(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-12 * (1.0 + std::fabs(want))) << what;
}

// Every product for parameter (or R-block position) p against D = dG.
void checkProducts(NrvContext* c, int32_t p, int n, const Dense& D, const Dense& S, std::mt19937& g) {
  const int m = 3;
  Dense A = randomDense(g, n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) A[j][i] = A[i][j];
  Dense M = randomDense(g, m, n), B = randomDense(g, m, n), X = randomDense(g, m, n);
  Dense bv = randomDense(g, n, 1), v = randomDense(g, n, 1);
  std::vector<double> Ap = pack(A), Mr = rows(M), Br = rows(B), Xr = rows(X), Sp = pack(S);
  std::vector<double> b(n), vv(n);
  for (int i = 0; i < n; ++i) b[i] = bv[i][0], vv[i] = v[i][0];

  Dense DA = covtest::multiply(D, A);
  double tr = 0;
  for (int i = 0; i < n; ++i) tr += DA[i][i];
  expectNear(nrvgda(c, p, n, Ap.data()), tr, "nrvgda");

  Dense MDb = covtest::multiply(covtest::multiply(M, D), bv);
  std::vector<double> out(m);
  nrvgdab(c, p, n, Mr.data(), m, b.data(), out.data());
  for (int k = 0; k < m; ++k) expectNear(out[k], MDb[k][0], "nrvgdab");

  Dense ADBt = covtest::multiply(covtest::multiply(M, D), covtest::transpose(B));
  double sum = 0;
  for (int k = 0; k < m; ++k) sum += ADBt[k][k];
  expectNear(nrvgdat(c, p, n, Mr.data(), Br.data(), m), sum, "nrvgdat");

  Dense SD = covtest::multiply(S, D);
  Dense SDS = covtest::multiply(SD, S), SDv = covtest::multiply(SD, v);
  std::vector<double> T(n * (n + 1) / 2), t(n);
  nrvgdav(c, p, n, Sp.data(), vv.data(), T.data(), t.data());
  Dense Tf = covtest::unpack(T.data(), n);
  for (int i = 0; i < n; ++i) {
    expectNear(t[i], SDv[i][0], "nrvgdav t");
    for (int j = 0; j <= i; ++j) expectNear(Tf[i][j], SDS[i][j], "nrvgdav T");
  }

  Dense XD = covtest::multiply(X, D);
  Dense XDX = covtest::multiply(XD, covtest::transpose(X)), XDS = covtest::multiply(XD, S);
  std::vector<double> O(m * (m + 1) / 2), R(m * n), w(m);
  nrvgdaa(c, p, n, Xr.data(), m, Sp.data(), O.data(), R.data(), w.data());
  Dense Of = covtest::unpack(O.data(), m);
  for (int k = 0; k < m; ++k) {
    for (int l = 0; l <= k; ++l) expectNear(Of[k][l], XDX[k][l], "nrvgdaa O");
    for (int j = 0; j < n; ++j) expectNear(R[k * n + j], XDS[k][j], "nrvgdaa R");
  }
}

}  // namespace

// dG equals the central difference of G, d2G that of dG, symmetric in the
// pair, at three random points (rho of either sign) of every structure.
TEST(GDeriv, CentralDifferencesOfGAndDg) {
  for (bool diagonal : {false, true}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << (diagonal ? "diagonal" : "packed") << " seed " << seed);
      std::mt19937 g(seed);
      CovFixture fx;
      diagonal ? diagonalModel(fx, g) : packedModel(fx, g);
      NrvContext* c = fx.ctx();
      double* th = fx.theta();
      int P = c->nCovParms;
      int64_t size = c->gDiagonal ? c->nColsZ : c->gPackedSize;
      const double h = 1e-6;
      for (int p = 0; p < P; ++p) {
        std::vector<double> up, dn, d(size);
        std::vector<std::vector<double>> dUp(P, std::vector<double>(size)), dDn = dUp;
        th[p] += h;
        nrvg(c);
        up.assign(c->gMatrix, c->gMatrix + size);
        for (int k = 0; k < P; ++k) nrvgd(c, k, dUp[k].data());
        th[p] -= 2 * h;
        nrvg(c);
        dn.assign(c->gMatrix, c->gMatrix + size);
        for (int k = 0; k < P; ++k) nrvgd(c, k, dDn[k].data());
        th[p] += h;
        nrvgd(c, p, d.data());
        for (int64_t e = 0; e < size; ++e) {
          double cd = (up[e] - dn[e]) / (2 * h);
          EXPECT_NEAR(d[e], cd, 1e-6 * std::fabs(cd) + 1e-9) << "dG " << p << " element " << e;
        }
        if (diagonal) continue;
        for (int k = 0; k < P; ++k) {
          int32_t any = nrvgdd(c, p, k);
          std::vector<double> dd(c->gDeriv2, c->gDeriv2 + size);
          nrvgdd(c, k, p);
          for (int64_t e = 0; e < size; ++e) {
            EXPECT_EQ(c->gDeriv2[e], dd[e]) << "symmetry " << p << ", " << k;
            double cd = (dUp[k][e] - dDn[k][e]) / (2 * h);
            EXPECT_NEAR(any ? dd[e] : 0.0, cd, 1e-6 * std::fabs(cd) + 1e-9) << "d2G " << p << ", " << k << " element " << e;
          }
        }
      }
    }
  }
}

TEST(GDeriv, ProductsEqualTheProductsWithTheFormedDerivative) {
  for (bool diagonal : {false, true}) {
    SCOPED_TRACE(diagonal ? "diagonal" : "packed");
    std::mt19937 g(17);
    CovFixture fx;
    diagonal ? diagonalModel(fx, g) : packedModel(fx, g);
    NrvContext* c = fx.ctx();
    int n = c->nColsZ;
    // S vanishes outside the structures' rows, as G and its inverse do.
    std::vector<int> starts;
    for (int s = 0; s < c->nCovStructs; ++s) starts.push_back((int)nrvGFirstRow(c, &c->covStructs[s]));
    Dense S = blockSymmetric(g, n, starts);
    if (diagonal)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          if (i != j) S[i][j] = 0.0;
    std::vector<double> dG(c->gPackedSize + 1);
    for (int p = 0; p < c->nCovParms; ++p) {
      SCOPED_TRACE(::testing::Message() << "parameter " << p);
      nrvgd(c, p, dG.data());
      checkProducts(c, p, n, fullOf(c, dG.data()), S, g);
    }
  }
}

// With unstructObsIndex the products take the packed position of an element
// of the only (UN REPEATED) structure and operands of the block's order.
TEST(GDeriv, ResidualSideProductsWithAPackedPosition) {
  std::mt19937 g(5);
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 3}, {2, 0.3, 1.5, -0.2, 0.1, 1.0});
  un->order = NRV_UNBANDED;
  fx.setResidualRows(un, {1, 1, 1}, {0, 1, 2});
  fx.publishStructures();
  fx.setBlocks({3});
  NrvContext* c = fx.ctx();
  c->unstructObsIndex = 1;
  std::vector<double> work(2 * 9 + 1);
  c->gDeriv2 = work.data();
  Dense S = blockSymmetric(g, 3, {0});
  for (int32_t pos = 0; pos < 6; ++pos) {
    SCOPED_TRACE(::testing::Message() << "position " << pos);
    int i = 0;
    while ((i + 1) * (i + 2) / 2 <= pos) ++i;
    int j = pos - i * (i + 1) / 2;
    Dense D(3, std::vector<double>(3, 0.0));
    D[i][j] = D[j][i] = 1.0;
    checkProducts(c, pos, 3, D, S, g);
  }
}

TEST(GDeriv, EdgeCases) {
  std::mt19937 g(3);
  CovFixture fx;
  packedModel(fx, g);
  NrvContext* c = fx.ctx();
  // CS ones kind on its 2 x 2 block (rows 2-3): 1 + 2 x 2 + 3.
  std::vector<double> A(c->gPackedSize, 0.0);
  A[2 * 3 / 2 + 2] = 1.0;
  A[3 * 4 / 2 + 2] = 2.0;
  A[3 * 4 / 2 + 3] = 3.0;
  EXPECT_EQ(nrvgda(c, 2, c->nColsZ, A.data()), 8.0);
  // UN(3) banded to 2: the parameter of element (2, 0) gives zero products.
  EXPECT_EQ(nrvgda(c, 3 + 3, c->nColsZ, A.data()), 0.0);
  // Pairs in different structures, and scoring iterations: no d2G.
  c->gDeriv2[0] = 9.0;
  EXPECT_EQ(nrvgdd(c, 11, 10), 0);  // SP with AR(1)
  EXPECT_EQ(c->gDeriv2[0], 0.0);
  EXPECT_EQ(nrvgdd(c, 12, 11), 1);
  c->fisherScoring = 1;
  EXPECT_EQ(nrvgdd(c, 12, 11), 0);
  c->fisherScoring = 0;
  // G from a data set has no parameters.
  int token = 0;
  c->gdata = reinterpret_cast<QorDataSet*>(&token);
  std::vector<double> d(c->gPackedSize, 5.0);
  nrvgd(c, 9, d.data());
  for (double x : d) EXPECT_EQ(x, 0.0);
  c->gdata = nullptr;
  // No rows: nothing to clear, nothing written.
  double O = 4.0, R = 4.0, w = 0.0;
  nrvgdaa(c, 9, c->nColsZ, nullptr, 0, A.data(), &O, &R, &w);
  EXPECT_EQ(O, 4.0);
  EXPECT_EQ(R, 4.0);
}

}  // namespace norva_cov_gderiv_test
