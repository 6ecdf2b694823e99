// The asymptotic covariance of the covariance parameters (scale included)
// of a pseudo-likelihood fit with a profiled scale, into the state's AsyCov.
#pragma once
#include <cstdint>

struct TvlProcState;

// From the pieces the linearized model's Hessian pass left; invert nonzero
// inverts the information, condition nonzero allows the conditioning factor.
void tvlasyc(TvlProcState* state, int32_t invert, int32_t condition);
