// G in the two other forms the likelihood needs: its inverse with log det G
// and the positive-definiteness verdicts, and its lower Cholesky root. Both
// work structure by structure in G's layout, each block factored or inverted
// once (SP blocks once per subject block, at their own coordinates).
#pragma once

struct NrvContext;

// gMatrix = G^-1, logDetG, gPosDef, gSingular, gPivotFlags; gMatrixForm 2.
void nrvgi(NrvContext* ctx);
// gMatrix = L with G = L L', gRootExtent; gMatrixForm 1.
void nrvgc(NrvContext* ctx);
// A single G-side LIN(1) whose one block is the whole of G: linGInverse =
// the coefficient matrix's inverse and linGLogDet its log determinant, so
// that G^-1 is a scalar multiple of it. Left null (the block is then
// inverted at each evaluation) when the matrix is not positive definite or
// the block does not fill G.
struct NrvCovStruct;
void nrvLinGInverse(NrvContext* ctx, NrvCovStruct* cs, const double* A);
