// Pieces shared by the parallel dense routines: block geometry, the spin wait on
// a block flag, and the start and wait of a group of worker threads.
#pragma once
#include <cstdint>

#include "qor/numerics/la_dense.h"
#include "qor/numerics/la_tasks.h"

// Block (i, k), i >= k, of the matrix a context works on, as its storage holds it
// (transposed in hybrid storage), and its leading dimension.
inline int64_t laBlockOffset(const LaWorkerContext* c, int i, int k) {
  const int64_t nb = c->blockSize;
  if (c->storage == 0) return (int64_t)i * nb + (int64_t)k * nb * c->stride;
  int64_t off = laHybridColumnOffset(c->order, nb, k);
  if (i > k) off += nb * nb + (int64_t)(i - k - 1) * nb * nb;
  return off;
}
inline double* laBlock(const LaWorkerContext* c, int i, int k) { return c->matrix + laBlockOffset(c, i, k); }
inline int laBlockRows(const LaWorkerContext* c, int i) {
  return i == c->blockCount - 1 ? c->lastBlockSize : c->blockSize;
}

// Spins until the 64-bit word reads at least value; 13 when the calling thread's
// interrupt flag is raised first.
int laSpinWait(const int64_t* word, int64_t value, HKThread* self);
// One pause of a wait loop: a yield, or a short sleep once round passes 64.
void laBackOff(int64_t round);

// Starts contexts 0 .. P - 2 on the environment's pool or on host threads, runs
// context P - 1 on the calling thread and waits for the others. With interruptible
// set, an interrupt of the caller during the first wait interrupts every worker.
// Returns 0 after the wait (waitStatus non-zero when it failed), or 1 when the
// workers could not be started (the started ones are interrupted and waited for,
// and doneCounter, when given, gains 1000000 so that they leave their loops).
int laTeamRun(LinearAlgebraEnv* env, int P, LaWorkerContext* ctxs, bool interruptible, int64_t* doneCounter,
              int* waitStatus);

// The number of threads a parallel call uses: min(thread count, q), and no more
// than the environment's pool holds.
int laThreadsFor(const LinearAlgebraEnv* env, int q);

// Seeds the dynamic schedule after diagonal block 0 is factored: solve tasks (w, 0)
// for w < min(100 P, q) onto the stack of thread w mod P, the others into the pool.
int laSeedCholeskyTasks(LaTaskStack* stacks, int P, LaTaskPool* pool, int q);

// Worker routines (exported for the record; the drivers pick them by storage).
extern "C" {
int ProcessTaskStaticFact(LaWorkerContext* c);
int ProcessTaskHybridStaticFact(LaWorkerContext* c);
int ProcessTaskFact(LaWorkerContext* c);
int ProcessTaskHybridFact(LaWorkerContext* c);
void SolveTask(LaTask* task, LaWorkerContext* c);
void SolveTaskHybrid(LaTask* task, LaWorkerContext* c);
void UpdateTask(LaTask* task, LaWorkerContext* c);
void UpdateTaskHybrid(LaTask* task, LaWorkerContext* c);
int ProcessTaskStaticInv(LaWorkerContext* c);
int ProcessTaskHybridStaticInv(LaWorkerContext* c);
int ProcessTaskStaticLtL(LaWorkerContext* c);
int ProcessTaskHybridStaticLtL(LaWorkerContext* c);
}
