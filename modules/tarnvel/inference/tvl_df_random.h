// The df pass of a model with G-side random effects.
#pragma once
#include <cstdint>

struct TvlProcState;

struct TvlRandomDfPass {
  int64_t extended;   // n = p + q S, the order of state->xzpxz
  int64_t q;          // random columns of one subject
  int64_t subjects;   // S
  int32_t* withinFlag;  // per fixed effect, or null: varies inside some subject
  double* withinDf;     // per fixed effect, or null: the between-within candidate
};

extern "C" {
// [X Z]'[X Z] of the extended columns into state->xzpxz (the group's pool)
// and the between-within bookkeeping: 0, 2 when a record cannot be read or
// has a negative weight.
int32_t tvlRandomCrossproducts(TvlProcState* state, TvlRandomDfPass* pass);
// In-place Cholesky rows of the packed matrix L of order n with the
// threshold tol times each diagonal (tol alone for a zero one); status[j]
// '1' for a column that adds rank, '0' (a zero row) for one that does not.
void tvlRankByColumn(double* L, int64_t n, double tol, char* status);
}
