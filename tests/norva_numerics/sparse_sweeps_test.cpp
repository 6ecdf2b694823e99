// Adjoint and tangent sweeps over the sparse factor against dense inverses and
// central differences of the factorization.
#include <gtest/gtest.h>

#include "sparse_fixtures.h"

using namespace sparsetest;

namespace {

// Checks the reverse and tangent sweeps over a sparse factor, plain or signed, against dense
// inverses and finite differences. prepare() builds the storage, structure and factor values;
// reverse() then turns derivatives with respect to the factor into derivatives with respect to the
// matrix, in place, and tangent() carries a matrix change forward to a factor change. Running
// reverse, tangent and reverse again gives second-order results. The arrays share the layout of
// the factor: n diagonal values, one unused slot at n, then the off-diagonal entries row by row.
struct Case {
  std::string name;
  Dense A;
  bool signedFactor;
};

// The diagonal part of fv holds 1 / R(e,e), not R(e,e). The signs matter only to the signed
// routines.
struct SweepRun {
  Stored s;
  Structure st;
  std::vector<double> fv;
  std::vector<char> signs;
};

// Factor values of A + h dA (dA on the factor value positions) by the routine under test.
std::vector<double> refactor(const SweepRun& r, bool signedFactor, const std::vector<double>& dA, double h) {
  const int64_t n = r.s.n;
  std::vector<double> fv(r.st.F.size());
  // The matrix values are spread over the factor positions first because dA also has entries at
  // fill positions, which the stored matrix has no place for. The factorizations below therefore
  // run with a leading 0 and no matrix values, working on what fv already holds.
  zsluinu(1, nullptr, nullptr, n, r.s.index.data(), r.st.F.data(), r.st.position.data(), r.s.values.data(),
          fv.data());
  for (size_t k = 0; k < fv.size(); k++) fv[k] += h * dA[k];
  if (signedFactor) {
    std::vector<char> signs((size_t)n);
    zslusn4(0, n, r.s.index.data(), r.st.F.data(), r.st.position.data(), nullptr, 1e-12, fv.data(), signs.data());
  } else {
    std::vector<int64_t> cursor((size_t)n);
    std::vector<double> work((size_t)n);
    zslusn2(0, n, r.s.index.data(), r.st.F.data(), r.st.position.data(), cursor.data(), 1e-12, nullptr, fv.data(),
            work.data());
  }
  return fv;
}

SweepRun prepare(const Dense& A, bool signedFactor) {
  SweepRun r;
  r.s = toStored(A);
  r.st = analyse(r.s);
  // refactor() reads r.s and r.st, so both must be set before this call. The zero direction gives
  // the factor of A itself.
  r.fv = refactor(r, signedFactor, std::vector<double>(r.st.F.size(), 0.0), 0.0);
  r.signs.assign((size_t)A.n, '0');
  // refactor() discards its signs, so the signed case factors once more, this time loading the
  // matrix values itself, to keep them.
  if (signedFactor)
    zslusn4(1, A.n, r.s.index.data(), r.st.F.data(), r.st.position.data(), r.s.values.data(), 1e-12, r.fv.data(),
            r.signs.data());
  return r;
}

// Inverse of P A P' on the factor pattern, off-diagonal positions doubled.
std::vector<double> inverseOnPattern(const SweepRun& r, const Dense& Ainv) {
  const int64_t n = r.s.n;
  std::vector<double> z(r.st.F.size(), 0.0);
  for (int64_t e = 0; e < n; e++) {
    z[e] = Ainv(r.st.order[e], r.st.order[e]);
    // An off-diagonal position stands for two equal entries of the symmetric matrix, so the
    // derivative of log det with respect to it is twice the inverse entry.
    for (int64_t k = r.st.F[e]; k < r.st.F[e + 1]; k++) z[k] = 2.0 * Ainv(r.st.order[e], r.st.order[r.st.F[k]]);
  }
  return z;
}

void reverse(const SweepRun& r, bool signedFactor, std::vector<double>& Z) {
  if (signedFactor)
    zslud4(r.s.n, r.st.F.data(), r.fv.data(), Z.data(), r.signs.data(), 1e-12);
  else
    zslud2(r.s.n, r.st.F.data(), r.fv.data(), Z.data(), 1e-12);
}

void tangent(const SweepRun& r, bool signedFactor, const std::vector<double>& Y, std::vector<double>& W,
             std::vector<double>& V) {
  if (signedFactor)
    zsludd4(r.s.n, r.st.F.data(), r.fv.data(), Y.data(), W.data(), V.data(), r.signs.data(), 1e-12);
  else
    zsludd2(r.s.n, r.st.F.data(), r.fv.data(), Y.data(), W.data(), V.data(), 1e-12);
}

// Factor values with the diagonal as R(e,e) rather than its reciprocal.
std::vector<double> withDiagonal(std::vector<double> fv, int64_t n) {
  // The tangent sweep gives the change of R(e,e), so differences must be taken on R(e,e) and not
  // on the stored reciprocal.
  for (int64_t e = 0; e < n; e++) fv[e] = 1.0 / fv[e];
  return fv;
}

double maxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"laplacian 20x20", laplacian(20), false});
  c.push_back({"penicillin", penicillin(), false});
  c.push_back({"random dominant order 300", randomSparse(300, 0.01, 81), false});
  Dense ind = randomSparse(120, 0.04, 31);
  std::mt19937_64 g(12);
  // Flipping about a third of the diagonal signs makes the matrix indefinite, so a plain Cholesky
  // factor no longer exists and the signed one is needed.
  for (int64_t i = 0; i < ind.n; i++)
    if (g() % 3 == 0) ind(i, i) = -ind(i, i);
  c.push_back({"indefinite order 120, signed factor", ind, true});
  return c;
}

}  // namespace

