// Derivatives of G in a covariance parameter of a RANDOM structure, and the
// products of dG/dtheta_p with the operands of the likelihood formulas. For
// VC, CS and UN the products read the operand elements the derivative's
// pattern selects (identity, ones, a unit pair) instead of forming dG.
// With unstructObsIndex the products serve the R side: p is then the packed
// position of the element within the R block, operands of the block's order.
// Operands: A, S packed symmetric n x n; M, A, B, X dense rows of n doubles.
#pragma once
#include <cstdint>

struct NrvContext;

// Whether dG/dtheta_p is the identity over its structure's rows (VC, and
// CS's variance): the products then read A or S only along their rows, which
// may be those of a block within a larger packed matrix (leadMatrix with
// leadRowShift in the context).
bool nrvgdIdentity(NrvContext* ctx, int32_t p);
// The same, giving the rows [*first, *end) of the identity.
bool nrvgdIdentityRows(NrvContext* ctx, int32_t p, int64_t* first, int64_t* end);
// out = dG/dtheta_p in G's storage.
void nrvgd(NrvContext* ctx, int32_t p, double* out);
// gDeriv2 = d2G/dtheta_p dtheta_p2 (packed); 1 when an element is nonzero.
int32_t nrvgdd(NrvContext* ctx, int32_t p, int32_t p2);
// tr(dG A).
double nrvgda(NrvContext* ctx, int32_t p, int32_t n, const double* A);
// out[k] = M_k' dG b for the m rows of M.
void nrvgdab(NrvContext* ctx, int32_t p, int32_t n, const double* M, int32_t m, const double* b, double* out);
// sum over k < m of A_k' dG B_k.
double nrvgdat(NrvContext* ctx, int32_t p, int32_t n, const double* A, const double* B, int32_t m);
// T (packed) = S dG S, t = S dG v. With a diagonal G and a parameter of an
// identity pattern (VC) only T's diagonal is written: the products of a
// diagonal G read no more of it.
void nrvgdav(NrvContext* ctx, int32_t p, int32_t n, const double* S, const double* v, double* T, double* t);
// O (packed m x m) = X dG X', R (m x n) = X dG S; w is work of m doubles.
// S must not be gDeriv.
void nrvgdaa(NrvContext* ctx, int32_t p, int32_t n, const double* X, int32_t m, const double* S, double* O,
             double* R, double* w);
