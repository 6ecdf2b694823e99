// The running step's pool, from which the hypothesis code takes its temporaries.
#pragma once
#include "qor/gcb.h"
#include "qor/mempool.h"

inline MemPool* qorHypStepPool() {
  Gcb* g = qorGcb();
  return g && g->task ? g->task->taskPool : nullptr;
}

template <class T>
inline T* qorHypAlloc(MemPool* pool, int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<T*>(pool->allocate(pool, count * (int64_t)sizeof(T), QOR_ALLOC_ZERO));
}

template <class T>
inline void qorHypFree(MemPool* pool, T* block, int64_t count) {
  if (block) pool->free(pool, block, count * (int64_t)sizeof(T), 0);
}
