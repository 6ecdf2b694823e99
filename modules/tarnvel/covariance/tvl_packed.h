// Small routines on packed symmetric and row-major matrices used throughout the
// Tarnvel covariance, fitting and output code. Packed: lower triangle by rows,
// element (i, j), j <= i, at i(i+1)/2 + j. Dense: row after row. A mask holds
// one character per row, '1' for a row that takes part and '0' for one that
// does not. "add" flags choose between overwriting (0) and adding (nonzero).
// They keep no state; scratch memory comes from the step's pool.
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {

// Sweeps pivots s .. s+c-1 of A in order, each against tol relative to its
// diagonal at entry (positive: only pivots above the tolerance). A pivot left
// unswept has a zero row and column and mask '0'. logDet (may be null) gets
// the sum of log|pivot| over the swept ones. Returns the number swept.
int32_t tvlswp(double* A, int32_t s, int32_t c, int32_t n, char* mask, double* work, double tol, double* diag,
               double* logDet, int16_t positive);
// Cholesky factor of A with a tolerance relative to each diagonal; in place or,
// with inPlace 0, on a scratch copy (A unchanged). logDet (may be null) gets
// the sum of 2 log L(i,i) over |L(i,i)| > tol. Returns the rank.
int32_t tvlchol(double* A, int32_t n, double* diag, double* logDet, int16_t inPlace, double tol);
// Replaces A by the inverse of its Cholesky factor; singular rows become zero
// rows and columns. diag: n doubles or null.
void tvlicho(double* A, int32_t n, double* diag, double tol);
// Replaces A by S A^-1 S; inverse (may be null) receives A^-1. work: n*n + n
// doubles or null.
void tvlsias(const double* S, double* A, int32_t n, double* work, double* inverse, double tol);
// scale * x'Ax, skipping the rows and columns of zero entries of x.
double tvlq1(const double* x, const double* A, int32_t n, double scale);
// scale * [x z] C [x z]' of a fixed row x and a random row z of subject k.
double tvlzxq(TvlProcState* s, const double* x, const double* z, const double* C, int64_t k, double* work,
              double scale);
// P(i, j) = A_i' S A_j for j <= i (or += multiplier times it), A m rows of r.
void tvlrsr(const double* A, const double* S, double* P, int32_t m, int32_t e, int32_t r, int32_t multiplier);
// S = sum of r r' over the rows of R (m rows of n), rows with a missing value skipped.
void tvlrtrs(const double* R, int32_t m, int32_t n, double* S);
// B(e+i, e+j) = A(i, j) (or +=): A is the diagonal block of B at row e.
void tvlmss(const double* A, int32_t n, double* B, int64_t e, int16_t add);
// S(e+i, c0+j) = R(i, j) (or +=), R m rows of n; c0 + n - 1 <= e + i.
void tvlmrs(const double* R, int32_t m, int32_t n, double* S, int64_t e, int64_t c0, int16_t add);
// D(e+i, c0+j) = R(i, j) (or +=), R m rows of n, D rows of length rowLength.
void tvlmrr(const double* R, int32_t m, int32_t n, double* D, int32_t unused, int64_t rowLength, int64_t e,
            int64_t c0, int16_t add);
// P = R B (or +=), R m x k, B k x n. Returns m.
int32_t tvlrra(const double* R, const double* B, double* P, int32_t m, int32_t k, int32_t n, int16_t add);
// P = A'B (or +=), A m x k, B m x n, P k x n.
void tvlrtra(const double* A, const double* B, double* P, int32_t m, int32_t k, int32_t n, int16_t add);
// P = L R, L packed lower triangle of order n, R n x m.
void tvllr(const double* L, const double* R, double* P, int32_t n, int32_t m);
// out[i] = A(i, j), A m rows of length r.
void tvlcoli(const double* A, int32_t m, int32_t r, int32_t j, double* out);
// Packs (mode 'p') or unpacks ('u') a vector against the mask, times scale.
void tvlpup(double* full, double* packed, const char* mask, int64_t n, char mode, int16_t add, double scale);
// Expands the packed matrix of the kept rows to order n, zero rows and
// columns for mask '0'.
void tvlpupm(const double* reduced, double* out, const char* mask, int64_t n);
// 1 when a probability lies within eps of 0 or 1, or (ordered) two successive
// ones lie closer than eps.
int32_t tvlchpr(const double* p, int32_t n, int16_t ordered, double eps);

}  // extern "C"

// The two builds of tvlq1; the entry picks one on first use.
double tvlq1Generic(const double* x, const double* A, int32_t n, double scale);
// Null when the processor-specific build does not exist for this platform.
extern double (*const tvlq1Wide)(const double*, const double*, int32_t, double);
