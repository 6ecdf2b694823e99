// The per-subject pieces the W, QW, gradient, mixed-model and random-effect
// passes share: packed indexing, the subject's Z rows, its rows whitened by
// R^-1/2, their crossproduct, the dense root of G and small dense solves.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;
struct TvlCovParm;

namespace tvllin {

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline int64_t at(int64_t i, int64_t j) { return i >= j ? rowAt(i) + j : rowAt(j) + i; }

// How the loaded subject's rows are whitened.
enum Whitening : int32_t {
  kUnitDiagonal = 0,  // by the residual factors at unit scale (W records)
  kRInverseRoot = 1,  // by R^-1/2 of the subject at the point
};
// T (n x m, m = p + q + 1) = the whitened rows [x z y] of the loaded subject
// (subject number for the R builder); *logDetR gets log|R| added. 0, or 33
// when R^-1/2 could not be formed.
int32_t whitenedRows(TvlProcState* s, int32_t subject, Whitening how, double* T, double* logDetR);
// Adds T'T (n rows of m) to the packed W of order m.
void addCrossproduct(const double* T, int64_t n, int64_t m, double* W);
// Adds the crossproduct of the loaded subject's rows whitened as kUnitDiagonal
// whitens them to the packed W of order m, one row at a time in row (m
// doubles of work), so that no n x m copy of the rows is held; *logDetR gets
// log|R| added. The sums of whitenedRows and addCrossproduct, in their order.
void addUnitCrossproduct(TvlProcState* s, double* row, double* W, double* logDetR);
// The dense q x q root L of G (LL' = G) from the factored set 2.
void gRootDense(TvlProcState* s, double* L);
// The dense q x q matrix of the G blocks held in set 1 or 2 (selector).
void gBlocksDense(TvlProcState* s, int32_t selector, double* G);
// The derivative held in the buffer of the G-side statement b, dense q x q
// over the cache's blocks of b (zero elsewhere).
void gBufferDense(TvlProcState* s, const TvlRandomEffect* b, double* dG);
// dG/dtheta of a G-side parameter, dense q x q (tvlgd, then the buffer).
void gDerivativeDense(TvlProcState* s, TvlCovParm* parm, double* dG);
// The q diagonal values of the root of G held in set 2 (factored); false,
// with root partly filled, when a block has a nonzero off its diagonal.
bool gDiagonalRoot(const TvlProcState* s, double* root);
// The leading random columns of a packed W of order p + q + 1 whose block
// of Z'Z is diagonal: the longest run from the first (at least 1).
int64_t diagonalLead(const double* W, int64_t p, int64_t q);
// Whether the pair (k, j), k before j, of G-side parameters has a second
// derivative of G (same statement and group, one formed by tvlgdd, which
// leaves it in the statement's buffer).
bool gSecondDerivative(TvlProcState* s, TvlCovParm* k, TvlCovParm* j);
// Whether the dense q x q root L of G is diagonal (variance components).
bool diagonalRoot(const double* L, int64_t q);
// K = Lg (Lg'A Lg + I)^-1 Lg' for the q x q A = Z*'Z* and the root Lg of G
// (K = (A + G^-1)^-1 when G is positive definite); work holds q x q. False
// when the inner matrix cannot be inverted.
bool woodburyK(const double* A, const double* Lg, int64_t q, double* K, double* work);
// Eliminates rows first .. first+count-1 of the packed symmetric A of order n
// for the objective alone: the other rows end as the Schur complement that
// the sweep of those rows leaves them (the eliminated rows as scratch, not
// the inverse), and *logSum gets the log of each eliminated pivot added.
// Each pivot is judged as the sweep judges it (positive and above tol times
// its diagonal at entry, tol when that is at most tol); one that fails is
// zeroed with its column and left '0' in status. diag: count doubles;
// column and rows: n each. Returns the number eliminated.
int32_t eliminateRows(double* A, int64_t first, int64_t count, int64_t n, double tol, char* status, double* diag,
                      double* column, int32_t* rows, double* logSum);
// The fixed block of fixedAug as the root L of (X'V^-1X)^-1 (xvxForm 2),
// from the swept block it holds (xvxForm 1) or the one mme holds.
void fixedBlockRoot(TvlProcState* s);
// Arrays of one pass taken in turn from one block.
struct Arena {
  double* block;
  int64_t used = 0;
  double* take(int64_t n) {
    double* p = block + used;
    used += n > 0 ? n : 0;
    return p;
  }
};
// The parameters a derivative pass differentiates, in list order, with their
// places in the derivative arrays (index, parm: room for covParmCount + 1);
// their number.
int32_t takenParameters(TvlProcState* s, int32_t* index, TvlCovParm** parm);
// x'A y for the dense n x n A.
double bilinear(const double* x, const double* A, const double* y, int64_t n);
// In place inverse of the dense symmetric positive definite n x n A; false
// when a pivot is not positive.
bool spdInverse(double* A, int64_t n);

}  // namespace tvllin
