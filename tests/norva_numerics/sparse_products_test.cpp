// Half solves, factor products, quadratic forms, general products and the
// residual of the sparse symmetric package.
#include <gtest/gtest.h>

#include "sparse_fixtures.h"

using namespace sparsetest;

namespace {

// Checks the triangular solves and products, quadratic forms, general product and residual against
// dense arithmetic or small hand-worked numbers. The factor-based tests start from factored(),
// which stores a dense matrix, analyses its structure and then computes Cholesky values on that
// structure, so the three results belong together. Vectors stay in the original numbering while
// the factor rows are in elimination steps, and order[s] links the two by naming the unknown
// eliminated at step s. The last test corrupts that order and expects the routines to stop before
// using it.
struct Factored {
  Dense A;
  Stored s;
  Structure st;
  Factor f;
};

Factored factored(const Dense& A) {
  Factored r{A, toStored(A), {}, {}};
  r.st = analyse(r.s);
  r.f = choleskyFactor(r.s, r.st);
  return r;
}

// The length of a sets the range, so b must be at least as long.
double maxDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); i++) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace

TEST(SparseFactorProducts, HalfSolvesAndProductsComposeAsTheFactor) {
  Factored F = factored(randomSparse(200, 0.02, 61));
  const int64_t n = F.s.n;
  int64_t* order = F.st.order.data();
  const int64_t* Fi = F.st.F.data();
  const double* fv = F.f.fv.data();
  std::mt19937_64 g(1);
  const std::vector<double> b = randomVector(g, (size_t)n);

  // With P A P' = R'R, the R' solve has to come before the R solve; together they must match the
  // one-call solve. That call takes position, the inverse of order, while the half solves take
  // order itself.
  std::vector<double> halves = b, solved = b;
  zslumli(n, order, Fi, fv, halves.data());
  zslumui(n, order, Fi, fv, halves.data());
  zsluso2(n, F.st.position.data(), Fi, fv, solved.data());
  EXPECT_LE(maxDiff(halves, solved), 1e-14 * infNorm(solved));

  std::vector<double> v = b;
  // Multiplying by R straight after solving with R must give b back, and likewise for R' below.
  // This catches a half solve and a product that disagree on numbering or on the reciprocal
  // diagonal.
  zslumui(n, order, Fi, fv, v.data());
  zslumuv(n, order, Fi, fv, v.data());
  EXPECT_LE(maxDiff(v, b), 1e-13);
  v = b;
  zslumli(n, order, Fi, fv, v.data());
  zslumlv(n, order, Fi, fv, v.data());
  EXPECT_LE(maxDiff(v, b), 1e-13);

  // Against the dense factor, in step order: R v and R'v.
  Dense R = factorMatrix(n, F.st.F, F.f.fv);
  std::vector<double> inSteps((size_t)n), up((size_t)n, 0.0), low((size_t)n, 0.0);
  // The dense R is indexed by step, so b is gathered into step order first. The routines return
  // original numbering, hence the comparison of ru[order[s]] with up[s] below.
  for (int64_t s = 0; s < n; s++) inSteps[s] = b[order[s]];
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) {
      up[i] += R(i, j) * inSteps[j];
      low[i] += R(j, i) * inSteps[j];
    }
  std::vector<double> ru = b, rl = b;
  zslumuv(n, order, Fi, fv, ru.data());
  zslumlv(n, order, Fi, fv, rl.data());
  for (int64_t s = 0; s < n; s++) {
    EXPECT_NEAR(ru[order[s]], up[s], 1e-13 * infNorm(up));
    EXPECT_NEAR(rl[order[s]], low[s], 1e-13 * infNorm(low));
  }
}

TEST(SparseQuadraticForms, StoredAndFactorFormsEqualDenseProduct) {
  for (const Dense& A : {laplacian(12), penicillin(), randomSparse(150, 0.03, 71)}) {
    Factored F = factored(A);
    // Rows of X are 5 values apart but only the first 3 columns enter the form, so a routine that
    // confuses m with stride reads wrong numbers.
    const int64_t n = F.s.n, m = 3, stride = 5;
    std::mt19937_64 g(2);
    std::vector<double> X = randomVector(g, (size_t)(n * stride));
    std::vector<double> expected;
    // The results are the lower triangle of X'AX packed by rows: (0,0), (1,0), (1,1), (2,0),
    // (2,1), (2,2), which is why the outputs hold 6 values for m = 3.
    for (int64_t i = 0; i < m; i++)
      for (int64_t j = 0; j <= i; j++) {
        long double t = 0;
        for (int64_t r = 0; r < n; r++)
          for (int64_t c = 0; c < n; c++) t += (long double)X[r * stride + i] * A(r, c) * X[c * stride + j];
        expected.push_back((double)t);
      }
    std::vector<double> viaMatrix(6), viaFactor(6), work((size_t)n);
    zsluqaf(n, m, stride, F.s.index.data(), F.s.values.data(), X.data(), viaMatrix.data(), work.data());
    zsluqa2(n, m, stride, F.st.order.data(), F.st.F.data(), F.f.fv.data(), X.data(), viaFactor.data(),
            work.data());
    const double scale = infNorm(expected);
    EXPECT_LE(maxDiff(viaMatrix, expected), 1e-13 * scale);
    EXPECT_LE(maxDiff(viaFactor, expected), 1e-12 * scale);
  }
  // The identity with no off-diagonal entries and m = 1: x'x.
  Dense I(4);
  for (int i = 0; i < 4; i++) I(i, i) = 1.0;
  Stored s = toStored(I);
  const double x[] = {1, 2, 3, 4};
  double out = 0, work[4];
  zsluqaf(4, 1, 1, s.index.data(), s.values.data(), x, &out, work);
  EXPECT_EQ(out, 30.0);
}

