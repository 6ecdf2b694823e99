// Symmetric eigen decomposition: reconstruction on a fixture set, the sign and
// basis rules, the tridiagonal solvers' small cases, and every driver status.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "linalg_fixtures.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/qr.h"
#include "qor/linalg/tridiagonal.h"
#include "qor/status.h"

using namespace linalgtest;

namespace {

// The sign rule: positive sum, or for a sum near zero a positive leader.
bool SignedCanonically(const double* v, int n) {
  // A sum this close to zero may have either sign after rounding, so its sign is not trusted and
  // the largest element decides instead.
  double s = 0;
  for (int i = 0; i < n; i++) s += v[i];
  if (std::fabs(s) >= 1.053671212772351e-8) return s > 0;
  double leader = 0, mag = 0;
  // A later element takes the lead only when its magnitude is larger by more than the tolerance,
  // so among near ties the first one counts. For (0.707, -0.707) the sum is 0, the second element
  // does not displace the first, and the vector passes.
  for (int i = 0; i < n; i++)
    if (std::fabs(v[i]) > mag + 1.053671212772351e-8) {
      leader = v[i];
      mag = std::fabs(v[i]);
    }
  return leader >= 0;
}

}  // namespace

TEST(Eigen, ReconstructsFixtureSet) {
  for (const SymmetricFixture& fx : SymmetricFixtureSet()) {
    const int n = fx.n;
    // The solver works on a copy, so that Unpack and the values-only run below still start from
    // the fixture's own matrix. The work array holds 9n doubles here, against 6n for zeigval.
    std::vector<double> a = fx.packed, w(n), z((size_t)n * n), work(9 * n);
    int st = zeigen2(n, a.data(), w.data(), n, z.data(), work.data());
    // The negative codes -10, -20 and -30 are accepted because they only grade the vectors. The
    // reconstruction and orthogonality checks below apply to them with the same tolerances as to
    // status 0.
    ASSERT_TRUE(st == 0 || st == -10 || st == -20 || st == -30) << fx.name << " status " << st;
    auto A = Unpack(fx.packed, n);
    // The floor of 1 keeps the tolerance from shrinking towards zero for a matrix of tiny
    // elements, or vanishing for a zero matrix.
    double norm = std::fmax(1.0, MaxAbs(A));
    for (int i = 1; i < n; i++) EXPECT_GE(w[i - 1], w[i]) << fx.name;
    // A = Z' diag(w) Z with Z the rows of z; Z Z' = I.
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        long double r = 0, o = 0;
        for (int k = 0; k < n; k++) {
          r += (long double)z[(size_t)k * n + i] * w[k] * z[(size_t)k * n + j];
          o += (long double)z[(size_t)i * n + k] * z[(size_t)j * n + k];
        }
        EXPECT_NEAR((double)r, A[(size_t)i * n + j], 1e-12 * norm) << fx.name << " " << i << "," << j;
        EXPECT_NEAR((double)o, i == j ? 1.0 : 0.0, 1e-12) << fx.name;
      }
    for (int k = 0; k < n; k++) EXPECT_TRUE(SignedCanonically(&z[(size_t)k * n], n)) << fx.name << " vector " << k;
    // The values alone agree with the full decomposition.
    std::vector<double> a2 = fx.packed, w2(n), work2(6 * n);
    // No vectors are computed here, so the graded codes have no place and only 0 will do.
    EXPECT_EQ(zeigval(n, a2.data(), w2.data(), n, work2.data()), 0);
    for (int k = 0; k < n; k++) EXPECT_NEAR(w2[k], w[k], 1e-12 * norm) << fx.name;
  }
}

