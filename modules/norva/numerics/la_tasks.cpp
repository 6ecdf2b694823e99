// Task stacks, the shared task pool and work stealing of the dynamic schedules.
#include "qor/numerics/la_tasks.h"

#include <cstring>

#include "qor/gcb.h"
#include "qor/numerics/la_env.h"
#include "qor/runtime/atomics.h"

// Each worker keeps a locked stack of tasks and shares one pool that holds a linked list per task
// kind. Pushes go to the worker's own stack and spill half of it into the pool when it is full;
// fetching tries the own stack, then the pool, then half of another worker's stack. Locks are
// taken stack first and pool second, or one at a time, so code holding the pool lock must not ask
// for a stack lock.
HKLock* laLockCreate() {
  HKLockParams params;
  std::memset(&params, 0, sizeof params);
  return Exported_HKHandle ? static_cast<HKLock*>(hkLockCreate(Exported_HKHandle, &params)) : nullptr;
}

// One allocation holds all tasks followed by all links, so each slot costs a task plus one index.
static const int64_t kSlotBytes = (int64_t)sizeof(LaTask) + (int64_t)sizeof(int32_t);

int laTaskPoolCreate(LaTaskPool* pool, LinearAlgebraEnv* env) {
  std::memset(pool, 0, sizeof *pool);
  pool->allocator = env;
  pool->lock = laLockCreate();
  void* block = laAlloc(env, kSlotBytes * LA_POOL_INITIAL);
  // Either half may have failed, so both are released and the pool is left without a lock or
  // entries.
  if (!pool->lock || !block) {
    laLockDestroy(pool->lock);
    laFree(env, block);
    pool->lock = nullptr;
    return 1;
  }
  pool->entries = static_cast<LaTask*>(block);
  pool->links = reinterpret_cast<int32_t*>(pool->entries + LA_POOL_INITIAL);
  pool->capacity = LA_POOL_INITIAL;
  // A slot belongs to exactly one list at a time, free or of some kind, so one link per slot is
  // enough. The last link is corrected to the end mark just after.
  for (int32_t k = 0; k < LA_POOL_INITIAL; k++) pool->links[k] = k + 1;
  pool->links[LA_POOL_INITIAL - 1] = -1;
  pool->freeHead = 0;
  for (int k = 0; k < LA_POOL_KINDS; k++) pool->heads[k] = -1;
  pool->errorFlag = 0;
  return 0;
}

void laTaskPoolDestroy(LaTaskPool* pool) {
  laLockDestroy(pool->lock);
  laFree(pool->allocator, pool->entries);
  pool->lock = nullptr;
  pool->entries = nullptr;
  pool->links = nullptr;
}

// Doubles the capacity (the host pool has no resize: allocate, copy, free); the
// new first slot receives task. 1 when memory is missing.
static int GrowPool(LaTaskPool* pool, const LaTask* task) {
  const int32_t old = pool->capacity;
  // Doubling a larger capacity would overflow the 32-bit index type.
  if (old > 0x3FFFFFFF) return 1;
  const int32_t cap = old * 2;
  void* block = laAlloc(pool->allocator, kSlotBytes * cap);
  if (!block) return 1;
  LaTask* entries = static_cast<LaTask*>(block);
  // The links start after the last task, so their place depends on the capacity and they must be
  // copied separately. The lists survive the move because they hold indices rather than pointers.
  int32_t* links = reinterpret_cast<int32_t*>(entries + cap);
  std::memcpy(entries, pool->entries, sizeof(LaTask) * (size_t)old);
  std::memcpy(links, pool->links, sizeof(int32_t) * (size_t)old);
  laFree(pool->allocator, pool->entries);
  pool->entries = entries;
  pool->links = links;
  pool->capacity = cap;
  for (int32_t k = old; k < cap - 1; k++) links[k] = k + 1;
  links[cap - 1] = -1;
  entries[old] = *task;
  links[old] = pool->heads[task->kind];
  pool->heads[task->kind] = old;
  // The free list was empty on entry, so it now consists of the new slots after the one just used.
  // Growing from 4 to 8 puts the task in slot 4 and frees 5 to 7.
  pool->freeHead = old + 1 < cap ? old + 1 : -1;
  return 0;
}

int laTaskPoolInsertLocked(LaTaskPool* pool, const LaTask* task) {
  // The caller must hold the pool lock, and task->kind must be a valid index into the heads, as it
  // is not checked.
  if (pool->freeHead < 0) {
    if (GrowPool(pool, task) != 0) {
      pool->errorFlag = 1;
      return 1;
    }
    return 0;
  }
  int32_t slot = pool->freeHead;
  pool->freeHead = pool->links[slot];
  pool->entries[slot] = *task;
  pool->links[slot] = pool->heads[task->kind];
  pool->heads[task->kind] = slot;
  return 0;
}

