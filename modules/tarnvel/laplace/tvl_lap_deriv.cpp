// The gradient of the Laplace objective.
#include "laplace/tvl_laplace.h"
#include "state/tvl_state.h"

int32_t TVLlapd(TvlProcState* s) { return TVLlap(s) == 0 ? 13 : 12; }