TEST(Eigen, SmallClosedForms) {
  {
    // The packed form is the lower triangle row by row: a11, a21, a22. This is the matrix with 2
    // on the diagonal and 1 beside it, with eigenvalues 2 + 1 and 2 - 1.
    double a[3] = {2, 1, 2}, w[2], z[4], work[18];
    ASSERT_EQ(zeigen2(2, a, w, 2, z, work), 0);
    EXPECT_NEAR(w[0], 3, 1e-14);
    EXPECT_NEAR(w[1], 1, 1e-14);
    const double h = std::sqrt(0.5);
    EXPECT_NEAR(z[0], h, 1e-14);
    EXPECT_NEAR(z[1], h, 1e-14);
    EXPECT_NEAR(z[2], h, 1e-14);  // sum 0: the leader (first element) is positive
    EXPECT_NEAR(z[3], -h, 1e-14);
  }
  {
    // With n = 1 the value is the element itself, so both comparisons are exact.
    double a[1] = {-2.5}, w[1], z[1], work[9];
    ASSERT_EQ(zeigen2(1, a, w, 1, z, work), 0);
    EXPECT_EQ(w[0], -2.5);
    EXPECT_EQ(z[0], 1.0);
  }
  {
    // Identity: one group of three; the vectors come out as +unit vectors.
    double a[6] = {1, 0, 1, 0, 0, 1}, w[3], z[9], work[27];
    ASSERT_EQ(zeigen2(3, a, w, 3, z, work), 0);
    for (int k = 0; k < 3; k++)
      for (int i = 0; i < 3; i++) EXPECT_EQ(z[k * 3 + i], k == i ? 1.0 : 0.0);
  }
  {
    // Diagonal: values in descending order, unit vectors.
    double a[6] = {1, 0, 5, 0, 0, 3}, w[3], z[9], work[27];
    ASSERT_EQ(zeigen2(3, a, w, 3, z, work), 0);
    EXPECT_EQ(w[0], 5);
    EXPECT_EQ(w[1], 3);
    EXPECT_EQ(w[2], 1);
    // The diagonal is 1, 5, 3 (packed positions 0, 2 and 5). Row k of z has its 1 in the column
    // the k-th largest value came from: 5 from column 1, 3 from column 2, 1 from column 0.
    EXPECT_EQ(z[0 * 3 + 1], 1.0);
    EXPECT_EQ(z[1 * 3 + 2], 1.0);
    EXPECT_EQ(z[2 * 3 + 0], 1.0);
  }
}

// A repeated eigenvalue's vectors do not depend on the basis the input came in.
TEST(Eigen, RepeatedEigenvalueBasisIsCanonical) {
  std::mt19937_64 g(99);
  const int n = 6;
  const std::vector<double> values = {2, 2, 2, 5, -1, 0.5};
  auto Q = RandomOrthogonal(g, n);
  std::vector<double> first;
  for (int trial = 0; trial < 3; trial++) {
    // Another orthonormal basis of the eigenspace of 2: the same matrix up to rounding.
    auto R = RandomOrthogonal(g, 3);
    auto Qt = Q;
    // Only the first three columns of Q belong to the eigenvalue 2, so only they are mixed by the
    // 3 by 3 rotation. The columns of 5, -1 and 0.5 stay as they are.
    for (int r = 0; r < n; r++)
      for (int c = 0; c < 3; c++) {
        double s = 0;
        for (int k = 0; k < 3; k++) s += Q[(size_t)r * n + k] * R[(size_t)k * 3 + c];
        Qt[(size_t)r * n + c] = s;
      }
    auto P = FromBasis(Qt, values);
    std::vector<double> w(n), z((size_t)n * n), work(9 * n);
    ASSERT_GE(zeigen2(n, P.data(), w.data(), n, z.data(), work.data()), -30);
    // In descending order the values are 5, 2, 2, 2, 0.5, -1, so the vectors of the repeated value
    // are rows 1 to 3 of z.
    std::vector<double> group(z.begin() + 1 * n, z.begin() + 4 * n);  // w = 5, 2, 2, 2, ...
    if (trial == 0) first = group;
    else EXPECT_LT(MaxAbsDiff(group, first), 1e-10);
  }
}

TEST(Eigen, ValuesOnlySelections) {
  double base[6] = {4, 1, 3, 0, 1, 2};
  std::vector<double> all(3);
  {
    std::vector<double> a(base, base + 6), work(27), z(9);
    // A vector count of 0 still delivers all the values, largest first, and z may then be null.
    // These values are the reference for the blocks below.
    ASSERT_EQ(zeigen2(3, a.data(), all.data(), 0, nullptr, work.data()), 0);
  }
  {
    std::vector<double> a(base, base + 6), w(3), work(18);
    ASSERT_EQ(zeigval(3, a.data(), w.data(), -3, work.data()), 0);
    // A negative count asks for the smallest values in ascending order, so w[0] matches the last
    // of the descending reference.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(w[i], all[2 - i], 1e-13);
  }
  {
    std::vector<double> a(base, base + 6), w(3), work(18);
    ASSERT_EQ(zeigval(3, a.data(), w.data(), 1, work.data()), 0);
    EXPECT_NEAR(w[0], all[0], 1e-13);
    // Slots beyond the requested count are filled with the missing value. The bits are compared,
    // so the pattern must be exactly the one qorMissing() returns.
    EXPECT_EQ(qorDoubleBits(w[1]), qorDoubleBits(qorMissing()));
    EXPECT_EQ(qorDoubleBits(w[2]), qorDoubleBits(qorMissing()));
  }
  {
    std::vector<double> a(base, base + 6), w(3), work(18);
    // With a count of 0 there is nothing to compute, and a null work array is accepted.
    EXPECT_EQ(zeigval(3, a.data(), w.data(), 0, nullptr), 0);
  }
}

