// A worker of the threaded subject passes (the modes' solve, the gradient):
// copies of the state and of the Laplace work whose scratch and program
// cells are its own, the shared inputs and per-subject outputs read and
// written through the copied pointers.
#pragma once
#include <cstdint>
#include <vector>

#include "laplace/tvl_laplace.h"
#include "state/tvl_state.h"

struct TvlLapWorker {
  // The cells the Laplace observation passes write or read.
  enum Cell { kY, kT, kW, kF, kO, kPhi, kXbeta, kZgamma, kLinp, kMu, kVariance, kLogl, kCells };
  TvlProcState s;
  TvlLapWork w;
  QuadPoints quad;
  double cells[kCells];
  std::vector<double> hg, hInv, step, saved, work, nodeScale, logIntegrand;
};

// k's copies of s and its work, with scratch of its own (the quadrature's
// point derivatives and gradient left null) and the program barred.
void tvlLapPrepareWorker(TvlProcState* s, TvlLapWorker* k);
// The workers a subject pass of the current point takes, 0 when it runs on
// the procedure's thread.
int32_t tvlLapWorkersOf(const TvlProcState* s);
