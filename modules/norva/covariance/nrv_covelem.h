// Element (i, j) of a covariance structure's block for the current theta, and
// its first and second derivatives in the structure's own parameters.
// i, j: positions in the block; ri, rj: rows within the subject whose
// coordinates or local-model columns are used; base: data row of the
// subject's first observation; rSide: nonzero selects the R-side LIN matrices.
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvCovStruct;

double nrvv(NrvContext* ctx, NrvCovStruct* cs, int i, int j, int ri, int rj, int base, int rSide);
double nrvvd(NrvContext* ctx, NrvCovStruct* cs, int k, int i, int j, int ri, int rj, int base, int rSide);
// k >= l: the larger parameter index first.
double nrvvdd(NrvContext* ctx, NrvCovStruct* cs, int k, int l, int i, int j, int ri, int rj, int base,
              int rSide);