// The 7s in w are sentinels: had any refused call written a result, the check at the end would see
// it. The two drivers differ in the counts they take: zeigen2 refuses every negative count tried
// here, while zeigval refuses -3 for n = 2 only because it goes beyond n.
TEST(Eigen, BadArgumentsTouchNothing) {
  double a[3] = {2, 1, 2}, w[2] = {7, 7}, z[4], work[18];
  EXPECT_EQ(zeigen2(0, a, w, 0, z, work), 99);
  EXPECT_EQ(zeigen2(2, a, w, 3, z, work), 99);
  EXPECT_EQ(zeigen2(2, a, w, -1, z, work), 99);
  EXPECT_EQ(zeigen2(2, a, w, 1, nullptr, work), 99);
  EXPECT_EQ(zeigen2(2, a, nullptr, 1, z, work), 99);
  EXPECT_EQ(zeigval(2, a, w, 3, work), 99);
  EXPECT_EQ(zeigval(2, a, w, -3, work), 99);
  EXPECT_EQ(zeigval(2, nullptr, w, 1, work), 99);
  // A missing element is not a matrix the decompositions can work on.
  double m[3] = {2, qorMissing(), 2};
  EXPECT_EQ(zeigen2(2, m, w, 2, z, work), 99);
  EXPECT_EQ(zeigval(2, m, w, 2, work), 99);
  EXPECT_EQ(w[0], 7.0);
  EXPECT_EQ(m[0], 2.0);
}

// Driver statuses when a step fails: put failing steps into the solver table.
namespace {
int FailingQl(int32_t, double*, double*, int32_t*, double*) { return -1; }
// The real bisection runs and fills w and ind, but one value fewer is reported. The driver thus
// meets a short count together with plausible data.
int ShortBisect(int32_t n, int32_t m, double* dee, double* w, int32_t* ind, double* rv, double eps1) {
  int got = zbisect(n, m, dee, w, ind, rv, eps1);
  return got > 0 ? got - 1 : 0;
}
// The vectors are the real ones. Only a status of 0 is replaced by -30, so a worse result of the
// real step is not hidden.
int WeakVectors(int32_t n, int32_t m, double* dee, const double* w, int32_t* ind, double* z, double* s) {
  int st = ztinvit(n, m, dee, w, ind, z, s);
  return st != 0 ? st : -30;
}
int DependentGroup(int32_t, int32_t, const double*, const double*, double*, double*) { return 1; }
// Installs a solver table for the length of a block. It keeps its own copy because zeigUseSolvers
// is given an address, and some tables below are temporaries. The destructor takes the table out
// again, also when a failed ASSERT leaves the test early, so later tests do not run with failing
// steps.
struct SolverScope {
  explicit SolverScope(const EigenSolvers& s) : held(s) { zeigUseSolvers(&held); }
  ~SolverScope() { zeigUseSolvers(nullptr); }
  EigenSolvers held;
};
}  // namespace

