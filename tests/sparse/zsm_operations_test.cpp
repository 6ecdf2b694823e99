// The 2 x 2 all-ones matrix through every operation, the dense kernel,
// products and forms against dense products, conversion round trips, and the
// value changes and failures that must not leave stale results.
#include <functional>

#include "zsm_fixtures.h"

using namespace zsmtest;

namespace {

// Gives a matrix that zsmassign can fill at once. The tests count on elements they never assign
// reading as zero, as in diag(4, 0), where only the 4 is set. An ASSERT that fails here ends only
// this helper, so the calling test runs on with a half-built matrix.
void dense(ZsmMatrix* m, int type, int storage, int64_t r, int64_t c) {
  ASSERT_EQ(zsmnew(&context(), m, type, storage), 0);
  ASSERT_EQ(zsmresize(m, r, c), 0);
}

// Expands a matrix of whatever type and storage to nRows * nCols values by rows, so results can be
// compared without regard to their layout. Mode 2 asks zsmdense for the full square; mode 1, used
// in the conversion test, gives a packed triangle. The status check is an EXPECT because an ASSERT
// cannot stand in a function that returns a value.
std::vector<double> full(ZsmMatrix* m) {
  std::vector<double> f((size_t)(m->nRows * m->nCols));
  EXPECT_EQ(zsmdense(m, f.data(), 2), 0);
  return f;
}

// Reference product of a (r x k) and b (k x c), both full and by rows. It uses none of the zsm
// routines, so an error in them cannot cancel out in the comparison.
std::vector<double> matmul(const std::vector<double>& a, const std::vector<double>& b, int64_t r, int64_t k,
                           int64_t c) {
  std::vector<double> out((size_t)(r * c), 0.0);
  for (int64_t i = 0; i < r; i++)
    for (int64_t t = 0; t < k; t++)
      for (int64_t j = 0; j < c; j++) out[i * c + j] += a[i * k + t] * b[t * c + j];
  return out;
}

// The sizes are asserted first because the loop indexes want by the length of got. A tolerance of
// 0 asks for equal values, which the conversion test uses since copying must not round.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); k++) EXPECT_NEAR(got[k], want[k], tol) << k;
}

}  // namespace

