// Permutations, postorder, conversions and diagnostics of compressed sparse
// symmetric matrices, against dense computations.
#include <gtest/gtest.h>

#include <numeric>

#include "la_fixtures.h"
#include "qor/numerics/sparse_compressed.h"
#include "sparse_fixtures.h"

using namespace sparsetest;

namespace {

// Compressed by columns (or rows: the matrices are symmetric), with a filter on
// (row, column).
struct Csc {
  // Column j occupies positions start[j] up to but not including start[j + 1] of rows and values,
  // so start holds n + 1 offsets and an empty column repeats one.
  std::vector<int32_t> start, rows;
  std::vector<double> values;
};
// Zeros are dropped whatever the filter says, so a zero diagonal entry would not be stored either.
// The row loop runs upwards, which leaves the rows ascending within a column; the comparisons of
// whole arrays further down depend on that order.
template <class Keep>
Csc compress(const Dense& A, Keep keep) {
  Csc c;
  c.start.push_back(0);
  for (int64_t j = 0; j < A.n; j++) {
    for (int64_t i = 0; i < A.n; i++)
      if (A(i, j) != 0.0 && keep(i, j)) {
        c.rows.push_back((int32_t)i);
        c.values.push_back(A(i, j));
      }
    // Closes column j: the running entry count is both its end and the start of column j + 1.
    c.start.push_back((int32_t)c.rows.size());
  }
  return c;
}
Csc both(const Dense& A) { return compress(A, [](int64_t, int64_t) { return true; }); }
Csc lower(const Dense& A) { return compress(A, [](int64_t i, int64_t j) { return i >= j; }); }

// Writes each stored entry to both halves, so that a result holding one triangle can be compared
// with a full dense matrix. A repeated position keeps the last value rather than a sum.
Dense fromLowerCsc(int64_t n, const std::vector<int32_t>& start, const std::vector<int32_t>& rows,
                   const std::vector<double>& values) {
  Dense A(n);
  for (int64_t j = 0; j < n; j++)
    for (int32_t k = start[j]; k < start[j + 1]; k++) A(rows[k], j) = A(j, rows[k]) = values[k];
  return A;
}

// The order std::shuffle produces from a given seed can differ between standard libraries, so the
// expected results are derived from the returned vector and not from fixed numbers.
std::vector<int32_t> randomPermutation(int32_t n, uint64_t seed) {
  std::vector<int32_t> p((size_t)n);
  std::iota(p.begin(), p.end(), 0);
  std::mt19937_64 g(seed);
  std::shuffle(p.begin(), p.end(), g);
  return p;
}
// p must hold each index from 0 to size - 1 once. For p = {2, 0, 1} the loop sets inv[2] = 0,
// inv[0] = 1 and inv[1] = 2, giving {1, 2, 0}.
std::vector<int32_t> inverseOf(const std::vector<int32_t>& p) {
  std::vector<int32_t> inv(p.size());
  for (size_t j = 0; j < p.size(); j++) inv[p[j]] = (int32_t)j;
  return inv;
}
// perm maps a new index to the old one, so its inverse maps an old index to its new place. The two
// are not interchangeable unless perm is its own inverse.
Dense permutedBy(const Dense& A, const std::vector<int32_t>& perm) {
  Dense B(A.n);
  for (int64_t i = 0; i < A.n; i++)
    for (int64_t j = 0; j < A.n; j++) B(i, j) = A(perm[i], perm[j]);
  return B;
}

}  // namespace

