// The R, V and G matrix tables.
#pragma once
#include <cstdint>

struct NrvContext;

extern "C" {
// One R (rTable 1) or V table of subject j: form 0 matrix, 1 inverse, 2
// Cholesky root, 3 inverse root, 4 correlations; block and n as the covariance
// code holds them.
void nrvoutv(NrvContext* ctx, int32_t form, int32_t j, int32_t block, int32_t n, int32_t rTable);
// The G table of what gMatrix holds (gMatrixForm).
void printG(NrvContext* ctx);
}

extern "C" {
// The tables of the mixed-model equations and the fixed-effect covariance of
// the stage in `converged` (0 to 3), as the request flags ask for them.
void nrvoutm(NrvContext* ctx);
}
