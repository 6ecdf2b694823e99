// Worker contexts of the parallel dense engine, and its task scheduling: per-thread
// bounded task stacks, one shared pool with a list per task kind, work stealing.
//
// The sparse supernodal Cholesky shares the task record, the stacks, the pool and
// the spill routine, with task kinds of its own (0 to 3) and its own take routine.
#pragma once
#include <cstdint>

#include "qor/hk_handle.h"
#include "qor/services/threads_types.h"

struct LinearAlgebraEnv;

// One task. Dense Cholesky kinds: 0 factor diagonal block, 1 solve an off-diagonal
// block, 2 apply one update; -1 no task.
struct LaTask {
  int32_t kind;
  int32_t reserved1;  // always 0
  int32_t reserved2;  // always 0
  int32_t row;        // block row i of the target block
  int32_t column;     // factor: the diagonal block; solve: the target's column; update: source column
  int32_t target;     // update: target block column j; 0 otherwise
};
static_assert(sizeof(LaTask) == 24, "task record of six 32-bit words");

enum : int32_t { LA_TASK_NONE = -1, LA_TASK_FACTOR = 0, LA_TASK_SOLVE = 1, LA_TASK_UPDATE = 2 };
enum : int32_t { LA_STACK_CAPACITY = 100, LA_POOL_KINDS = 4, LA_POOL_INITIAL = 1000 };

// A thread's stack: entry 0 oldest, entry count - 1 the top.
struct LaTaskStack {
  int32_t count;
  LaTask entries[LA_STACK_CAPACITY];
};
static_assert(sizeof(LaTaskStack) == 601 * 4, "stack of 601 32-bit words");

// The pool shared by a group. entries and links are one allocation: capacity task
// records followed by capacity links (28 bytes a slot).
struct LaTaskPool {
  LaTask* entries;
  int32_t* links;  // next slot of the same list, -1 at a list's end
  HKLock* lock;    // guards every field
  int32_t heads[LA_POOL_KINDS];  // first slot of each kind's list, -1 when empty
  int32_t freeHead;              // -1 when full
  int32_t capacity;
  int32_t errorFlag;  // 1 once the pool could not grow
  LinearAlgebraEnv* allocator;
};

// One per thread of a parallel run; the calling thread has index P - 1.
struct LaWorkerContext {
  int32_t index;
  int32_t threadCount;   // P
  int64_t* doneCounter;  // >= 1 once the last diagonal block was taken, +1000000 per failure
  int32_t* depCounts;    // dynamic: q x q pending work, (i, j) at i * q + j; -2 = solved
  int64_t* doneFlags;    // static: q x q, 1 when block (i, j) is final
  double* matrix;
  int32_t stride;  // lda (LAPACK storage) or n (hybrid storage)
  int32_t blockCount;
  int32_t blockSize;
  int32_t lastBlockSize;
  int32_t stopOnSingular;
  HKThread** threads;  // P thread objects; entry P - 1 the calling thread
  double* tolerances;  // per-pivot tolerances or null
  double tolerance;
  HKLock** depLocks;     // dynamic: q x q
  HKLock** updateLocks;  // dynamic: q x q
  HKLock* idleLock;      // dynamic
  HKLock** stackLocks;   // P
  LaTaskStack* stacks;   // P
  LaTaskPool* pool;
  LaTask* stealBuffer;  // this thread's 100 records
  int32_t order;        // n
  int32_t storage;      // 0 LAPACK, 1 hybrid
  int (*routine)(LaWorkerContext* ctx);  // the worker routine this context runs
};

// Host locks of the engine (lock with (1, 1), unlock, destroy); null when unavailable.
HKLock* laLockCreate();
inline void laLock(HKLock* l) { l->ops->lock(l, 1, 1); }
inline void laUnlock(HKLock* l) { l->ops->unlock(l); }
inline void laLockDestroy(HKLock* l) {
  if (l) l->ops->destroy(l);
}

// The pool with LA_POOL_INITIAL free slots; 1 when memory or its lock is missing.
int laTaskPoolCreate(LaTaskPool* pool, LinearAlgebraEnv* env);
void laTaskPoolDestroy(LaTaskPool* pool);
// Under the pool lock: links task in front of its kind's list, growing the pool
// when no slot is free. 1 when the pool could not grow (error flag set).
int laTaskPoolInsertLocked(LaTaskPool* pool, const LaTask* task);
// Under the pool lock: takes the head of the first non-empty list of kinds
// 0 .. kinds - 1; kind -1 when they are all empty.
void laTaskPoolTakeLocked(LaTaskPool* pool, int32_t kinds, LaTask* task);

// Pushes a ready task onto the thread's own stack, spilling half of a full stack.
// 1 when the spill could not grow the pool.
int laPushTask(LaWorkerContext* ctx, const LaTask* task);

extern "C" {
// The next task for the worker of ctx (kind -1: none found).
void GetNextTask(LaTask* task, LaWorkerContext* ctx);
// Moves the older half of a full stack into the pool; the caller holds the stack's
// lock. 1 when the pool had to grow and could not.
int MoveTasksFromStackToPool(int32_t* count, LaTask* entries, LaTaskPool* pool, LaTask* buffer);
}