TEST(SparseCompressedPermutation, TrianglesOfThePermutedMatrix) {
  const int32_t n = 60;
  Dense A = randomSparse(n, 0.08, 101);
  Csc c = both(A);
  const auto perm = randomPermutation(n, 3), inv = inverseOf(perm);
  Dense B = permutedBy(A, perm);
  // The fixture has a nonzero diagonal, so with t entries below it the full storage holds 2t + n
  // and one triangle with its diagonal t + n. For n = 3 and one mirrored pair, 5 entries give (5 +
  // 3) / 2 = 4.
  const int32_t lowerCount = (int32_t)((c.rows.size() + n) / 2);
  for (bool isLower : {true, false}) {
    SCOPED_TRACE(isLower ? "lower" : "upper");
    std::vector<int32_t> start(n + 1), rows(lowerCount);
    std::vector<double> values(lowerCount);
    // The record points at the test's own vectors, and its count goes in as the number of entries
    // the chosen triangle should have.
    SparsePermutedMatrix out{lowerCount, start.data(), rows.data(), values.data()};
    auto run = isLower ? PermuteSymMatrixLower : PermuteSymMatrixUpper;
    EXPECT_EQ(run(n, c.start.data(), c.rows.data(), c.values.data(), &out, perm.data(), inv.data()), 0);
    Dense got(n);
    for (int32_t j = 0; j < n; j++)
      for (int32_t k = start[j]; k < start[j + 1]; k++) {
        EXPECT_TRUE(isLower ? rows[k] >= j : rows[k] <= j);
        got(rows[k], j) = got(j, rows[k]) = values[k];
      }
    // Values are moved, not recomputed, so exact equality is the right check.
    EXPECT_EQ(got.a, B.a);
  }
  // Lower triangle in, lower triangle of P A P' out.
  Csc l = lower(A);
  std::vector<int32_t> start(n + 1), rows(l.rows.size());
  std::vector<double> values(l.rows.size());
  // Takes the inverse alone: entry (i, j) lands at (inv[i], inv[j]), and where that falls above
  // the diagonal it has to be stored as its mirror, which the row check below confirms.
  LA_SymPermuteSymLowerMatrix(n, l.start.data(), l.rows.data(), l.values.data(), inv.data(), start.data(),
                              rows.data(), values.data());
  for (int32_t j = 0; j < n; j++)
    for (int32_t k = start[j]; k < start[j + 1]; k++) EXPECT_GE(rows[k], j);
  EXPECT_EQ(fromLowerCsc(n, start, rows, values).a, B.a);
  // Pattern: strictly lower into the first record, strictly upper into the second.
  std::vector<int32_t> s1(n + 1), r1(c.rows.size()), s2(n + 1), r2(c.rows.size());
  // No values take part, so those pointers are null. The counts start at 0 and are read back as
  // results.
  SparsePermutedMatrix first{0, s1.data(), r1.data(), nullptr}, second{0, s2.data(), r2.data(), nullptr};
  PermuteSymMatrixPattern(n, c.start.data(), c.rows.data(), 1, &first, &second, perm.data(), inv.data());
  // Diagonal entries belong to neither record, which leaves lowerCount - n for each strict
  // triangle.
  EXPECT_EQ(first.count, lowerCount - n);
  EXPECT_EQ(second.count, lowerCount - n);
  for (int32_t k = 0; k < n; k++) {
    for (int32_t e = s1[k]; e < s1[k + 1]; e++) EXPECT_TRUE(r1[e] < k && B(r1[e], k) != 0.0);
    for (int32_t e = s2[k]; e < s2[k + 1]; e++) EXPECT_TRUE(r2[e] > k && B(r2[e], k) != 0.0);
  }
}

