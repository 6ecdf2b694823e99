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
// The extension's per-pivot callback: called before pivot k changes, with
// its previous status c.
void nrvhkswpCallBack1(void* rec, int64_t k, char c);