TEST(Eigen, DriverStatusesFromFailingSteps) {
  // Copied before any replacement is installed, so that each case can combine failing steps with
  // the real ones.
  const EigenSolvers own = *zeigSolvers();
  struct Case {
    const char* name;
    EigenSolvers solvers;
    int expect;
  } cases[] = {
      {"QL fails, bisection good", {FailingQl, own.bisect, own.tinvit, own.eiggrp}, -1},
      {"QL fails, bisection short", {FailingQl, ShortBisect, own.tinvit, own.eiggrp}, 98},
      {"weak vectors", {own.imtqlv, own.bisect, WeakVectors, own.eiggrp}, -30},
      {"both", {FailingQl, own.bisect, WeakVectors, own.eiggrp}, -31},
      {"dependent group", {own.imtqlv, own.bisect, own.tinvit, DependentGroup}, 97},
  };
  // A failed QL step alone is survivable, as bisection takes over and leaves -1. Added to weak
  // vectors (-30) it gives -31. Codes 98 and 97 stand for failures: no complete set of values, or
  // a group whose vectors are dependent.
  for (const Case& c : cases) {
    SolverScope scope(c.solvers);
    double a[6] = {4, 1, 3, 0, 1, 2}, w[3], z[9], work[27];
    EXPECT_EQ(zeigen2(3, a, w, 3, z, work), c.expect) << c.name;
  }
  {
    // zeigval: bisection short and QL failing is a failure, not -30; w all missing.
    SolverScope scope({FailingQl, ShortBisect, own.tinvit, own.eiggrp});
    double a[6] = {4, 1, 3, 0, 1, 2}, w[3], work[18];
    int st = zeigval(3, a, w, 3, work);
    EXPECT_TRUE(st < -30 || st > 96) << st;
    for (double v : w) EXPECT_TRUE(qorIsMissing(v));
  }
  {
    // Bisection short but QL fine: all n values, no missing.
    SolverScope scope({own.imtqlv, ShortBisect, own.tinvit, own.eiggrp});
    double a[6] = {4, 1, 3, 0, 1, 2}, w[3], work[18];
    // Two values are asked for, yet the ascending order is checked through w[2], since QL has
    // produced all three.
    EXPECT_EQ(zeigval(3, a, w, -2, work), 0);
    EXPECT_LT(w[0], w[1]);
    EXPECT_LT(w[1], w[2]);
  }
}

// ---- tridiagonal solvers

namespace {
// Builds the solvers' input of 3n doubles: the diagonal, the off-diagonal, then its squares.
// Element e[i] couples rows i - 1 and i, so e[0] has no partner and is given as 0. For d = {2, 2}
// and e = {0, 1} the result is 2, 2, 0, 1, 0, 1.
std::vector<double> Dee(std::vector<double> d, std::vector<double> e) {
  int n = (int)d.size();
  std::vector<double> x(3 * n);
  for (int i = 0; i < n; i++) {
    x[i] = d[i];
    x[n + i] = e[i];
    x[2 * n + i] = e[i] * e[i];
  }
  return x;
}
}  // namespace