// The expected numbers all follow from one elimination. Row 1 is taken first with pivot 1, then
// row 0 is left with 1 - 1 * 1 = 0 and is dropped. The generalized inverse is therefore diag(0, 1)
// in the original row order.
TEST(ZsmAllOnes, EveryOperation) {
  qortest::runInStep([] {
    ZsmMatrix a{}, h{}, id{}, c{};
    symmetricAvl(&a, 2, {{0, 0, 1}, {0, 1, 1}, {1, 1, 1}});
    ASSERT_EQ(zsmfact(&a, 0), 0);
    // perm maps a position in the elimination order to the original row, so position 0 holds row
    // 1. The factor arrays below are indexed by position, not by original row.
    EXPECT_EQ(std::vector<int64_t>(a.perm, a.perm + 2), (std::vector<int64_t>{1, 0}));
    // Row 1 holds its diagonal and the element of column 0; row 0 only its diagonal.
    EXPECT_EQ(std::vector<int64_t>(a.rowStart, a.rowStart + 3), (std::vector<int64_t>{0, 1, 3}));
    EXPECT_EQ(a.colIndex[2], 0);
    // factorDiag keeps the reciprocal of each pivot, and 0 marks a dropped one. The log
    // determinant sums over kept pivots only, here log 1 = 0, and a dropped zero pivot still
    // leaves posDef at 1.
    EXPECT_EQ(a.factorDiag[0], 1.0);
    EXPECT_EQ(a.factorDiag[1], 0.0);
    EXPECT_EQ(a.factorRowStart[2], 1);
    EXPECT_EQ(a.factorValues[0], -1.0);
    EXPECT_EQ(a.rank, 1);
    EXPECT_EQ(zsmlogdet(&a), 0.0);
    EXPECT_EQ(a.posDef, 1);
    char piv[2];
    ASSERT_EQ(zsmpivot(&a, piv), 0);
    // The characters are in original row order: row 0 was dropped and row 1 kept, the reverse of
    // the order in factorDiag.
    EXPECT_EQ(std::string(piv, 2), "01");
    const double b[2] = {1, 1};
    double x[2];
    ASSERT_EQ(zsmsoldirect(&a, b, x, 1), 0);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 1.0);
    double d[2];
    ASSERT_EQ(zsminvdiag(&a, d), 0);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[1], 1.0);
    // A row l is estimable when l A^- A equals l. Here A^- A has rows (0, 0) and (1, 1), so (1, 1)
    // maps to itself and gets flag 0, while (1, 0) maps to (0, 0) and gets flag 1.
    const double l[4] = {1, 1, 1, 0};
    int32_t flags[2];
    EXPECT_EQ(zsmestbty(&a, l, 2, flags, 1e-8), 1);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 1);
    ASSERT_EQ(zsmnew(&context(), &h, ZSM_GENERAL, ZSM_AVL), 0);
    ASSERT_EQ(zsmhermite(&a, &h), 0);
    // The result is A^- A, whose row 0 is zero because that pivot was dropped. Only the two ones
    // of row 1 are stored.
    EXPECT_EQ(h.nStored, 2);
    EXPECT_EQ(zsmget(&h, 1, 0), 1.0);
    EXPECT_EQ(zsmget(&h, 1, 1), 1.0);
    symmetricAvl(&id, 2, {{0, 0, 1}, {1, 1, 1}});
    // With the identity as B this is the trace of A^- itself, 0 + 1.
    EXPECT_EQ(zsmtraceinvAB(&a, &id, 0), 1.0);
    double q = -1;
    ASSERT_EQ(zsminvquadv(&a, b, &q, 1, 22), 0);
    EXPECT_EQ(q, 1.0);
    double qa = -1;
    // The form uses A and not its inverse: the sum of all four ones is 4, although a is already
    // factored and reordered.
    ASSERT_EQ(zsmquadv(&a, b, &qa, 1, 0, 1), 0);  // valid at every stage
    EXPECT_EQ(qa, 4.0);
    double y[2];
    ASSERT_EQ(zsmmultv(&a, b, y, 0, 1, 0, 1, 1, 0), 0);
    EXPECT_EQ(y[0], 2.0);
    EXPECT_EQ(y[1], 2.0);
    ASSERT_EQ(zsmnew(&context(), &c, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsmclone(&a, &c, 0), 0);  // cloned factored
    EXPECT_EQ(c.stage, ZSM_STAGE_FACTORED);
    double xc[2];
    ASSERT_EQ(zsmsoldirect(&c, b, xc, 1), 0);
    EXPECT_EQ(xc[1], 1.0);
    // Scaling a factored matrix keeps the factor usable.
    ASSERT_EQ(zsmmults(&c, 2.0), 0);
    EXPECT_NEAR(zsmlogdet(&c), std::log(2.0), 1e-15);
    ASSERT_EQ(zsmsoldirect(&c, b, xc, 1), 0);
    EXPECT_EQ(xc[1], 0.5);
    // A scale that is not positive drops the factor of an AVL matrix back to
    // the symbolic step; a dense matrix loses its factor altogether.
    ASSERT_EQ(zsmmults(&c, -1.0), 0);
    EXPECT_EQ(c.stage, ZSM_STAGE_SYMBOLIC);
    EXPECT_TRUE(std::isnan(c.logDet));
    // c now holds -2 everywhere, so the first pivot is negative and the new numeric step fails
    // instead of dropping it.
    EXPECT_EQ(zsmfact(&c, 0), 103);
    for (ZsmMatrix* m : {&a, &h, &id, &c}) zsmdelete(m);

    // The same matrix dense and diagonal forms.
    ZsmMatrix p{}, g{};
    dense(&p, ZSM_SYMMETRIC, ZSM_BY_ROWS, 2, 2);
    for (int k : {0, 1}) zsmassign(&p, 0, k, 0, 1.0);
    zsmassign(&p, 1, 1, 0, 1.0);
    ASSERT_EQ(zsmfact(&p, 0), 0);
    EXPECT_EQ(p.rank, 1);
    ASSERT_EQ(zsmpivot(&p, piv), 0);
    // The dense kernel eliminates in the given order, so row 0 is kept and row 1 dropped, opposite
    // to the AVL case. Both are valid generalized inverses of the same matrix, and solutions from
    // the two storages may differ.
    EXPECT_EQ(std::string(piv, 2), "10");
    // Even a positive scale sends a dense matrix back to the closed stage. zsmlogdet then has to
    // factor again by itself, and the kept pivot 2 gives log 2.
    ASSERT_EQ(zsmmults(&p, 2.0), 0);
    EXPECT_EQ(p.stage, ZSM_STAGE_CLOSED);
    EXPECT_DOUBLE_EQ(zsmlogdet(&p), std::log(2.0));
    dense(&g, ZSM_DIAGONAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&g, 0, 0, 0, 4.0);
    // The zero element is inverted to 0, not to infinity, and adds nothing to rank or log
    // determinant.
    ASSERT_EQ(zsminv(&g, 0, nan()), 0);
    EXPECT_EQ(g.factorCopy[0], 0.25);
    EXPECT_EQ(g.factorCopy[1], 0.0);
    EXPECT_EQ(g.rank, 1);
    EXPECT_DOUBLE_EQ(g.logDet, std::log(4.0));
    zsmdelete(&g);
    // g is built anew so that the solve starts from a matrix that has neither factor nor inverse
    // and must make its own.
    dense(&g, ZSM_DIAGONAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&g, 0, 0, 0, 4.0);
    ASSERT_EQ(zsmsoldirect(&g, b, x, 1), 0);
    EXPECT_EQ(x[0], 0.25);
    EXPECT_EQ(x[1], 0.0);
    zsmdelete(&g);
    zsmdelete(&p);
  });
}

