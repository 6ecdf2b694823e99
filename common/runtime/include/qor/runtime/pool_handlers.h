// The three entry points through which all record memory of the modules flows.
#pragma once
#include <cstdint>
#include "qor/mempool.h"

extern "C" {
void* vmalcp_handler(MemPool* pool, int64_t size, int32_t flags);
void* vmalloc_handler(MemPool* pool, int64_t size, int32_t flags);
int64_t vmfree_handler(MemPool* pool, void* block, int64_t size, int32_t flags);
}

// After an allocation that returned nothing: the host's insufficient-memory
// message (with its figures of the request that failed), then the end of the
// step with 1016.
[[noreturn]] void qorOutOfMemory();
