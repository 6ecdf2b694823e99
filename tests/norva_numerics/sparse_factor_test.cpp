// Numeric factorizations and solves of the sparse symmetric package against
// dense LAPACK and closed forms.
#include <gtest/gtest.h>

#include "sparse_fixtures.h"

using namespace sparsetest;

namespace {

// The name goes into SCOPED_TRACE, so a failure inside the shared loop tells which matrix caused
// it.
struct Fixture {
  std::string name;
  Dense A;
};

// Each matrix is positive definite, which the dense Cholesky reference needs: a Dirichlet
// Laplacian, a diagonally dominant matrix with positive diagonal, and Z'Z + I.
std::vector<Fixture> spdFixtures() {
  std::vector<Fixture> f;
  f.push_back({"laplacian 20x20", laplacian(20)});
  f.push_back({"random dominant order 300", randomSparse(300, 0.01, 21)});
  f.push_back({"penicillin", penicillin()});
  return f;
}

// The first n cells of fv hold reciprocals of the diagonal of R, so log det = 2 * sum(log R(i, i))
// becomes -2 * sum(log fv[i]). For the 1 x 1 matrix 4, R = 2, fv[0] = 0.5 and the result is log 4.
// A dropped row has fv[i] = 0 and would make the sum infinite.
double logDetOf(const Factor& f, int64_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; i++) s += -2.0 * std::log(f.fv[i]);
  return s;
}

// Divides by the sizes of A and x, so one bound fits matrices of different scale. x must not be
// zero.
double scaledResidual(const Dense& A, const std::vector<double>& x, const std::vector<double>& b) {
  std::vector<double> r = multiply(A, x);
  for (size_t i = 0; i < r.size(); i++) r[i] -= b[i];
  return infNorm(r) / (infNorm(A) * infNorm(x));
}

}  // namespace

TEST(SparseCholesky, SolvesAndLogDeterminantsMatchDenseReferences) {
  for (auto& fx : spdFixtures()) {
    SCOPED_TRACE(fx.name);
    Stored s = toStored(fx.A);
    Structure st = analyse(s);
    Factor f = choleskyFactor(s, st);
    ASSERT_EQ(f.result, 0);
    std::mt19937_64 g(3);
    std::vector<double> b = randomVector(g, (size_t)s.n), x = b;
    // The solve overwrites its vector, which is why x starts as a copy of b and b stays available
    // for the residual.
    zsluso2(s.n, st.position.data(), st.F.data(), f.fv.data(), x.data());
    EXPECT_LE(scaledResidual(fx.A, x, b), 1e-13);
    const double dense = denseLogDet(fx.A);
    EXPECT_NEAR(logDetOf(f, s.n), dense, 1e-12 * std::fabs(dense));
    // R'R reproduces P A P'.
    Dense R = factorMatrix(s.n, st.F, f.fv), P = permuted(fx.A, st.order), RtR(s.n);
    for (int64_t i = 0; i < s.n; i++)
      for (int64_t j = 0; j < s.n; j++) {
        double t = 0;
        // R is upper triangular: R(k, i) is zero for k > i, so terms beyond min(i, j) add nothing.
        for (int64_t k = 0; k <= std::min(i, j); k++) t += R(k, i) * R(k, j);
        RtR(i, j) = t;
      }
    EXPECT_LE(relativeFrobenius(RtR, P), 1e-14);
  }
  Stored lap = toStored(laplacian(20));
  const Stored direct = laplacianStored(20);  // the large-grid builder agrees
  // Both builders must list the columns of a row in the same order: the right neighbour i + 1
  // before the lower neighbour i + m.
  EXPECT_EQ(direct.index, lap.index);
  EXPECT_EQ(direct.values, lap.values);
  Factor fl = choleskyFactor(lap, analyse(lap));
  // The reference value is read from a shared file, which makes it independent of the dense
  // factorization used in the loop above.
  EXPECT_NEAR(logDetOf(fl, 400), referenceScalar("laplacian", "logdet_m20"), 1e-12 * 476.4);
  Stored pen = toStored(penicillin());
  Factor fp = choleskyFactor(pen, analyse(pen));
  EXPECT_NEAR(logDetOf(fp, 30), referenceScalar("penicillin", "logdet"), 1e-12 * 64.3);
}