TEST(ZsmFactor, DenseKernelAndSmallPivots) {
  qortest::runInStep([] {
    // Rows (4, 2) and (2, 1): rank 1, log 4, generalized inverse (0.25, 0; 0, 0).
    for (int storage : {ZSM_BY_ROWS, ZSM_BY_COLUMNS}) {
      // For order 2 a packed triangle is (0, 0), (0, 1), (1, 1) in either storage, so one array
      // serves both passes. The kernel overwrites it with the inverse: the second pivot is 1 - 2 *
      // 2 / 4 = 0, which clears the last row and column. The array is set up again inside the loop
      // for that reason.
      double a[3] = {4, 2, 1};
      double ld = -1;
      int64_t rank = -1;
      int16_t pd = -1;
      ASSERT_EQ(ginverse2(a, 2, &ld, &rank, 0, storage, nan(), &pd), 0);
      EXPECT_EQ(rank, 1);
      EXPECT_DOUBLE_EQ(ld, std::log(4.0));
      EXPECT_EQ(pd, 1);
      EXPECT_EQ(a[0], 0.25);
      EXPECT_EQ(a[1], 0.0);
      EXPECT_EQ(a[2], 0.0);
    }
    // One by one: 4, -1, -1e-5; a diagonal element equal to the tolerance is dropped.
    struct One {
      double v;
      int status, rank;
      double diag;
    };
    // A negative pivot as small as -1e-5 is dropped like a zero and the call succeeds with rank 0,
    // whereas -1 is an error.
    for (One o : {One{4, 0, 1, 0.25}, One{-1, 103, 0, 0}, One{-1e-5, 0, 0, 0}}) {
      ZsmMatrix m{};
      symmetricAvl(&m, 1, {{0, 0, o.v}});
      EXPECT_EQ(zsmfact(&m, 0), o.status) << o.v;
      if (o.status == 0) {
        EXPECT_EQ(m.rank, o.rank);
        EXPECT_EQ(m.factorDiag[0], o.diag);
        EXPECT_EQ(zsmfact(&m, 0), 0);  // no work the second time
      } else {
        // After a failure the log determinant must read as missing, not as a partial sum over the
        // pivots done so far.
        EXPECT_EQ(m.posDef, 0);
        EXPECT_TRUE(std::isnan(zsmlogdet(&m)));
      }
      zsmdelete(&m);
    }
    ZsmMatrix g{};
    dense(&g, ZSM_DIAGONAL, ZSM_BY_COLUMNS, 2, 2);
    // A pivot has to exceed the tolerance to be kept. The element equal to it is dropped, and only
    // the 2.0 counts towards the rank.
    zsmassign(&g, 0, 0, 0, context().pivotTol);
    zsmassign(&g, 1, 1, 0, 2.0);
    ASSERT_EQ(zsmfact(&g, 0), 0);
    EXPECT_EQ(g.rank, 1);
    EXPECT_EQ(zsmrank(&g), 1);
    zsmdelete(&g);
    // A general matrix has no factor here, so its log determinant is missing and its rank 0, even
    // with a nonzero element stored.
    dense(&g, ZSM_GENERAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&g, 0, 0, 0, 1.0);
    EXPECT_TRUE(std::isnan(zsmlogdet(&g)));
    EXPECT_EQ(zsmrank(&g), 0);
    zsmdelete(&g);
    // Conjugate gradients: b = 0 needs no iteration; limit 1 is not enough;
    // a negative diagonal stops before iterating.
    ZsmMatrix t{};
    symmetricAvl(&t, 3, {{0, 0, 2}, {0, 1, -1}, {1, 1, 2}, {1, 2, -1}, {2, 2, 2}});
    // x starts at 9 so that the zero right-hand side proves the solver writes the zeros itself and
    // does not return early with x untouched.
    double zero[3] = {0, 0, 0}, x[3] = {9, 9, 9}, b[3] = {1, 2, 3};
    EXPECT_EQ(zsmsolpccg(&t, zero, x, 1, 0, 1e-10), 0);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(zsmsolpccg(&t, b, x, 1, 1, 1e-10), 109);
    // A limit of 0 does not mean zero iterations, since the solution is reached. Check by hand: 2
    // * 2.5 - 4 = 1, -2.5 + 8 - 3.5 = 2 and -4 + 7 = 3.
    EXPECT_EQ(zsmsolpccg(&t, b, x, 1, 0, 1e-12), 0);
    EXPECT_NEAR(x[0], 2.5, 1e-10);
    EXPECT_NEAR(x[1], 4.0, 1e-10);
    EXPECT_NEAR(x[2], 3.5, 1e-10);
    // The same array as right-hand side and solution is refused.
    EXPECT_EQ(zsmsolpccg(&t, b, b, 1, 0, 1e-10), 104);
    zsmdelete(&t);
    symmetricAvl(&t, 2, {{0, 0, -1}, {1, 1, 1}});
    EXPECT_EQ(zsmsolpccg(&t, b, x, 1, 0, 1e-10), 103);
    zsmdelete(&t);
  });
}

