// The numeric phase of the supernodal Cholesky: panels populated from the
// matrix, then block tasks released by dependency counts and run by T threads
// over per-thread task stacks and the shared pool.
#include "qor/numerics/supernodal_cholesky.h"

#include <cblas.h>
#include <sched.h>

#include <cstring>

#include "qor/gcb.h"
#include "qor/linalg/blas_threads.h"
#include "qor/numerics/la_dense.h"
#include "qor/numerics/la_status.h"
#include "qor/runtime/atomics.h"
#include "supernodal_layout.h"

namespace {

// The acquire load pairs with the release store in stop. Any thread may raise the flag;
// ProcessTask tests it between task chains, not inside one.
inline bool stopped(const LaTaskPool* pool) { return __atomic_load_n(&pool->errorFlag, __ATOMIC_ACQUIRE) != 0; }
inline void stop(LaTaskPool* pool) { __atomic_store_n(&pool->errorFlag, 1, __ATOMIC_RELEASE); }

// Kind 0 factors diagonal block (column, column) of supernode s, kind 1 solves block (row,
// column), and kinds 2 and 3 multiply blocks (target, column) and (row, column), for a block of s
// itself or for the supernodes its external rows reach. The supernode travels in reserved1.
inline LaTask makeTask(int32_t kind, int32_t s, int32_t row, int32_t column, int32_t target) {
  LaTask t;
  t.kind = kind;
  t.reserved1 = s;
  t.reserved2 = 0;
  t.row = row;
  t.column = column;
  t.target = target;
  return t;
}

// A released task becomes the follow-up when there is none, else goes onto the own
// stack (spilling half of a full stack into the pool).
void release(LaTask* followUp, const LaTask& task, SupernodalWorkerContext* ctx) {
  // followUp is the caller's own task slot, which it sets to LA_TASK_NONE beforehand. The first
  // task released is thus run next by the same thread without passing through a stack. Callers
  // must copy the old task's fields first, since this overwrites them.
  if (followUp->kind == LA_TASK_NONE) {
    *followUp = task;
    return;
  }
  LaTaskStack* own = &ctx->stacks[ctx->index];
  HKLock* lock = ctx->stackLocks[ctx->index];
  laLock(lock);
  if (own->count > LA_STACK_CAPACITY - 1 &&
      MoveTasksFromStackToPool(&own->count, own->entries, ctx->pool, ctx->stealBuffer) != 0)
    stop(ctx->pool);
  own->entries[own->count] = task;
  // An atomic store although the stack's lock is held: GetNextTaskSChol reads the counts of other
  // threads' stacks without their locks when it looks for a victim.
  __atomic_store_n(&own->count, own->count + 1, __ATOMIC_RELEASE);
  laUnlock(lock);
}

// The entry holds the deliveries block (r, k) still waits for. The one that brings it to 0
// releases the block's task; once the block is solved the entry becomes the mark -2.
inline int32_t* countOf(SupernodalWorkerContext* ctx, int32_t s, const snode::Geometry& g, int32_t r, int32_t k) {
  return &ctx->counts[s][snode::countIndex(g, r, k)];
}
// Counts change under their block's lock; the solved marks of a column block are
// read under its diagonal block's lock, while other threads may still count
// deliveries into those blocks: every access is atomic.
inline int32_t countDown(int32_t* c) { return __atomic_sub_fetch(c, 1, __ATOMIC_ACQ_REL); }
// -2 differs from 0, which means that the solve was released but need not have finished.
inline void markSolved(int32_t* c) { __atomic_store_n(c, -2, __ATOMIC_RELEASE); }
inline bool isSolved(int32_t* c) { return __atomic_load_n(c, __ATOMIC_ACQUIRE) == -2; }

inline HKLock* lockOf(SupernodalWorkerContext* ctx, int32_t s, const snode::Geometry& g, int32_t r, int32_t k) {
  return ctx->blockLocks[s][snode::countIndex(g, r, k)];
}

// Number of block (r, k) of supernode t in the per-block arrays.
inline int64_t blockNumber(SupernodalCholFactor* f, int32_t t, const snode::Geometry& g, int32_t r, int32_t k) {
  // The counts of all supernodes lie in one array that starts at counts[0], so the pointer
  // difference is the number of blocks before t. With counts[t] 10 entries in and a countIndex of
  // 3, the block is number 13.
  return (int64_t)(f->counts[t] - f->counts[0]) + snode::countIndex(g, r, k);
}

// Lexicographic order by s, k, i, j. Updates are subtracted from a block in this order, whichever
// thread finishes first, so the rounding in a block does not depend on the threads' timing.
inline bool keyBefore(const SupernodalUpdateKey& a, const SupernodalUpdateKey& b) {
  if (a.s != b.s) return a.s < b.s;
  if (a.k != b.k) return a.k < b.k;
  if (a.i != b.i) return a.i < b.i;
  return a.j < b.j;
}

// The turn of an update in its block's ascending key list.
int32_t rankOf(const SupernodalCholFactor* f, int64_t block, const SupernodalUpdateKey& key) {
  // A lower-bound search that relies on the block's keys being sorted and the wanted key being
  // among them. With keys whose s is 2, 5, 9 and a wanted s of 5: mid = 1 gives hi = 1, mid = 0
  // gives lo = 1, so the rank is 1.
  int64_t lo = f->updateKeyStart[block], hi = f->updateKeyStart[block + 1];
  const int64_t first = lo;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (keyBefore(f->updateKeys[mid], key))
      lo = mid + 1;
    else
      hi = mid;
  }
  return (int32_t)(lo - first);
}

