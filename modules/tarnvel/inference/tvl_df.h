// The degrees-of-freedom pass of a BY group.
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
// 0; 1 when the crossproduct pass or the Kenward-Roger preparation fails.
int32_t tvldf(TvlProcState* state);
// [X Z]'[X Z] into state->xzpxz: 0, 2 when an observation cannot be loaded
// or has a negative weight.
int32_t Buildxzpxz(TvlProcState* state);
// The weighted means of the design columns over the rows without a missing
// column (weighted as the crossproduct is) into means (xColumns values,
// missing without such rows): 0, 2 as Buildxzpxz.
int32_t tvlDesignColumnMeans(TvlProcState* state, double* means);
// Columns of a packed crossproduct that add rank, by Cholesky rows with the
// threshold tol times each diagonal (tol alone for a zero diagonal); work:
// n(n+1)/2 doubles.
int32_t tvlRankOf(const double* xpx, int64_t n, double tol, double* work);
}
