// The R-side pieces of the subject-wise derivatives when the random effects go
// through the mixed model equations, and their conversion into derivatives of
// the marginal likelihood by V^-1 = R^-1 - R^-1 Z M Z'R^-1.
#pragma once
#include <cstdint>

struct NrvContext;

// Doubles of likQWork, the q-dimensional work of the conversion.
double nrvWoodburyWorkSize(const NrvContext* ctx);
// Start of the pieces: s := Z'R^-1 r, zVx := Lc'X'R^-1 Z, the slots cleared.
void nrvWoodburyStart(NrvContext* ctx);
// Adds the block's u_k, Q_k and X_k of parameter k (Tk the whitened
// derivative, n x n; wX, wY, wZ of the block in the context).
void nrvWoodburyPieces(NrvContext* ctx, int32_t k, const double* Tk, int32_t n);
// The block's pair terms of two R-side parameters through M.
void nrvWoodburyPairs(NrvContext* ctx, int32_t k, int32_t l, const double* Tk, const double* Tl, int32_t n);
// The same for their second derivative (T2 whitened, n x n).
void nrvWoodburySecond(NrvContext* ctx, int32_t k, int32_t l, const double* T2, int32_t n);
// The closing terms after the last subject: hess2add and the traces of the
// restricted-likelihood matrices.
void nrvFinishDerivatives(NrvContext* ctx, bool cross, bool reml);
