// MIVQUE0 estimates from the first derivative pass.
#pragma once
#include <cstdint>

#include "estimation/nrv_estimation.h"

struct NrvContext;
struct NrvCovStruct;

// The pieces of the derivative pass at the MIVQUE0 point.
struct NrvMivqueEquations {
  int32_t n;               // covariance parameters solved besides a profiled residual variance
  int32_t profiled;        // the residual variance has its own equation
  int32_t thirdPieces;     // grad3 and hess3 are added in
  const double* grad1;     // tr(P dV_i), n
  const double* grad2;     // minus the residual quadratic forms in dV_i, n
  const double* grad3;
  const double* hess1;     // minus tr(P dV_i P dV_j), packed n
  const double* hess3;
  double residualQuadForm; // y'Py
  double effectiveN;       // N under ML, N - rank X under REML
  double singularTol;
};

// Forms the equations (order n + 1, or n + 2 when profiled) in the packed
// array `hessian` and, unless solve is 0, sweeps them; the solution (n or
// n + 1 values) goes to `solution`. status: one byte per row; work: 3 x order
// doubles. Returns the number of pivots swept (0 when not solved).
int32_t nrvMivqueSolve(const NrvMivqueEquations* eq, double* hessian, double* solution, char* status,
                       double* work, int32_t solve);

// The equations of the derivative pass held in the context: n parameters
// besides a profiled residual variance when `profiled` is set.
void nrvMivqueEquationsOf(const NrvContext* ctx, int32_t n, int32_t profiled, NrvMivqueEquations* eq);

extern "C" {
int32_t nrvmvq(NrvContext* ctx);
}
