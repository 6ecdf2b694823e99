// The host's memory pools: step, task and private MemPools, and kernel HKPools.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "qor/hk_handle.h"
#include "qor/mempool.h"

namespace qor::host {

struct PoolBlock;

struct HostMemPool {
  MemPool base;              // must stay first: modules call base.allocate/base.free
  PoolBlock* head = nullptr;
  bool endsStepOnFailure = false;  // the step pool ends the step on a failed request
  bool zeroAll = false;            // pool created with zero-filled blocks
  int64_t bytes = 0;
  std::string name;
};

HostMemPool* createMemPool(const std::string& name, bool endsStepOnFailure, bool zeroAll);
void destroyMemPool(HostMemPool* pool);
void* memPoolAllocate(HostMemPool* pool, int64_t size, int64_t flags);
void memPoolFree(HostMemPool* pool, void* block);
void* memPoolRealloc(HostMemPool* pool, void* block, int64_t newSize, int64_t flags);

// Largest single request the host will try; larger ones fail as out of memory.
int64_t memoryLimitBytes();
// Real memory available to the step, in bytes.
int64_t availableMemoryBytes();
// Asks for transparent huge pages for a block of several megabytes (a hint:
// the kernel may decline). Such a block is otherwise faulted in 4 KiB at a
// time as it is first written.
void adviseHugePages(void* block, int64_t bytes);

HKPool* createKernelPool(const uint32_t* options, const char* name);

}  // namespace qor::host
