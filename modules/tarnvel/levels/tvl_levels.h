// Levelization of the five models of a Tarnvel step for one BY group, and the
// release helpers of the group's utility files and sparse matrices.
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeHandle;

extern "C" {
// 0: levelized, go on with the group; 1: the group cannot be fitted.
int32_t tvllev(TvlProcState* state);
// Closes (and deletes) the state's utility files; 0.
int32_t tvlutcl(TvlProcState* state);
// Frees the state's sparse matrices; 0.
int32_t tvlspcl(TvlProcState* state);
// Iterator initialisation of the levelization pass: _N_ back to 0 for the
// fixed-effects model, the input rewound to the start of the BY group.
int32_t TVLGetInit(LevelizeHandle* handle);
}

// The default denominator degrees of freedom: ddfm as given (-1 absent), the
// method code, whether a G-side model and a primary subject effect exist.
int32_t tvlDefaultDdfm(int32_t ddfm, int32_t method, bool gSide, bool primarySubject);
// The levelization result of a pass, as the group sees it: 0 go on, 1 skip the
// group (return code raised), 2 end the step with 3000.
int32_t tvlPassResult(TvlProcState* state, int32_t passResult, int32_t modelStatus, bool fixedPass);