TEST(SparseCompressedPermutation, EdgeCases) {
  // Identity on both triangles: exactly the lower triangle.
  Dense A = randomSparse(8, 0.4, 7);
  Csc c = both(A), l = lower(A);
  std::vector<int32_t> id(8);
  std::iota(id.begin(), id.end(), 0);
  std::vector<int32_t> start(9), rows(l.rows.size());
  std::vector<double> values(l.rows.size());
  SparsePermutedMatrix out{(int32_t)l.rows.size(), start.data(), rows.data(), values.data()};
  // The identity is its own inverse, so one vector serves for both arguments. The comparisons that
  // follow also fix the order of entries within a column.
  EXPECT_EQ(PermuteSymMatrixLower(8, c.start.data(), c.rows.data(), c.values.data(), &out, id.data(), id.data()), 0);
  EXPECT_EQ(start, l.start);
  EXPECT_EQ(rows, l.rows);
  EXPECT_EQ(values, l.values);

  // Reversing a lower bidiagonal matrix.
  Dense bi(4);
  for (int i = 0; i < 4; i++) bi(i, i) = 10.0 + i;
  for (int i = 0; i + 1 < 4; i++) bi(i + 1, i) = bi(i, i + 1) = 1.0 + i;
  Csc lb = lower(bi);
  // Reversal is its own inverse, so rev serves as the inverse in the call and as perm in
  // permutedBy. Entry (1, 0) = 1 maps to (2, 3), above the diagonal, and must come out at (3, 2).
  std::vector<int32_t> rev{3, 2, 1, 0}, s(5), r(lb.rows.size());
  std::vector<double> v(lb.rows.size());
  LA_SymPermuteSymLowerMatrix(4, lb.start.data(), lb.rows.data(), lb.values.data(), rev.data(), s.data(), r.data(),
                              v.data());
  EXPECT_EQ(fromLowerCsc(4, s, r, v).a, permutedBy(bi, rev).a);

  // A pattern that is not symmetric: writing stops at the expected count.
  Dense skew = A;
  int added = 0;  // lower entries without their upper partners
  for (int i = 1; i < 8 && added < 3; i++)
    for (int j = 0; j < i && added < 3; j++)
      if (skew(i, j) == 0.0) {
        // A is symmetric, so a zero at (i, j) means (j, i) is zero too and the new 5 has no
        // partner.
        skew(i, j) = 5.0;
        added++;
      }
  ASSERT_EQ(added, 3);
  Csc cs = both(skew);
  // Eight spare cells exceed the three surplus entries, so writing past the expected count would
  // change the -1 markers and still stay inside the vector.
  std::vector<int32_t> guardedRows(l.rows.size() + 8, -1);
  std::vector<double> guardedValues(l.rows.size() + 8, -1.0);
  SparsePermutedMatrix bounded{(int32_t)l.rows.size(), start.data(), guardedRows.data(), guardedValues.data()};
  // The three unmatched entries make the lower triangle larger than the count in the record, which
  // is reported as 2.
  EXPECT_EQ(PermuteSymMatrixLower(8, cs.start.data(), cs.rows.data(), cs.values.data(), &bounded, id.data(),
                                  id.data()),
            2);
  for (size_t k = l.rows.size(); k < guardedRows.size(); k++) {
    EXPECT_EQ(guardedRows[k], -1);
    EXPECT_EQ(guardedValues[k], -1.0);
  }
}

TEST(SparseCompressedForest, PostorderVisitsChildrenInSiblingOrderBeforeParents) {
  {  // The chain 0 -> 1 -> 2.
    // first[v] is the first child of v and next[v] its next sibling, with -1 ending a list. The
    // return value is the number of nodes placed in order.
    std::vector<int32_t> roots{0}, first{1, 2, -1}, next{-1, -1, -1}, order(3), stack(3);
    EXPECT_EQ(LA_PostorderForestDFS(1, roots.data(), first.data(), next.data(), order.data(), stack.data()), 3);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 1, 0}));
    // The traversal uses up the child lists, so a caller that needs first afterwards must keep a
    // copy.
    EXPECT_EQ(first, (std::vector<int32_t>{-1, -1, -1}));
  }
  {  // Two trees: 4 with children 1, 0 (in that sibling order), 0 with child 2; 3 alone.
    // first[4] = 1 and next[1] = 0 give the children of 4. Leaf 1 comes out first, then 2 before
    // its parent 0, then 4; the second root follows once the first tree is complete.
    std::vector<int32_t> roots{4, 3}, first{2, -1, -1, -1, 1}, next{-1, 0, -1, -1, -1}, order(5), stack(5);
    EXPECT_EQ(LA_PostorderForestDFS(2, roots.data(), first.data(), next.data(), order.data(), stack.data()), 5);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 0, 4, 3}));
  }
}