TEST(SparseCholesky, PenicillinSolveAndInverseDiagonalByLevel) {
  std::vector<std::string> levels;
  // levels[i] receives the level name of row i, plates first and samples after them; the CSV rows
  // are matched to matrix rows through these names.
  Dense M = penicillin(&levels);
  Stored s = toStored(M);
  Structure st = analyse(s);
  Factor f = choleskyFactor(s, st);
  ASSERT_EQ(f.result, 0);
  // With a right-hand side of ones a single solve gives the whole solution column of the reference
  // file.
  std::vector<double> x((size_t)s.n, 1.0);
  zsluso2(s.n, st.position.data(), st.F.data(), f.fv.data(), x.data());
  auto rows = readCsv(qortest::sharedPath("reference/numerics/penicillin_solve.csv"));
  int checked = 0;
  for (size_t r = 1; r < rows.size(); r++) {
    const std::string level = rows[r][2];
    // std::find returns end() for an unknown name, which makes at equal to levels.size(); the
    // assertion stops before that index is used.
    const size_t at = std::find(levels.begin(), levels.end(), level) - levels.begin();
    ASSERT_LT(at, levels.size()) << level;
    EXPECT_NEAR(x[at], std::stod(rows[r][3]), 1e-12);
    // Solving for a unit vector gives one column of the inverse, and its element at the same index
    // is the diagonal entry.
    std::vector<double> e((size_t)s.n, 0.0);
    e[at] = 1.0;
    zsluso2(s.n, st.position.data(), st.F.data(), f.fv.data(), e.data());
    EXPECT_NEAR(e[at], std::stod(rows[r][4]), 1e-12);
    checked++;
  }
  // readCsv returns no rows for a file it cannot open, and the loop would then pass without
  // comparing anything.
  EXPECT_EQ(checked, 30);
}

