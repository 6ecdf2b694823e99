// The one-pivot sweep: small closed forms, tolerance rules, the sign
// convention of partial sweeps, and full inverses against an independent solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "linalg_fixtures.h"
#include "qor/linalg/sweep.h"

using namespace linalgtest;

// Drives hkzsweep, which sweeps one pivot of a symmetric matrix in place and flips that pivot's
// status character between '0' and '1'. The matrix is the lower triangle packed by rows, and work
// needs one element per row. The statuses decide the signs of later updates, so matrix and status
// string must go together from call to call. The tests go from closed forms on orders 1 and 2,
// through the tolerance rules, to partial and full sweeps checked against a separately computed
// inverse, and end with the listed-rows form.
TEST(Sweep, OneByOneAndUndo) {
  double a[1] = {4.0}, w[1];
  char st[1] = {'0'};
  hkzsweep(a, 0, 1, st, w, 0.0);
  EXPECT_EQ(a[0], 0.25);
  EXPECT_EQ(st[0], '1');
  // Sweeping a swept pivot undoes it: 1 / 0.25 gives 4 back and the status returns to '0'.
  hkzsweep(a, 0, 1, st, w, 0.0);
  EXPECT_EQ(a[0], 4.0);
  EXPECT_EQ(st[0], '0');
}

TEST(Sweep, TwoByTwoClosedForms) {
  const double a = 4, c = 2, d = 3;
  double w[2];
  {
    double A[3] = {a, c, d};
    char st[2] = {'0', '0'};
    // With a = 4, c = 2, d = 3 the packed triangle becomes 0.25, 0.5, 2: the inverse of the pivot,
    // the coefficient and the residual.
    hkzsweep(A, 0, 2, st, w, 0.0);
    EXPECT_DOUBLE_EQ(A[0], 1 / a);
    EXPECT_DOUBLE_EQ(A[1], c / a);
    EXPECT_DOUBLE_EQ(A[2], d - c * c / a);
    // The second pivot is the residual 2, and the result 0.375, -0.25, 0.5 is the inverse, the
    // determinant being 8.
    hkzsweep(A, 1, 2, st, w, 0.0);
    const double det = a * d - c * c;
    EXPECT_DOUBLE_EQ(A[0], d / det);
    EXPECT_DOUBLE_EQ(A[1], -c / det);
    EXPECT_DOUBLE_EQ(A[2], a / det);
    EXPECT_EQ(std::string(st, 2), "11");
  }
  {
    double A[3] = {a, c, d};
    char st[2] = {'0', '0'};
    // Starting from the other pivot, the mixed element is -c / d, whereas it was +c / a above:
    // here the larger index is the swept one.
    hkzsweep(A, 1, 2, st, w, 0.0);
    EXPECT_DOUBLE_EQ(A[0], a - c * c / d);
    EXPECT_DOUBLE_EQ(A[1], -c / d);
    EXPECT_DOUBLE_EQ(A[2], 1 / d);
    EXPECT_EQ(std::string(st, 2), "01");
  }
}

TEST(Sweep, ToleranceRules) {
  // A pivot must exceed a nonnegative tol strictly, so 1e-8 is refused at 1e-8. A negative tol
  // compares magnitudes: -0.5 passes at -1e-8, while 1e-9 does not. A zero pivot is refused under
  // either sign of zero.
  struct Case {
    double pivot, tol;
    bool swept;
  } cases[] = {
      {1e-8, 1e-8, false},  {1.1e-8, 1e-8, true}, {-0.5, 1e-8, false}, {-0.5, -1e-8, true},
      {1e-9, -1e-8, false}, {0.0, 0.0, false},    {0.0, -0.0, false},  {2.0, 0.0, true},
  };
  for (const Case& c : cases) {
    double A[1] = {c.pivot}, w[1];
    char st[1] = {'0'};
    hkzsweep(A, 0, 1, st, w, c.tol);
    EXPECT_EQ(st[0] == '1', c.swept) << c.pivot << " " << c.tol;
    if (!c.swept) {
      EXPECT_EQ(A[0], c.pivot);
    }
  }
}

TEST(Sweep, OutOfRangePivotChangesNothing) {
  double A[3] = {1, 2, 5}, w[2];
  char st[2] = {'0', '0'};
  // The order itself is the first index past the end, and -1 the first below the start.
  hkzsweep(A, 2, 2, st, w, 0.0);
  hkzsweep(A, -1, 2, st, w, 0.0);
  EXPECT_EQ(A[0], 1.0);
  EXPECT_EQ(A[2], 5.0);
  EXPECT_EQ(std::string(st, 2), "00");
}