TEST(SparseGeneralProducts, ProductWithAndWithoutMapAndResidual) {
  // 2 x 2 general: first half u = a(0,1), second half l = a(1,0).
  Dense A(2);
  A(0, 0) = 2, A(0, 1) = 3, A(1, 0) = 5, A(1, 1) = 7;
  Stored s = toStored(A, true);
  const double x[] = {11, 13};
  double y[2];
  zslumul(nullptr, 2, s.index.data(), s.values.data(), x, y);
  EXPECT_EQ(y[0], 2 * 11 + 3 * 13);
  EXPECT_EQ(y[1], 5 * 11 + 7 * 13);
  // An entry of -1 leaves that unknown out as both row and column: y[0] loses the 3 * 13 term and
  // keeps 22, and y[1] becomes 0.
  const int64_t map[] = {0, -1};
  zslumul(map, 2, s.index.data(), s.values.data(), x, y);
  EXPECT_EQ(y[0], 2 * 11);
  EXPECT_EQ(y[1], 0.0);

  // Residual on a symmetric matrix held in the general form, integer data.
  Dense L = laplacian(4);
  Stored g = toStored(L, true);
  std::vector<double> xs(16), r(16);
  // The values run through -2 to 2, so products and sums are exact in double and the residual can
  // be compared with 0 exactly.
  for (int i = 0; i < 16; i++) xs[i] = (double)(i % 5) - 2.0;
  std::vector<double> b = multiply(L, xs);
  EXPECT_EQ(zslures(16, g.index.data(), g.values.data(), xs.data(), b.data(), r.data()), 0.0);
  std::vector<double> zero(16, 0.0);
  double ss = 0;
  for (double v : b) ss += v * v;
  // With x = 0 the residual is b itself, and the result is its root mean square: sqrt(ss / 16) =
  // sqrt(ss) / 4.
  EXPECT_NEAR(zslures(16, g.index.data(), g.values.data(), zero.data(), b.data(), r.data()),
              std::sqrt(ss) / 4.0, 1e-14);
  // For n = 0 the index holds just its first entry, n + 1 = 1. The mean over no rows is NaN, and
  // the null pointers must not be read.
  const int64_t empty[] = {1};
  EXPECT_TRUE(std::isnan(zslures(0, empty, nullptr, nullptr, nullptr, nullptr)));
}

TEST(SparseFactorProducts, EveryReorderingChecksThePermutationBeforeUsingIt) {
  Factored F = factored(randomSparse(7, 0.4, 5));
  const int64_t n = F.s.n;
  const int64_t* Fi = F.st.F.data();
  const double* fv = F.f.fv.data();
  std::vector<char> signs((size_t)n, '0');
  struct Case {
    const char* routine;
    std::function<void(int64_t*, double*)> call;
  };
  const Case cases[] = {
      {"zslumli", [&](int64_t* p, double* v) { zslumli(n, p, Fi, fv, v); }},
      {"zslumui", [&](int64_t* p, double* v) { zslumui(n, p, Fi, fv, v); }},
      {"zslumuv", [&](int64_t* p, double* v) { zslumuv(n, p, Fi, fv, v); }},
      {"zslumlv", [&](int64_t* p, double* v) { zslumlv(n, p, Fi, fv, v); }},
      {"zsluso4", [&](int64_t* p, double* v) { zsluso4(n, p, Fi, fv, v, signs.data()); }},
      {"zsluqa2",
       [&](int64_t* p, double* v) {
         // The workspace length is the order of the matrix, so it has to follow the 7 passed to
         // randomSparse above.
         double out, work[7];
         zsluqa2(n, 1, 1, p, Fi, fv, v, &out, work);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    // A fresh copy for each routine, so that one call cannot affect the next case.
    std::vector<int64_t> p = F.st.order;
    p[4] = 1000000;  // far outside the vector
    const std::vector<int64_t> given = p;
    std::vector<double> v((size_t)n, 1.0);
    qortest::clearLog();
    bool wentOn = false;
    EXPECT_EQ(qortest::runInStep([&] {
                c.call(p.data(), v.data());
                wentOn = true;
              }),
              1012);
    // The call must not return to its caller, and the order array must come out exactly as it went
    // in, bad entry included.
    EXPECT_FALSE(wentOn);
    EXPECT_EQ(p, given);
    bool logged = false;
    // The log has to name the routine that was called, not just report a bad permutation.
    for (const auto& e : qortest::logEntries()) logged = logged || e.text.find(c.routine) != std::string::npos;
    EXPECT_TRUE(logged);
  }
}
