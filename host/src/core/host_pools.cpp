/*
 * Hands out memory from two kinds of pool and reports how much the machine has. A MemPool links
 * its blocks through a header in front of each one and takes no lock, so threads must not use the
 * same pool at once. A kernel pool keeps its block addresses in a set behind a mutex instead. In
 * both, destroying the pool frees the blocks still in it, and a request above the physical memory
 * size fails without being tried.
 */
#include "core/host_pools.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <string>

#include "core/host_services.h"
#include "core/session_impl.h"

namespace qor::host {

// Every block carries a header that links it into its pool, so a pool frees all
// its blocks at once and a single free is O(1).
struct alignas(16) PoolBlock {
  PoolBlock* prev;
  PoolBlock* next;
  HostMemPool* owner;
  int64_t size;
};
static_assert(sizeof(PoolBlock) % 16 == 0, "block payloads stay 16-byte aligned");

int64_t availableMemoryBytes() {
  // Reads triples of name, number and unit; the figure is in kB, hence the factor 1024. If the
  // file can't be read, or a triple fails to parse before the key turns up, sysconf answers, and
  // failing that 4 GiB is assumed.
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long kb;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return (int64_t)kb * 1024;
  long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? (int64_t)pages * size : (int64_t)1 << 32;
}

int64_t memoryLimitBytes() {
  // Worked out once and kept, unlike the available memory, which is read afresh at each call. 16
  // GiB stands in when sysconf gives no answer.
  static int64_t limit = [] {
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? (int64_t)pages * size : (int64_t)1 << 34;
  }();
  return limit;
}

void adviseHugePages(void* block, int64_t bytes) {
  const int64_t huge = int64_t(2) << 20;
  if (!block || bytes < 2 * huge) return;
  // The pages the block spans, whole: a large block is a mapping of its own,
  // and advising all of it leaves it one mapping that realloc can still move
  // (an advised part would split it, and realloc would then copy).
  const uintptr_t page = 4096;
  // Start rounds down and end rounds up: 0x400000 bytes at 0x10010 give the range 0x10000 to
  // 0x411000.
  const uintptr_t from = (uintptr_t)block & ~(page - 1);
  const uintptr_t to = ((uintptr_t)block + (uintptr_t)bytes + page - 1) & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

static void* poolAllocateOp(MemPool* p, int64_t size, int64_t flags) {
  return memPoolAllocate(reinterpret_cast<HostMemPool*>(p), size, flags);
}
static int64_t poolFreeOp(MemPool* p, void* block, int64_t, int64_t) {
  memPoolFree(reinterpret_cast<HostMemPool*>(p), block);
  return 0;
}

HostMemPool* createMemPool(const std::string& name, bool endsStepOnFailure, bool zeroAll) {
  HostMemPool* p = new HostMemPool;
  p->base.allocate = &poolAllocateOp;
  p->base.free = &poolFreeOp;
  p->endsStepOnFailure = endsStepOnFailure;
  p->zeroAll = zeroAll;
  p->name = name;
  return p;
}

void destroyMemPool(HostMemPool* pool) {
  if (!pool) return;
  PoolBlock* b = pool->head;
  while (b) {
    PoolBlock* n = b->next;
    std::free(b);
    b = n;
  }
  delete pool;
}

static void allocationFailed(HostMemPool* pool, int64_t size) {
  // The size is recorded even when the step goes on, and before the message call, so that the
  // figure is there for whoever reports the failure.
  if (Session::Impl* s = currentImpl()) s->failedRequestBytes = size;
  if (pool->endsStepOnFailure && currentStep()) {
    qorh_xmemmsg(nullptr);
    qorh_xexit(QOR_RC_NO_MEMORY, 0);
  }
}

void* memPoolAllocate(HostMemPool* pool, int64_t size, int64_t flags) {
  if (size <= 0) return nullptr;
  if (size > memoryLimitBytes()) {
    allocationFailed(pool, size);
    return nullptr;
  }
  bool zero = pool->zeroAll || (flags & QOR_ALLOC_ZERO);
  // With 8-byte pointers the header takes 32 bytes: a request for 100 allocates 132, the caller
  // gets the address 32 bytes in, and pool->bytes grows by 100.
  size_t total = sizeof(PoolBlock) + (size_t)size;
  PoolBlock* b = static_cast<PoolBlock*>(zero ? std::calloc(1, total) : std::malloc(total));
  if (!b) {
    allocationFailed(pool, size);
    return nullptr;
  }
  b->prev = nullptr;
  b->next = pool->head;
  b->owner = pool;
  b->size = size;
  if (pool->head) pool->head->prev = b;
  pool->head = b;
  pool->bytes += size;
  return b + 1;
}

void memPoolFree(HostMemPool* pool, void* block) {
  if (!block) return;
  PoolBlock* b = static_cast<PoolBlock*>(block) - 1;
  if (b->owner != pool) {
    // A block of another pool: free it where it belongs.
    pool = b->owner;
  }
  // A block without a predecessor is the head of its own pool, which is why pool was switched to
  // the owner first; otherwise the wrong head and byte count would change.
  if (b->prev) b->prev->next = b->next; else pool->head = b->next;
  if (b->next) b->next->prev = b->prev;
  pool->bytes -= b->size;
  std::free(b);
}

// Always moves to a new block, so old pointers into the block die on success. On failure, or with
// a newSize of zero or less, the result is null and the old block stays valid and still belongs to
// its pool.
void* memPoolRealloc(HostMemPool* pool, void* block, int64_t newSize, int64_t flags) {
  if (!block) return memPoolAllocate(pool, newSize, flags);
  PoolBlock* old = static_cast<PoolBlock*>(block) - 1;
  void* fresh = memPoolAllocate(pool, newSize, flags);
  if (!fresh) return nullptr;
  // Copies the smaller size: growing from 40 to 100 copies 40 and leaves the other 60 zero only if
  // zeroing was asked for by the flags or the pool.
  std::memcpy(fresh, block, (size_t)(old->size < newSize ? old->size : newSize));
  memPoolFree(old->owner, block);
  return fresh;
}

// Kernel pools: any thread may allocate and free, so every operation locks.
namespace {
// base must stay first: callers hold a pointer to it, and the operations cast that pointer back to
// the whole pool.
struct KernelPool {
  HKPool base;
  std::mutex lock;
  std::set<void*> blocks;
  std::string name;
};

// Takes no lock, and deletes the mutex with the pool, so other threads must have finished with the
// pool before this call.
void kpDestroy(HKPool* p) {
  KernelPool* k = reinterpret_cast<KernelPool*>(p);
  if (!k) return;
  for (void* b : k->blocks) std::free(b);
  delete k;
}
void* kpAllocate(HKPool* p, int64_t size, uint32_t flags) {
  KernelPool* k = reinterpret_cast<KernelPool*>(p);
  void* b = size <= 0 || size > memoryLimitBytes() ? nullptr
             : (flags & HK_ALLOC_ZERO)            ? std::calloc(1, (size_t)size)
                                                  : std::malloc((size_t)size);
  if (!b) {
    // The caller reports it, with this figure (xmemmsg).
    if (size > 0)
      if (Session::Impl* s = currentImpl()) s->failedRequestBytes = size;
    return nullptr;
  }
  // The allocation itself runs outside the lock, which guards only the set.
  std::lock_guard<std::mutex> g(k->lock);
  k->blocks.insert(b);
  return b;
}
void kpFree(HKPool* p, void* block) {
  KernelPool* k = reinterpret_cast<KernelPool*>(p);
  if (!block) return;
  std::lock_guard<std::mutex> g(k->lock);
  // Only an address the set holds is freed; one that this pool does not list is left alone.
  if (k->blocks.erase(block)) std::free(block);
}
const HKPoolOps kKernelPoolOps = {&kpDestroy, &kpAllocate, &kpFree};
}  // namespace

HKPool* createKernelPool(const uint32_t*, const char* name) {
  KernelPool* k = new (std::nothrow) KernelPool;
  if (!k) return nullptr;
  k->base.ops = &kKernelPoolOps;
  k->name = name ? name : "";
  return &k->base;
}

}  // namespace qor::host
