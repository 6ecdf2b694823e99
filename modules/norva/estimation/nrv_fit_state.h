// Small helpers of the estimation control shared by its files.
#pragma once
#include <cstdint>

struct NrvContext;

// The SUBJECT= list by which the data are processed holds an effect (the data
// are then reloaded subject by subject).
bool nrvSubjectListHasEffect(const NrvContext* ctx);
// Closes the IterHistory table when it is open.
void nrvCloseIterHistory(NrvContext* ctx);
// Writes one IterHistory row (opening the table on the first one).
void nrvIterHistoryRow(NrvContext* ctx, double criterion);
// Packed size of a symmetric matrix of order n.
inline int64_t nrvPacked(int64_t n) { return n * (n + 1) / 2; }
// Reports why the fit ended without estimates: the ConvergenceStatus table
// while the history is printed, else the reason on the log.
void nrvLogFitStop(NrvContext* ctx, int32_t code);
// Display codes of the ConvergenceStatus table for a fit that ended because
// its objective could not be used (not finite), or at the iteration or
// evaluation limit.
enum { NRV_STOP_NOT_FINITE = 6, NRV_STOP_EVAL_LIMIT = 1 };
inline int32_t nrvStopDisplayCode(int32_t stopCode) {
  return stopCode == -2 ? NRV_STOP_EVAL_LIMIT : NRV_STOP_NOT_FINITE;
}