TEST(SparseSweeps, TwoByTwoInverse) {
  const double a = 4, b = 1.5, c = 3, det = a * c - b * b;
  Dense A(2);
  A(0, 0) = a, A(0, 1) = A(1, 0) = b, A(1, 1) = c;
  std::vector<int64_t> identity{0, 1};
  Stored s = toStored(A);
  Structure st = analyse(s, &identity);
  Factor f = choleskyFactor(s, st);
  // The slots are two diagonals, the unused one and the single off-diagonal. The seeds are the
  // derivatives 2 / R(e,e) of log det. Here R(1,1)^2 = 3 - 0.75^2 = 2.4375, and its reciprocal
  // 0.41026 is a / det = 4 / 9.75, the value expected in Z[1].
  std::vector<double> Z{2 * f.fv[0], 2 * f.fv[1], 0, 0};
  ASSERT_EQ(Z.size(), st.F.size());
  zslud2(1, st.F.data(), f.fv.data(), Z.data(), 1e-12);
  EXPECT_NEAR(Z[0], c / det, 1e-15);
  EXPECT_NEAR(Z[1], a / det, 1e-15);
  EXPECT_NEAR(Z[3], -2 * b / det, 1e-15);
}

TEST(SparseSweeps, ReverseSweepOfTheLogDeterminantIsTheInverseOnThePattern) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SweepRun r = prepare(c.A, c.signedFactor);
    const int64_t n = r.s.n;
    std::vector<double> Z(r.st.F.size(), 0.0);
    // log |det A| is the sum of 2 log R(e,e), so its derivative with respect to R(e,e) is 2 /
    // R(e,e), or 2 * fv[e]. Off-diagonal entries do not enter and start at 0.
    for (int64_t e = 0; e < n; e++) Z[e] = 2.0 * r.fv[e];
    reverse(r, c.signedFactor, Z);
    std::vector<double> expected = inverseOnPattern(r, denseInverse(c.A));
    const double scale = maxAbs(expected);
    for (size_t k = 0; k < Z.size(); k++) {
      if (k != (size_t)n) { ASSERT_NEAR(Z[k], expected[k], 1e-11 * scale) << k; }
    }
    // The row past the last one is empty: first = n and first = n - 1 agree.
    std::vector<double> Z2(r.st.F.size(), 0.0);
    for (int64_t e = 0; e < n; e++) Z2[e] = 2.0 * r.fv[e];
    if (!c.signedFactor) {
      zslud2(n - 1, r.st.F.data(), r.fv.data(), Z2.data(), 1e-12);
      EXPECT_EQ(Z2, Z);
      // With tol 0 the row past the last is not skipped; it holds no entries.
      std::vector<double> Z3(r.st.F.size(), 0.0), Z4(r.st.F.size(), 0.0);
      for (int64_t e = 0; e < n; e++) Z3[e] = Z4[e] = 2.0 * r.fv[e];
      zslud2(n, r.st.F.data(), r.fv.data(), Z3.data(), 0.0);
      zslud2(n - 1, r.st.F.data(), r.fv.data(), Z4.data(), 0.0);
      EXPECT_EQ(Z3, Z4);
    }
  }
}

