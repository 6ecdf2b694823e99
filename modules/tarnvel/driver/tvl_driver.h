// The Tarnvel step: the entry's body, the BY-group loop, the post-fit service
// binding and hand-over (the one exit and the release of the state are in
// state/tvl_exit.h, for every stage).
#pragma once
#include <cstdint>

#include "state/tvl_exit.h"

struct TvlProcState;
struct MemPool;

extern "C" {
// The whole step; never returns (it leaves through tvlexit).
[[noreturn]] void tvlmain(void* hostArguments);
}

// The post-fit statement marks of the step's statement list (STORE or
// ITEMSTORE, CODE, SLICE, SLICE with the procedure statement's bit 0x10).
void tvlScanPostfit(TvlProcState* state);
// Binds the post-fit service when a mark is set.
void tvlBindService(TvlProcState* state);
// The service's distribution and link codes of a model: 0, or 1 when the
// model's family has none.
int32_t tvlServiceCodes(int32_t distCode, int32_t linkCode, int32_t cumulative, int32_t* serviceDist,
                        int32_t* serviceLink);
// Hands the fitted model of the group to the service and runs its statements.
void tvlHandOver(TvlProcState* state);
// The descriptions of the trials and offset variables that the service's
// statements read (state->trialsDesc, offsetDesc), in a pool of their own
// that the caller destroys; null without either variable.
MemPool* tvlDescribeTrialsAndOffset(TvlProcState* state);
// One BY group; returns 1 when the step must end (the data pass asked for it).
int32_t tvlRunGroup(TvlProcState* state);
