// MIVQUE0 estimates from the first derivative pass, and the move of a
// parameter vector into the parameter space of every covariance structure.
#pragma once
#include <cstdint>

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

// What the parameter-space move reads besides the structures and theta.
struct NrvSpaceInput {
  NrvCovStruct* structs;
  int32_t nStructs;
  double* theta;
  double residualVariance;
  double singResTol;
  double cholSingularTol;
  int32_t iterative;       // the fit iterates after the start
  int32_t mivquePieces;    // the start came from MIVQUE0 pieces
  int32_t maxSubjNobs;     // observations of the largest subject
  int32_t gFromData;       // G comes from GDATA=: G-side structures stay
  int32_t localAddCount;   // effects of the additive local model
  int32_t debug;           // log the ridges
};

// Forms the equations (order n + 1, or n + 2 when profiled) in the packed
// array `hessian` and, unless solve is 0, sweeps them; the solution (n or
// n + 1 values) goes to `solution`. status: one byte per row; work: 3 x order
// doubles. Returns the number of pivots swept (0 when not solved).
int32_t nrvMivqueSolve(const NrvMivqueEquations* eq, double* hessian, double* solution, char* status,
                       double* work, int32_t solve);

extern "C" {
int32_t nrvmvq(NrvContext* ctx);
void nrvrps(NrvContext* ctx);
double ridgit(NrvContext* ctx, const NrvCovStruct* cs, int32_t debug);
}

// The body of nrvrps on an explicit description; ctx serves the element
// evaluation of the ridge search (its theta must be in->theta).
void nrvMoveIntoSpace(NrvContext* ctx, const NrvSpaceInput* in);

// The smallest ridge (1.05 times the accumulated additions) that makes the
// packed symmetric matrix a of order n positive definite, 0 when it is;
// a is left reduced to tridiagonal form. work: 3n doubles.
double nrvRidgeOfPacked(double* a, int32_t n, double* work);
