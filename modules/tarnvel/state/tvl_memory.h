// Work memory of a BY group's fit: the rows one block of the per-row arrays
// holds, and the arrays themselves; the size guard of every large area.
#pragma once
#include <cstdint>

struct TvlProcState;

// Ends the step when an area of x elements cannot be held: 839/714 and 1016
// when 8x bytes pass 2^64, 839/420 and 1012 when x passes 2147483647.
void TVL_Intoflow(TvlProcState* s, double x);
// Ends the step (839/714 with k + 2, 1016) when the crossproduct of a design
// row of k columns bordered by the response is too large to be held.
void tvlCrossproductGuard(TvlProcState* s, int64_t k);
// The block row count K of the state's strategy and method; a switch request
// asks for whole subjects (the low-memory strategy).
int64_t tvlBlockRows(const TvlProcState* s, bool switching);
