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
