// Helpers shared by the subject-wise likelihood passes: the host's missing
// value, factoring a packed block under the relative pivot tolerance, the
// whitening products with a packed lower triangle and the work arrays of the
// pass.
#pragma once
#include <cstdint>

struct NrvContext;

double nrvMissing();
// The matrix tables of a final pass scale what is held per unit residual
// variance by residualVariance, which the pass sets only after its last
// subject: it may still hold the start's value. The final pass runs at the
// parameters of the last evaluation, whose profiled residual variance is
// sigma2; this puts it there.
void nrvTablesResidualVariance(NrvContext* ctx);
// Whether a print list (the count, then the subject or block numbers) holds
// the number.
bool nrvListed(const void* list, int32_t number);
// Cholesky root of the packed n x n matrix A in place (pivot k tested against
// cholTol |A_kk|, cholTol when that element is 0); the diagonal goes to diag.
void nrvFactorPacked(NrvContext* ctx, double* A, int32_t n, double* diag);
// xpxRoot := the root of the X block of the swept xpxV, (X'V^-1X)^-1.
void nrvFactorXpxRoot(NrvContext* ctx, double* diag);
// out (n x m) = L X for L packed lower n x n and X dense n x m; out may not
// alias X.
void nrvLowerTimes(const double* L, const double* X, int32_t n, int32_t m, double* out);
// out (n x m) = X B for X dense n x k and B dense k x m (row after row).
void nrvDenseTimes(const double* X, const double* B, int32_t n, int32_t k, int32_t m, double* out);
// T := L S L' for packed S and L, in place on S; w holds n*n doubles.
void nrvSandwich(const double* L, double* S, int32_t n, double* w);
// Doubles from the allocator of the pass (workAlloc, or workPool); ends the
// step with 1016 when the pool refuses. Zero elements give null.
double* nrvWorkDoubles(NrvContext* ctx, double elements);
void nrvWorkRelease(NrvContext* ctx, double** a);
// a[0..n) := +0, writing only the stretches (a page each) that hold a set
// bit: a large area the allocator gave zeroed and nothing has written yet
// stays unmapped, its pages taken only where a sparse matrix is written.
void nrvClearSparse(double* a, int64_t n);

// The scratch of the derivative passes in likWork, sized for the largest
// subject m and K derivative slots: a block scratch and a derivative block
// (packed, m(m+1)/2 each), three m x m squares, K squares and K flags.
struct NrvLikWork {
  double* block;
  double* deriv;
  double* squareA;
  double* squareB;
  double* squareC;
  double* slots;
  double* flags;
};
double nrvLikWorkSize(const NrvContext* ctx);
NrvLikWork nrvLikWorkLayout(NrvContext* ctx);
