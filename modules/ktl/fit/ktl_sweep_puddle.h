// The threaded sweep: the row updates of one pivot split among the workers
// of a host thread puddle, in bands of about equal work.
#pragma once
#include <cstdint>

#include "qor/linalg/thread_puddle.h"

struct KtlContext;

struct KtlSweepShared {
  const double* scaledPivotRow;  // o
  const double* pivotColumn;     // s
  int32_t m;                     // order of the matrix
  int32_t pivot;                 // e
  double** rows;                 // rows[i][j] is element (i, j), j >= i
};

struct KtlSweepItem {
  int32_t first;
  int32_t end;                   // exclusive
  KtlSweepShared* shared;
};

struct KtlSweepPuddle {
  ThreadPuddle puddle;           // first: the puddle routines take the record
  int32_t T;                     // items (workers)
  KtlSweepShared shared;
  KtlSweepItem* items;
};

extern "C" {
// Creates the puddle of T workers over the m rows; 0, or the puddle's failure.
int32_t sweeppudi(KtlSweepPuddle* p, int32_t T, int32_t m, double** rows, KtlSweepItem* items);
// a(i, j) -= s_i o_j for every row but the pivot, by the workers; returns when all are done.
void sweepdispatch(KtlSweepPuddle* p, int32_t e, const double* o, const double* s);
void sweepcb(void* workerContext, void* item);
void sweeprow(KtlSweepItem* item);
void sweeppudt(KtlSweepPuddle* p);
}

// Starts the threaded sweep of the fit's matrix when the settings ask for it
// (threads on, more than one, and the order at SWEEPCUTOFF= or FORCE).
void ktlSweepThreadsStart(KtlContext* ctx);
void ktlSweepThreadsEnd(KtlContext* ctx);
