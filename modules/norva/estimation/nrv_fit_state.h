// Small helpers of the estimation control shared by its files.
#pragma once
#include <cstdint>

struct NrvContext;

// The SUBJECT= list by which the data are processed holds an effect (the data
// are then reloaded subject by subject).
bool nrvDataBySubject(const NrvContext* ctx);
// A fit that does not iterate (NOITER, MIVQUE0, the moments) forms the
// information matrix and the derivatives it is built from at its estimates
// once more when ASYCOV, ASYCORR, ANOVAF or a Satterthwaite or Kenward-Roger
// df reads them (else the matrix is zero and every such df is 1).
bool nrvInfoReadAtEstimates(const NrvContext* ctx);
// Closes the IterHistory table when it is open.
void nrvCloseIterHistory(NrvContext* ctx);
// Writes one IterHistory row (opening the table on the first one).
void nrvIterHistoryRow(NrvContext* ctx, double criterion);
// Packed size of a symmetric matrix of order n.
inline int64_t nrvPacked(int64_t n) { return n * (n + 1) / 2; }
// Reports why the fit ended without estimates: the ConvergenceStatus table
// while the history is printed, else the reason on the log.
void nrvLogFitStop(NrvContext* ctx, int32_t code);
// Display codes of the ConvergenceStatus table (its reason is message
// 65 + code) for a fit that ended at the iteration limit (the optimizer's own
// code 1), at the evaluation limit, or because its objective could not be
// used (not finite). Code 3 is the optimizer's ridge limit, 4 its final
// Hessian that is not positive definite.
enum { NRV_STOP_ITER_LIMIT = 1, NRV_STOP_EVAL_LIMIT = 2, NRV_STOP_NOT_FINITE = 6 };
// Display code of a fit that met no criterion of the optimizer but whose
// closing Newton steps reached the optimum, where the objective is flat to
// rounding (reason message 72, converged).
enum { NRV_CONVERGED_AT_ROUNDING = 7 };
inline int32_t nrvStopDisplayCode(int32_t stopCode) {
  return stopCode == -2 ? NRV_STOP_EVAL_LIMIT : NRV_STOP_NOT_FINITE;
}
// How each covariance parameter scales when V is multiplied by c: 0 not at
// all (a correlation), 1 linearly (a variance or covariance), 2 with the
// square root of c (a loading). The same kinds convert the parameters of a
// profiled residual variance to the scale of the data.
void nrvScaleKinds(const NrvContext* ctx, int32_t* kinds);
// Refinement after each accepted step of the optimizer (see
// nrv_scale_step.cpp); installed only where nrvScaleStepApplies.
bool nrvScaleStepApplies(const NrvContext* ctx);
struct OptimizerWork;
int nrvScaleStep(void* ctx, OptimizerWork* work);
// The derivative callback of the ridge optimizer of a fit: nrvgh, with the
// expected information in place of an observed Hessian that is not positive
// definite (expectedInformation then set).
int nrvghInformed(void* ctx);
// Results of the closing Newton steps.
enum {
  NRV_CLOSING_AT_OPTIMUM = 0,   // every free parameter's Newton step is negligible
  NRV_CLOSING_FLAT = 1,         // no step lowers the objective beyond rounding, the step is tiny
  NRV_CLOSING_LIMIT = 2,        // the iteration limit was reached first
  NRV_CLOSING_NO_DECREASE = 3,  // no step lowers the objective, far from the optimum
  NRV_CLOSING_NOT_PD = 4,       // the Hessian of the free parameters is not positive definite
  NRV_CLOSING_UNUSABLE = 5,     // the objective could not be evaluated, or the evaluation limit
  NRV_CLOSING_AT_BOUND = 6      // the next step would reach a bound: left to the optimizer's result
};
// Newton steps from the end of an optimizer run (objective there given) to
// the optimum of the free covariance parameters (not held, not at an active
// bound), inside the bounds, halving a step that does not lower the
// objective; each accepted step is a convergence test (a row of the history,
// an iteration against the limit). Runs with the optimizer flag set.
int32_t NewtonStepsToTheOptimum(NrvContext* c, double objectiveAtTheta);
// Logs that the fit did not converge (or ended on a Hessian that is not
// positive definite) and raises the step's return code to at least 4.
void nrvWarnUnconverged(NrvContext* ctx, int32_t code);
// After a fit that did not converge: when its likelihood could not be
// evaluated (at the start values, or where the optimizer stopped) the fit has
// no estimates. The stop is reported where nothing has reported it yet, and
// the step's return code rises to at least 108, as after a PARMS search
// without a usable point.
void nrvEndUnevaluableFit(NrvContext* ctx);
