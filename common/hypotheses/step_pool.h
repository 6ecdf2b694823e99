// The running step's pool, from which the hypothesis code takes its
// temporaries, and the gate registration of the model views.
#pragma once
#include "qor/gcb.h"
#include "qor/mempool.h"
#include "qor/services.h"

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

// Registers routine as a host-callable gate and stores the gate in slot.
template <class F>
inline void qorHypRegister(F routine, F* slot) {
  Gcb* g = qorGcb();
  void* gate = nullptr;
  vir2g(reinterpret_cast<void*>(routine), &gate, g ? static_cast<void*>(g->task) : nullptr, v_global_pidb_anchor);
  *slot = reinterpret_cast<F>(gate);
}
