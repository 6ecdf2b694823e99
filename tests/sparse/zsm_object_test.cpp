// The matrix object: sizing and refusals, the closing rules, updates and the
// trace combinations.
#include <functional>

#include "zsm_fixtures.h"

using namespace zsmtest;

namespace {

// Leaves the matrix sized but not closed. A failed ASSERT returns from this helper only, so the
// calling lambda carries on.
void newMatrix(ZsmMatrix* m, int type, int storage, int64_t r, int64_t c) {
  ASSERT_EQ(zsmnew(&context(), m, type, storage), 0);
  ASSERT_EQ(zsmresize(m, r, c), 0);
}

// A 3 x 3 symmetric AVL matrix with a full pattern, closed.
void small3(ZsmMatrix* m) {
  // All six upper elements are present, so refusals in the cases using this matrix do not come
  // from a missing element.
  symmetricAvl(m, 3, {{0, 0, 4}, {0, 1, 1}, {0, 2, 1}, {1, 1, 3}, {1, 2, 1}, {2, 2, 2}});
}

}  // namespace

// Each case builds its own matrices, makes the one call under test and returns its status after
// deleting them. Statuses of the preparing calls are mostly ignored, so a wrong preparation shows
// up as an unexpected final status.
TEST(ZsmObject, RefusalsCarryTheirStatus) {
  struct Case {
    const char* what;
    int expected;
    std::function<int()> run;
  };
  const std::vector<Case> cases = {
      {"resize 0 x 5", 122, [] { ZsmMatrix m{}; zsmnew(&context(), &m, 2, 23); int rc = zsmresize(&m, 0, 5); zsmdelete(&m); return rc; }},
      {"resize 5 x 0", 122, [] { ZsmMatrix m{}; zsmnew(&context(), &m, 3, 21); int rc = zsmresize(&m, 5, 0); zsmdelete(&m); return rc; }},
      {"resize 0 x 0", 0, [] { ZsmMatrix m{}; zsmnew(&context(), &m, 3, 21); int rc = zsmresize(&m, 0, 0); zsmdelete(&m); return rc; }},
      {"resize of a deleted matrix", 1, [] { ZsmMatrix m{}; zsmnew(&context(), &m, 2, 23); zsmdelete(&m); return zsmresize(&m, 2, 2); }},
      {"diagonal in AVL rows", 116, [] { ZsmMatrix m{}; int rc = zsmnew(&context(), &m, 6, 21); zsmdelete(&m); return rc; }},
      {"general with storage 5", 116, [] { ZsmMatrix m{}; int rc = zsmnew(&context(), &m, 2, 5); zsmdelete(&m); return rc; }},
      {"type 7", 124, [] { ZsmMatrix m{}; int rc = zsmnew(&context(), &m, 7, 23); zsmdelete(&m); return rc; }},
      {"symmetric 2 x 3", 111, [] { ZsmMatrix m{}; zsmnew(&context(), &m, 3, 23); int rc = zsmresize(&m, 2, 3); zsmdelete(&m); return rc; }},
      {"assign below the diagonal", 117, [] { ZsmMatrix m{}; newMatrix(&m, 3, 21, 3, 3); int rc = zsmassign(&m, 2, 1, 0, 1.0); zsmdelete(&m); return rc; }},
      {"assign off a diagonal matrix", 104, [] { ZsmMatrix m{}; newMatrix(&m, 6, 23, 3, 3); int rc = zsmassign(&m, 1, 2, 0, 1.0); zsmdelete(&m); return rc; }},
      {"assign outside", 104, [] { ZsmMatrix m{}; newMatrix(&m, 2, 21, 3, 2); int rc = zsmassign(&m, 1, 2, 0, 1.0); zsmdelete(&m); return rc; }},
      {"assign to a closed symmetric AVL", 119, [] { ZsmMatrix m{}; small3(&m); int rc = zsmassign(&m, 0, 1, 0, 1.0); zsmdelete(&m); return rc; }},
      {"assign to a closed general AVL", 0, [] { ZsmMatrix m{}; newMatrix(&m, 2, 21, 3, 3); int rc = zsmassign(&m, 1, 0, 0, 1.0); zsmdelete(&m); return rc; }},
      {"reorder before ordering", 102, [] { ZsmMatrix m{}; small3(&m); int rc = zsmreorder(&m); zsmdelete(&m); return rc; }},
      {"numeric step before symbolic", 102, [] { ZsmMatrix m{}; small3(&m); zsmmd(&m); int rc = zsmnumfact(&m); zsmdelete(&m); return rc; }},
      {"substitute before factoring", 102, [] { ZsmMatrix m{}; small3(&m); double b[3] = {1, 1, 1}, x[3]; int rc = zsmsubst(&m, b, x, 1); zsmdelete(&m); return rc; }},
      {"factor an open matrix", 113, [] { ZsmMatrix m{}; newMatrix(&m, 3, 21, 2, 2); int rc = zsmfact(&m, 0); zsmdelete(&m); return rc; }},
      {"fill an open matrix", 113, [] { ZsmMatrix m{}; newMatrix(&m, 3, 21, 2, 2); int rc = zsmsetee(&m, 1.0); zsmdelete(&m); return rc; }},
      {"fill a deleted matrix", 110, [] { ZsmMatrix m{}; small3(&m); zsmdelete(&m); m.nStored = 1; return zsmsetee(&m, 1.0); }},
      {"order a general matrix", 112, [] { ZsmMatrix m{}; newMatrix(&m, 2, 21, 2, 2); zsmassign(&m, 0, 0, 0, 1); int rc = zsmmd(&m); zsmdelete(&m); return rc; }},
      {"factor an inverted matrix", 114, [] {
         // The diagonal matrix is filled and inverted without an explicit close. The factorization
         // is then refused because the record holds an inverse.
         ZsmMatrix m{}; newMatrix(&m, 6, 23, 2, 2); zsmassign(&m, 0, 0, 0, 2); zsmassign(&m, 1, 1, 0, 3);
         zsminv(&m, 1, nan()); int rc = zsmfact(&m, 0); zsmdelete(&m); return rc; }},
      {"row of a reordered matrix", 118, [] { ZsmMatrix m{}; small3(&m); zsmmd(&m); zsmreorder(&m); double o[3]; int rc = zsmrow(&m, 1, o, 0); zsmdelete(&m); return rc; }},
      {"row of an ordered matrix", 0, [] { ZsmMatrix m{}; small3(&m); zsmmd(&m); double o[3]; int rc = zsmrow(&m, 1, o, 0); zsmdelete(&m); return rc; }},
      {"upper row of a factored matrix", 118, [] { ZsmMatrix m{}; small3(&m); zsmfact(&m, 0); double o[3]; int rc = zsmUpperRow(&m, 0, o); zsmdelete(&m); return rc; }},
      {"window of a reordered matrix", 118, [] {
         // The window covers rows 1 to 2 and columns 0 to 2, hence two results from three inputs.
         // The factorization is there because it reorders the matrix.
         ZsmMatrix m{}; small3(&m); zsmfact(&m, 0); double x[3] = {1, 2, 3}, y[2];
         int rc = zsmmultv(&m, x, y, 1, 2, 0, 2, 1, 0); zsmdelete(&m); return rc; }},
      {"keep after an inverse that replaced the values", 120, [] {
         // The first inverse, called with 1, overwrites the values; the second, with 0, asks to
         // keep values that are no longer there.
         ZsmMatrix m{}; newMatrix(&m, 3, 23, 2, 2); zsmassign(&m, 0, 0, 0, 2); zsmassign(&m, 1, 1, 0, 3);
         zsminv(&m, 1, nan()); int rc = zsminv(&m, 0, nan()); zsmdelete(&m); return rc; }},
      {"pivots of a dense matrix factored in place", 120, [] {
         ZsmMatrix m{}; newMatrix(&m, 3, 22, 2, 2); zsmassign(&m, 0, 0, 0, 2); zsmassign(&m, 1, 1, 0, 3);
         zsmfact(&m, 1); char p[2]; int rc = zsmpivot(&m, p); zsmdelete(&m); return rc; }},
      {"diagonal range reversed", 117, [] { ZsmMatrix m{}; small3(&m); double o[3]; int rc = zsmdiag(&m, o, 2, 1); zsmdelete(&m); return rc; }},
      {"block left of its rows", 117, [] { ZsmMatrix m{}; small3(&m); double o[9]; int rc = zsmUpperSub(&m, o, 1, 2, 0, 2); zsmdelete(&m); return rc; }},
      {"solve into the input", 104, [] { ZsmMatrix m{}; small3(&m); double b[3] = {1, 1, 1}; int rc = zsmsoldirect(&m, b, b, 1); zsmdelete(&m); return rc; }},
      {"clone onto itself reopened", 110, [] { ZsmMatrix m{}; small3(&m); int rc = zsmclone(&m, &m, 1); zsmdelete(&m); return rc; }},
      {"dense block update with a nonzero start", 124, [] {
         // A block of order 2 starting at row 1 would fit in a matrix of order 3, so the refusal
         // is about the nonzero start and not about the size.
         ZsmMatrix a{}, b{}, c{}; newMatrix(&a, 3, 23, 3, 3); newMatrix(&b, 3, 23, 2, 2); newMatrix(&c, 3, 23, 3, 3);
         zsmassign(&a, 0, 0, 0, 1); int rc = zsmUpdateGinv(&a, &b, &c, 1, 0); zsmdelete(&a); zsmdelete(&b); zsmdelete(&c); return rc; }},
      {"product of a reordered symmetric operand", 118, [] {
         ZsmMatrix a{}, b{}, c{}; small3(&a); small3(&b); zsmfact(&a, 0); zsmnew(&context(), &c, 2, 23);
         int rc = zsmmultm(&a, &b, &c, 0); zsmdelete(&a); zsmdelete(&b); zsmdelete(&c); return rc; }},
      {"conjugate gradients meet negative curvature", 109, [] {
         // The matrix has eigenvalues 3 and -1, and b is an eigenvector for -1: b'Ab = 1 - 2 - 2 +
         // 1 = -2. The solution starts at 9 to prove that the failed solve zeroes it; anything
         // else turns the status into -1, which matches no case.
         ZsmMatrix a{}; symmetricAvl(&a, 2, {{0, 0, 1}, {0, 1, 2}, {1, 1, 1}}); const double b[2] = {1, -1};
         double x[2] = {9, 9}; int rc = zsmsolpccg(&a, b, x, 1, 0, 1e-10); if (x[0] != 0 || x[1] != 0) rc = -1;
         zsmdelete(&a); return rc; }},
      {"product of general and symmetric", 124, [] {
         // Both operands are 3 x 3, so the status comes from the mix of types and not from the
         // orders.
         ZsmMatrix a{}, b{}, c{}; newMatrix(&a, 2, 23, 3, 3); small3(&b); zsmnew(&context(), &c, 2, 23);
         zsmassign(&a, 0, 0, 0, 1); int rc = zsmmultm(&a, &b, &c, 0); zsmdelete(&a); zsmdelete(&b); zsmdelete(&c); return rc; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No case expects -1, so a run that ends before storing its status fails the comparison.
    int got = -1;
    qortest::runInStep([&] { got = c.run(); });
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ZsmObject, SizingAssignmentAndClosing) {
  qortest::runInStep([] {
    ZsmMatrix m{};
    ASSERT_EQ(zsmnew(&context(), &m, ZSM_SYMMETRIC, ZSM_AVL), 0);
    // A fresh matrix has no rows: assignment stores nothing, reading gives 0.
    EXPECT_EQ(zsmassign(&m, 0, 0, 0, 1.0), 0);
    EXPECT_EQ(zsmget(&m, 0, 0), 0.0);
    ASSERT_EQ(zsmresize(&m, 3, 3), 0);
    // Sizing a symmetric AVL matrix already stores its diagonal, so three elements exist before
    // any assignment.
    EXPECT_EQ(m.nStored, 3);
    // With 1 as the fourth argument the values accumulate: 2 + 3 = 5 in one element, so the stored
    // count rises by one and not by two.
    EXPECT_EQ(zsmassign(&m, 1, 2, 1, 2.0), 0);
    EXPECT_EQ(zsmassign(&m, 1, 2, 1, 3.0), 0);
    EXPECT_EQ(m.nStored, 4);
    EXPECT_EQ(zsmclose(&m, 0.0), 0);
    // Row 1 holds its diagonal and (1,2), the other rows just their diagonal, which gives row
    // lengths 1, 2, 1.
    EXPECT_EQ(std::vector<int64_t>(m.rowStart, m.rowStart + 4), (std::vector<int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(zsmget(&m, 1, 2), 5.0);
    EXPECT_EQ(zsmget(&m, 0, 0), 0.0);  // a zero diagonal stays
    // Reading below the diagonal gives NaN and not the mirrored value 5.
    EXPECT_TRUE(std::isnan(zsmget(&m, 2, 1)));
    EXPECT_EQ(zsmclose(&m, 0.0), 0);  // nothing more
    // Sizing again, even to the same order, reopens the closed matrix and discards its elements.
    // With 0 as the fourth argument the second assignment now replaces the first.
    ASSERT_EQ(zsmresize(&m, 3, 3), 0);
    EXPECT_EQ(zsmassign(&m, 1, 2, 0, 2.0), 0);
    EXPECT_EQ(zsmassign(&m, 1, 2, 0, 3.0), 0);
    EXPECT_EQ(zsmclose(&m, nan()), 0);
    EXPECT_EQ(zsmget(&m, 1, 2), 3.0);
    zsmdelete(&m);

    // Drop rules: a negative tolerance means dropTol; the missing value drops
    // nothing; NaN elements are never dropped; diagonals become zeros.
    struct Drop {
      double tol;
      int64_t expectedStored;
    };
    // Of six elements, -1 drops only 1e-160, NaN drops none, and 0.5 drops both tiny ones. The
    // diagonal 0.25 is also under 0.5, but it stays stored as zero, so the last count is 4 and not
    // 3.
    for (Drop d : {Drop{-1.0, 5}, Drop{nan(), 6}, Drop{0.5, 4}}) {
      ZsmMatrix s{};
      symmetricAvl(&s, 3,
                   {{0, 0, 0.25}, {0, 1, 1e-160}, {0, 2, 1e-150}, {1, 1, 2.0}, {1, 2, nan()}, {2, 2, 3.0}}, false);
      ASSERT_EQ(zsmclose(&s, d.tol), 0);
      EXPECT_EQ(s.nStored, d.expectedStored) << d.tol;
      // Rows 1 and 2 keep three elements under each tolerance, so the rest must be in row 0: with
      // 5 stored, it has two.
      EXPECT_EQ(s.rowStart[1] - s.rowStart[0], d.expectedStored - 3);
      EXPECT_TRUE(std::isnan(zsmget(&s, 1, 2)));
      EXPECT_EQ(zsmget(&s, 0, 0), d.tol == 0.5 ? 0.0 : 0.25);
      zsmdelete(&s);
    }

    // After reordering only the diagonal reads.
    ZsmMatrix r{};
    symmetricAvl(&r, 3, {{0, 0, 4}, {0, 1, 1}, {1, 1, 3}, {2, 2, 2}});
    ASSERT_EQ(zsmfact(&r, 0), 0);
    // The diagonal is still addressed by its original index and gives the assembled 3, not a
    // factor value.
    EXPECT_EQ(zsmget(&r, 1, 1), 3.0);
    EXPECT_TRUE(std::isnan(zsmget(&r, 0, 1)));
    zsmdelete(&r);
  });
}

TEST(ZsmUpdates, AddsOuterProductsAndBlocks) {
  qortest::runInStep([] {
    ZsmMatrix a{}, b{}, c{}, small{};
    // Scale 0 is nothing to do even for other orders; a closed target refuses.
    ASSERT_EQ(zsmnew(&context(), &a, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsmresize(&a, 5, 5), 0);
    symmetricAvl(&small, 2, {{0, 0, 1}, {0, 1, 2}, {1, 1, 3}});
    // The orders are 5 and 2, yet scale 0 succeeds; the same pair with scale 1 reports the
    // mismatch.
    EXPECT_EQ(zsmAddSS(&a, &small, 0.0), 0);
    EXPECT_EQ(zsmAddSS(&a, &small, 1.0), 121);
    // An open source is closed first; scale 1 adds unscaled; a reordered
    // source files entries under the earlier row and they land above.
    symmetricAvl(&b, 5, {{0, 0, 1}, {0, 4, 2}, {2, 4, 3}, {4, 4, 5}}, false);
    EXPECT_EQ(zsmAddSS(&a, &b, 1.0), 0);
    // Adding changes the source as well: b was passed open and comes back closed.
    EXPECT_EQ(b.stage, ZSM_STAGE_CLOSED);
    ASSERT_EQ(zsmfact(&b, 0), 0);
    // The factorization did not overwrite b's assembled values, so scale 2 adds 4, 6 and 10 to the
    // 2, 3 and 5 from the first call.
    EXPECT_EQ(zsmAddSS(&a, &b, 2.0), 0);
    // Outer product with indices (4, 2).
    const double v[2] = {2.0, 3.0};
    // The indices are in descending order on purpose: the product of the two values must land in
    // (2,4), because (4,2) lies below the diagonal.
    const int64_t idx[2] = {4, 2};
    EXPECT_EQ(zsmzscp(&a, v, idx, 2, 0.5), 0);
    // Without an index list the values map to rows 0 to 5, one more than order 5 has.
    EXPECT_EQ(zsmzscp(&a, v, nullptr, 6, 1.0), 104);
    ASSERT_EQ(zsmclose(&a, nan()), 0);
    EXPECT_DOUBLE_EQ(zsmget(&a, 0, 4), 2 + 4);
    EXPECT_DOUBLE_EQ(zsmget(&a, 2, 4), 3 + 6 + 3.0);      // + v0 v1 s
    EXPECT_DOUBLE_EQ(zsmget(&a, 4, 4), 5 + 10 + 2.0);     // + v0^2 s
    EXPECT_DOUBLE_EQ(zsmget(&a, 2, 2), 4.5);              // v1^2 s
    EXPECT_EQ(zsmAddSS(&a, &b, 1.0), 119);
    zsmdelete(&a);

    // A diagonal block with the saved block in C; a diagonal B under a tolerance.
    symmetricAvl(&a, 4, {{0, 0, 1}, {1, 1, 1}, {2, 2, 7}, {2, 3, 8}, {3, 3, 9}}, false);
    ZsmMatrix d{};
    ASSERT_EQ(zsmnew(&context(), &d, ZSM_DIAGONAL, ZSM_BY_ROWS), 0);
    ASSERT_EQ(zsmresize(&d, 2, 2), 0);
    zsmassign(&d, 0, 0, 0, 0.4);
    zsmassign(&d, 1, 1, 0, 0.6);
    ASSERT_EQ(zsmnew(&context(), &c, ZSM_SYMMETRIC, ZSM_AVL), 0);
    // A block of order 2 starting at row 3 would need row 4 of a matrix of order 4. The refusal
    // leaves c usable for the next call.
    EXPECT_EQ(zsmAddGinv(&a, &d, &c, 3, 1.0, 0.5), 121);
    // C receives the block of A as it was before the addition, hence 7, 8 and 9. The tolerance
    // applies to B before scaling: 0.4 is skipped although 2 * 0.4 = 0.8 exceeds 0.5.
    EXPECT_EQ(zsmAddGinv(&a, &d, &c, 2, 2.0, 0.5), 0);
    EXPECT_EQ(c.stage, ZSM_STAGE_CLOSED);
    EXPECT_EQ(zsmget(&c, 0, 0), 7.0);
    EXPECT_EQ(zsmget(&c, 0, 1), 8.0);
    EXPECT_EQ(zsmget(&c, 1, 1), 9.0);
    EXPECT_EQ(zsmget(&a, 2, 2), 7.0);         // 0.4 skipped
    EXPECT_DOUBLE_EQ(zsmget(&a, 3, 3), 10.2);  // 9 + 2 * 0.6
    // C = A + 2 B into a third record; C equal to a closed A refuses.
    ZsmMatrix e{};
    ASSERT_EQ(zsmnew(&context(), &e, ZSM_SYMMETRIC, ZSM_AVL), 0);
    EXPECT_EQ(zsmvaxpy(&a, &a, &d, 1.0, 0.0), 119);
    zsmdelete(&d);
    symmetricAvl(&d, 4, {{0, 0, 1}, {1, 3, 1}});
    // The target e was never sized; the call gives it its order. Its pattern is the union of both
    // operands: (2,3) comes from A alone, (1,3) from B alone.
    EXPECT_EQ(zsmvaxpy(&e, &a, &d, 2.0, 0.0), 0);
    EXPECT_EQ(e.stage, ZSM_STAGE_CLOSED);
    EXPECT_EQ(zsmget(&e, 0, 0), 3.0);
    EXPECT_EQ(zsmget(&e, 1, 3), 2.0);
    EXPECT_EQ(zsmget(&e, 2, 3), 8.0);
    // Replacing a block of a factored matrix: only present entries change,
    // the matrix goes back to the symbolic stage.
    ZsmMatrix u{}, ub{}, uc{};
    symmetricAvl(&u, 3, {{0, 0, 4}, {0, 1, 1}, {1, 1, 4}, {2, 2, 4}});
    ASSERT_EQ(zsmfact(&u, 0), 0);
    symmetricAvl(&ub, 2, {{0, 0, 1}, {0, 1, 1}, {1, 1, 1}});
    symmetricAvl(&uc, 3, {{0, 0, 2}, {1, 2, 3}, {2, 2, 2}});
    // The block starting at row 1 becomes B plus the same positions of C: (1,1) is 1 + 0 = 1 and
    // (2,2) is 1 + 2 = 3. Element (1,2) would be 1 + 3, but u does not store it, so it is left out
    // and the count stays 4. C's (0,0) lies outside the block and has no effect.
    EXPECT_EQ(zsmUpdateGinv(&u, &ub, &uc, 1, 1), 0);
    EXPECT_EQ(u.stage, ZSM_STAGE_SYMBOLIC);
    EXPECT_EQ(u.nStored, 4);
    // The new values need a new numeric factorization before the log determinant, here log 9, can
    // be read.
    ASSERT_EQ(zsmfact(&u, 0), 0);
    EXPECT_NEAR(zsmlogdet(&u), std::log((4.0 * 1.0 - 1.0) * 3.0), 1e-12);  // diagonal now 4, 1, 3
    for (ZsmMatrix* x : {&a, &b, &c, &d, &e, &small, &u, &ub, &uc}) zsmdelete(x);
  });
}

TEST(ZsmTraces, EveryCombination) {
  qortest::runInStep([] {
    ZsmMatrix s{}, open{}, g{}, h{}, p{}, q{}, d{}, f{};
    const std::vector<Entry> se = {{0, 0, 2}, {0, 1, 1}, {1, 1, 3}, {1, 2, -1}, {2, 2, 4}};
    symmetricAvl(&s, 3, se);
    ASSERT_EQ(zsmnew(&context(), &open, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsmresize(&open, 2, 2), 0);
    // An open matrix has no trace yet; NaN reports this because the function returns a double and
    // no status.
    EXPECT_TRUE(std::isnan(zsmtrace(&open)));
    EXPECT_EQ(zsmtrace(&s), 9.0);
    // General 3 x 2 sums two diagonal elements; 2 x 3 times 3 x 2.
    ASSERT_EQ(zsmnew(&context(), &g, ZSM_GENERAL, ZSM_BY_ROWS), 0);
    ASSERT_EQ(zsmresize(&g, 2, 3), 0);
    ASSERT_EQ(zsmnew(&context(), &h, ZSM_GENERAL, ZSM_BY_ROWS), 0);
    ASSERT_EQ(zsmresize(&h, 3, 2), 0);
    const double gv[6] = {1, 2, 3, 4, 5, 6}, hv[6] = {7, 8, 9, 10, 11, 12};
    // One loop fills both shapes row by row: k = 4 goes to (1,1) of the 2 x 3 matrix and to (2,0)
    // of the 3 x 2 one.
    for (int k = 0; k < 6; k++) {
      zsmassign(&g, k / 3, k % 3, 0, gv[k]);
      zsmassign(&h, k / 2, k % 2, 0, hv[k]);
    }
    EXPECT_EQ(zsmtrace(&h), 7.0 + 10.0);
    EXPECT_EQ(zsmtraceAB(&g, &h), (1 * 7 + 2 * 9 + 3 * 11) + (4 * 8 + 5 * 10 + 6 * 12));
    // The symmetric forms: AVL with AVL, with packed, with diagonal, with a
    // general partner; packed by columns with a general partner is missing.
    const std::vector<Entry> te = {{0, 0, 1}, {0, 2, 2}, {1, 1, -1}, {1, 2, 0.5}, {2, 2, 3}};
    const std::vector<double> fs = fullOf(3, se), ft = fullOf(3, te);
    double expected = 0.0;
    // The dense loop counts each off-diagonal pair twice, as the symmetric forms must from their
    // upper halves: 2 - 3 + 12 from the diagonals and 2 * (-0.5) from (1,2) give 10.
    for (int i = 0; i < 3; i++)
      for (int k = 0; k < 3; k++) expected += fs[i * 3 + k] * ft[k * 3 + i];
    ZsmMatrix t{};
    symmetricAvl(&t, 3, te);
    EXPECT_DOUBLE_EQ(zsmtraceAB(&s, &t), expected);
    ASSERT_EQ(zsmnew(&context(), &p, ZSM_SYMMETRIC, ZSM_BY_ROWS), 0);
    // The packed p and the general f both carry t, while q carries s, so one expected value serves
    // several storage pairs.
    ASSERT_EQ(zsmconvert(&t, &p, 0), 0);
    ASSERT_EQ(zsmnew(&context(), &q, ZSM_SYMMETRIC, ZSM_BY_COLUMNS), 0);
    ASSERT_EQ(zsmconvert(&s, &q, 0), 0);
    EXPECT_DOUBLE_EQ(zsmtraceAB(&s, &p), expected);
    EXPECT_DOUBLE_EQ(zsmtraceAB(&p, &s), expected);
    ASSERT_EQ(zsmnew(&context(), &f, ZSM_GENERAL, ZSM_AVL), 0);
    ASSERT_EQ(zsmconvert(&t, &f, 0), 0);
    EXPECT_DOUBLE_EQ(zsmtraceAB(&s, &f), expected);
    double expectedTT = 0.0;
    // For a symmetric matrix the trace of its square is the sum of its squared elements: 11 from
    // the diagonal plus 2 * 4.25 gives 19.5.
    for (int k = 0; k < 9; k++) expectedTT += ft[k] * ft[k];
    EXPECT_DOUBLE_EQ(zsmtraceAB(&p, &f), expectedTT);
    EXPECT_TRUE(std::isnan(zsmtraceAB(&q, &f)));
    // The operand order matters: s with f works above, but the general matrix first and the
    // symmetric one second is answered with NaN.
    EXPECT_TRUE(std::isnan(zsmtraceAB(&f, &s)));
    ASSERT_EQ(zsmnew(&context(), &d, ZSM_DIAGONAL, ZSM_BY_ROWS), 0);
    ASSERT_EQ(zsmresize(&d, 3, 3), 0);
    for (int i = 0; i < 3; i++) zsmassign(&d, i, i, 0, i + 1.0);
    EXPECT_EQ(zsmtraceAB(&d, &s), 1 * 2 + 2 * 3 + 3 * 4.0);
    EXPECT_EQ(zsmtraceAB(&s, &d), 1 * 2 + 2 * 3 + 3 * 4.0);
    // A factored B is no longer in assembled order; nor is a factored A.
    ASSERT_EQ(zsmfact(&s, 0), 0);
    EXPECT_TRUE(std::isnan(zsmtraceAB(&t, &s)));
    EXPECT_TRUE(std::isnan(zsmtraceAB(&s, &t)));
    EXPECT_TRUE(std::isnan(zsmtraceAB(&s, &p)));
    // A diagonal partner needs only the diagonal of s, which stays readable after the reordering,
    // so this pair still gives the same 20.
    EXPECT_EQ(zsmtraceAB(&s, &d), 1 * 2 + 2 * 3 + 3 * 4.0);
    for (ZsmMatrix* x : {&s, &open, &g, &h, &p, &q, &d, &f, &t}) zsmdelete(x);
  });
}