// Pending records come from the environment's allocator, which the pool lock
// guards (the pool grows through it too).
constexpr int64_t kRecordChunk = (int64_t)1 << 20;

// keep calls this with a block's lock held, so the order is block lock, then pool lock. Code that
// holds the pool lock must not wait for a block lock.
void* poolAlloc(LaTaskPool* pool, int64_t bytes) {
  laLock(pool->lock);
  void* p = laAlloc(pool->allocator, bytes);
  laUnlock(pool->lock);
  return p;
}

// Both target and buffer are stored row by row: targetLd and bufferLd are the distances between
// rows. The relative lists say where each buffer row and column lands in the target.
void subtractUpdate(int32_t triangle, int32_t columnCount, int32_t rowCount, int32_t targetLd,
                    const int32_t* relativeColumns, const int32_t* relativeRows, double* target, const double* buffer,
                    int32_t bufferLd, int32_t firstColumnPosition, int32_t firstRowPosition) {
  for (int32_t r = 0; r < rowCount; r++) {
    // With relativeRows[r] = 3, targetLd = 4 and relativeColumns[c] = 2, the entry changed is
    // target[14].
    double* row = target + (int64_t)relativeRows[r] * targetLd;
    const double* source = buffer + (int64_t)r * bufferLd;
    for (int32_t c = 0; c < columnCount; c++) {
      // A symmetric update has values on and below the diagonal only, as cblas_dsyrk leaves the
      // other half of the buffer unwritten. With firstRowPosition = 2, firstColumnPosition = 0 and
      // r = 0, columns 0 to 2 are subtracted and c = 3 ends the row.
      if (triangle && firstRowPosition + r < firstColumnPosition + c) break;
      row[relativeColumns[c]] -= source[c];
    }
  }
}

// External update (3, s, 0, i, k, j), i >= j: the product of the rows of block
// (j, k) below the own columns with the rows of block (i, k), formed in the thread's
// buffer and scattered into the supernodes it reaches.
void externalUpdate(LaTask* task, SupernodalWorkerContext* ctx) {
  SupernodalCholFactor* f = ctx->factor;
  const int32_t s = task->reserved1, i = task->row, k = task->column, j = task->target;
  const snode::Geometry g = snode::geometry(f, s);
  const int32_t bk = snode::width(g, k);
  // c0, c1, r0 and r1 are positions in the row list of s, not row numbers of the matrix.
  // ApplyUpdatesChol gets them unchanged and maps them to the target supernodes.
  const int32_t c0 = snode::externalStart(g, j), c1 = g.b * j + snode::height(g, j);
  const int32_t r0 = i == j ? c0 : snode::externalStart(g, i), r1 = g.b * i + snode::height(g, i);
  const int32_t nc = c1 - c0, nr = r1 - r0;
  const double* x = snode::element(f, s, g, k, c0, g.b * k);
  const double* y = snode::element(f, s, g, k, r0, g.b * k);
  double* buf = ctx->updateBuffer;
  // A column block of width 1 needs just an outer product. For i == j the product is symmetric and
  // dsyrk forms one triangle of it, which is why the scatter must skip the other.
  if (bk == 1)
    my_outer_prod(nc, nr, x, y, buf);
  else if (i == j)
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, nc, bk, 1.0, x, bk, 0.0, buf, nc);
  else
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, nc, nr, bk, 1.0, x, bk, y, bk, 0.0, buf, nc);
  // Clearing the kind lets the scatter put a released task into this slot. The other fields must
  // stay as they are until ApplyUpdatesChol has read its key from them.
  task->kind = LA_TASK_NONE;
  ApplyUpdatesChol(task, ctx, r0, r1, c0, c1, buf);
}

// Kind 0 is handled in ProcessTask, because a factorization can fail and its status has to stop
// the run. An unknown kind is cleared so that the caller's loop ends.
void runTask(LaTask* task, SupernodalWorkerContext* ctx) {
  switch (task->kind) {
    case 1: SolveTaskChol(task, ctx); break;
    case 2: UpdateInternalTaskChol(task, ctx); break;
    case 3: externalUpdate(task, ctx); break;
    default: task->kind = LA_TASK_NONE; break;
  }
}

// The threads of one phase: workers 0 .. count - 1 on host threads with their end
// events; the calling thread runs nothing here.
struct Workers {
  // The arrays belong to the factor and are used for both phases, populating and factoring.
  // Entries below started hold a running thread and its event.
  HKThread** threads;
  HKEvent** events;
  int32_t started;
};

// Returns 1 at the first thread or event that cannot be created and leaves the earlier workers
// running. The caller must therefore call finishWorkers after a failure too.
int startWorkers(Workers* w, int32_t count, HKThreadRoutine routine, void* arguments, size_t argumentSize) {
  HKHandle* h = Exported_HKHandle;
  w->started = 0;
  HKEventAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  for (int32_t t = 0; t < count; t++) {
    w->events[t] = static_cast<HKEvent*>(hkEventCreate(h, &attributes, 0, 0));
    if (!w->events[t]) return 1;
    HKThreadStart start;
    std::memset(&start, 0, sizeof start);
    start.routine = routine;
    // Worker t gets element t of the caller's argument array, addressed by the element size. The
    // array must outlive the workers.
    start.argument = static_cast<unsigned char*>(arguments) + argumentSize * t;
    start.endEvent = w->events[t];
    start.flags = 0x80000000u;
    w->threads[t] = static_cast<HKThread*>(hkThreadCreate(h, &start, 0, 0));
    if (!w->threads[t]) {
      // finishWorkers releases just the pairs below started, so the event of a thread that did not
      // start has to be destroyed here.
      w->events[t]->ops->destroy(w->events[t]);
      w->events[t] = nullptr;
      return 1;
    }
    w->started++;
  }
  return 0;
}

