// The parallel blocked Cholesky factorization A = L L' in LAPACK or hybrid storage,
// under the static schedule (blocks dealt round-robin, per-block done flags) or
// the dynamic one (a task graph released by dependency counts).
#include <cstring>

#include "la_engine_internal.h"
#include "qor/gcb.h"
#include "qor/linalg/blas_threads.h"
#include "qor/runtime/atomics.h"

namespace {

// ---- block kernels
int FactorDiagonal(const LaWorkerContext* c, int k) {
  // Status 0 means the block is factored; a non-zero one goes back unchanged so that the caller
  // can stop the run.
  const int b = laBlockRows(c, k);
  // Given tolerances are read at a matrix column offset: with blockSize 4, block 2 starts at entry
  // 8.
  const double* tol = c->tolerances ? c->tolerances + (int64_t)k * c->blockSize : nullptr;
  double* D = laBlock(c, k, k);
  // In LAPACK storage the block sits inside the full matrix, so its leading dimension is the
  // stride. Hybrid storage holds it compact and transposed, so it is factored as an upper triangle
  // with leading dimension b.
  if (c->storage == 0) return LA_DenseCholeskyFactorize(b, D, c->stride, tol, c->stopOnSingular, c->tolerance);
  return LA_DenseCholeskyUFactorize(b, D, b, tol, c->stopOnSingular, c->tolerance);
}

// Turns block (i, k) into its final piece of L by a triangular solve against diagonal block (k,
// k), which must be factored already. Since i > k, column k is not the last one and the triangle
// has the full order nb; only bi can be shorter. The transposed hybrid blocks move the triangle
// from the right side to the left.
void SolveBlock(const LaWorkerContext* c, int i, int k) {
  const double one = 1.0;
  const int bi = laBlockRows(c, i), nb = c->blockSize;
  if (c->storage == 0)
    dtrsm_("R", "L", "T", "N", &bi, &nb, &one, laBlock(c, k, k), &c->stride, laBlock(c, i, k), &c->stride);
  else
    dtrsm_("L", "U", "T", "N", &nb, &bi, &one, laBlock(c, k, k), &nb, laBlock(c, i, k), &nb);
}

// Block (i, j), j <= i, loses the product of blocks (i, k) and (j, k).
void UpdateBlock(const LaWorkerContext* c, int i, int j, int k) {
  const double one = 1.0, minus = -1.0;
  const int bi = laBlockRows(c, i), nb = c->blockSize;
  // A diagonal block is symmetric, so the rank-k update writes one triangle of it and leaves the
  // other as it was.
  if (i == j) {
    if (c->storage == 0)
      dsyrk_("L", "N", &bi, &nb, &minus, laBlock(c, i, k), &c->stride, &one, laBlock(c, i, i), &c->stride);
    else
      dsyrk_("U", "T", &bi, &nb, &minus, laBlock(c, i, k), &nb, &one, laBlock(c, i, i), &bi);
    return;
  }
  // Here k < j < i, so block row j has the full nb rows and only block row i can be short. In
  // hybrid storage the result is the transposed nb by bi block, which is why the operands swap
  // places.
  if (c->storage == 0)
    dgemm_("N", "T", &bi, &nb, &nb, &minus, laBlock(c, i, k), &c->stride, laBlock(c, j, k), &c->stride, &one,
           laBlock(c, i, j), &c->stride);
  else
    dgemm_("T", "N", &nb, &bi, &nb, &minus, laBlock(c, j, k), &nb, laBlock(c, i, k), &nb, &one, laBlock(c, i, j),
           &nb);
}

// ---- static schedule
int StaticFact(LaWorkerContext* c) {
  // Blocks are numbered down each block column in turn and block number x belongs to thread x mod
  // P. With q = 3 and P = 2, thread 0 owns (0,0), (2,0), (2,1) and thread 1 owns (1,0), (1,1),
  // (2,2). A block waits only for blocks with lower numbers, and each thread works in rising
  // order, so the waits cannot form a circle.
  const int q = c->blockCount, P = c->threadCount, t = c->index;
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  int64_t* flag = c->doneFlags;
  int64_t number = 0;
  for (int i = 0; i < q; i++) {
    for (int g = i; g < q; g++, number++) {
      if (number % P != t) continue;
      // Column i takes its updates from every earlier column j, in that order. Both factors of the
      // product must carry their done flag before they are read. The block has a single owner, so
      // the update itself needs no lock.
      for (int j = 0; j < i; j++) {
        if (laSpinWait(&flag[(int64_t)i * q + j], 1, self)) return LA_INTERRUPTED;
        if (g > i && laSpinWait(&flag[(int64_t)g * q + j], 1, self)) return LA_INTERRUPTED;
        UpdateBlock(c, g, i, j);
      }
      if (g == i) {
        int st = FactorDiagonal(c, i);
        if (st != 0) {
          // Adding 1000000 marks the run as failed. The interrupt goes to the caller, held in the
          // last slot of threads, because other workers may be spinning on flags that will now
          // stay 0.
          hkAtomicAdd(c->doneCounter, 1000000);
          HKThread* caller = c->threads[P - 1];
          caller->ops->interrupt(caller, 0, 0);
          return st;
        }
      } else {
        if (laSpinWait(&flag[(int64_t)i * q + i], 1, self)) return LA_INTERRUPTED;
        SolveBlock(c, g, i);
      }
      // Raised last, after the final write to the block, since other threads read it as soon as
      // they see the flag.
      hkAtomicAdd(&flag[(int64_t)g * q + i], 1);
    }
  }
  return 0;
}

// ---- dynamic schedule
inline int32_t* Count(LaWorkerContext* c, int i, int j) { return &c->depCounts[(int64_t)i * c->blockCount + j]; }
// Acquire here pairs with the release in StoreCount, so a thread that reads a count also sees the
// block data written before it was stored.
inline int32_t LoadCount(LaWorkerContext* c, int i, int j) { return __atomic_load_n(Count(c, i, j), __ATOMIC_ACQUIRE); }
inline void StoreCount(LaWorkerContext* c, int i, int j, int32_t v) { __atomic_store_n(Count(c, i, j), v, __ATOMIC_RELEASE); }
inline int32_t DecrementCount(LaWorkerContext* c, int i, int j) {
  return __atomic_sub_fetch(Count(c, i, j), 1, __ATOMIC_ACQ_REL);
}
// Two lock tables share the row * q + column indexing: this one guards the bookkeeping of a block,
// the other its numbers while an update is being subtracted.
inline HKLock* DepLock(LaWorkerContext* c, int i, int j) { return c->depLocks[(int64_t)i * c->blockCount + j]; }
inline HKLock* UpdLock(LaWorkerContext* c, int i, int j) { return c->updateLocks[(int64_t)i * c->blockCount + j]; }

// The first ready task becomes the follow-up; later ones go onto the own stack.
void Ready(LaWorkerContext* c, LaTask* task, int32_t kind, int row, int column, int target) {
  // The caller must have set task->kind to LA_TASK_NONE beforehand, or even the first ready task
  // is pushed and the old one would run again. A failed push counts as a failed run, because the
  // lost task would leave the others waiting for good.
  LaTask t = {kind, 0, 0, row, column, target};
  if (task->kind == LA_TASK_NONE) {
    *task = t;
    return;
  }
  if (laPushTask(c, &t) != 0) hkAtomicAdd(c->doneCounter, 1000000);
}

// Factors diagonal block k, then releases the solves below it that have received all their
// updates. The column is copied out and the kind cleared first, because Ready may write the
// follow-up into the same record.
int FactorTask(LaTask* task, LaWorkerContext* c) {
  const int k = task->column, q = c->blockCount;
  task->kind = LA_TASK_NONE;
  // The last diagonal block becomes ready only when all other tasks are done, so idle workers may
  // leave while it is still being factored. A failure below still lifts the counter past 1000000.
  if (k == q - 1) hkAtomicAdd(c->doneCounter, 1);
  int st = FactorDiagonal(c, k);
  if (st != 0) {
    hkAtomicAdd(c->doneCounter, 1000000);
    return st;
  }
  for (int i = k + 1; i < q; i++) {
    laLock(DepLock(c, i, k));
    // The count reaches 0 here when all updates of (i, k) came in before this factorization;
    // otherwise the last update releases the solve.
    if (DecrementCount(c, i, k) == 0) Ready(c, task, LA_TASK_SOLVE, i, k, 0);
    laUnlock(DepLock(c, i, k));
  }
  return 0;
}

// Solves block (i, k), then pairs it with the blocks of column k that are solved already. Each
// pair yields one update task, whose target is the smaller of the two rows.
void SolveTaskAny(LaTask* task, LaWorkerContext* c) {
  const int i = task->row, k = task->column, q = c->blockCount;
  task->kind = LA_TASK_NONE;
  SolveBlock(c, i, k);
  // The lock of the diagonal block serves the whole column. Marking the block and scanning the
  // others must be one step: of two solves finishing together, the second sees the mark of the
  // first, so their shared update is created once, neither lost nor doubled.
  laLock(DepLock(c, k, k));
  // The value -2 stands for solved; counting down to 0 does not produce it. It is stored before
  // the scan so that j == i matches as well and yields the update of diagonal block (i, i).
  StoreCount(c, i, k, -2);
  for (int j = k + 1; j <= i; j++)
    if (LoadCount(c, j, k) == -2) Ready(c, task, LA_TASK_UPDATE, i, k, j);
  for (int j = i + 1; j < q; j++)
    if (LoadCount(c, j, k) == -2) Ready(c, task, LA_TASK_UPDATE, j, k, i);
  laUnlock(DepLock(c, k, k));
}

// Subtracts the product from block (i, j) and releases that block's own task once its count is 0:
// a factorization on the diagonal, a solve below it.
void UpdateTaskAny(LaTask* task, LaWorkerContext* c) {
  const int i = task->row, k = task->column, j = task->target;
  task->kind = LA_TASK_NONE;
  // Updates from different columns k may hit the same block at once, so the subtraction is
  // serialized. Their order depends on timing, and with it the rounding of the result.
  laLock(UpdLock(c, i, j));
  UpdateBlock(c, i, j, k);
  laUnlock(UpdLock(c, i, j));
  laLock(DepLock(c, i, j));
  if (DecrementCount(c, i, j) == 0) {
    if (i == j) Ready(c, task, LA_TASK_FACTOR, 0, i, 0);
    else Ready(c, task, LA_TASK_SOLVE, i, j, 0);
  }
  laUnlock(DepLock(c, i, j));
}

// Runs tasks until the counter leaves 0: 1 means the last diagonal block was reached, 1000000 or
// more that some worker failed.
int DynamicFact(LaWorkerContext* c) {
  LaTask task;
  while (hkAtomicGet(c->doneCounter) < 1) {
    GetNextTask(&task, c);
    if (task.kind == LA_TASK_NONE) {
      // Idle workers queue on this lock, so one at a time polls for work while the rest sleep. The
      // poller gives up the lock once it has a task or the run is over, and the next one takes its
      // place.
      laLock(c->idleLock);
      for (int64_t round = 0;; round++) {
        GetNextTask(&task, c);
        if (task.kind != LA_TASK_NONE || hkAtomicGet(c->doneCounter) >= 1) break;
        laBackOff(round);
      }
      laUnlock(c->idleLock);
      if (task.kind == LA_TASK_NONE) break;
    }
    // Each task may leave a follow-up in the same record, which is run at once without going
    // through the stacks.
    while (task.kind != LA_TASK_NONE) {
      if (task.kind == LA_TASK_FACTOR) {
        int st = FactorTask(&task, c);
        if (st != 0) return st;
      } else if (task.kind == LA_TASK_SOLVE) {
        SolveTaskAny(&task, c);
      } else {
        UpdateTaskAny(&task, c);
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" {
// Both storages share one body, since the block kernels test c->storage themselves.
int ProcessTaskStaticFact(LaWorkerContext* c) { return StaticFact(c); }
int ProcessTaskHybridStaticFact(LaWorkerContext* c) { return StaticFact(c); }
int ProcessTaskFact(LaWorkerContext* c) { return DynamicFact(c); }
int ProcessTaskHybridFact(LaWorkerContext* c) { return DynamicFact(c); }
void SolveTask(LaTask* task, LaWorkerContext* c) { SolveTaskAny(task, c); }
void SolveTaskHybrid(LaTask* task, LaWorkerContext* c) { SolveTaskAny(task, c); }
void UpdateTask(LaTask* task, LaWorkerContext* c) { UpdateTaskAny(task, c); }
void UpdateTaskHybrid(LaTask* task, LaWorkerContext* c) { UpdateTaskAny(task, c); }
}

int laSeedCholeskyTasks(LaTaskStack* stacks, int P, LaTaskPool* pool, int q) {
  // With P = 2 and q = 250, o is 200: rows 1 to 199 go to the two stacks and rows 200 to 249 into
  // the pool. The stacks are filled without their locks, so this must run before any worker
  // starts.
  const int o = 100 * P < q ? 100 * P : q;
  for (int w = 1; w < o; w++) {
    LaTaskStack* s = &stacks[w % P];
    s->entries[s->count++] = LaTask{LA_TASK_SOLVE, 0, 0, w, 0, 0};
  }
  int rc = 0;
  laLock(pool->lock);
  for (int w = o; w < q && rc == 0; w++) {
    LaTask t = {LA_TASK_SOLVE, 0, 0, w, 0, 0};
    rc = laTaskPoolInsertLocked(pool, &t);
  }
  laUnlock(pool->lock);
  return rc;
}

namespace {

// Everything one dynamic run allocates; released on every path.
struct DynamicState {
  int32_t* counts = nullptr;
  HKLock** depLocks = nullptr;
  HKLock** updLocks = nullptr;
  LaTaskStack* stacks = nullptr;
  LaTask* buffers = nullptr;
  HKLock** stackLocks = nullptr;
  HKLock* idleLock = nullptr;
  LaTaskPool pool;
  // The pool is held by value and has no null state, so this flag records whether there is one to
  // destroy.
  bool poolMade = false;
};

void ReleaseDynamic(LinearAlgebraEnv* env, DynamicState& d, int q, int P) {
  const int64_t qq = (int64_t)q * q;
  for (int64_t x = 0; d.depLocks && x < qq; x++) laLockDestroy(d.depLocks[x]);
  for (int64_t x = 0; d.updLocks && x < qq; x++) laLockDestroy(d.updLocks[x]);
  for (int x = 0; d.stackLocks && x < P; x++) laLockDestroy(d.stackLocks[x]);
  laLockDestroy(d.idleLock);
  if (d.poolMade) laTaskPoolDestroy(&d.pool);
  laFree(env, d.counts);
  laFree(env, d.depLocks);
  laFree(env, d.updLocks);
  laFree(env, d.stacks);
  laFree(env, d.buffers);
  laFree(env, d.stackLocks);
}

int SetUpDynamic(LinearAlgebraEnv* env, DynamicState& d, int q, int P) {
  const int64_t qq = (int64_t)q * q;
  // Counts and locks form q by q tables addressed by row * q + column, of which the lower triangle
  // is used.
  d.counts = static_cast<int32_t*>(laAlloc(env, qq * 4));
  d.depLocks = static_cast<HKLock**>(laAlloc(env, qq * (int64_t)sizeof(HKLock*)));
  d.updLocks = static_cast<HKLock**>(laAlloc(env, qq * (int64_t)sizeof(HKLock*)));
  d.stacks = static_cast<LaTaskStack*>(laAlloc(env, (int64_t)P * (int64_t)sizeof(LaTaskStack)));
  d.buffers = static_cast<LaTask*>(laAlloc(env, (int64_t)P * LA_STACK_CAPACITY * (int64_t)sizeof(LaTask)));
  d.stackLocks = static_cast<HKLock**>(laAlloc(env, (int64_t)P * (int64_t)sizeof(HKLock*)));
  if (!d.counts || !d.depLocks || !d.updLocks || !d.stacks || !d.buffers || !d.stackLocks) return 1;
  std::memset(d.depLocks, 0, (size_t)qq * sizeof(HKLock*));
  std::memset(d.updLocks, 0, (size_t)qq * sizeof(HKLock*));
  std::memset(d.stackLocks, 0, (size_t)P * sizeof(HKLock*));
  std::memset(d.counts, 0, (size_t)qq * 4);
  // A block below the diagonal waits for j updates and the factorization of block (j, j); a
  // diagonal block waits for its i updates. Block (3, 2) thus starts at 3 and block (3, 3) at 3.
  // Row 0 stays 0, as its only block is factored before the workers start.
  for (int i = 1; i < q; i++) {
    for (int j = 0; j < i; j++) d.counts[(int64_t)i * q + j] = j + 1;
    d.counts[(int64_t)i * q + i] = i;
  }
  for (int t = 0; t < P; t++) {
    d.stacks[t].count = 0;
    if (!(d.stackLocks[t] = laLockCreate())) return 1;
  }
  if (laTaskPoolCreate(&d.pool, env) != 0) return 1;
  d.poolMade = true;
  for (int i = 0; i < q; i++)
    for (int j = 0; j <= i; j++) {
      if (!(d.depLocks[(int64_t)i * q + j] = laLockCreate())) return 1;
      if (!(d.updLocks[(int64_t)i * q + j] = laLockCreate())) return 1;
    }
  if (!(d.idleLock = laLockCreate())) return 1;
  return 0;
}

}  // namespace

extern "C" int LA_ParallelDenseCholesky(int n, int storage, int nb, int lda, double* A, double* tolerances,
                                        LinearAlgebraEnv* env) {
  // Hybrid storage does not use lda, so it is checked for LAPACK storage alone.
  if (!env || !A || n < 0 || (storage == 0 && lda < n)) return LA_BAD_ARGUMENT;
  if (n == 0) return LA_OK;
  if (nb < 1 || nb > n) nb = n;
  // For n = 10 and nb = 4 this gives q = 3 blocks, the last of order r = 2. An nb out of range
  // became n above, which leads to the serial path.
  const int q = (n - 1) / nb + 1, r = n - nb * (q - 1);
  const int stride = storage == 0 ? lda : n;
  if (q == 1) {
    if (storage == 0) return LA_DenseCholeskyFactorize(n, A, lda, tolerances, env->stopOnSingularPivot,
                                                       env->pivotTolerance);
    return LA_DenseCholeskyUFactorize(n, A, n, tolerances, env->stopOnSingularPivot, env->pivotTolerance);
  }
  const int P = laThreadsFor(env, q);
  const bool isStatic = P > 1 && env->staticSchedule == 1;
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  // The caller acts as worker P - 1 and must be reachable by interrupt, so a parallel run needs
  // its thread record; a single-threaded one does without.
  if (P > 1 && !self) return LA_NO_MEMORY;

  LaWorkerContext proto;
  std::memset(&proto, 0, sizeof proto);
  proto.threadCount = P;
  proto.matrix = A;
  proto.stride = stride;
  proto.blockCount = q;
  proto.blockSize = nb;
  proto.lastBlockSize = r;
  proto.stopOnSingular = env->stopOnSingularPivot;
  proto.tolerances = tolerances;
  proto.tolerance = env->pivotTolerance;
  proto.order = n;
  proto.storage = storage;

  // The first diagonal block too is factored with serial BLAS, so that its
  // bits do not follow OpenBLAS's own thread count.
  if (!isStatic) {
    // The seeded tasks are solves against block (0, 0), so it must be finished before them.
    // Nothing has been allocated yet, which lets a failure return directly.
    zlinalgBlasSerialBegin();
    int st = FactorDiagonal(&proto, 0);
    zlinalgBlasSerialEnd();
    if (st != 0) return st;
  }

  // Shared by all contexts: 0 while running, 1 after a dynamic run reached its last block, 1000000
  // or more after a failure. A static run that succeeds leaves it at 0.
  int64_t done = 0;
  DynamicState dyn;
  int64_t* flags = nullptr;
  LaWorkerContext* ctxs = static_cast<LaWorkerContext*>(laAlloc(env, (int64_t)P * (int64_t)sizeof(LaWorkerContext)));
  HKThread** threads = static_cast<HKThread**>(laAlloc(env, (int64_t)P * (int64_t)sizeof(HKThread*)));
  int status = LA_OK;
  if (!ctxs || !threads) status = LA_NO_MEMORY;
  if (status == LA_OK && !isStatic) {
    if (SetUpDynamic(env, dyn, q, P) != 0 || laSeedCholeskyTasks(dyn.stacks, P, &dyn.pool, q) != 0)
      status = LA_NO_MEMORY;
  }
  if (status == LA_OK && isStatic) {
    flags = static_cast<int64_t*>(laAlloc(env, (int64_t)q * q * 8));
    if (!flags) status = LA_NO_MEMORY;
    else std::memset(flags, 0, (size_t)q * q * 8);
  }
  if (status == LA_OK) {
    std::memset(threads, 0, sizeof(HKThread*) * (size_t)P);
    threads[P - 1] = self;
    proto.doneCounter = &done;
    proto.threads = threads;
    if (isStatic) {
      proto.doneFlags = flags;
      proto.routine = storage == 0 ? ProcessTaskStaticFact : ProcessTaskHybridStaticFact;
    } else {
      proto.depCounts = dyn.counts;
      proto.depLocks = dyn.depLocks;
      proto.updateLocks = dyn.updLocks;
      proto.idleLock = dyn.idleLock;
      proto.stackLocks = dyn.stackLocks;
      proto.stacks = dyn.stacks;
      proto.pool = &dyn.pool;
      proto.routine = storage == 0 ? ProcessTaskFact : ProcessTaskHybridFact;
    }
    // Each worker gets its own copy of the context; counters, flags, locks and stacks stay shared
    // through the pointers in it.
    for (int t = 0; t < P; t++) {
      ctxs[t] = proto;
      ctxs[t].index = t;
      if (!isStatic) ctxs[t].stealBuffer = dyn.buffers + (int64_t)t * LA_STACK_CAPACITY;
    }
    zlinalgBlasSerialBegin();
    int waitStatus = 0;
    // The first wait is interruptible whatever the stop switch says: a failing
    // static worker interrupts the caller, who then ends every other worker.
    if (laTeamRun(env, P, ctxs, isStatic, &done, &waitStatus) != 0) status = LA_NO_MEMORY;
    else if (waitStatus != 0) status = LA_WAIT_FAILED;
    zlinalgBlasSerialEnd();
  }
  // Read before ReleaseDynamic destroys the pool.
  const bool poolFailed = dyn.poolMade && __atomic_load_n(&dyn.pool.errorFlag, __ATOMIC_ACQUIRE) != 0;
  if (!isStatic) ReleaseDynamic(env, dyn, q, P);
  laFree(env, flags);
  laFree(env, ctxs);
  laFree(env, threads);
  if (status != LA_OK) {
    if (self && hkAtomicGet(&done) >= 1000000) self->ops->interrupt(self, 1, 0);
    return status;
  }
  // Both a failed pivot and a failed task push end up here, and the pool's error flag tells them
  // apart. The interrupt call comes before the last test, which would overwrite the status with
  // LA_INTERRUPTED.
  if (hkAtomicGet(&done) >= 1000000) {
    if (self) self->ops->interrupt(self, 1, 0);
    status = poolFailed ? LA_NO_MEMORY : LA_NOT_PD;
  }
  if (self && hkThreadInterrupted(self)) status = LA_INTERRUPTED;
  return status;
}
