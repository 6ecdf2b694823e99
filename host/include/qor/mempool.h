// Host memory pools as the modules reach them.
#pragma once
#include <cstdint>

struct MemPool;
typedef void* (*MemPoolAllocateFn)(MemPool* pool, int64_t size, int64_t flags);
typedef int64_t (*MemPoolFreeFn)(MemPool* pool, void* block, int64_t size, int64_t flags);

// The first two words of a pool are its operations; the rest belongs to the host.
struct MemPool {
  MemPoolAllocateFn allocate;
  MemPoolFreeFn free;
};

// Allocation flag bit: the block is zero-filled.
enum : int64_t { QOR_ALLOC_ZERO = 0x2 };
