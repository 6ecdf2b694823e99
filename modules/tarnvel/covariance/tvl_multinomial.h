// The covariance blocks of one multinomial observation with k = K - 1 rows,
// packed (lower triangle by rows), optionally weighted on both sides by w
// (W S W, W = diag(w); null w means all weights 1):
//   generalized logit: S = diag(p) - pp' of the category probabilities p;
//   cumulative links:  C(i, j) = F_min(i,j) (1 - F_max(i,j)) of the cumulative
//                      probabilities F.
// With k < 1 nothing is written. tol is the caller's absolute tolerance.
#pragma once
#include <cstdint>

extern "C" {

void tvlrnm(double* out, const double* p, const double* w, int32_t k);
void tvlrcm(double* out, const double* F, const double* w, int32_t k);
// Cholesky factor of W S W.
void tvlrnc(double* out, const double* p, const double* w, int32_t k, double tol);
// Inverse Cholesky factors of W S W and W C W: 1, or for k = 1 whether the
// element is nonzero.
int32_t tvlrnic(double* out, const double* p, const double* w, int32_t k, double tol);
int32_t tvlrcic(double* out, const double* F, const double* w, int32_t k, double tol);
// (W S W)^-1: the closed form without weights while the probabilities are
// clear of 0 and their sum clear of 1, else through the inverse factor.
void tvlrni(double* out, const double* p, const double* w, int32_t k, double tol);
// (W C W)^-1 in its tridiagonal closed form (w required); 0, with out
// untouched for k > 1, when a category probability is 0 or F_0 lies within
// tol of 0 or 1 (k = 1).
int32_t tvlrcmi(double* out, const double* F, const double* w, int32_t k, double tol);

}  // extern "C"

// The two builds of tvlrni; the entry picks one on first use.
void tvlrniGeneric(double* out, const double* p, const double* w, int32_t k, double tol);
extern void (*const tvlrniWide)(double*, const double*, const double*, int32_t, double);
