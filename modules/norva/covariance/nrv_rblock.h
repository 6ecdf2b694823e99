// The residual covariance R of one block of the current subject (packed,
// lower triangle by rows), its diagonal, and its first and second derivatives
// in the covariance parameters of the REPEATED structure.
#pragma once
#include <cstdint>

struct NrvContext;

// R of block curBlock into blockV.
void nrvr(NrvContext* ctx);
// Adds the diagonal of R of the block at data rows first .. first + n - 1 to d.
void nrvrvec(NrvContext* ctx, double* d, int64_t first, int64_t n);
// dR/dtheta_p of block curBlock into out; sets derivZero[p].
void nrvrd(NrvContext* ctx, int32_t p, double* out);
// d2R/dtheta_p dtheta_q of block curBlock into blockDeriv2; 1 when nonzero.
int32_t nrvrdd(NrvContext* ctx, int32_t p, int32_t q);
// The same second derivative as lower-triangle entries (block row rows[e] >=
// block column cols[e], value vals[e]) where the structure's heterogeneous
// variances confine it to the rows of the variances involved: returns the
// count of nonzero entries (at most 2n), or -1 where the whole block has to
// be formed by nrvrdd.
int64_t nrvrddRows(NrvContext* ctx, int32_t p, int32_t q, int32_t* rows, int32_t* cols, double* vals);

// The block row a first derivative dR/dtheta_p of block curBlock is confined
// to (the row and column of a heterogeneous variance's position), or -1.
int32_t nrvrdRow(NrvContext* ctx, int32_t p);
// That derivative's column at the row (n values, weighted as nrvrd weights
// them) into u; sets derivZero[p] and returns whether a value was nonzero.
bool nrvrdColumn(NrvContext* ctx, int32_t p, int32_t row, double* u);

// Element count of a packed block of order n; ends the step (337/349, code
// 1016) above 2^53 elements.
int64_t nrvPackedCount(double n);