// Waits for the started workers and releases them; 0 when the wait succeeded.
QorStatus finishWorkers(Workers* w, HKThread* self) {
  QorStatus st = 0;
  // With no worker started there is nothing to wait for, so the call returns 0 and is harmless
  // after a failure of the first thread.
  if (w->started > 0) {
    int32_t index = 0;
    st = self->ops->wait(self, w->started, reinterpret_cast<void* const*>(w->events), &index, HK_WAIT_ALL, 0);
  }
  for (int32_t t = 0; t < w->started; t++) {
    w->threads[t]->ops->destroy(w->threads[t]);
    w->threads[t] = nullptr;
    w->events[t]->ops->destroy(w->events[t]);
    w->events[t] = nullptr;
  }
  // Resetting the count lets the same Workers serve the next phase.
  w->started = 0;
  return st;
}

// The routines' return values are not collected after the join. A failure in ProcessTask reaches
// the caller through the context's status field instead.
int32_t populateEntry(void* argument) { return PopulateSNodesChol(static_cast<SupernodalPopulateItem*>(argument)); }
int32_t workerEntry(void* argument) { return ProcessTask(static_cast<SupernodalWorkerContext*>(argument)); }

// A thread's area holds, in this order, the update buffer, the steal buffer of LA_STACK_CAPACITY
// tasks and the relative index. NumericCholParallel sets the context pointers by the same layout,
// so a change must be made in both places.
unsigned char* threadArea(SupernodalCholFactor* f, int32_t t) { return f->threadAreas + f->threadAreaSize * t; }
// Rounds up to a multiple of 32: 40 becomes 64, and 32 stays 32.
int64_t round32(int64_t bytes) { return (bytes + 31) & ~(int64_t)31; }
int32_t* relativeBuffer(SupernodalCholFactor* f, int32_t t) {
  return reinterpret_cast<int32_t*>(threadArea(f, t) + round32(8 * f->updateBufferSize) +
                                    round32((int64_t)sizeof(LaTask) * LA_STACK_CAPACITY));
}

}  // namespace

extern "C" {

int PopulateSNodesChol(SupernodalPopulateItem* item) {
  SupernodalCholFactor* f = item->factor;
  int32_t* rel = item->relativeIndex;
  for (int32_t s = item->firstSupernode; s < item->endSupernode; s++) {
    const snode::Geometry g = snode::geometry(f, s);
    // The factor pattern has entries the matrix lacks. They must start at 0, since the updates
    // subtract into them.
    std::memset(f->values + f->valueStart[s], 0, sizeof(double) * (f->valueStart[s + 1] - f->valueStart[s]));
    const int32_t first = f->firstColumn[s];
    const int32_t* rows = f->rowIndices + f->rowStart[s];
    // Without rows below the own columns the row list is just the columns themselves, so a
    // position is r - first and no map is needed.
    const bool dense = g.m == g.w;
    // The map is not cleared between supernodes and keeps positions from earlier ones. That works
    // because it is read just for rows of the current supernode's columns, which must be in its
    // row list.
    if (!dense)
      for (int32_t p = 0; p < g.m; p++) rel[rows[p]] = p;
    for (int32_t c = 0; c < g.w; c++) {
      const int32_t column = first + c;
      const int32_t k = c / g.b;
      for (int32_t e = item->matrix.columnStart[column]; e < item->matrix.columnStart[column + 1]; e++) {
        const int32_t r = item->matrix.rows[e];
        // The part above the diagonal is skipped, so a matrix stored in full and one stored as its
        // lower triangle give the same panels.
        if (r < column) continue;
        // In a dense supernode with first = 10, row 13 gets position 3. The value is assigned, not
        // added: of two entries for the same place the later one stays.
        const int32_t p = dense ? r - first : rel[r];
        *snode::element(f, s, g, k, p, c) = item->matrix.values[e];
      }
    }
  }
  return 0;
}

int FactorTaskChol(LaTask* task, SupernodalWorkerContext* ctx) {
  SupernodalCholFactor* f = ctx->factor;
  const int32_t s = task->reserved1, k = task->column;
  const snode::Geometry g = snode::geometry(f, s);
  // Counted before the block is factored, so a total of S means that each supernode's last
  // diagonal block has begun, not that it is done. Idle threads may leave then; the join in
  // NumericCholParallel waits for the rest, and the statuses are read after it.
  if (k == g.K - 1) hkAtomicAdd(ctx->doneCounter, 1);
  task->kind = LA_TASK_NONE;
  const int32_t bk = snode::width(g, k);
  double* diag = snode::blockAt(f, s, g, k, k);
  const int st = LA_DenseCholeskyUFactorize(bk, diag, bk, nullptr, ctx->stopOnSingular, f->pivotTolerance);
  if (st != 0) return st;
  // The last diagonal block also stores the first g.extra external rows, right behind its
  // triangle. With bk = 2 the triangle takes 4 values and these rows start at diag + 4. They are
  // solved here rather than by a task of their own.
  if (k == g.K - 1 && g.extra > 0) {
    cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, bk, g.extra, 1.0, diag, bk,
                diag + (int64_t)bk * bk, bk);
    // The mark must be set before the loop below releases any solve of this column block. Each of
    // those solves looks for solved partners and has to find these extra rows, or their joint
    // update would not be released.
    HKLock* lock = lockOf(ctx, s, g, k, k);
    laLock(lock);
    markSolved(countOf(ctx, s, g, k, k));
    laUnlock(lock);
    *task = makeTask(3, s, k, k, k);
  }
  // The factorization counts as one delivery to each block below. A block's solve is released here
  // if its updates have all arrived, otherwise by the last update, in counted.
  for (int32_t r = k + 1; r < g.R; r++) {
    HKLock* lock = lockOf(ctx, s, g, r, k);
    laLock(lock);
    if (countDown(countOf(ctx, s, g, r, k)) == 0) release(task, makeTask(1, s, r, k, 0), ctx);
    laUnlock(lock);
  }
  return 0;
}