TEST(ZsmProducts, AgreeWithDenseProducts) {
  qortest::runInStep([] {
    // The entries give the upper triangle only; fullOf supplies the mirrored half for the
    // reference.
    const std::vector<Entry> ae = {{0, 0, 2}, {0, 1, 1}, {0, 2, -1}, {1, 1, 3}, {2, 2, 1}};
    const std::vector<Entry> be = {{0, 0, 1}, {0, 2, 2}, {1, 1, -2}, {1, 2, 1}, {2, 2, 4}};
    ZsmMatrix a{}, b{}, c{}, pa{}, pb{}, d{};
    symmetricAvl(&a, 3, ae);
    symmetricAvl(&b, 3, be);
    // The product of two symmetric matrices need not be symmetric: here element (0, 1) is -3 and
    // (1, 0) is 1. That is why the results below are of general type.
    const std::vector<double> fa = fullOf(3, ae), fb = fullOf(3, be), ab = matmul(fa, fb, 3, 3, 3);
    // Symmetric by symmetric, AVL and packed, into a general result.
    for (int storage : {ZSM_AVL, ZSM_BY_ROWS}) {
      ZsmMatrix r{};
      ASSERT_EQ(zsmnew(&context(), &r, ZSM_GENERAL, storage == ZSM_AVL ? ZSM_AVL : ZSM_BY_ROWS), 0);
      ZsmMatrix* right = &b;
      if (storage == ZSM_BY_ROWS) {
        // Only B is packed in this pass. A stays AVL, so the pass also covers operands of
        // different storage.
        ASSERT_EQ(zsmnew(&context(), &pb, ZSM_SYMMETRIC, ZSM_BY_ROWS), 0);
        ASSERT_EQ(zsmconvert(&b, &pb, 0), 0);
        right = &pb;
      }
      ASSERT_EQ(zsmmultm(&a, right, &r, 0), 0);
      expectNear(full(&r), ab, 1e-14);
      zsmdelete(&r);
    }
    ASSERT_EQ(zsmnew(&context(), &pa, ZSM_SYMMETRIC, ZSM_BY_COLUMNS), 0);
    ASSERT_EQ(zsmconvert(&a, &pa, 0), 0);
    ZsmMatrix pbc{};
    ASSERT_EQ(zsmnew(&context(), &pbc, ZSM_SYMMETRIC, ZSM_BY_COLUMNS), 0);
    ASSERT_EQ(zsmconvert(&b, &pbc, 0), 0);
    ASSERT_EQ(zsmnew(&context(), &c, ZSM_GENERAL, ZSM_BY_COLUMNS), 0);
    ASSERT_EQ(zsmmultm(&pa, &pbc, &c, 0), 0);
    expectNear(full(&c), ab, 1e-14);
    // General AVL times dense: zero entries of the product are not stored;
    // dense by rows times dense by rows stores every element.
    ZsmMatrix ga{}, gd{}, r{};
    ASSERT_EQ(zsmnew(&context(), &ga, ZSM_GENERAL, ZSM_AVL), 0);
    ASSERT_EQ(zsmresize(&ga, 2, 2), 0);
    zsmassign(&ga, 0, 0, 0, 1.0);
    zsmassign(&ga, 1, 1, 0, 2.0);
    dense(&gd, ZSM_GENERAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&gd, 0, 1, 0, 3.0);
    zsmassign(&gd, 1, 1, 0, 4.0);
    ASSERT_EQ(zsmnew(&context(), &r, ZSM_GENERAL, ZSM_AVL), 0);
    ASSERT_EQ(zsmmultm(&ga, &gd, &r, 0), 0);
    // The product is (0, 3; 0, 8), of which the two nonzero elements are stored.
    EXPECT_EQ(r.nStored, 2);
    EXPECT_EQ(zsmget(&r, 1, 1), 8.0);
    zsmdelete(&r);
    ASSERT_EQ(zsmnew(&context(), &r, ZSM_GENERAL, ZSM_AVL), 0);
    ZsmMatrix gd2{};
    dense(&gd2, ZSM_GENERAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&gd2, 0, 0, 0, 1.0);
    ASSERT_EQ(zsmmultm(&gd, &gd2, &r, 0), 0);
    // Here the product is zero throughout, yet all four elements are stored, so nStored is no
    // count of nonzeros for this pair of storages.
    EXPECT_EQ(r.nStored, 4);
    // Diagonal by diagonal: a diagonal C is replaced whatever the flag.
    dense(&d, ZSM_DIAGONAL, ZSM_BY_ROWS, 3, 3);
    for (int i = 0; i < 3; i++) zsmassign(&d, i, i, 0, i + 2.0);
    ZsmMatrix dc{};
    dense(&dc, ZSM_DIAGONAL, ZSM_BY_ROWS, 3, 3);
    zsmassign(&dc, 0, 0, 0, 100.0);
    ASSERT_EQ(zsmmultm(&d, &d, &dc, 1), 0);
    // 2 * 2 = 4: the 100 put there before is gone, although adding would have given 104.
    EXPECT_EQ(dc.values[0], 4.0);
    // The result may not be one of the operands.
    EXPECT_EQ(zsmmultm(&d, &dc, &d, 0), 104);
    // Window product rows 2..3 of a 6 x 6 matrix; refused after reordering.
    ZsmMatrix six{};
    std::vector<Entry> se;
    for (int64_t i = 0; i < 6; i++) {
      se.push_back({i, i, 4.0 + (double)i});
      if (i + 1 < 6) se.push_back({i, i + 1, -1.0});
      if (i + 3 < 6) se.push_back({i, i + 3, 0.5});
    }
    symmetricAvl(&six, 6, se);
    const std::vector<double> f6 = fullOf(6, se);
    const double xv[6] = {1, -2, 3, 0.5, 2, -1};
    double y[6];
    // The windows are zero-based with both ends included, and y starts at the first row of the
    // window. Row 2 gives 2 + 18 - 0.5 - 0.5 = 19 in y[0], row 3 gives -1 in y[1].
    ASSERT_EQ(zsmmultv(&six, xv, y, 2, 3, 0, 5, 1, 0), 0);
    for (int i = 2; i <= 3; i++) {
      double s = 0;
      for (int j = 0; j < 6; j++) s += f6[i * 6 + j] * xv[j];
      EXPECT_NEAR(y[i - 2], s, 1e-14);
    }
    double tv[6];
    // Taken before the factorization on purpose: x'A equals A x for a symmetric matrix, so tv is
    // the reference for the full product of the reordered matrix below.
    ASSERT_EQ(zsmvmult(xv, &six, tv, 1, 0), 0);
    ASSERT_EQ(zsmfact(&six, 0), 0);
    EXPECT_EQ(zsmmultv(&six, xv, y, 2, 3, 0, 5, 1, 0), 118);
    ASSERT_EQ(zsmmultv(&six, xv, y, 0, 5, 0, 5, 1, 0), 0);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(y[i], tv[i], 1e-14);
    // A window whose end lies before its start, and a column end of 6 where 5 is the last, are
    // both refused.
    EXPECT_EQ(zsmmultv(&six, xv, y, 3, 2, 0, 5, 1, 0), 104);
    EXPECT_EQ(zsmmultv(&six, xv, y, 0, 1, 0, 6, 1, 0), 104);
    // Diagonal window: x taken relative to the column window.
    ASSERT_EQ(zsmmultv(&d, xv, y, 1, 2, 0, 2, 1, 0), 0);
    EXPECT_EQ(y[0], 3.0 * xv[1]);
    EXPECT_EQ(y[1], 4.0 * xv[2]);
    for (ZsmMatrix* m : {&a, &b, &c, &pa, &pb, &pbc, &d, &dc, &ga, &gd, &gd2, &r, &six}) zsmdelete(m);
  });
}

