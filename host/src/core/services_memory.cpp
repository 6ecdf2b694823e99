// Memory services of the step.
#include "core/host_services.h"
#include "core/session_impl.h"

using namespace qor::host;

MemPool* qorh_xmpoolc(int64_t, int64_t, int64_t flags) {
  HostMemPool* p = createMemPool("private", false, (flags & QOR_ALLOC_ZERO) != 0);
  // Callers hold the address of base, and the other services cast it back to HostMemPool, so base
  // must stay at the start of that structure.
  return &p->base;
}

void qorh_xmpoold(MemPool* pool) {
  if (!pool) return;
  HostMemPool* p = reinterpret_cast<HostMemPool*>(pool);
  if (StepState* step = currentStep()) {
    // The pool is taken off the step's list before it is destroyed; otherwise the end of the step
    // would destroy it a second time.
    for (auto it = step->subPools.begin(); it != step->subPools.end(); ++it)
      if (*it == p) {
        step->subPools.erase(it);
        break;
      }
  }
  destroyMemPool(p);
}

// Without a current step the pool is on no list, and the caller has to end it with qorh_xmpoold.
int32_t qorh_wmrpc(MemPool** pool, int64_t, int64_t, int64_t flags, void*) {
  if (!pool) return -1;
  StepState* step = currentStep();
  HostMemPool* p = createMemPool("task sub-pool", false, (flags & QOR_ALLOC_ZERO) != 0);
  // Sub-pools of the task context end with the step.
  if (step) step->subPools.push_back(p);
  *pool = &p->base;
  return 0;
}

void* qorh_xmrealc(MemPool* pool, void* block, int64_t, int64_t newSize, int64_t flags) {
  if (!pool) return nullptr;
  return memPoolRealloc(reinterpret_cast<HostMemPool*>(pool), block, newSize, flags);
}

// figures must have room for four values. The failed request is rounded up, so 1025 bytes show as
// 2 KB, while the available memory and the limit are rounded down.
int64_t qorh_xmpools(int64_t* figures) {
  // Kilobytes: available, limit, failed request.
  Session::Impl* s = currentImpl();
  if (figures) {
    figures[0] = availableMemoryBytes() / 1024;
    figures[1] = memoryLimitBytes() / 1024;
    figures[2] = s ? (s->failedRequestBytes + 1023) / 1024 : 0;
    figures[3] = 0;
  }
  return 0;
}

// Gives bytes, not kilobytes; Session::runStep sets the figure to 0 as each step starts.
int64_t qorh_xmemdef(void) {
  Session::Impl* s = currentImpl();
  return s ? s->failedRequestBytes.load() : 0;
}

// Ignores the figures passed in and takes fresh ones. The line is of kind Error, so it also marks
// the running step as failed.
void qorh_xmemmsg(const int64_t*) {
  Session::Impl* s = currentImpl();
  int64_t requested = s ? (s->failedRequestBytes + 1023) / 1024 : 0;
  int64_t available = availableMemoryBytes() / 1024;
  logLine(LogEntry::Error, 1, 16,
          "ERROR: Insufficient memory: a request of " + std::to_string(requested) +
              " KB could not be met (" + std::to_string(available) + " KB available).",
          {std::to_string(requested), std::to_string(available)});
}

int32_t qorh_wmrlmem(int64_t* kilobytes, int64_t, int64_t) {
  if (kilobytes) *kilobytes = availableMemoryBytes() / 1024;
  return 0;
}