void SolveTaskChol(LaTask* task, SupernodalWorkerContext* ctx) {
  SupernodalCholFactor* f = ctx->factor;
  const int32_t s = task->reserved1, i = task->row, k = task->column;
  const snode::Geometry g = snode::geometry(f, s);
  const int32_t bk = snode::width(g, k);
  // The rows of the block are the columns of the column-major matrix that BLAS sees, hence the
  // left solve with the transposed triangle. The diagonal block needs no lock here: it was
  // factored before this task could be released, and is not written again.
  cblas_dtrsm(CblasColMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, bk, snode::height(g, i), 1.0,
              snode::blockAt(f, s, g, k, k), bk, snode::blockAt(f, s, g, i, k), bk);
  task->kind = LA_TASK_NONE;
  auto solved = [&](int32_t r) { return isSolved(countOf(ctx, s, g, r, k)); };
  // One lock, that of the diagonal block, guards the marking for the whole column block. Of two
  // blocks solved at the same time, the second to get the lock sees both marks and releases their
  // update, so each pair is released once.
  HKLock* lock = lockOf(ctx, s, g, k, k);
  laLock(lock);
  // Marked before the loops, so that j == i counts as solved and the block's product with itself
  // is released too.
  markSolved(countOf(ctx, s, g, i, k));
  // Internal targets end at the last own column block. With K = 3, k = 0 and i = 4, top is 2, and
  // the solved ones among blocks 1 and 2 give updates of blocks (4, 1) and (4, 2).
  const int32_t top = i < g.K - 1 ? i : g.K - 1;
  for (int32_t j = k + 1; j <= top; j++)
    if (solved(j)) release(task, makeTask(2, s, i, k, j), ctx);
  // If i is itself an own column block, the blocks solved below it take it as the column side: the
  // target is then (j, i), so row and target swap places.
  if (i <= g.K - 1)
    for (int32_t j = i + 1; j < g.R; j++)
      if (solved(j)) release(task, makeTask(2, s, j, k, i), ctx);
  // True when block i reaches past the own columns. Such rows also pair up for the external
  // updates, again with the larger block number as the row.
  if (g.b * i + snode::height(g, i) > g.w) {
    for (int32_t j = snode::firstExternalBlock(g); j <= i; j++)
      if (solved(j)) release(task, makeTask(3, s, i, k, j), ctx);
    for (int32_t j = i + 1; j < g.R; j++)
      if (solved(j)) release(task, makeTask(3, s, j, k, i), ctx);
  }
  laUnlock(lock);
}

}  // extern "C"

namespace {

// The product of blocks (j, k) and (i, k) of s subtracted from block (i, j).
void internalProduct(SupernodalCholFactor* f, int32_t s, int32_t i, int32_t k, int32_t j) {
  const snode::Geometry g = snode::geometry(f, s);
  // Just the first bj rows of block (j, k) act as the column side, since those belong to the own
  // columns of block j.
  const int32_t bk = snode::width(g, k), bj = snode::width(g, j);
  const double* source = snode::blockAt(f, s, g, j, k);
  double* target = snode::blockAt(f, s, g, i, j);
  if (i != j) {
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, bj, snode::height(g, i), bk, -1.0, source, bk,
                snode::blockAt(f, s, g, i, k), bk, 1.0, target, bj);
  } else {
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, bj, bk, -1.0, source, bk, 1.0, target, bj);
    // dsyrk covers the triangle of the diagonal block but not the external rows stored behind it.
    // With bj = 2 and bk = 4 these rows start at source + 8 and target + 4.
    if (j == g.K - 1 && g.extra > 0)
      cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, bj, g.extra, bk, -1.0, source, bk,
                  source + (int64_t)bj * bk, bk, 1.0, target + (int64_t)bj * bj, bj);
  }
}

// One update applied to block (r, k) of t (its lock held): count the delivery and,
// at 0, release the block's factor or solve task.
void counted(LaTask* task, SupernodalWorkerContext* ctx, int32_t t, const snode::Geometry& g, int32_t r, int32_t k,
             int64_t block) {
  // appliedUpdates is the turn counter that ranks are compared with. It advances together with the
  // count, so a block with an update still kept cannot be released.
  ctx->factor->appliedUpdates[block]++;
  if (countDown(countOf(ctx, t, g, r, k)) == 0)
    release(task, r == k ? makeTask(0, t, k, k, 0) : makeTask(1, t, r, k, 0), ctx);
}