TEST(Tridiagonal, SmallCases) {
  {
    auto dee = Dee({4}, {0});
    double w[1], rv[2], z[1], s[5];
    int32_t ind[1];
    EXPECT_EQ(zimtqlv(1, dee.data(), w, ind, rv), 0);
    EXPECT_EQ(w[0], 4);
    EXPECT_EQ(ind[0], 1);
    // The first slot of the squares, at index 2n, belongs to no coupling and carries the order of
    // the values instead: 2 for descending, 0 for ascending. ztinvit is called after it has been
    // set.
    EXPECT_EQ(dee[2], 2.0);
    EXPECT_EQ(zbisect(1, 1, dee.data(), w, ind, rv, 0), 1);
    EXPECT_EQ(w[0], 4);
    EXPECT_EQ(ztinvit(1, 1, dee.data(), w, ind, z, s), 0);
    EXPECT_EQ(z[0], 1.0);
  }
  {
    auto dee = Dee({1, 1}, {0, 0});
    double w[2], rv[4], z[4], s[10];
    int32_t ind[2];
    EXPECT_EQ(zimtqlv(2, dee.data(), w, ind, rv), 0);
    // The zero off-diagonal splits the matrix into two blocks, and ind gives each value its block,
    // counted from 1. This is how two equal eigenvalues still get two different unit vectors
    // below.
    EXPECT_EQ(ind[0], 1);
    EXPECT_EQ(ind[1], 2);
    EXPECT_EQ(ztinvit(2, 2, dee.data(), w, ind, z, s), 0);
    EXPECT_EQ(z[0], 1.0);
    EXPECT_EQ(z[1], 0.0);
    EXPECT_EQ(z[2], 0.0);
    EXPECT_EQ(z[3], 1.0);
  }
  {
    auto dee = Dee({2, 2}, {0, 1});
    double w[2], rv[4];
    int32_t ind[2];
    EXPECT_EQ(zimtqlv(2, dee.data(), w, ind, rv), 0);
    EXPECT_NEAR(w[0], 3, 1e-15);
    EXPECT_NEAR(w[1], 1, 1e-15);
    EXPECT_EQ(dee[4], 2.0);
    // A fresh array, because zimtqlv has already written into the first one.
    auto d2 = Dee({2, 2}, {0, 1});
    EXPECT_EQ(zbisect(2, -1, d2.data(), w, ind, rv, 0), 1);
    EXPECT_NEAR(w[0], 1, 1e-14);
    EXPECT_EQ(d2[4], 0.0);
    // The same array is used again after the ascending run, so a call must not depend on the order
    // flag left by the one before.
    EXPECT_EQ(zbisect(2, 1, d2.data(), w, ind, rv, 0), 1);
    EXPECT_NEAR(w[0], 3, 1e-14);
  }
  {
    // The lower boundary falls between the two eigenvalues 2: widened, count 2.
    auto dee = Dee({1, 2, 2}, {0, 0, 0});
    double w[3], rv[6];
    int32_t ind[3];
    // One value is asked for and two come back, because equal eigenvalues cannot be separated by a
    // boundary. A caller therefore needs room in w and ind for more than the count it requests.
    EXPECT_EQ(zbisect(3, 1, dee.data(), w, ind, rv, 0), 2);
    EXPECT_EQ(w[0], 2);
    EXPECT_EQ(w[1], 2);
  }
  {
    // An eigenvalue bracketed around zero comes out exactly 0.
    auto dee = Dee({0, 0, 0}, {0, 1, 1});  // eigenvalues -sqrt(2), 0, sqrt(2)
    double w[3], rv[6];
    int32_t ind[3];
    EXPECT_EQ(zbisect(3, -2, dee.data(), w, ind, rv, 0), 2);
    EXPECT_NEAR(w[0], -std::sqrt(2.0), 1e-15);
    EXPECT_EQ(w[1], 0.0);
  }
}

TEST(Tridiagonal, BisectionAgreesWithQl) {
  std::mt19937_64 g(17);
  const int n = 30;
  auto d = RandomVector(g, n), e = RandomVector(g, n);
  e[0] = 0;
  auto dq = Dee(d, e);
  std::vector<double> wq(n), wb(n), rv(2 * n);
  std::vector<int32_t> ind(n);
  ASSERT_EQ(zimtqlv(n, dq.data(), wq.data(), ind.data(), rv.data()), 0);
  for (int m : {1, 5, n}) {
    // The input is rebuilt for each call because the solvers write into it.
    auto db = Dee(d, e);
    ASSERT_EQ(zbisect(n, m, db.data(), wb.data(), ind.data(), rv.data(), 0), m);
    for (int i = 0; i < m; i++) EXPECT_NEAR(wb[i], wq[i], 1e-13);
    auto da = Dee(d, e);
    ASSERT_EQ(zbisect(n, -m, da.data(), wb.data(), ind.data(), rv.data(), 0), m);
    // Bisection from the lower end ascends while QL descends, so index i is compared with n - 1 -
    // i.
    for (int i = 0; i < m; i++) EXPECT_NEAR(wb[i], wq[n - 1 - i], 1e-13);
  }
}

// Inverse iteration from shifts that are poor eigenvalue estimates grows the
// vector weakly: the graded codes, and a NaN shift ends instead of spinning.
TEST(Tridiagonal, InverseIterationGrades) {
  auto run = [](double shift) {
    // The matrix has zeros on the diagonal and 1 beside them, so its eigenvalues are 1 and -1. The
    // shift is handed over in w as if it were a computed eigenvalue.
    auto dee = Dee({0, 0}, {0, 1});
    dee[4] = 2.0;  // descending order flag
    double w[1] = {shift}, z[2], s[10];
    int32_t ind[1] = {1};
    return ztinvit(2, 1, dee.data(), w, ind, z, s);
  };
  // The closer the shift is to the eigenvalue 1, the more one solve enlarges the vector. An error
  // of 4e-15 already costs the first grade, 4e-13 the second, and a shift of 1000 gets the worst.
  EXPECT_EQ(run(1.0), 0);
  EXPECT_EQ(run(1.0 + 4e-15), -10);
  EXPECT_EQ(run(1.0 + 4e-13), -20);
  EXPECT_EQ(run(1000.0), -30);
  EXPECT_EQ(run(std::nan("")), -30);
}

