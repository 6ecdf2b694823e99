// Sweeps of a range of pivots of a packed symmetric matrix: the number of
// pivots swept, the sum of log|pivot| over them and a '1'/'0' status per
// pivot. A pivot is swept when it exceeds tol times its diagonal element at
// entry (tol itself when that element is at or below tol); positive selects
// pivot > t, otherwise |pivot| > t. Unswept pivots of the range leave zero
// rows and columns. Large matrices go to the threaded-sweep extension with
// the same results.
#pragma once
#include <cstdint>

struct NrvContext;

struct SweepCallbackRecord {
  double* matrix;
  double* logDet;  // may be null
  int* count;      // may be null
};

int nrvswp(double* A, int first, int count, int n, char* status, double* work, double tol, double* diag,
           double* logDet, int positive);
int nrvhkswp(NrvContext* ctx, double* A, int first, int count, int n, char* status, double tol, double* work,
             double* diag, double* logDet, int positive);
// The sweep of pivots 0..dim-1 of a packed matrix of order n with the test
// of nrvhkswp (positive pivots, relative tolerance), done by blocks at level-3
// rate: the same swept matrix, statuses and log determinant to rounding.
int nrvBlockedSweep(NrvContext* ctx, double* A, int dim, int n, char* status, double tol, double* logDet);
// The same sweep of the bordered mixed model equations (n = dim + 1, the
// response last, p fixed columns first) when the columns after the fixed ones
// start with a large diagonal block: that block is taken first and the rest
// swept as its Schur complement. Returns 1 with every pivot swept, or 0 with
// A as it was when the structure is not there or a pivot comes near its
// limit (the caller then sweeps as usual).
int nrvLeadBlockSweep(NrvContext* ctx, double* A, int p, int dim, int n, char* status, double tol);
// The extension's per-pivot callback: called before pivot k changes, with
// its previous status c.
void nrvhkswpCallBack1(void* rec, int64_t k, char c);
