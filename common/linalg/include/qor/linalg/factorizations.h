// Cholesky row step, triangular inverse, LU with partial pivoting and modified
// Gram-Schmidt. They allocate nothing and never log; statuses say what happened.
#pragma once
#include <cstdint>

extern "C" {

// Row k of the packed Cholesky factor in place (rows 0..k-1 already hold L).
// Returns the diagonal residual before the square root; 0 when k < 0.
double zchol(int32_t k, double* A, double tol);

// Inverse of a packed lower triangle in place; 1 when a diagonal fails |b| > tol.
int32_t zinvlo(double* L, int32_t n, double* w, double tol);

// LU of the n x n matrix A (leading dimension lda) in place with pivot rows in
// ipvt; det (may be null) gets mantissa and power of ten. Returns the number of
// pivots of magnitude at most tol; -1 when n < 1 or A/ipvt is null.
int64_t zludec(int64_t n, int64_t lda, double* det, double* A, int64_t* ipvt, double tol);

// Orthonormalises the n columns of X (m x n) into Q with packed factor R;
// returns the count of dependent columns.
int32_t zgsorth(int32_t m, int32_t n, const double* X, double* Q, double* R);

}  // extern "C"