// After an update of block (r, k) of t (lock held), the kept updates whose turn
// has come, in turn.
void applyKept(LaTask* task, SupernodalWorkerContext* ctx, int32_t t, const snode::Geometry& g, int32_t r,
               int32_t k, int64_t block) {
  SupernodalCholFactor* f = ctx->factor;
  for (;;) {
    // The slots of pendingUpdates run parallel to updateKeys. With a start of 20 and 2 updates
    // applied, slot 22 is next. An empty slot means that this update has not arrived, and its own
    // arrival resumes the chain.
    const int64_t at = f->updateKeyStart[block] + f->appliedUpdates[block];
    if (at >= f->updateKeyStart[block + 1] || !f->pendingUpdates[at]) return;
    SupernodalPendingUpdate* p = f->pendingUpdates[at];
    f->pendingUpdates[at] = nullptr;
    // An internal update is kept without values: its source blocks are solved and no longer
    // change, so the product can be formed now.
    if (p->internal)
      internalProduct(f, p->task.reserved1, p->task.row, p->task.column, p->task.target);
    else
      ApplyUpdatesBlockStaticChol(1, p->triangle, p->columnCount, p->rowCount, 0, p->targetLd, 0, p->columnCount,
                                  p->relativeColumns, p->relativeRows, p->target, p->values, nullptr);
    // The record joins the list of the thread that applied it, which need not be the one that
    // allocated it. This works because chunks are freed only after the threads have been joined.
    p->next = ctx->spareUpdates[p->sizeClass];
    ctx->spareUpdates[p->sizeClass] = p;
    counted(task, ctx, t, g, r, k, block);
  }
}

// Keeps an update that came before its turn; a record that cannot be allocated
// stops the run (as a pool that cannot grow does).
SupernodalPendingUpdate* keep(SupernodalWorkerContext* ctx, int64_t block, int32_t rank, int32_t columnCount,
                              int32_t rowCount) {
  // Rounded up to an even number of ints so that the doubles behind them stay 8-byte aligned: 3
  // columns and 4 rows take 8 ints, 3 and 3 take 6.
  const int64_t ints = ((int64_t)columnCount + rowCount + 1) & ~(int64_t)1;
  const int64_t bytes = (int64_t)sizeof(SupernodalPendingUpdate) + 4 * ints + 8 * (int64_t)columnCount * rowCount;
  // Records come in powers of two from 64 bytes up, so a spare one fits any request of its class.
  // A need of 200 bytes gives class 8, 256 bytes.
  int32_t sizeClass = 6;
  while (((int64_t)1 << sizeClass) < bytes) sizeClass++;
  const int64_t size = (int64_t)1 << sizeClass;
  SupernodalPendingUpdate* p = ctx->spareUpdates[sizeClass];
  if (p) {
    ctx->spareUpdates[sizeClass] = p->next;
  } else {
    // A fresh record from the thread's chunk (a new chunk when it is used up;
    // a large record gets a chunk of its own).
    if (ctx->chunkLeft < size) {
      // The 64 bytes are the chunk's header, which holds the link to the previous chunk. A record
      // of 2^19 bytes still fits a normal chunk, while one of 2^20 gets 2^20 + 64. What was left
      // of the old chunk stays unused until the end of the run.
      const int64_t chunk = size > kRecordChunk - 64 ? size + 64 : kRecordChunk;
      unsigned char* c = static_cast<unsigned char*>(poolAlloc(ctx->pool, chunk));
      if (!c) {
        stop(ctx->pool);
        return nullptr;
      }
      *reinterpret_cast<void**>(c) = ctx->recordChunks;
      ctx->recordChunks = c;
      ctx->chunkFree = c + 64;
      ctx->chunkLeft = chunk - 64;
    }
    p = reinterpret_cast<SupernodalPendingUpdate*>(ctx->chunkFree);
    ctx->chunkFree += size;
    ctx->chunkLeft -= size;
  }
  // Clears the header only. The caller fills the arrays behind it.
  std::memset(p, 0, sizeof *p);
  p->sizeClass = sizeClass;
  p->rank = rank;
  p->columnCount = columnCount;
  p->rowCount = rowCount;
  p->relativeColumns = reinterpret_cast<int32_t*>(p + 1);
  p->relativeRows = p->relativeColumns + columnCount;
  p->values = reinterpret_cast<double*>(p->relativeColumns + ints);
  // The record is visible in its slot before the caller has filled it. The block's lock, held by
  // the caller throughout, keeps applyKept of another thread from reading it too early.
  ctx->factor->pendingUpdates[ctx->factor->updateKeyStart[block] + rank] = p;
  return p;
}

}  // namespace