TEST(SparseCholesky, SmallAndNegativePivotResults) {
  struct Case {
    const char* name;
    std::vector<double> diagonal;
    int64_t expected;
  };
  // Codes count steps from 1. A negative pivot at zero-based step 4 gives -(4 + 1) = -5 and stays
  // in force over later zeros; otherwise the last zero pivot wins, so zeros at steps 0 and 2 give
  // 3. The expected values take the matrix index as the step, so they rely on the ordering keeping
  // a diagonal matrix in its natural order.
  const Case cases[] = {
      {"zero at step 1, negative at step 4", {1, 0, 1, 1, -1, 1}, -5},
      {"negative at step 2 sticks past a later zero", {1, 1, -1, 1, 0}, -3},
      {"the last of two zero pivots", {0, 1, 0, 1}, 3},
      {"positive definite", {1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dense A((int64_t)c.diagonal.size());
    for (int64_t i = 0; i < A.n; i++) A(i, i) = c.diagonal[i];
    Stored s = toStored(A);
    Factor f = choleskyFactor(s, analyse(s));
    EXPECT_EQ(f.result, c.expected);
  }
  // Path graph Laplacian: the last pivot cancels exactly; its row is dropped and the
  // solve puts 0 into that component.
  Dense L(3);
  // Eliminated in natural order the pivots are 1, then 2 - 1 = 1, then 1 - 1 = 0, which gives the
  // code 2 + 1 = 3.
  L(0, 0) = 1, L(1, 1) = 2, L(2, 2) = 1, L(0, 1) = L(1, 0) = -1, L(1, 2) = L(2, 1) = -1;
  Stored s = toStored(L);
  Structure st = analyse(s);
  Factor f = choleskyFactor(s, st);
  EXPECT_EQ(f.result, 3);
  EXPECT_EQ(f.fv[2], 0.0);
  for (int64_t k = st.F[2]; k < st.F[3]; k++) EXPECT_EQ(f.fv[k], 0.0);
  // The constant vector spans the null space of L. The entries of b sum to 0, so the singular
  // system has solutions, and fixing one component at 0 selects one of them.
  std::vector<double> b{1, 0, -1}, x = b;  // b in the range of L
  zsluso2(3, st.position.data(), st.F.data(), f.fv.data(), x.data());
  // order maps a step to its matrix index, so this is the component eliminated last.
  EXPECT_EQ(x[st.order[2]], 0.0);
  std::vector<double> Lx = multiply(L, x);
  for (int i = 0; i < 3; i++) EXPECT_NEAR(Lx[i], b[i], 1e-15);
}

TEST(SparseCholesky, SolveEdgeCases) {
  Dense one(1);
  one(0, 0) = 4.0;
  Stored s1 = toStored(one);
  Structure st1 = analyse(s1);
  Factor f1 = choleskyFactor(s1, st1);
  double b = 3.0;
  zsluso2(1, st1.position.data(), st1.F.data(), f1.fv.data(), &b);
  // fv[0] is 1/2, and 3 * 0.5 * 0.5 = 0.75.
  EXPECT_DOUBLE_EQ(b, 0.75);
  // Null position: the vector is in step order already.
  Dense A = randomSparse(30, 0.1, 4);
  Stored s = toStored(A);
  Structure st = analyse(s);
  Factor f = choleskyFactor(s, st);
  std::mt19937_64 g(8);
  std::vector<double> rhs = randomVector(g, 30), inSteps(30), x = rhs;
  // position maps a matrix index to its step, so this puts the right-hand side in the order the
  // solve works in when it gets no position.
  for (int64_t i = 0; i < 30; i++) inSteps[st.position[i]] = rhs[i];
  zsluso2(30, st.position.data(), st.F.data(), f.fv.data(), x.data());
  zsluso2(30, nullptr, st.F.data(), f.fv.data(), inSteps.data());
  // Exact equality holds as long as both calls do the same arithmetic and differ just in the
  // reordering.
  for (int64_t i = 0; i < 30; i++) EXPECT_EQ(inSteps[st.position[i]], x[i]);
}

TEST(SparseCholesky, BadPermutationEndsTheStepWithTheArrayRestored) {
  Dense A = randomSparse(6, 0.5, 2);
  Stored s = toStored(A);
  Structure st = analyse(s);
  Factor f = choleskyFactor(s, st);
  struct Case {
    const char* name;
    int64_t at, value;  // value -1 here: a copy of the entry before
  };
  // Valid entries are 0 to 5, so 6 is the first one past the end. The repeated case copies
  // position[4] into position[5], which leaves one step without an entry.
  const Case cases[] = {{"entry past the end", 3, 6}, {"negative entry", 0, -5}, {"repeated entry", 5, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> position = st.position;
    position[c.at] = c.value == -1 ? position[c.at - 1] : c.value;
    // Kept to show that the failed call hands position back unchanged, whatever it did to the
    // array while working.
    const std::vector<int64_t> given = position;
    // Guard cells around the vector catch writes outside it.
    std::vector<double> guarded(6 + 16, -99.0);
    // Cells 0 to 7 and 14 to 21 are guards, and the solve gets the six cells between them.
    double* x = guarded.data() + 8;
    for (int i = 0; i < 6; i++) x[i] = 1.0;
    // Without this, an entry logged by the previous case could satisfy the check at the end of the
    // loop.
    qortest::clearLog();
    bool wentOn = false;
    // The error ends the step inside zsluso2, so control does not come back to the lambda and
    // wentOn stays false; runInStep returns the code.
    const int64_t rc = qortest::runInStep([&] {
      zsluso2(6, position.data(), st.F.data(), f.fv.data(), x);
      wentOn = true;
    });
    EXPECT_EQ(rc, 1012);
    EXPECT_FALSE(wentOn);
    EXPECT_EQ(position, given);
    for (int i = 0; i < 8; i++) EXPECT_EQ(guarded[i], -99.0);
    for (int i = 14; i < 22; i++) EXPECT_EQ(guarded[i], -99.0);
    bool logged = false;
    for (const auto& e : qortest::logEntries()) logged = logged || e.text.find("zsluso2") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

TEST(SparseSignedCholesky, IndefiniteFactorAndSolve) {
  Dense A = randomSparse(120, 0.04, 31);
  std::mt19937_64 g(12);
  // Flipping signs keeps each diagonal entry larger in magnitude than the rest of its row, so
  // elimination meets no zero pivot in any order and the matrix becomes indefinite without being
  // singular.
  for (int64_t i = 0; i < A.n; i++)
    if (g() % 3 == 0) A(i, i) = -A(i, i);
  Stored s = toStored(A);
  Structure st = analyse(s);
  std::vector<double> fv(st.F.size());
  std::vector<char> signs((size_t)s.n);
  const int64_t result = zslusn4(1, s.n, s.index.data(), st.F.data(), st.position.data(), s.values.data(), 1e-12,
                                 fv.data(), signs.data());
  // A negative code is the normal outcome here: it reports that a negative pivot occurred, and the
  // factor is still complete and usable.
  EXPECT_LT(result, 0);
  Dense U = factorMatrix(s.n, st.F, fv), P = permuted(A, st.order), UtSU(s.n);
  int negatives = 0;
  for (int64_t k = 0; k < s.n; k++) negatives += signs[k] == '1';
  EXPECT_GT(negatives, 0);
  for (int64_t i = 0; i < s.n; i++)
    for (int64_t j = 0; j < s.n; j++) {
      double t = 0;
      // The factorization is U'SU, with S holding -1 for steps marked '1' and +1 for the others.
      // The square roots in U lose the sign, so the product needs signs to reproduce A.
      for (int64_t k = 0; k <= std::min(i, j); k++) t += U(k, i) * (signs[k] == '1' ? -1.0 : 1.0) * U(k, j);
      UtSU(i, j) = t;
    }
  EXPECT_LE(relativeFrobenius(UtSU, P), 1e-13);
  std::vector<double> b = randomVector(g, (size_t)s.n), x = b;
  // The same signs array has to go to the solve, since fv alone describes a positive definite
  // matrix.
  zsluso4(s.n, st.position.data(), st.F.data(), fv.data(), x.data(), signs.data());
  EXPECT_LE(scaledResidual(A, x, b), 1e-13);
}

TEST(SparseSignedCholesky, ResultCodes) {
  struct Case {
    const char* name;
    std::vector<double> diagonal;
    int64_t expected;
    // Zero-based step whose sign must be '1'; -1 matches no step, so each sign is then expected to
    // be '0'.
    int64_t negativeStep;
  };
  // Unlike zslusn2, a later event replaces an earlier one: the negative pivot at step 2 would give
  // -3, but 1e-15 lies below the tolerance 1e-12 at step 5 and the code becomes 5 + 1 = 6. The
  // small pivot keeps the sign '0'.
  const Case cases[] = {
      {"negative at step 2, small at step 5: the last counts", {1, 1, -2, 1, 1, 1e-15}, 6, 2},
      {"negative first pivot", {-1, 1, 1}, -1, 0},
      {"all positive", {1, 1}, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = (int64_t)c.diagonal.size();
    Dense A(n);
    for (int64_t i = 0; i < n; i++) A(i, i) = c.diagonal[i];
    Stored s = toStored(A);
    Structure st = analyse(s);
    std::vector<double> fv(st.F.size());
    std::vector<char> signs((size_t)n);
    EXPECT_EQ(zslusn4(1, n, s.index.data(), st.F.data(), st.position.data(), s.values.data(), 1e-12, fv.data(),
                      signs.data()),
              c.expected);
    for (int64_t i = 0; i < n; i++) EXPECT_EQ(signs[i], i == c.negativeStep ? '1' : '0');
  }
}

TEST(SparseSignedCholesky, MissingFillTargetEndsTheStep) {
  // Row 0 reaches columns 1 and 2, but the structure lacks the fill (1, 2).
  Dense A(3);
  A(0, 0) = A(1, 1) = A(2, 2) = 4.0;
  A(0, 1) = A(1, 0) = A(0, 2) = A(2, 0) = 1.0;
  Stored s = toStored(A);
  // The first four cells are row offsets: row 0 spans cells 4 and 5, holding columns 1 and 2, and
  // rows 1 and 2 are empty. Eliminating row 0 updates (1, 2), for which row 1 has no cell.
  std::vector<int64_t> F{4, 6, 6, 6, 1, 2}, position{0, 1, 2};
  std::vector<double> fv(6);
  std::vector<char> signs(3);
  qortest::clearLog();
  bool wentOn = false;
  const int64_t rc = qortest::runInStep([&] {
    zslusn4(1, 3, s.index.data(), F.data(), position.data(), s.values.data(), 1e-12, fv.data(), signs.data());
    wentOn = true;
  });
  EXPECT_EQ(rc, 1012);
  EXPECT_FALSE(wentOn);
  bool logged = false;
  for (const auto& e : qortest::logEntries()) logged = logged || e.text.find("zslusn4") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(SparseLU, NonsymmetricSolveMatchesDenseLU) {
  Dense A = randomSparse(150, 0.03, 41);
  std::mt19937_64 g(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int64_t i = 0; i < A.n; i++)
    for (int64_t j = 0; j < A.n; j++)
      if (i != j && A(i, j) != 0.0) A(i, j) = u(g);  // mirror values now differ
  // The general form appends the lower-triangle values after the upper ones, and both halves share
  // one set of column indices.
  Stored s = toStored(A, true);
  Structure st = analyse(s);
  // F holds n + 1 offsets and e entries. Twice its size less n + 1 is n + 1 + 2e: one leading
  // block and room for e values in each of the two factors.
  std::vector<double> fv(2 * st.F.size() - s.n - 1);
  std::vector<int64_t> cursor((size_t)s.n);
  std::vector<double> w1((size_t)s.n), w2((size_t)s.n);
  ASSERT_EQ(zslusnf(1, s.n, s.index.data(), st.F.data(), st.position.data(), cursor.data(), 1e-12,
                    s.values.data(), fv.data(), w2.data(), w1.data()),
            0);
  std::vector<double> b = randomVector(g, (size_t)s.n), x = b;
  zslusos(s.n, st.position.data(), st.F.data(), fv.data(), x.data());
  // dgesv on the column-major transpose of the row-major array solves A' y = b: pass A'.
  Dense T(A.n);
  // T holds the transpose by rows, which LAPACK, reading by columns, sees as A.
  for (int64_t i = 0; i < A.n; i++)
    for (int64_t j = 0; j < A.n; j++) T(j, i) = A(i, j);
  std::vector<double> y = b;
  int n = (int)A.n, one = 1, info = 0;
  std::vector<int> piv((size_t)n);
  dgesv_(&n, &one, T.a.data(), &n, piv.data(), y.data(), &n, &info);
  ASSERT_EQ(info, 0);
  for (int64_t i = 0; i < A.n; i++) EXPECT_NEAR(x[i], y[i], 1e-13 * infNorm(y));
  EXPECT_LE(scaledResidual(A, x, b), 1e-13);

  Dense Z = A;
  Z(0, 0) = 0.0;  // the leading element is eliminated first by the given identity order
  Stored sz = toStored(Z, true);
  std::vector<int64_t> identity((size_t)Z.n);
  for (int64_t i = 0; i < Z.n; i++) identity[i] = i;
  // Passing the identity fixes the elimination order, so the zero is met at step 0 and the code is
  // 0 + 1 = 1. A computed order could reach it later, after updates had made it nonzero.
  Structure stz = analyse(sz, &identity);
  std::vector<double> fz(2 * stz.F.size());
  EXPECT_EQ(zslusnf(1, sz.n, sz.index.data(), stz.F.data(), stz.position.data(), cursor.data(), 1e-12,
                    sz.values.data(), fz.data(), w2.data(), w1.data()),
            1);
}

TEST(SparseMaskedCholesky, EqualsDenseCholeskyOfTheKeptSubmatrix) {
  Dense A = randomSparse(80, 0.06, 51);
  Stored s = toStored(A);
  Structure st = analyse(s);
  std::vector<double> maskIn((size_t)s.n), maskOut((size_t)s.n);
  std::vector<int64_t> kept;
  for (int64_t i = 0; i < s.n; i++) {
    // A negative mask drops the row, here 1, 5, 9 and so on; a kept row carries its own index,
    // which later tells the solve where its element of b lies.
    maskIn[i] = i % 4 == 1 ? -1.0 : (double)i;
    if (maskIn[i] >= 0) kept.push_back(i);
  }
  std::vector<double> fv(st.F.size()), work((size_t)s.n);
  std::vector<int64_t> cursor((size_t)s.n);
  ASSERT_EQ(zslusn3(1, maskIn.data(), maskOut.data(), s.n, s.index.data(), st.F.data(), 1e-12, st.position.data(),
                    cursor.data(), s.values.data(), fv.data(), work.data()),
            0);
  // Kept steps in step order and the dense factor of that submatrix.
  std::vector<int64_t> keptSteps;
  // maskOut is indexed by step while maskIn is indexed by matrix row, so this list follows the
  // elimination order and kept follows the original one.
  for (int64_t k = 0; k < s.n; k++)
    if (maskOut[k] >= 0) keptSteps.push_back(k);
  const int64_t m = (int64_t)keptSteps.size();
  Dense sub(m);
  // The submatrix must be in step order, because a Cholesky factor depends on the order of its
  // rows and columns.
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < m; j++) sub(i, j) = A(st.order[keptSteps[i]], st.order[keptSteps[j]]);
  Dense R;
  ASSERT_TRUE(denseCholesky(sub, R));
  Dense full = factorMatrix(s.n, st.F, fv), got(m);
  // Picks the kept steps out of the full-size factor, which still has a place for each dropped
  // step.
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < m; j++) got(i, j) = full(keptSteps[i], keptSteps[j]);
  EXPECT_LE(relativeFrobenius(got, R), 1e-14);
  // The solve addresses b through the mask: kept rows by their own index here.
  std::mt19937_64 g(9);
  std::vector<double> b = randomVector(g, (size_t)s.n), x = b;
  // maskOut takes the place that position has in the other solves.
  zsluso3(s.n, maskOut.data(), st.F.data(), fv.data(), x.data());
  Dense Ak((int64_t)kept.size());
  std::vector<double> bk, xk;
  // Here the kept rows are in original order, matching b and x, which the solve leaves in that
  // numbering.
  for (size_t i = 0; i < kept.size(); i++) {
    bk.push_back(b[kept[i]]);
    xk.push_back(x[kept[i]]);
    for (size_t j = 0; j < kept.size(); j++) Ak((int64_t)i, (int64_t)j) = A(kept[i], kept[j]);
  }
  EXPECT_LE(scaledResidual(Ak, xk, bk), 1e-13);
  // x began as a copy of b, so equality shows that the solve leaves the components of dropped rows
  // untouched.
  for (int64_t i = 0; i < s.n; i++)
    if (maskIn[i] < 0) { EXPECT_EQ(x[i], b[i]); }
}