// Orthonormal rows in, orthonormal rows of the same span out, whatever basis
// of the span came in.
TEST(Qr, RowsSpanTheSameSubspace) {
  std::mt19937_64 g(61);
  const int n = 9, k = 4;
  auto Q = RandomOrthogonal(g, n);
  std::vector<double> outs[2];
  for (int trial = 0; trial < 2; trial++) {
    auto R = RandomOrthogonal(g, k);
    std::vector<double> A((size_t)k * n);  // rows: rotated combinations of Q's first k columns
    for (int r = 0; r < k; r++)
      for (int c = 0; c < n; c++) {
        double s = 0;
        for (int l = 0; l < k; l++) s += R[r * k + l] * Q[(size_t)c * n + l];
        A[(size_t)r * n + c] = s;
      }
    std::vector<int32_t> idx = {0, 1, 2, 3}, piv(k);
    std::vector<double> qa(n), wk(n), t(n);
    ASSERT_EQ(modqrd(k, n, idx.data(), piv.data(), A.data(), qa.data(), 2.2250738585072018e-307, wk.data(), t.data()), 0);
    auto AAt = Multiply(A, Transpose(A, k, n), k, n, k);
    for (int i = 0; i < k; i++)
      for (int j = 0; j < k; j++) EXPECT_NEAR(AAt[i * k + j], i == j ? 1.0 : 0.0, 1e-13);
    outs[trial] = A;
  }
  // The same rows up to the sign of each (the sign follows the pivot element).
  for (int r = 0; r < k; r++) {
    double same = 0, flipped = 0;
    for (int c = 0; c < n; c++) {
      same = std::fmax(same, std::fabs(outs[0][r * n + c] - outs[1][r * n + c]));
      flipped = std::fmax(flipped, std::fabs(outs[0][r * n + c] + outs[1][r * n + c]));
    }
    EXPECT_LT(std::fmin(same, flipped), 1e-12) << r;
  }
}

TEST(Qr, PivotedRowsAreCanonical) {
  {
    double A[3] = {0, 1, 0}, qa[3], wk[3], t[3];
    int32_t idx[1] = {0}, piv[1];
    EXPECT_EQ(modqrd(1, 3, idx, piv, A, qa, 2.2250738585072018e-307, wk, t), 0);
    // The row is already of unit length, and still its pivot element comes out negative: the sign
    // is set by the reduction, not kept from the input.
    EXPECT_EQ(A[1], -1.0);
    EXPECT_EQ(A[0], 0.0);
  }
  {
    double A[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0}, qa[3], wk[3], t[3];
    int32_t idx[3] = {0, 1, 2}, piv[3];
    EXPECT_EQ(modqrd(3, 3, idx, piv, A, qa, 2.2250738585072018e-307, wk, t), 0);
    // The input rows are the unit vectors of columns 2, 0 and 1. They come out sorted by column
    // and negated, so the order of the input rows leaves no trace.
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++) EXPECT_NEAR(A[r * 3 + c], r == c ? -1.0 : 0.0, 1e-15);
  }
  {
    double A[4] = {1, 0, 1, 0}, qa[2], wk[2], t[2];
    int32_t idx[2] = {0, 1}, piv[2];
    // Two equal rows have rank one, which is reported as 1 where independent rows give 0. The
    // length of both gathers in the first row, the square root of 1 + 1, and the dependent row
    // becomes exactly zero.
    EXPECT_EQ(modqrd(2, 2, idx, piv, A, qa, 2.2250738585072018e-307, wk, t), 1);
    EXPECT_NEAR(A[0], -std::sqrt(2.0), 1e-15);
    EXPECT_EQ(A[1], 0.0);
    EXPECT_EQ(A[2], 0.0);
    EXPECT_EQ(A[3], 0.0);
  }
  {
    double A[4] = {1, 2, 3, 4};
    int32_t idx[2] = {0, 1}, piv[2];
    double qa[1], wk[1], t[1];
    EXPECT_EQ(modqrd(2, 1, idx, piv, A, qa, 0, wk, t), -1);  // more vectors than columns
    // No vectors at all is valid and returns 0, unlike too many.
    EXPECT_EQ(modqrd(0, 1, idx, piv, A, qa, 0, wk, t), 0);
  }
}
