// The pseudo-likelihood fit of a multinomial response with random effects:
// its iterations run on the observations the Laplace set-up caches, in the
// Laplace layout of the point (the multinomial fixed effects, then the
// covariance parameters), and its after-fit records come from the last
// pseudo-model: the fixed effects' covariance (X'V^-1 X)^-1 in the full
// column layout, the covariance parameters' 2 H^-1, the random-effect
// solutions with their prediction variances.
#pragma once
#include <cstdint>

#include "laplace/tvl_lap_pl_multinomial.h"

struct TvlProcState;

// The driver: the run's code as the other methods' drivers give it (0 when
// the iterations converged, -8 when they stopped at their limit, -32 when
// an iteration could not be run), the convergence reason set; with
// HESSIAN the covariance parameters' Hessian kept for its table.
int32_t tvlMultinomialPlFit(TvlProcState* s, TvlMultiPlReport report);