TEST(ZsmForms, AgreeWithDenseForms) {
  qortest::runInStep([] {
    // zsmquadv order of the forms; zsmquad with a diagonal B; an inverse form
    // with a dropped pivot; zsmDenseQuad with an identity; bilinear refusal.
    const std::vector<Entry> ae = {{0, 0, 2}, {0, 1, 1}, {0, 2, -1}, {1, 1, 3}, {2, 2, 1.5}};
    const std::vector<double> fa = fullOf(3, ae);
    ZsmMatrix a{}, b{}, c{}, dg{}, bd{}, cc{};
    symmetricAvl(&a, 3, ae);
    const double x[9] = {1, 0, 2, -1, 1, 1, 0.5, 3, -2};
    double q[6];
    ASSERT_EQ(zsmquadv(&a, x, q, 3, 0, 2), 0);
    int at = 0;
    // Forms come with k running up to l: (0,0), (0,1), (1,1), (0,2), (1,2), (2,2). The three
    // vectors lie one after another in x, three values each.
    for (int l = 0; l < 3; l++)
      for (int k = 0; k <= l; k++) {
        double s = 0;
        for (int i = 0; i < 3; i++)
          for (int j = 0; j < 3; j++) s += x[k * 3 + i] * fa[i * 3 + j] * x[l * 3 + j];
        EXPECT_NEAR(q[at++], s, 1e-13) << k << "," << l;
      }
    double qf[6];
    ASSERT_EQ(zsmfact(&a, 0), 0);
    ASSERT_EQ(zsmquadv(&a, x, qf, 3, 0, 2), 0);
    // Factoring reorders the rows of A, but x is still given in the original order and the forms
    // must not move.
    for (int k = 0; k < 6; k++) EXPECT_NEAR(qf[k], q[k], 1e-13);
    EXPECT_EQ(zsmquadv(&a, x, q, 1, 1, 3), 121);  // the window passes the order
    zsmdelete(&a);
    symmetricAvl(&a, 2, {{0, 0, 1}, {0, 1, 1}, {1, 1, 1}});
    dense(&dg, ZSM_DIAGONAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&dg, 0, 0, 0, 2.0);
    zsmassign(&dg, 1, 1, 0, 3.0);
    ASSERT_EQ(zsmnew(&context(), &c, ZSM_SYMMETRIC, ZSM_AVL), 0);
    // C is B A B', so with all ones in A each element is the product of two diagonal elements of
    // B: 2 * 2, 2 * 3 and 3 * 3.
    ASSERT_EQ(zsmquad(&a, &dg, &c, 0), 0);
    EXPECT_EQ(c.stage, ZSM_STAGE_CLOSED);
    EXPECT_EQ(zsmget(&c, 0, 0), 4.0);
    EXPECT_EQ(zsmget(&c, 0, 1), 6.0);
    EXPECT_EQ(zsmget(&c, 1, 1), 9.0);
    // A dense B into C by columns copies the block; into AVL rows it adds.
    dense(&bd, ZSM_GENERAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&bd, 0, 0, 0, 1.0);
    zsmassign(&bd, 1, 0, 0, 1.0);
    zsmassign(&bd, 1, 1, 0, -1.0);
    dense(&cc, ZSM_SYMMETRIC, ZSM_BY_COLUMNS, 2, 2);
    zsmassign(&cc, 0, 0, 0, 50.0);
    // The rows of B are (1, 0) and (1, -1). The second sums to zero against an all-ones A, so the
    // forms are 1, 0 and 0. The 50 already in C disappears even with the flag set to 1.
    ASSERT_EQ(zsmquad(&a, &bd, &cc, 1), 0);
    EXPECT_EQ(zsmget(&cc, 0, 0), 1.0);
    EXPECT_EQ(zsmget(&cc, 0, 1), 0.0);
    EXPECT_EQ(zsmget(&cc, 1, 1), 0.0);
    ZsmMatrix cv{};
    ASSERT_EQ(zsmnew(&context(), &cv, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsmquad(&a, &bd, &cv, 0), 0);
    // The count of 2 is the diagonal: (1, 1) stays stored although its form is zero, and just the
    // off-diagonal zero is left out.
    EXPECT_EQ(cv.nStored, 2);  // the zero forms are not stored
    ZsmMatrix gen{};
    dense(&gen, ZSM_GENERAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&gen, 0, 0, 0, 1.0);
    // The middle matrix of a form must be symmetric or diagonal; a general one is refused.
    EXPECT_EQ(zsmquad(&gen, &bd, &cv, 0), 124);
    // Inverse forms: A = diag(1, 4, 0), B = I by rows.
    ZsmMatrix ad{}, bi{}, ci{};
    dense(&ad, ZSM_DIAGONAL, ZSM_BY_ROWS, 3, 3);
    zsmassign(&ad, 0, 0, 0, 1.0);
    zsmassign(&ad, 1, 1, 0, 4.0);
    dense(&bi, ZSM_GENERAL, ZSM_BY_ROWS, 3, 3);
    for (int i = 0; i < 3; i++) zsmassign(&bi, i, i, 0, 1.0);
    ASSERT_EQ(zsmnew(&context(), &ci, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsminvquad(&ad, &bi, &ci), 0);
    EXPECT_EQ(zsmget(&ci, 0, 0), 1.0);
    EXPECT_EQ(zsmget(&ci, 1, 1), 0.25);
    EXPECT_EQ(zsmget(&ci, 2, 2), 0.0);
    const double xs[3] = {1, 2, 3};
    double bl = -1;
    ASSERT_EQ(zsminvbilin(&ad, xs, xs, &bl, 1, 1), 0);
    // The third component, 3 * 3 over a zero pivot, is left out and not divided.
    EXPECT_EQ(bl, 1.0 + 4.0 / 4.0);
    EXPECT_EQ(zsmbilin(&gen, xs, xs, &bl, 1, 1), 124);
    // bl held 2 from the call before. The refused call resets it, so a caller that ignores the
    // status does not pick up the old form.
    EXPECT_EQ(bl, 0.0);
    // B B' through a packed identity.
    ZsmMatrix bs{}, cd{};
    ASSERT_EQ(zsmnew(&context(), &bs, ZSM_GENERAL, ZSM_AVL), 0);
    ASSERT_EQ(zsmresize(&bs, 2, 3), 0);
    zsmassign(&bs, 0, 0, 0, 1.0);
    zsmassign(&bs, 0, 2, 0, 2.0);
    zsmassign(&bs, 1, 2, 0, 3.0);
    // Lower triangle by rows: (0,0), (1,0), (1,1), (2,0), (2,1), (2,2), which puts the ones at 0,
    // 2 and 5. C is then B B', for example 1 * 1 + 2 * 2 = 5.
    const double eye[6] = {1, 0, 1, 0, 0, 1};
    ASSERT_EQ(zsmnew(&context(), &cd, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsmDenseQuad(&bs, eye, &cd, 0), 0);
    EXPECT_EQ(zsmget(&cd, 0, 0), 5.0);
    EXPECT_EQ(zsmget(&cd, 0, 1), 6.0);
    EXPECT_EQ(zsmget(&cd, 1, 1), 9.0);
    // b was never passed to zsmnew, so zsmdelete has to accept a matrix that is still
    // zero-initialized.
    for (ZsmMatrix* m : {&a, &b, &c, &dg, &bd, &cc, &cv, &gen, &ad, &bi, &ci, &bs, &cd}) zsmdelete(m);
  });
}

TEST(ZsmConvert, RoundTripsKeepEveryElement) {
  qortest::runInStep([] {
    const std::vector<Entry> ae = {{0, 0, 2}, {0, 2, -1}, {1, 1, 3}, {1, 3, 0.5}, {2, 2, 1}, {3, 3, 7}};
    const std::vector<double> fa = fullOf(4, ae);
    ZsmMatrix a{};
    symmetricAvl(&a, 4, ae);
    struct Kind {
      int type, storage;
    };
    for (Kind k : {Kind{3, 23}, Kind{3, 22}, Kind{2, 21}, Kind{2, 22}, Kind{2, 23}}) {
      SCOPED_TRACE(testing::Message() << k.type << "/" << k.storage);
      ZsmMatrix t{}, back{};
      ASSERT_EQ(zsmnew(&context(), &t, k.type, k.storage), 0);
      ASSERT_EQ(zsmconvert(&a, &t, 0), 0);
      expectNear(full(&t), fa, 0);
      if (k.type == 3) {
        ASSERT_EQ(zsmnew(&context(), &back, ZSM_SYMMETRIC, ZSM_AVL), 0);
        ASSERT_EQ(zsmconvert(&t, &back, 0), 0);
        EXPECT_EQ(back.stage, ZSM_STAGE_CLOSED);
        // 4 * 5 / 2 = 10, against 6 entries in the source: the trip through packed storage loses
        // the sparse pattern but no value.
        EXPECT_EQ(back.nStored, 10);  // every packed element, zeros included
        expectNear(full(&back), fa, 0);
        std::vector<double> packed(10);
        ASSERT_EQ(zsmdense(&back, packed.data(), 1), 0);
        // Row 3 of the packed triangle starts at 3 * 4 / 2 = 6, so element (3, 2) is at 8.
        EXPECT_EQ(packed[6 + 2], fa[3 * 4 + 2]);  // lower triangle by rows
      } else if (k.storage != ZSM_AVL) {
        ASSERT_EQ(zsmnew(&context(), &back, ZSM_SYMMETRIC, ZSM_BY_ROWS), 0);
        ASSERT_EQ(zsmconvert(&t, &back, 0), 0);
        expectNear(full(&back), fa, 0);
      }
      zsmdelete(&back);
      zsmdelete(&t);
    }
    // The factored source converts from whatever rows its pairs are filed in.
    ASSERT_EQ(zsmfact(&a, 0), 0);
    ZsmMatrix t{}, o{}, dg{}, s{};
    ASSERT_EQ(zsmnew(&context(), &t, ZSM_SYMMETRIC, ZSM_BY_ROWS), 0);
    ASSERT_EQ(zsmconvert(&a, &t, 0), 0);
    expectNear(full(&t), fa, 0);
    // A symmetric AVL target of a symmetric AVL source stays open; a diagonal
    // source gives a closed one even when asked to keep it open.
    ASSERT_EQ(zsmnew(&context(), &o, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ZsmMatrix a2{};
    symmetricAvl(&a2, 4, ae);
    ASSERT_EQ(zsmconvert(&a2, &o, 0), 0);
    EXPECT_EQ(o.stage, ZSM_STAGE_OPEN);
    dense(&dg, ZSM_DIAGONAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&dg, 1, 1, 0, 5.0);
    ASSERT_EQ(zsmnew(&context(), &s, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsmconvert(&dg, &s, 1), 0);
    EXPECT_EQ(s.stage, ZSM_STAGE_CLOSED);
    EXPECT_EQ(zsmget(&s, 1, 1), 5.0);
    EXPECT_EQ(zsmIsDiag(&s, 0.0), 1);
    EXPECT_EQ(zsmIsDiag(&a2, 0.0), 0);
    // The largest off-diagonal element is 1 in absolute value, so a tolerance of 1.5 lets the
    // matrix pass as diagonal.
    EXPECT_EQ(zsmIsDiag(&a2, 1.5), 1);
    for (ZsmMatrix* m : {&a, &a2, &t, &o, &dg, &s}) zsmdelete(m);
  });
}

TEST(ZsmFaults, ValueChangesDropAStaleFactor) {
  qortest::runInStep([] {
    const double b[2] = {1, 1};
    struct Change {
      const char* what;
      int type;
      std::function<void(ZsmMatrix*)> change;
      double x0;  // the first component of the new solution
      // 4 * 2 when only element (0, 0) changes. The diagonal fill sets both elements to 4 and so
      // gives 16 in its own entry.
      double det = 8;
    };
    // Each matrix starts as diag(2, 2) (or its packed form), is solved once
    // (factored or inverted), then changed so that element (0, 0) becomes 4.
    const std::vector<Change> changes = {
        {"assign, packed", ZSM_SYMMETRIC, [](ZsmMatrix* m) { zsmassign(m, 0, 0, 0, 4.0); }, 0.25},
        {"assign, diagonal", ZSM_DIAGONAL, [](ZsmMatrix* m) { zsmassign(m, 0, 0, 0, 4.0); }, 0.25},
        {"fill, packed", ZSM_SYMMETRIC, [](ZsmMatrix* m) { zsmsetee(m, 4.0); }, -1},
        {"fill, diagonal", ZSM_DIAGONAL, [](ZsmMatrix* m) { zsmsetee(m, 4.0); }, 0.25, 16},
        {"outer product, packed", ZSM_SYMMETRIC,
         [](ZsmMatrix* m) { const double v[1] = {std::sqrt(2.0)}; zsmzscp(m, v, nullptr, 1, 1.0); }, 0.25},
        {"block, diagonal", ZSM_DIAGONAL, [](ZsmMatrix* m) {
           // Adds the 1 x 1 block (2) at position 0, so 2 + 2 = 4. The outer product entry gets
           // the same 4 from the square of sqrt(2).
           ZsmMatrix d{}; zsmnew(&context(), &d, ZSM_DIAGONAL, ZSM_BY_ROWS); zsmresize(&d, 1, 1);
           zsmassign(&d, 0, 0, 0, 2.0); zsmAddGinv(m, &d, nullptr, 0, 1.0, 0.0); zsmdelete(&d); }, 0.25},
        {"load, diagonal", ZSM_DIAGONAL, [](ZsmMatrix* m) { const double v[2] = {4, 2}; zsmcopyv(v, m, 2, 2, 6, 23); }, 0.25},
    };
    for (const Change& c : changes) {
      // A factor and an explicit inverse are separate states that a later solve could reuse, so
      // each change is tried on both.
      for (bool inverted : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << (inverted ? " (inverted)" : " (factored)"));
        ZsmMatrix m{};
        dense(&m, c.type, ZSM_BY_ROWS, 2, 2);
        zsmassign(&m, 0, 0, 0, 2.0);
        zsmassign(&m, 1, 1, 0, 2.0);
        double x[2];
        if (inverted)
          ASSERT_EQ(zsminv(&m, 0, nan()), 0);
        else
          ASSERT_EQ(zsmfact(&m, 0), 0);
        c.change(&m);
        EXPECT_EQ(m.stage, ZSM_STAGE_CLOSED);
        EXPECT_TRUE(std::isnan(m.logDet));
        // The solve must build a new factor from the changed values. With the old one x[0] would
        // be 1 / 2 instead of 1 / 4.
        ASSERT_EQ(zsminvmultv(&m, b, x, 1), 0);
        // The packed fill is marked by x0 = -1: it turns the zero off-diagonal into 4 as well, the
        // matrix becomes singular, and the rank is checked in place of the solution.
        if (c.x0 > 0) {
          EXPECT_DOUBLE_EQ(x[0], c.x0);
          EXPECT_NEAR(zsmlogdet(&m), std::log(c.det), 1e-14);
        } else {
          EXPECT_EQ(zsmrank(&m), 1);  // all fours: the second pivot drops
        }
        zsmdelete(&m);
      }
    }
    // A fill of a factored AVL matrix returns it to the symbolic stage.
    ZsmMatrix s{};
    symmetricAvl(&s, 2, {{0, 0, 2}, {1, 1, 2}});
    ASSERT_EQ(zsmfact(&s, 0), 0);
    ASSERT_EQ(zsmsetee(&s, 4.0), 0);
    EXPECT_EQ(s.stage, ZSM_STAGE_SYMBOLIC);
    // Only the stored elements are filled. The off-diagonal one is absent and stays zero, so the
    // matrix is diag(4, 4) and not the singular all-fours matrix of the packed case. The pattern
    // is unchanged, so the order and symbolic step remain valid.
    EXPECT_DOUBLE_EQ(zsmlogdet(&s), 2 * std::log(4.0));
    zsmdelete(&s);
  });
}

TEST(ZsmFaults, FailedSolvesAndProductsLeaveNothingThatLooksRight) {
  qortest::runInStep([] {
    // A failed direct solve fills x with the missing value in every path.
    for (int kind = 0; kind < 3; kind++) {
      SCOPED_TRACE(kind);
      ZsmMatrix m{};
      if (kind == 0) {
        // Indefinite: after pivot 1 the second is 1 - 2 * 2 = -3. The packed case uses the same
        // values, and the diagonal case, diag(2, -1), also fails at its second pivot.
        symmetricAvl(&m, 2, {{0, 0, 1}, {0, 1, 2}, {1, 1, 1}});
      } else {
        dense(&m, kind == 1 ? ZSM_SYMMETRIC : ZSM_DIAGONAL, ZSM_BY_ROWS, 2, 2);
        zsmassign(&m, 0, 0, 0, kind == 1 ? 1.0 : 2.0);
        if (kind == 1) zsmassign(&m, 0, 1, 0, 2.0);
        zsmassign(&m, 1, 1, 0, kind == 1 ? 1.0 : -1.0);
      }
      const double b[4] = {1, 1, 1, 1};
      // Two right-hand sides, with x preset to 7 so that an element left untouched would show.
      // Even components that belong to the good first pivot must come back missing.
      double x[4] = {7, 7, 7, 7};
      EXPECT_EQ(zsmsoldirect(&m, b, x, 2), 103);
      for (double v : x) EXPECT_TRUE(std::isnan(v));
      zsmdelete(&m);
    }
    // Products into a C that cannot hold them are refused, C unchanged.
    ZsmMatrix a{}, c{}, s{};
    dense(&a, ZSM_GENERAL, ZSM_BY_ROWS, 2, 2);
    zsmassign(&a, 0, 1, 0, 1.0);
    dense(&c, ZSM_GENERAL, ZSM_BY_ROWS, 3, 3);
    zsmassign(&c, 2, 2, 0, 5.0);
    // A 2 x 2 product does not fit the order of the existing 3 x 3 C. C must be neither resized
    // nor partly written.
    EXPECT_EQ(zsmmultm(&a, &a, &c, 1), 121);
    EXPECT_EQ(zsmget(&c, 2, 2), 5.0);
    EXPECT_EQ(c.nRows, 3);
    ZsmMatrix sa{};
    symmetricAvl(&sa, 2, {{0, 0, 1}, {0, 1, 2}, {1, 1, 1}});
    symmetricAvl(&s, 2, {{0, 0, 9}}, true);
    EXPECT_EQ(zsmmultm(&sa, &sa, &s, 0), 110);
    // The square of sa has 1 + 2 * 2 = 5 at (0, 0), so a 9 there shows that nothing was written
    // before the refusal.
    EXPECT_EQ(zsmget(&s, 0, 0), 9.0);
    for (ZsmMatrix* m : {&a, &c, &s, &sa}) zsmdelete(m);
  });
}