TEST(SparseCompressedStorage, ConversionsAndSplitDiagonalProduct) {
  const int32_t n = 40;
  Dense A = randomSparse(n, 0.1, 111);
  Csc l = lower(A);
  // The value -5.0 marks cells that no conversion has written.
  std::vector<double> dense((size_t)n * n, -5.0), packed((size_t)n * (n + 1) / 2, -5.0);
  LA_ConvertSparseSymToLowerDenseLAPACK(n, l.start.data(), l.rows.data(), l.values.data(), dense.data());
  // Lower triangle by columns is the upper triangle by rows: the packed form wants lines with index <= j.
  Csc u = compress(A, [](int64_t i, int64_t j) { return i <= j; });
  LA_ConvertSparseSymToLowerDensePacked(n, u.start.data(), u.rows.data(), u.values.data(), packed.data());
  for (int32_t j = 0; j < n; j++)
    for (int32_t i = 0; i < n; i++) {
      if (i >= j) { EXPECT_EQ(dense[(size_t)j * n + i], A(i, j)); }
      if (i < j) { EXPECT_EQ(dense[(size_t)j * n + i], -5.0); }  // the strict upper triangle is not written
      // Line j starts after 1 + 2 + ... + j = j(j + 1) / 2 entries, so (j, i) = (2, 1) sits at 3 +
      // 1 = 4.
      if (i <= j) { EXPECT_EQ(packed[(size_t)j * (j + 1) / 2 + i], A(j, i)); }
    }

  // Full CSR to split-diagonal in place, then the product.
  Csc c = both(A);
  c.rows.push_back(0);  // slack
  std::vector<double> diagonal(n);
  // Rewrites the arrays of c: afterwards they hold one strict triangle and the diagonal sits
  // apart. The expected count and product are therefore taken from A.
  const int32_t kept = LA_ConvertSparseSymCSRToSSS(n, c.start.data(), c.rows.data(), c.values.data(), diagonal.data());
  EXPECT_EQ(kept, (int32_t)(lower(A).rows.size() - n));
  std::mt19937_64 g(4);
  // y starts at 123 so that a product added to the old contents, instead of replacing them, would
  // show.
  std::vector<double> x = randomVector(g, n), y(n, 123.0), expected = multiply(A, x);
  LA_SparseSymMatVecMultSSS(n, c.start.data(), c.rows.data(), c.values.data(), diagonal.data(), x.data(), y.data());
  for (int32_t i = 0; i < n; i++) EXPECT_NEAR(y[i], expected[i], 1e-14 * infNorm(expected));

  // A row without its diagonal entry leaves that diagonal 0; n = 1 gives y = d x.
  std::vector<int32_t> st{0, 1, 2}, cols{1, 0};
  std::vector<double> vals{3.0, 3.0}, d(2, 9.0);
  EXPECT_EQ(LA_ConvertSparseSymCSRToSSS(2, st.data(), cols.data(), vals.data(), d.data()), 1);
  EXPECT_EQ(d, (std::vector<double>{0.0, 0.0}));
  // Both offsets are 0, so no off-diagonal entry is used and the product is 2.5 * 4 = 10.
  const int32_t s1[] = {0, 0}, c1[] = {0};
  const double v1[] = {0}, d1[] = {2.5}, x1[] = {4.0};
  double y1 = 77.0;
  LA_SparseSymMatVecMultSSS(1, s1, c1, v1, d1, x1, &y1);
  EXPECT_EQ(y1, 10.0);
}

