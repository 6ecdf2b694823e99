// The HESSIAN table of a fit with covariance parameters.
#pragma once
#include <cstdint>

struct TvlProcState;

// Keeps the packed Hessian of the n optimization parameters (copied) for the
// Hessian tables.
void tvlKeepFitHessian(TvlProcState* state, const double* packed, int32_t n);
// Asks the optimizer for the Hessian of the objective at the final point,
// keeps it and prints it with table code tableCode (9 over the covariance
// parameters, 45 over all optimization parameters). A failed request prints
// nothing; the covariance of the estimates that follows reports it.
void tvlFitHessianTable(TvlProcState* state, int32_t tableCode);
