// The Kenward-Roger and Satterthwaite derivative matrices of the subject-wise
// pass: per covariance parameter X'V^-1 D_k V^-1 X and, for the second-order
// variants, the pair matrices, summed block by block in the final pass.
#pragma once
#include <cstdint>

struct NrvContext;

// The matrices are wanted for the current call.
bool nrvKrWanted(const NrvContext* ctx, bool rSide);
// The combined RANDOM and REPEATED form in R-side mode: the matrices over the
// fixed effects come from a second call over the subject's V = Z G Z' + R.
bool nrvKrFromMarginalV(const NrvContext* ctx);
// Clears them (first block of subject 0).
void nrvKrClear(NrvContext* ctx);
// Adds the block's terms from L^-1 in blockV, wX and, when given, wZ.
void nrvKrBlock(NrvContext* ctx, bool rSide, int32_t n, double* wZ);

// The subject's R blocks on the diagonal of the packed out, which the caller
// has cleared (curBlock is kept).
void nrvBlockDiagonalR(NrvContext* ctx, double* out);

// Derivative of the current subject's V (or R block, in R-side mode) in
// covariance parameter k into the packed out; false when it is zero. Z G'_k Z'
// for a G-side parameter; the block-diagonal dR over the R blocks otherwise.
bool nrvSubjectDeriv(NrvContext* ctx, bool rSide, int32_t k, double* out, int32_t n);
// Second derivative in the pair (k, l), k >= l, into out; false when zero.
bool nrvSubjectDeriv2(NrvContext* ctx, bool rSide, int32_t k, int32_t l, double* out, int32_t n);

// With the residual variance s2 profiled, V = s2 V_r(theta_r), and a
// parameter on the data scale is theta_r times s2 (a variance), sqrt(s2) (a
// loading) or 1 (a correlation). The factor that turns a derivative of V_r in
// the ratio-scale parameter k into that of V in the data-scale one.
double nrvDataScaleFactor(const NrvContext* ctx, int32_t k, double s2);
// The same for a second derivative in the pair (k, l): the product of the
// two first-derivative factors over s2 (two variances: 1 / s2).
double nrvDataScaleFactor2(const NrvContext* ctx, int32_t k, int32_t l, double s2);