TEST(SparseCompressedStorage, OneTriangleToBothRoundTrips) {
  const int32_t n = 30;
  Dense A = randomSparse(n, 0.15, 131);
  Csc u = compress(A, [](int64_t i, int64_t j) { return i <= j; });  // upper triangle by columns
  latest::Env env;
  int32_t *start = nullptr, *rows = nullptr;
  double* values = nullptr;
  std::vector<int32_t> count(n);
  // The arrays come back through the three pointers and are read right after, so a failure has to
  // stop the test here.
  ASSERT_EQ(LA_ConvertSparseSymUpperCSCToFull(n, u.start.data(), u.rows.data(), u.values.data(), &start, &rows,
                                              &values, count.data(), env.env),
            0);
  Csc full = both(A);
  EXPECT_EQ(std::vector<int32_t>(start, start + n + 1), full.start);
  EXPECT_EQ(std::vector<int32_t>(rows, rows + full.rows.size()), full.rows);  // ascending within each column
  EXPECT_EQ(std::vector<double>(values, values + full.values.size()), full.values);
  // Back to the dense lower triangle.
  std::vector<double> dense((size_t)n * n, 0.0);
  // Both triangles go in this time, and the check covers the cells with i >= j.
  LA_ConvertSparseSymToLowerDenseLAPACK(n, start, rows, values, dense.data());
  for (int32_t j = 0; j < n; j++)
    for (int32_t i = j; i < n; i++) EXPECT_EQ(dense[(size_t)j * n + i], A(i, j));
  laFree(env.env, values);
}

TEST(SparseCompressedDiagnostics, OneNormAndScaledResidual) {
  {  // a11 = 1, a21 = -2, a22 = 3 by columns.
    // The triangle stands for the symmetric matrix with rows (1, -2) and (-2, 3), so the column
    // sums are 1 + 2 = 3 and 2 + 3 = 5. The triangle taken alone would give a maximum of 3.
    const int32_t start[] = {0, 2, 3}, rows[] = {0, 1, 1};
    const double values[] = {1, -2, 3};
    double work[2];
    EXPECT_EQ(Get1NormOfLowerTriangMatrix(2, start, rows, values, work), 5.0);
    EXPECT_EQ(work[0], 3.0);
    EXPECT_EQ(work[1], 5.0);
    EXPECT_EQ(Get1NormOfLowerTriangMatrix(0, start, rows, values, work), 0.0);
  }
  const int32_t n = 50;
  Dense A = randomSparse(n, 0.1, 121);
  Csc l = lower(A);
  std::vector<double> work(n);
  // In a symmetric matrix column sums equal row sums, so infNorm serves as the reference for the
  // 1-norm.
  EXPECT_NEAR(Get1NormOfLowerTriangMatrix(n, l.start.data(), l.rows.data(), l.values.data(), work.data()),
              infNorm(A), 1e-13 * infNorm(A));

  // Residual with x at stride 2, against the dense formula.
  Csc c = both(A);
  std::mt19937_64 g(6);
  // The odd cells of xs hold 1e9, so reading x with the wrong stride would swamp the residual.
  std::vector<double> x = randomVector(g, n), xs(2 * n, 1e9), b = randomVector(g, n);
  for (int32_t i = 0; i < n; i++) xs[2 * i] = x[i];
  std::vector<double> r = multiply(A, x);
  for (int32_t i = 0; i < n; i++) r[i] -= b[i];
  const double expected = infNorm(r) / (infNorm(b) + infNorm(A) * infNorm(x));
  EXPECT_NEAR(LA_CalculateSymInfNormResidual(n, c.start.data(), c.rows.data(), c.values.data(), xs.data(), 2,
                                             b.data()),
              expected, 1e-14 * expected);
  std::vector<double> zero(n, 0.0);
  // A zero right-hand side gives exactly 0 even though x is nonzero, where the formula above would
  // give a positive number.
  EXPECT_EQ(LA_CalculateSymInfNormResidual(n, c.start.data(), c.rows.data(), c.values.data(), x.data(), 1,
                                           zero.data()),
            0.0);
  // Integer data: the exact solution leaves no residual.
  Dense L = laplacian(5);
  Csc cl = both(L);
  std::vector<double> xi(25);
  for (int i = 0; i < 25; i++) xi[i] = (double)(i % 7) - 3.0;
  std::vector<double> bi = multiply(L, xi);
  EXPECT_EQ(LA_CalculateSymInfNormResidual(25, cl.start.data(), cl.rows.data(), cl.values.data(), xi.data(), 1,
                                           bi.data()),
            0.0);
}
