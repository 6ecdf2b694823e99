// Small helpers of the estimation control shared by its files.
#pragma once
#include <cstdint>

struct NrvContext;

// The SUBJECT= list by which the data are processed holds an effect (the data
// are then reloaded subject by subject).
bool nrvDataBySubject(const NrvContext* ctx);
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
inline int32_t nrvStopDisplayCode(int32_t stopCode) {
  return stopCode == -2 ? NRV_STOP_EVAL_LIMIT : NRV_STOP_NOT_FINITE;
}
// After a fit that did not converge: when its likelihood could not be
// evaluated (at the start values, or where the optimizer stopped) the fit has
// no estimates. The stop is reported where nothing has reported it yet, and
// the step's return code rises to at least 108, as after a PARMS search
// without a usable point.
void nrvEndUnevaluableFit(NrvContext* ctx);
