// Sweeps pivots first .. first+count-1 of a packed symmetric matrix in order,
// each against a tolerance relative to its diagonal element at entry: a pivot
// passes when it exceeds tol times that element's magnitude (tol itself when
// the magnitude is at or below tol); positive nonzero admits only pivot > t,
// otherwise |pivot| > t. A pivot that does not pass leaves its row and column
// zero and its status '0'. logDet (may be null) receives the sum of log|pivot|
// over the swept pivots; diag receives the diagonal of rows first .. n-1 at
// entry; work is n doubles. Returns the number of pivots swept.
#pragma once
#include <cstdint>

#include "qor/linalg/sweep.h"

extern "C" int32_t zswprel(double* A, int32_t first, int32_t count, int32_t n, SweepStatus* status, double* work,
                           double tol, double* diag, double* logDet, int32_t positive);

// Zeroes row i and column i of a packed symmetric matrix of order n.
extern "C" void zswpclr(double* A, int64_t i, int64_t n);