void laTaskPoolTakeLocked(LaTaskPool* pool, int32_t kinds, LaTask* task) {
  // Lower kinds go first, and within a kind the newest task is taken. If all lists are empty only
  // the kind field is set.
  for (int32_t k = 0; k < kinds; k++) {
    int32_t slot = pool->heads[k];
    if (slot < 0) continue;
    *task = pool->entries[slot];
    pool->heads[k] = pool->links[slot];
    pool->links[slot] = pool->freeHead;
    pool->freeHead = slot;
    return;
  }
  task->kind = LA_TASK_NONE;
}

extern "C" int MoveTasksFromStackToPool(int32_t* count, LaTask* entries, LaTaskPool* pool, LaTask* buffer) {
  // The caller holds the stack's lock, and buffer must have room for half the entries. With 5
  // tasks, the oldest 2 leave, the other 3 slide down and the count becomes 3.
  const int32_t c = *count, half = c / 2;
  std::memcpy(buffer, entries, sizeof(LaTask) * (size_t)half);
  std::memmove(entries, entries + half, sizeof(LaTask) * (size_t)(c - half));
  // Released so that the unlocked scan in GetNextTask, which loads the count with acquire, sees a
  // current value.
  __atomic_store_n(count, c - half, __ATOMIC_RELEASE);
  laLock(pool->lock);
  for (int32_t k = 0; k < half; k++) {
    if (laTaskPoolInsertLocked(pool, &buffer[k]) != 0) {
      laUnlock(pool->lock);
      return 1;
    }
  }
  laUnlock(pool->lock);
  return 0;
}

int laPushTask(LaWorkerContext* ctx, const LaTask* task) {
  LaTaskStack* s = &ctx->stacks[ctx->index];
  HKLock* l = ctx->stackLocks[ctx->index];
  int rc = 0;
  laLock(l);
  // Spilling makes room, so the new task is stored even when this returns nonzero; the caller
  // learns of the failure only through the result.
  if (s->count > LA_STACK_CAPACITY - 1) rc = MoveTasksFromStackToPool(&s->count, s->entries, ctx->pool, ctx->stealBuffer);
  s->entries[s->count] = *task;
  __atomic_store_n(&s->count, s->count + 1, __ATOMIC_RELEASE);
  laUnlock(l);
  return rc;
}

extern "C" void GetNextTask(LaTask* task, LaWorkerContext* ctx) {
  // A result of LA_TASK_NONE means only that nothing was found on this attempt, not that the work
  // is finished.
  const int32_t t = ctx->index, T = ctx->threadCount;
  LaTaskStack* own = &ctx->stacks[t];
  laLock(ctx->stackLocks[t]);
  if (own->count > 0) {
    *task = own->entries[own->count - 1];
    __atomic_store_n(&own->count, own->count - 1, __ATOMIC_RELEASE);
    laUnlock(ctx->stackLocks[t]);
    return;
  }
  laUnlock(ctx->stackLocks[t]);

  LaTaskPool* pool = ctx->pool;
  laLock(pool->lock);
  laTaskPoolTakeLocked(pool, 3, task);
  laUnlock(pool->lock);
  if (task->kind != LA_TASK_NONE) return;

  // Steal the older half of the fullest other stack. The counts read here may be
  // stale; the victim's count is read again under its lock.
  int32_t victim = -1, best = 0;
  for (int32_t v = 0; v < T; v++) {
    if (v == t) continue;
    int32_t c = __atomic_load_n(&ctx->stacks[v].count, __ATOMIC_ACQUIRE);
    if (c > best) {
      best = c;
      victim = v;
    }
  }
  task->kind = LA_TASK_NONE;
  // Half of a single task rounds to zero, so such a stack offers nothing to take.
  if (victim < 0 || best < 2) return;
  LaTaskStack* vs = &ctx->stacks[victim];
  laLock(ctx->stackLocks[victim]);
  const int32_t K = vs->count;
  if (K < 2) {
    laUnlock(ctx->stackLocks[victim]);
    return;
  }
  const int32_t half = K / 2;
  // Copied into this worker's own buffer so that the victim's lock is released before the pool
  // lock is taken. With K = 7, three tasks move and four stay.
  std::memcpy(ctx->stealBuffer, vs->entries, sizeof(LaTask) * (size_t)half);
  std::memmove(vs->entries, vs->entries + half, sizeof(LaTask) * (size_t)(K - half));
  __atomic_store_n(&vs->count, K - half, __ATOMIC_RELEASE);
  laUnlock(ctx->stackLocks[victim]);

  laLock(pool->lock);
  int failed = 0;
  for (int32_t k = 0; k < half && !failed; k++) failed = laTaskPoolInsertLocked(pool, &ctx->stealBuffer[k]);
  // The stolen tasks pass through the pool, so this worker picks by kind and the others can fetch
  // the rest.
  laTaskPoolTakeLocked(pool, 3, task);
  laUnlock(pool->lock);
  // Tasks were lost: nobody could finish the factorization, so every thread leaves.
  if (failed) hkAtomicAdd(ctx->doneCounter, 1000000);
}
