// The estimation stage of a BY group: the iteration start, the state machine
// that moves the covariance parameters, its Newton-Raphson step, the optimizer
// callbacks and the convergence test, the starting values, MIVQUE0, the grid
// search of the PARMS statement, the method of moments and the asymptotic
// covariance. Every routine takes the group's context; 0 is success unless
// said otherwise.
#pragma once
#include <cstdint>

#include "qor/optimize/grid_odometer.h"

struct NrvContext;
struct NrvCovStruct;
struct ParsedStatement;
struct QorDataSet;

extern "C" {
// ---- Iteration start and state machine
// Prepares the fit of the BY group (state, scales, bounds, starting values);
// 1 when an input data set was refused or no PARMS point is usable.
int32_t nrvint(NrvContext* ctx);
// One step of the fit; returns the next state (0 stop), also kept in iterState.
int32_t nrvseq(NrvContext* ctx);

// ---- Optimizer callbacks and convergence test (void* so that they serve as
// the ridge optimizer's callbacks unchanged)
// Objective (-2 log likelihood without its constant) at theta.
double nrvf(void* ctx);
// Gradient and bordered Hessian at theta; always 0.
int nrvgh(void* ctx);
// Convergence test after an objective evaluation. Under the ridge optimizer:
// 1 go on, 0 converged or stopped, -(c+1) release the bound of parameter c.
// Under the state machine: 0 go on, 2 converged, 3 one-evaluation fit done,
// 100 step halved, -1 iteration limit, -2 halving limit, -3 objective not
// finite or evaluation limit.
int nrvc(void* ctx);
// Gradient and bordered Hessian from the derivative pieces; always 0.
int32_t nrvd(NrvContext* ctx);

// ---- Newton-Raphson
// The whole ridge-optimizer run: 0 success, 1 iteration limit, 3 ridge limit,
// or the abort code of an unusable objective.
int32_t nrvnrp(NrvContext* ctx);
// One Newton step of the machine's own loop; 1 when step shortening failed.
int32_t nrvstep(NrvContext* ctx);
// 0 when every structure's parameters lie in their space, else 1 (logged).
int32_t nrvran(NrvContext* ctx);
// Smallest ridge (>= 0) that makes the structure's block positive definite.
double ridgit(NrvContext* ctx, const NrvCovStruct* cs, int32_t debug);
// Moves the parameters into the space of each structure, in place.
void nrvrps(NrvContext* ctx);

// ---- Starting values, MIVQUE0, inputs and the grid search
// Default starting values of all covariance parameters.
int32_t nrvset(NrvContext* ctx);
// Defaults of one structure into its slice of theta.
int32_t ThetaInit(const NrvCovStruct* cs, double* theta);
// The MIVQUE0 solve after the first derivative pass; always 0.
int32_t nrvmvq(NrvContext* ctx);
// The input data sets of the iteration start (LDATA= of G- and R-side LIN
// structures, the POM estimates, BDATA=): 0, or 1 after a refused data set.
int32_t nrvCovInputs(NrvContext* ctx);
// LDATA= coefficient matrices of a LIN(q) structure of dimension m (q packed
// triangles from workPool); *error 1 after a missing value.
double* ReadLIN(NrvContext* ctx, QorDataSet* data, int32_t m, int32_t q, int32_t* error);
// The "Estimate" column of a data set into n doubles; a failure ends the step.
void ReadPB(NrvContext* ctx, QorDataSet* data, const char* label, int32_t n, double* out);
// Starting values from the PARMS statement and its grid search.
int32_t ThetaParms(NrvContext* ctx, ParsedStatement* parms);

// ---- Method of moments and asymptotic covariance
// Type 1 to 3 moment estimates into theta; 1 when the equations cannot be solved.
int32_t nrvaov(NrvContext* ctx);
// Information matrix of the covariance parameters and its inverse after the fit.
int32_t nrvasy(NrvContext* ctx);
}
