// The parallel supernodal Cholesky factorization A = L L' of a sparse symmetric
// positive (semi)definite matrix. Each supernode (consecutive columns of L with
// one row structure) keeps its panel densely, cut into square blocks of size b;
// block tasks (factor a diagonal block, solve a block, update inside the
// supernode, update later supernodes) are released by per-block dependency
// counts and run by T threads over the task stacks and pool of the dense engine.
//
// Panel of supernode s (m rows, w columns): column block k (width b_k) holds
// rows b*k .. m-1 as the b_k x (m - b*k) column-major array L(rows, cols)',
// leading dimension b_k; its first b_k columns are the diagonal block U = L'.
#pragma once
#include <cstdint>

#include "qor/module_export.h"
#include "qor/numerics/la_env.h"
#include "qor/numerics/la_tasks.h"

struct SupernodalWorkerContext;
struct SupernodalPendingUpdate;

// An update by the task that makes it: source supernode s, column block k, row
// blocks i and j (internal updates: the target block (i, j) of s).
struct SupernodalUpdateKey {
  int32_t s, k, i, j;
};

// The work area created with the factor record.
struct SupernodalCholArena {
  void* allocation;
  int64_t headerSize;
  int64_t estimate;
  int64_t firstFree;
  int32_t order;
  int32_t order2;
};

// Fields in this order; other names used for them: "S" = supernodeCount,
// "b" = blockSize, "T" = threadCount.
struct SupernodalCholFactor {
  int32_t order;
  int32_t supernodeCount;
  int32_t storageCode;  // 2: every supernode one pivot at its row-index start; otherwise panels
  int32_t state;        // 1 while the numeric phase runs, -1 after it
  int32_t blocked;
  int32_t blockSize;
  int32_t threadCount;
  int32_t creationMark;
  int64_t updateBufferSize;  // doubles
  double pivotTolerance;
  int32_t statusEntryCount;
  int32_t initialCount;
  int32_t* initialList;
  int32_t* savedCounts;
  int32_t** counts;  // per supernode: block (r, k) at k * R_s + r
  int32_t poolCapacity;
  HKThread** threads;  // entry T - 1 is the calling thread
  LaTaskPool* pool;
  SupernodalWorkerContext* contexts;
  HKLock*** blockLocks;  // per supernode, indexed as the counts
  int32_t nextInitial;
  LaTaskStack* stacks;
  HKLock** stackLocks;
  HKEvent** completionEvents;  // T - 1
  int32_t* firstColumn;        // S + 1
  int32_t* supernodeOfColumn;  // n
  int64_t* rowStart;           // S + 1
  int32_t* rowIndices;
  int64_t* valueStart;  // S + 1
  double* values;
  unsigned char* threadAreas;
  int64_t threadAreaSize;  // bytes of one thread's area
  // The updates reaching a block are applied in one fixed order (ascending key),
  // whatever order the threads deliver them in, so that every run at every thread
  // count gives the same bits. Blocks are numbered as the counts array.
  int64_t* updateKeyStart;                   // statusEntryCount + 1
  SupernodalUpdateKey* updateKeys;           // per block, ascending
  int32_t* appliedUpdates;                   // statusEntryCount, per run
  SupernodalPendingUpdate** pendingUpdates;  // per update, as updateKeys: early arrivals, per run
};

// One per thread of a numeric run.
struct SupernodalWorkerContext {
  SupernodalCholFactor* factor;
  int32_t index;
  int32_t threadCount;
  int32_t stopOnSingular;
  int64_t* doneCounter;
  int32_t** counts;
  LaTaskStack* stacks;
  LaTaskPool* pool;
  HKLock** stackLocks;
  HKLock* idleLock;
  HKLock* initialLock;
  HKLock*** blockLocks;
  int32_t* initialList;
  int32_t initialCount;
  int32_t status;  // the negated failure status, 0 otherwise
  double* updateBuffer;
  LaTask* stealBuffer;
  int32_t* relativeIndex;
  // Records of applied early updates, by size class (2^c bytes), for reuse
  // within the run; records are cut from the thread's chunks, freed at its end.
  SupernodalPendingUpdate* spareUpdates[48];
  void* recordChunks;  // list through each chunk's first word
  unsigned char* chunkFree;
  int64_t chunkLeft;
};

// Lower triangle of the (permuted) matrix by columns, 32-bit indices.
struct SupernodalInputMatrix {
  const int32_t* columnStart;
  const int32_t* rows;
  const double* values;
};

struct SupernodalPopulateItem {
  int32_t firstSupernode;
  int32_t endSupernode;
  SupernodalCholFactor* factor;
  SupernodalInputMatrix matrix;
  int32_t* relativeIndex;
};

extern "C" {
QOR_EXPORT int InitMemoryAndStructsCholesky(LinearAlgebraEnv* env, int32_t n, int64_t nnz,
                                            SupernodalCholFactor** factor, SupernodalCholArena** area);
QOR_EXPORT int PopulateSNodesChol(SupernodalPopulateItem* item);
QOR_EXPORT int NumericCholParallel(LinearAlgebraEnv* env, SupernodalCholFactor* factor,
                                   const SupernodalInputMatrix* matrix);
QOR_EXPORT int ProcessTask(SupernodalWorkerContext* ctx);
QOR_EXPORT void GetNextTaskSChol(LaTask* task, SupernodalWorkerContext* ctx);
QOR_EXPORT int FactorTaskChol(LaTask* task, SupernodalWorkerContext* ctx);
QOR_EXPORT void SolveTaskChol(LaTask* task, SupernodalWorkerContext* ctx);
QOR_EXPORT void UpdateInternalTaskChol(LaTask* task, SupernodalWorkerContext* ctx);
QOR_EXPORT void ApplyUpdatesChol(LaTask* task, SupernodalWorkerContext* ctx, int64_t firstRow, int64_t endRow,
                                 int64_t firstColumn, int64_t endColumn, const double* buffer);
QOR_EXPORT void ApplyUpdatesBlockChol(int32_t contiguous, int32_t triangle, int32_t columnCount, int32_t rowCount,
                                      int64_t sourceRowOffset, int32_t targetLd, int32_t firstRelative,
                                      int32_t sourceLd, const int32_t* relativeColumns, const int32_t* relativeRows,
                                      double* target, const double* buffer, HKLock* targetLock);
QOR_EXPORT void ApplyUpdatesBlockStaticChol(int32_t contiguous, int32_t triangle, int32_t columnCount,
                                            int32_t rowCount, int64_t sourceRowOffset, int32_t targetLd,
                                            int32_t firstRelative, int32_t sourceLd, const int32_t* relativeColumns,
                                            const int32_t* relativeRows, double* target, const double* buffer,
                                            HKLock* targetLock);
QOR_EXPORT int LA_CleanUpCholesky(LinearAlgebraEnv* env, SupernodalCholFactor** factor, SupernodalCholArena** area);
QOR_EXPORT int LA_GetLRankLogDeterminant(const SupernodalCholFactor* factor, int32_t* rank, unsigned char* marks,
                                         double* logdet);

// The symbolic analysis from the structure of the sparse symmetric package:
// F the factor rows over the elimination steps (the matrix must be given in
// that order). Fills the structure arrays, the dependency counts, the initial
// list, the pool and the per-thread records of factor. 0, or 1 when memory or a
// lock is missing.
int SupernodalSymbolicAnalysis(LinearAlgebraEnv* env, SupernodalCholFactor* factor, SupernodalCholArena* area,
                               int64_t n, const int64_t* F, int32_t blockSize);
}
