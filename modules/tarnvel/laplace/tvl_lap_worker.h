// A worker of the threaded subject passes (the modes' solve, the gradient):
// copies of the state and of the Laplace work whose scratch and program
// cells are its own, the shared inputs and per-subject outputs read and
// written through the copied pointers.
#pragma once
#include <cstdint>
#include <vector>

#include "laplace/tvl_laplace.h"
#include "state/tvl_state.h"

// The subjects of a pass handed out in runs of chunk, from next on.
struct TvlLapSubjects {
  int64_t next = 0, chunk = 1, subjects = 0;
};

struct TvlLapWorker {
  // The cells the Laplace observation passes write or read.
  enum Cell { kY, kT, kW, kF, kO, kPhi, kXbeta, kZgamma, kLinp, kMu, kVariance, kLogl, kCells };
  TvlProcState s;
  TvlLapWork w;
  QuadPoints quad;
  double cells[kCells];
  std::vector<double> hg, hInv, step, saved, work, nodeScale, logIntegrand;
  // The worker's run of subjects [first, last) from its pass's subjects.
  TvlLapSubjects* subjects;
  int64_t first, last;
};

// The subjects [first, N) in runs that give each of the workers about eight.
void tvlLapBeginSubjects(TvlLapSubjects* r, int64_t first, int64_t N, int32_t workers);
// process over the subjects' runs on the workers (count buffers, each a
// TvlLapWorker with its pass's subjects): the pipeline's status, ZCT_OK when
// every run was processed.
int32_t tvlLapRunWorkers(void** buffers, int32_t count, int32_t (*process)(void*));

// k's copies of s and its work, with scratch of its own (the quadrature's
// point derivatives and gradient left null) and the program barred.
void tvlLapPrepareWorker(TvlProcState* s, TvlLapWorker* k);
// The workers a subject pass of the current point takes, 0 when it runs on
// the procedure's thread.
int32_t tvlLapWorkersOf(const TvlProcState* s);
