// The inverse Hessian over the free parameters when held ones make the whole
// Hessian singular.
#pragma once

struct TvlProcState;

// The packed inverse of the packed Hessian (the optimizer point's order)
// with zero rows and columns for the parameters held by equal bounds: false
// when nothing is held or the free block is not positive definite.
bool tvlHeldInverse(const TvlProcState* s, const double* hessian, double* inverse);
