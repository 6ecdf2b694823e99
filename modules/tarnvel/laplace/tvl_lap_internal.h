// Helpers shared by the Laplace and quadrature sources.
#pragma once
#include <cstdint>

#include "laplace/tvl_laplace.h"

struct TvlProcState;

// Element (i, j) of a packed symmetric matrix.
inline int64_t lapAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Element (i, j) of gFull or gInv (g) in the form the work holds them, and
// the place of diagonal element j; the values either holds.
inline double tvlLapGElement(const TvlLapWork* w, const double* g, int64_t i, int64_t j) {
  if (w->gByDiagonal) return i == j ? g[i] : 0.0;
  return g[lapAt(i, j)];
}
inline int64_t tvlLapGDiagAt(const TvlLapWork* w, int64_t j) { return w->gByDiagonal ? j : lapAt(j, j); }
inline int64_t tvlLapGValues(const TvlLapWork* w) { return w->gByDiagonal ? w->q : w->q * (w->q + 1) / 2; }

// The packed H^-1 of every subject and of the one being solved, taken from
// the BY group's pool at their first use in the compact form: null when
// memory is short.
double* tvlLapInverseArea(TvlProcState* s);
// G, G^-1 and the work's factor packed from now on (fullGForms asks the
// full-block forms of a G held by its diagonal): false when memory is short.
bool tvlLapHoldGPacked(TvlProcState* s);
double* tvlLapHInvArea(TvlProcState* s);
// The packed H of the Newton work (hg), taken at its first use when the
// block factor holds H: null when memory is short.
double* tvlLapPackedHessian(TvlProcState* s);
// Whether the current point's H is summed into the block factor's held
// areas (a diagonal G in the coordinates of u, C's pattern that of Z).
bool tvlLapHessianHeld(const TvlLapWork* w);

// The columns of the random effects observation o loads while zRows holds
// the rows as set up: their count, *columns pointing at them ascending and
// *values at their Z values; -1 when zRows is another copy (the caller
// scans its q values).
int64_t tvlLapLoadedEffects(const TvlLapWork* w, int64_t o, const int32_t** columns, const double** values);
// Observation o's q Z values in the point's coordinates: its held row, or
// in the compact form the loaded effects spread into scratch (q doubles).
// tvlLapZRowAll gives them with every effect, also while some are left out.
const double* tvlLapZRow(const TvlLapWork* w, int64_t o, double* scratch);
const double* tvlLapZRowAll(const TvlLapWork* w, int64_t o, double* scratch);
// Adds to a, at each G-side parameter k, half of u' (dG^-1/dtheta_k) u over
// the effects mask holds (every effect when mask is null): the prior term's
// part of a quadrature node's derivatives.
void tvlLapPriorDerivs(const TvlLapWork* w, const double* u, const char* mask, double* a);
// Puts observation o of the cache into the program's symbols.
void tvlLapLoadObservation(TvlProcState* s, int64_t o);
// x'beta plus the offset of observation o.
double tvlLapXbeta(TvlProcState* s, int64_t o);
// The packed Cholesky factor L of the packed A (order n) with log det A:
// 0, or 1 when a pivot is not above tol times its diagonal.
int32_t tvlLapChol(const double* A, double* L, int64_t n, double tol, double* logDet);
// The packed inverse of A = L L' from its factor.
void tvlLapInverse(const double* L, double* inv, int64_t n, double* work);
// out = A x for a packed symmetric A.
void tvlLapSymTimes(const double* A, const double* x, double* out, int64_t n);
// out (packed) = A S A' for the n x n A by rows and the packed symmetric S;
// out may be S.
void tvlLapCongruence(const double* A, const double* S, double* out, int64_t n);
// The subject's sums of the current point: the EBE solve has run for it.
void tvlLapDistribute(TvlProcState* s, const double* point);
// G of one subject into gFull from the G blocks at covParmVector.
void tvlLapBuildG(TvlProcState* s);
// Whether every G block is diagonal by its structure (variance components,
// single columns, blocks of one effect).
bool tvlLapGDiagonalBlocks(const TvlProcState* s);
// Random effects whose variances are held at 0 left out of the point (after
// tvlLapBuildG): their Z columns masked and their G diagonal 1; and whether
// effect j is one of them at the current point.
void tvlLapLeaveOutNullEffects(TvlProcState* s);
// Every effect back in (the Z rows whole) and G to be prepared again: after
// refits that held variances at 0 (a COVTEST set).
void tvlLapRestoreAllEffects(TvlProcState* s);
bool tvlLapIsNullEffect(const TvlProcState* s, int64_t j);
// Whether covariance parameter k (the list's record c) is a free variance
// component at 0 of a Laplace fit, whose effects the point leaves out.
struct TvlCovParm;
bool tvlLapFreeNullVariance(const TvlProcState* s, const TvlCovParm* c, int32_t k);
// Sets the covariance parameters held at 0 (equal bounds at 0) to 0 for
// the G build, and puts the point's values back; the saved values, or null
// when none is held at 0.
const double* tvlLapPinHeldZeros(TvlProcState* s);
void tvlLapUnpinHeldZeros(TvlProcState* s, const double* saved);
// The part of the one-sided derivative at a free variance component 0
// (dGDiag the diagonal of its G derivative) from g = dl/du and A = -d2l/du du' (dense q
// x q, with the left-out effects J) and the others' H^-1:
//   sum_J D (-g^2 + A_JJ - A_Jo H_oo^-1 A_oJ);
// du the modes' movement (D g on J, -H_oo^-1 A_oJ D g_J on the others, 0
// elsewhere), along which the caller adds -tr(H_oo^-1 dA_oo).
// A is given by the columns of J: A(x, b) = A[column[b] * q + x].
double tvlLapNullVarianceTerms(const TvlProcState* s, const double* dGDiag, const double* g, const double* A,
                               const int64_t* column, const double* Hinv, double* du);
// The subjects' modes of the current point on the step's threads, with the
// sums of the serial loop: GetEBES's code for the first subject that fails
// (0 when none does), or -1 when the point is not solved so (a family the
// program evaluates, too few subjects, no threads) and the caller loops.
int32_t tvlLapSolveThreaded(TvlProcState* s);
