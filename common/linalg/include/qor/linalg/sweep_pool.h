// The threaded sweep: row blocks of equal work swept by puddle workers, one
// pivot at a time, with the same results as the one-pivot sweep.
#pragma once
#include <cstdint>

#include "qor/linalg/sweep.h"
#include "qor/linalg/thread_puddle.h"

// One work item: rows [first, end) of the matrix for the pivot of this sweep.
struct SweepBlockRecord {
  int32_t first;
  int32_t end;
  int32_t n;
  int32_t pivot;
  double* matrix;
  const double* mult;  // row multipliers (second half of the pool's work vector)
  const double* old;   // old pivot row with signs (first half)
};

struct SweepPool {
  ThreadPuddle puddle;  // first: the pool can be handed to the puddle routines
  int32_t blocks;
  int32_t n;
  SweepBlockRecord* blockRecords;  // threaded form only
  double* work;                    // n doubles single-threaded, 2n threaded
  uint8_t singleThreaded;
  double elapsed;  // sum of host date-time differences of the threaded sweeps
};

enum : int32_t { ZPSWEEP_DEFAULT_BLOCK = 250 };

extern "C" {
// block 0 means 250; force (low byte) asks for the threaded form regardless.
int32_t zpsweepi(int32_t threads, int32_t n, int32_t block, int32_t force, SweepPool* pool);
// Same contract as hkzsweep; returns the host's user-interrupt poll.
int32_t zpsweep(double* A, int32_t k, SweepStatus* status, SweepPool* pool, double tol);
void zpsweept(SweepPool* pool);
void sweepBlock(void* item);
}
