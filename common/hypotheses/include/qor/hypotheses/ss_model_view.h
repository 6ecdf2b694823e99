// The sums-of-squares view over a levelized model, as zlevss builds it for
// the Type III reduction; tests and callers that run zss themselves (with a
// puddle of their own) build it the same way.
#pragma once
#include <cstdint>

#include "qor/hypotheses/ss_basis_context.h"
#include "qor/hypotheses/ss_request.h"

struct MemPool;

extern "C" {
// Fills view over the request's model and matrix (row pointers and effect
// views from pool); no puddle. 0, or 1 when the pool fails.
int32_t zlevSSViewInit(SSBasisContext* view, SSRequest* request, MemPool* pool);
void zlevSSViewFree(SSBasisContext* view, MemPool* pool);
}