// After sweeping the set S: (S,S) holds inv(A_SS), (T,T) the residual and the
// mixed elements the coefficients with the sign of the larger index's status.
TEST(Sweep, PartialSweepSignConvention) {
  std::mt19937_64 g(3);
  const int n = 6;
  auto P = RandomSpd(g, n);
  auto A = Unpack(P, n);
  // The pivots are deliberately out of ascending order; the sorted s below names the same set, and
  // the results agree to rounding.
  const int S[] = {1, 4, 2};
  std::vector<double> work(n);
  std::string st(n, '0');
  for (int k : S) hkzsweep(P.data(), k, n, &st[0], work.data(), 0.0);
  EXPECT_EQ(st, "011010");
  std::vector<int> s = {1, 2, 4}, t = {0, 3, 5};
  std::vector<double> Ass(9);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) Ass[i * 3 + j] = A[s[i] * n + s[j]];
  auto inv = InverseReference(Ass, 3, nullptr);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) EXPECT_NEAR(P[Pos(s[i], s[j])], inv[i * 3 + j], 1e-12);
  // coef(t, s) = (A_TS inv(A_SS))(t, s)
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) {
      double coef = 0;
      for (int l = 0; l < 3; l++) coef += A[t[a] * n + s[l]] * inv[l * 3 + b];
      double stored = P[Pos(t[a], s[b])];
      // For t = 3, s = 1 the larger index is unswept and the element is +coef; for t = 0, s = 1 it
      // is swept and the element is -coef.
      double expected = t[a] > s[b] ? coef : -coef;
      EXPECT_NEAR(stored, expected, 1e-12) << t[a] << "," << s[b];
    }
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) {
      double r = A[t[a] * n + t[b]];
      // Residual of the unswept block: A_TT - A_TS inv(A_SS) A_ST.
      for (int l = 0; l < 3; l++)
        for (int m = 0; m < 3; m++) r -= A[t[a] * n + s[l]] * inv[l * 3 + m] * A[s[m] * n + t[b]];
      EXPECT_NEAR(P[Pos(t[a], t[b])], r, 1e-12);
    }
  // Sweeping the same pivots again restores the matrix.
  for (int k : S) hkzsweep(P.data(), k, n, &st[0], work.data(), 0.0);
  // The undoing sweeps ran in the same order as the first ones, not in reverse.
  EXPECT_EQ(st, std::string(n, '0'));
  EXPECT_LT(MaxAbsDiff(Unpack(P, n), A), 1e-12);
}

TEST(Sweep, FullSweepIsTheInverse) {
  std::mt19937_64 g(5);
  for (int n : {50, 300}) {
    auto P = RandomSpd(g, n);
    auto A = Unpack(P, n);
    auto inv = InverseReference(A, n, nullptr);
    std::vector<double> work(n);
    std::string st(n, '0');
    for (int k = 0; k < n; k++) hkzsweep(P.data(), k, n, &st[0], work.data(), 1e-12);
    EXPECT_EQ(st, std::string(n, '1'));
    // Once every pivot is swept no mixed elements remain, so the packed triangle is the plain
    // inverse with no sign to correct.
    EXPECT_LT(MaxAbsDiff(Unpack(P, n), inv) / MaxAbs(inv), 1e-10) << n;
  }
}

// Sweeping over listed rows only: the listed rows' entries in the listed
// columns are those of the whole sweep bit for bit, the other rows are left
// as they were. A singular pivot (an exact copy of an earlier row) is
// refused by both alike.
TEST(Sweep, ListedRowsMatchTheWholeSweepThere) {
  std::mt19937_64 g(11);
  const int n = 40;
  auto P = RandomSpd(g, n);
  // Row and column 2 become copies of row and column 1. After pivot 1 is swept the residual at
  // (2,2) vanishes, so pivot 2 is refused and the statuses start "1101".
  for (int j = 0; j < 2; j++) P[Pos(2, j)] = P[Pos(1, j)];
  P[Pos(2, 2)] = P[Pos(1, 1)];
  for (int i = 3; i < n; i++) P[Pos(i, 2)] = P[Pos(i, 1)];
  // The list holds the four pivots as well as the last row; rows 4 to 38 must stay untouched.
  const std::vector<int32_t> rows = {0, 1, 2, 3, n - 1};
  const std::vector<double> before = P;
  std::vector<double> whole = P, listed = P, work(n);
  std::string stWhole(n, '0'), stListed(n, '0');
  for (int k = 0; k < 4; k++) {
    hkzsweep(whole.data(), k, n, &stWhole[0], work.data(), 1e-9);
    hkzsweepRows(listed.data(), k, n, &stListed[0], work.data(), 1e-9, rows.data(), (int32_t)rows.size());
  }
  EXPECT_EQ(stListed, stWhole);
  EXPECT_EQ(stWhole.substr(0, 4), "1101");
  // Comparing bit patterns also tells 0.0 from -0.0, which == would not.
  auto bits = [](double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  for (int i = 0; i < n; i++) {
    const bool listedRow = std::find(rows.begin(), rows.end(), i) != rows.end();
    for (int j = 0; j <= i; j++) {
      const bool listedColumn = std::find(rows.begin(), rows.end(), j) != rows.end();
      // Elements of listed rows in unlisted columns, such as (39, 10), are not compared with
      // anything, so no value may be relied on there.
      if (listedRow && listedColumn) {
        EXPECT_EQ(bits(listed[Pos(i, j)]), bits(whole[Pos(i, j)])) << i << "," << j;
      } else if (!listedRow) {
        EXPECT_EQ(bits(listed[Pos(i, j)]), bits(before[Pos(i, j)])) << i << "," << j;
      }
    }
  }
}