extern "C" {

void UpdateInternalTaskChol(LaTask* task, SupernodalWorkerContext* ctx) {
  SupernodalCholFactor* f = ctx->factor;
  const int32_t s = task->reserved1, i = task->row, k = task->column, j = task->target;
  const snode::Geometry g = snode::geometry(f, s);
  task->kind = LA_TASK_NONE;
  const int64_t block = blockNumber(f, s, g, i, j);
  // The key lists do not change during a run, so the rank can be found before the lock is taken.
  // The comparison with appliedUpdates needs the lock.
  const int32_t rank = rankOf(f, block, SupernodalUpdateKey{s, k, i, j});
  HKLock* lock = lockOf(ctx, s, g, i, j);
  laLock(lock);
  if (rank == f->appliedUpdates[block]) {
    internalProduct(f, s, i, k, j);
    counted(task, ctx, s, g, i, j, block);
    // Applying this update may have made the next one due. If that one arrived earlier, no other
    // call would pick it up.
    applyKept(task, ctx, s, g, i, j, block);
  } else if (SupernodalPendingUpdate* p = keep(ctx, block, rank, 0, 0)) {
    p->internal = 1;
    p->task = makeTask(2, s, i, k, j);
  }
  laUnlock(lock);
}

void ApplyUpdatesChol(LaTask* task, SupernodalWorkerContext* ctx, int64_t firstRow, int64_t endRow,
                      int64_t firstColumn, int64_t endColumn, const double* buffer) {
  SupernodalCholFactor* f = ctx->factor;
  const int32_t s = task->reserved1;
  // Copied before any block is visited: a task released for the first target block may overwrite
  // *task while later blocks still need the key.
  const SupernodalUpdateKey key{s, task->column, task->row, task->target};
  const int32_t triangle = firstRow == firstColumn;
  const int32_t bufferLd = (int32_t)(endColumn - firstColumn);
  snode::forEachTargetBlock(
      f, s, (int32_t)firstColumn, (int32_t)endColumn, (int32_t)firstRow, (int32_t)endRow, ctx->relativeIndex,
      [&](const snode::TargetBlock& tb, const int32_t* relColumns, const int32_t* relRows) {
        const snode::Geometry gt = snode::geometry(f, tb.t);
        int32_t contiguous = 1;
        for (int32_t r = 1; r < tb.r1 - tb.r0; r++) contiguous &= relRows[r] == relRows[r - 1] + 1;
        // Offset of the group in the buffer. With firstColumn = 6, firstRow = 8, a group at c0 =
        // 7, r0 = 10 and bufferLd = 4, it is 1 + 2 * 4 = 9.
        const double* source = buffer + (tb.c0 - firstColumn) + (int64_t)(tb.r0 - firstRow) * bufferLd;
        HKLock* lock = lockOf(ctx, tb.t, gt, tb.rt, tb.kt);
        // The start of the whole column block, not of block rt: the row positions in relRows count
        // from there.
        double* target = f->values + snode::columnBlockStart(f, tb.t, gt, tb.kt);
        const int32_t columns = tb.c1 - tb.c0, rows = tb.r1 - tb.r0, targetLd = snode::width(gt, tb.kt);
        // The positions of the group's first row and column in s's list decide the
        // triangle of a symmetric update.
        const int32_t tri = triangle ? tb.r0 - tb.c0 + 1 : 0;
        const int64_t block = blockNumber(f, tb.t, gt, tb.rt, tb.kt);
        const int32_t rank = rankOf(f, block, key);
        laLock(lock);
        if (rank == f->appliedUpdates[block]) {
          // The static variant, because the lock is already held; ApplyUpdatesBlockChol would take
          // it again.
          ApplyUpdatesBlockStaticChol(contiguous, tri, columns, rows, 0, targetLd, 0, bufferLd, relColumns, relRows,
                                      target, source, lock);
          counted(task, ctx, tb.t, gt, tb.rt, tb.kt, block);
          applyKept(task, ctx, tb.t, gt, tb.rt, tb.kt, block);
        } else if (SupernodalPendingUpdate* p = keep(ctx, block, rank, columns, rows)) {
          p->triangle = tri;
          p->targetLd = targetLd;
          p->target = target;
          // The values and both position lists must be copied, since the thread's buffers are
          // reused by its next groups and updates.
          std::memcpy(p->relativeColumns, relColumns, sizeof(int32_t) * columns);
          std::memcpy(p->relativeRows, relRows, sizeof(int32_t) * rows);
          // The rows are packed to a distance of columns instead of bufferLd, which is why
          // applyKept passes columnCount as the source distance.
          for (int32_t r = 0; r < rows; r++)
            std::memcpy(p->values + (int64_t)r * columns, source + (int64_t)r * bufferLd, sizeof(double) * columns);
        }
        laUnlock(lock);
      });
}

// Subtracts the update and leaves the target's lock held: the caller counts the
// delivery under it. triangle, when nonzero, is 1 + (first row position - first
// column position) of a symmetric update.
void ApplyUpdatesBlockChol(int32_t contiguous, int32_t triangle, int32_t columnCount, int32_t rowCount,
                           int64_t, int32_t targetLd, int32_t, int32_t sourceLd, const int32_t* relativeColumns,
                           const int32_t* relativeRows, double* target, const double* buffer, HKLock* targetLock) {
  laLock(targetLock);
  (void)contiguous;
  // triangle - 1 restores the distance between the first row and first column position: for
  // positions 9 and 7 triangle is 3, and the rows start 2 below the columns.
  subtractUpdate(triangle != 0, columnCount, rowCount, targetLd, relativeColumns, relativeRows, target, buffer,
                 sourceLd, 0, triangle != 0 ? triangle - 1 : 0);
}

void ApplyUpdatesBlockStaticChol(int32_t, int32_t triangle, int32_t columnCount, int32_t rowCount, int64_t,
                                 int32_t targetLd, int32_t, int32_t sourceLd, const int32_t* relativeColumns,
                                 const int32_t* relativeRows, double* target, const double* buffer, HKLock*) {
  // Takes no lock and ignores the one passed in, so the caller must hold the target's lock.
  subtractUpdate(triangle != 0, columnCount, rowCount, targetLd, relativeColumns, relativeRows, target, buffer,
                 sourceLd, 0, triangle != 0 ? triangle - 1 : 0);
}

// Looks in order at the own stack, the initial list, the pool and the fullest other stack. A kind
// of LA_TASK_NONE on return means that nothing was found this time, not that the work is finished.
void GetNextTaskSChol(LaTask* task, SupernodalWorkerContext* ctx) {
  SupernodalCholFactor* f = ctx->factor;
  task->kind = LA_TASK_NONE;
  const int32_t t = ctx->index, T = ctx->threadCount;
  LaTaskStack* own = &ctx->stacks[t];
  laLock(ctx->stackLocks[t]);
  // The newest task is taken first.
  if (own->count > 0) {
    *task = own->entries[own->count - 1];
    __atomic_store_n(&own->count, own->count - 1, __ATOMIC_RELEASE);
    laUnlock(ctx->stackLocks[t]);
    return;
  }
  laUnlock(ctx->stackLocks[t]);
  // The first test avoids the lock once the list is used up. It must be repeated under the lock,
  // as another thread may have taken the last entry in between.
  if (__atomic_load_n(&f->nextInitial, __ATOMIC_ACQUIRE) < ctx->initialCount) {
    laLock(ctx->initialLock);
    const int32_t next = __atomic_load_n(&f->nextInitial, __ATOMIC_ACQUIRE);
    if (next < ctx->initialCount) {
      __atomic_store_n(&f->nextInitial, next + 1, __ATOMIC_RELEASE);
      laUnlock(ctx->initialLock);
      *task = makeTask(0, ctx->initialList[next], 0, 0, 0);
      return;
    }
    laUnlock(ctx->initialLock);
  }
  auto takeFromPool = [&]() {
    if (stopped(ctx->pool)) return;
    laLock(ctx->pool->lock);
    laTaskPoolTakeLocked(ctx->pool, LA_POOL_KINDS, task);
    laUnlock(ctx->pool->lock);
  };
  takeFromPool();
  if (task->kind != LA_TASK_NONE || stopped(ctx->pool)) return;
  // These counts are read without locks and are just a hint for choosing the victim.
  int32_t victim = -1, most = 0;
  for (int32_t v = 0; v < T; v++) {
    if (v == t) continue;
    const int32_t c = __atomic_load_n(&ctx->stacks[v].count, __ATOMIC_ACQUIRE);
    if (c > most) {
      most = c;
      victim = v;
    }
  }
  // A stack with a single task is left to its owner.
  if (victim < 0 || most < 2) return;
  LaTaskStack* vs = &ctx->stacks[victim];
  laLock(ctx->stackLocks[victim]);
  int rc = 1;
  // The victim may have emptied its stack since the count was read; rc then stays 1 and the caller
  // tries again. The own stack's lock was released earlier, so two threads that steal from each
  // other do not block one another.
  if (vs->count >= 2) rc = MoveTasksFromStackToPool(&vs->count, vs->entries, ctx->pool, ctx->stealBuffer);
  laUnlock(ctx->stackLocks[victim]);
  if (rc != 0) return;
  // The stolen tasks went through the shared pool, where another thread may take them first, so
  // this can also come back empty.
  takeFromPool();
}

int ProcessTask(SupernodalWorkerContext* ctx) {
  const int64_t S = ctx->factor->supernodeCount;
  while (!stopped(ctx->pool)) {
    LaTask task;
    GetNextTaskSChol(&task, ctx);
    if (task.kind == LA_TASK_NONE) {
      if (hkAtomicGet(ctx->doneCounter) == S) return 0;
      // One idle thread at a time polls for work while the others block on this lock. When it
      // finds a task it lets the next one in.
      laLock(ctx->idleLock);
      while (hkAtomicGet(ctx->doneCounter) < S && !stopped(ctx->pool) && task.kind == LA_TASK_NONE) {
        GetNextTaskSChol(&task, ctx);
        if (task.kind == LA_TASK_NONE) sched_yield();
      }
      laUnlock(ctx->idleLock);
      // Back to the outer loop, which tells the end of the work from a stop.
      if (task.kind == LA_TASK_NONE) continue;
    }
    // Runs the task and then its follow-ups, which the called methods leave in the same variable,
    // until one leaves none.
    while (task.kind != LA_TASK_NONE) {
      if (task.kind == 0) {
        const int st = FactorTaskChol(&task, ctx);
        if (st != 0) {
          stop(ctx->pool);
          // Stored negated, so 0 stays the mark of success: a result of 3 is kept as -3, and
          // NumericCholParallel turns it back into 3.
          ctx->status = -st;
          return st;
        }
      } else {
        runTask(&task, ctx);
      }
    }
  }
  return 0;
}

int NumericCholParallel(LinearAlgebraEnv* env, SupernodalCholFactor* f, const SupernodalInputMatrix* matrix) {
  HKHandle* h = Exported_HKHandle;
  const int32_t T = f->threadCount, S = f->supernodeCount, n = f->order;
  f->state = 1;
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(h));
  // The calling thread is the last of the T threads. It is not among the started workers, so
  // finishWorkers does not destroy it.
  f->threads[T - 1] = self;
  Workers workers{f->threads, f->completionEvents, 0};

  // Populate the panels: with T > 1 the columns go in T - 1 chunks to workers. A
  // chunk is clipped to the columns that exist; an empty one populates nothing.
  SupernodalPopulateItem items[64];
  SupernodalPopulateItem* item = T <= 64 ? items
                                          : static_cast<SupernodalPopulateItem*>(
                                                laAlloc(env, (int64_t)sizeof(SupernodalPopulateItem) * T));
  if (!item) {
    f->state = -1;
    return 1;
  }
  int rc = 0;
  if (T == 1) {
    item[0] = {0, S, f, *matrix, relativeBuffer(f, 0)};
    PopulateSNodesChol(&item[0]);
  } else {
    // The + 1 makes the chunks reach past the last column. With n = 10 and T = 4 the chunk is 4
    // and the starts are 0, 4 and 8. With n = 2 it is 1, and the third chunk begins at S and is
    // empty.
    const int64_t chunk = n / (T - 1) + 1;
    for (int32_t c = 0; c < T - 1; c++) {
      const int64_t start = c * chunk, next = start + chunk;
      // A boundary column is replaced by the supernode that holds it, and a chunk ends where the
      // next begins. A supernode cut by a boundary thus goes whole to one worker.
      const int32_t first = start < n ? f->supernodeOfColumn[start] : S;
      const int32_t end = next < n ? f->supernodeOfColumn[next] : S;
      item[c] = {first, end > first ? end : first, f, *matrix, relativeBuffer(f, c)};
    }
    rc = startWorkers(&workers, T - 1, populateEntry, item, sizeof(SupernodalPopulateItem));
  }

  // Counts, stacks and pool for this run.
  std::memcpy(f->counts[0], f->savedCounts, sizeof(int32_t) * f->statusEntryCount);
  // The workers may still be filling panels here. The counts, stacks and pool reset in this part
  // are not touched by them.
  std::memset(f->appliedUpdates, 0, sizeof(int32_t) * f->statusEntryCount);
  const int64_t updateCount = f->updateKeyStart[f->statusEntryCount];
  std::memset(f->pendingUpdates, 0, sizeof(SupernodalPendingUpdate*) * updateCount);
  for (int32_t t = 0; t < T; t++) f->stacks[t].count = 0;
  LaTaskPool* pool = f->pool;
  // Chains the pool's entries into one free list: with capacity 3 the links are 1, 2, -1.
  for (int32_t k = 0; k < pool->capacity; k++) pool->links[k] = k + 1 < pool->capacity ? k + 1 : -1;
  for (int32_t q = 0; q < LA_POOL_KINDS; q++) pool->heads[q] = -1;
  pool->freeHead = 0;
  pool->errorFlag = 0;
  pool->allocator = env;
  HKLock* initialLock = laLockCreate();
  HKLock* idleLock = laLockCreate();
  int64_t done = 0;
  if (!initialLock || !idleLock) {
    // The workers still read item and write panels, so they must have ended before item is freed
    // and the call returns.
    if (T > 1) finishWorkers(&workers, self);
    laLockDestroy(initialLock);
    laLockDestroy(idleLock);
    if (item != items) laFree(env, item);
    f->state = -1;
    return 1;
  }
  // Each thread starts with one initial supernode on its stack, as far as they go, and nextInitial
  // points behind them. With 10 initial supernodes and T = 4 the shared list continues at index 4.
  const int32_t seeded = f->initialCount < T ? f->initialCount : T;
  for (int32_t t = 0; t < seeded; t++) {
    f->stacks[t].entries[0] = makeTask(0, f->initialList[t], 0, 0, 0);
    f->stacks[t].count = 1;
  }
  f->nextInitial = seeded;

  if (T > 1) {
    // The join comes before any factoring, since an update may reach a panel that another worker
    // was still filling. It is also done when starting failed, for the workers that did start.
    const QorStatus st = finishWorkers(&workers, self);
    if (rc != 0 || st != 0) rc = 2;
  }
  if (item != items) laFree(env, item);
  if (rc == 0 && hkThreadInterrupted(self)) rc = LA_INTERRUPTED;
  if (rc == 0) {
    zlinalgBlasSerialBegin();
    for (int32_t t = 0; t < T; t++) {
      SupernodalWorkerContext* c = &f->contexts[t];
      // Also empties the status, the spare lists and the record chunks, which keep and the
      // clean-up below rely on.
      std::memset(c, 0, sizeof *c);
      c->factor = f;
      c->index = t;
      c->threadCount = T;
      c->stopOnSingular = env->stopOnSingularPivot;
      c->doneCounter = &done;
      c->counts = f->counts;
      c->stacks = f->stacks;
      c->pool = pool;
      c->stackLocks = f->stackLocks;
      c->idleLock = idleLock;
      c->initialLock = initialLock;
      c->blockLocks = f->blockLocks;
      c->initialList = f->initialList;
      c->initialCount = f->initialCount;
      unsigned char* area = threadArea(f, t);
      c->updateBuffer = reinterpret_cast<double*>(area);
      c->stealBuffer = reinterpret_cast<LaTask*>(area + round32(8 * f->updateBufferSize));
      c->relativeIndex = relativeBuffer(f, t);
    }
    if (T > 1 && startWorkers(&workers, T - 1, workerEntry, f->contexts, sizeof(SupernodalWorkerContext)) != 0) {
      // Workers that did start would otherwise wait for work that the absent threads were to do.
      // The flag makes them leave, and finishWorkers below joins them.
      stop(pool);
      rc = 1;
    }
    if (rc == 0) ProcessTask(&f->contexts[T - 1]);
    if (T > 1 && finishWorkers(&workers, self) != 0 && rc == 0) rc = 2;
    zlinalgBlasSerialEnd();
  }
  f->state = -1;
  f->threads[T - 1] = nullptr;
  // The record chunks (with the kept updates a stopped run leaves behind).
  std::memset(f->pendingUpdates, 0, sizeof(SupernodalPendingUpdate*) * updateCount);
  for (int32_t t = 0; t < T; t++) {
    SupernodalWorkerContext* c = &f->contexts[t];
    while (void* chunk = c->recordChunks) {
      // The link lies in the chunk's own first bytes, so it is read before the chunk is freed.
      c->recordChunks = *static_cast<void**>(chunk);
      laFree(env, chunk);
    }
    // The spare records lie in the chunks just freed, so the lists must not survive into the next
    // run.
    std::memset(c->spareUpdates, 0, sizeof c->spareUpdates);
    c->chunkFree = nullptr;
    c->chunkLeft = 0;
  }
  laLockDestroy(initialLock);
  laLockDestroy(idleLock);
  if (rc != 0) return rc;
  // A factorization status comes before the general stop result below. If several threads failed,
  // the one with the lowest index is reported.
  for (int32_t t = 0; t < T; t++)
    if (f->contexts[t].status < 0) return -f->contexts[t].status;
  // The run was stopped without a factorization status, for instance because a record could not be
  // allocated.
  if (stopped(pool)) return hkThreadInterrupted(self) ? LA_INTERRUPTED : 1;
  return 0;
}

}  // extern "C"