TEST(SparseSweeps, TangentSweepIsTheDirectionalDerivativeOfTheFactor) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SweepRun r = prepare(c.A, c.signedFactor);
    const int64_t n = r.s.n;
    std::mt19937_64 g(7);
    std::vector<double> dA = randomVector(g, r.st.F.size());
    // Slot n belongs to no matrix entry. It is zeroed here and in fd so that it cannot affect the
    // scale of the tolerance.
    dA[n] = 0.0;
    // First order: W against a central difference of the factorization.
    const double h = 1e-5;
    std::vector<double> plus = withDiagonal(refactor(r, c.signedFactor, dA, h), n);
    std::vector<double> minus = withDiagonal(refactor(r, c.signedFactor, dA, -h), n);
    std::vector<double> fd(dA.size());
    for (size_t k = 0; k < fd.size(); k++) fd[k] = (plus[k] - minus[k]) / (2 * h);
    fd[n] = 0.0;
    // W goes in as the matrix change and comes out as the factor change. With Y = 0 this call
    // tests the first-order part alone.
    std::vector<double> W = dA, V(dA.size(), 0.0), Y(dA.size(), 0.0);
    tangent(r, c.signedFactor, Y, W, V);
    double diff = 0;
    for (size_t k = 0; k < W.size(); k++)
      if (k != (size_t)n) diff = std::max(diff, std::fabs(W[k] - fd[k]));
    EXPECT_LE(diff, 1e-7 * maxAbs(fd));

    // Second order: the change of the inverse on the pattern, -A^-1 dA A^-1.
    Y.assign(dA.size(), 0.0);
    // Y must be swept back before the tangent call, which uses it to put the second-order terms
    // into V.
    for (int64_t e = 0; e < n; e++) Y[e] = 2.0 * r.fv[e];
    reverse(r, c.signedFactor, Y);
    W = dA;
    V.assign(dA.size(), 0.0);
    tangent(r, c.signedFactor, Y, W, V);
    // The seed 2 / R(e,e) also changes with the factor, by -2 dR(e,e) / R(e,e)^2. This has to be
    // added after the tangent sweep has produced W and before the last reverse sweep carries V
    // back to the matrix.
    for (int64_t e = 0; e < n; e++) V[e] += -2.0 * W[e] * r.fv[e] * r.fv[e];
    reverse(r, c.signedFactor, V);
    // Dense direction in the original numbering.
    Dense D(n);
    // dA is numbered by elimination step, so order maps it back, and each off-diagonal value is
    // written to both mirrored places.
    for (int64_t e = 0; e < n; e++) {
      D(r.st.order[e], r.st.order[e]) = dA[e];
      for (int64_t k = r.st.F[e]; k < r.st.F[e + 1]; k++)
        D(r.st.order[e], r.st.order[r.st.F[k]]) = D(r.st.order[r.st.F[k]], r.st.order[e]) = dA[k];
    }
    Dense Ainv = denseInverse(c.A), T(n), dInv(n);
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) {
        double t = 0;
        for (int64_t k = 0; k < n; k++) t += D(i, k) * Ainv(k, j);
        T(i, j) = t;
      }
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j < n; j++) {
        double t = 0;
        for (int64_t k = 0; k < n; k++) t -= Ainv(i, k) * T(k, j);
        dInv(i, j) = t;
      }
    // The change is symmetric like the inverse, so the same doubling of off-diagonal positions
    // applies.
    std::vector<double> expected = inverseOnPattern(r, dInv);
    double d2 = 0;
    for (size_t k = 0; k < V.size(); k++)
      if (k != (size_t)n) d2 = std::max(d2, std::fabs(V[k] - expected[k]));
    EXPECT_LE(d2, 1e-8 * maxAbs(expected));
  }
}

TEST(SparseSweeps, DroppedRowsAndZeroDirections) {
  Dense A = randomSparse(40, 0.1, 91);
  SweepRun r = prepare(A, false);
  const int64_t n = r.s.n;
  std::mt19937_64 g(3);
  // A zero direction gives no change and no companion terms.
  std::vector<double> Y = randomVector(g, r.st.F.size()), W(r.st.F.size(), 0.0), V(r.st.F.size(), 0.0);
  zsludd2(n, r.st.F.data(), r.fv.data(), Y.data(), W.data(), V.data(), 1e-12);
  // Y is random, so exact zeros show that the second-order terms vanish with the direction and not
  // because Y is small.
  EXPECT_EQ(maxAbs(W), 0.0);
  EXPECT_EQ(maxAbs(V), 0.0);
  // Row 5 dropped (stored 0): no sweep writes its positions of Z or V, since every
  // row writes only its own positions there.
  std::vector<double> fv = r.fv;
  fv[5] = 0.0;
  for (int64_t k = r.st.F[5]; k < r.st.F[6]; k++) fv[k] = 0.0;
  // Random values in Z and the constant 42 in V make a stray write to row 5 visible, which zeros
  // might hide.
  std::vector<double> Z = randomVector(g, fv.size());
  W = randomVector(g, fv.size());
  V.assign(fv.size(), 42.0);
  const std::vector<double> Z0 = Z;
  zslud2(n, r.st.F.data(), fv.data(), Z.data(), 1e-12);
  zsludd2(n, r.st.F.data(), fv.data(), Y.data(), W.data(), V.data(), 1e-12);
  std::vector<int64_t> row5{5};
  for (int64_t k = r.st.F[5]; k < r.st.F[6]; k++) row5.push_back(k);
  // Row 5 must have off-diagonal entries, or the loop below would check its diagonal position
  // only.
  ASSERT_GT(row5.size(), 1u);
  for (int64_t k : row5) {
    EXPECT_EQ(Z[k], Z0[k]);
    EXPECT_EQ(V[k], 42.0);
  }
}
