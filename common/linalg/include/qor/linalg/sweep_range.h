// Sweeps a range of pivots in the order of their merit, with a log determinant
// and the rank found in the range.
#pragma once
#include <cstdint>

#include "qor/linalg/sweep_pool.h"

extern "C" {

// Options (any order): '0' clear all status bytes first, 'd' fill diag from A
// (needs diag), 'f' with 'd': diagonals of magnitude <= 2^-53 count as 0, 'z' zero
// the rows and columns of unswept range rows. logdet (may be null) receives
// the sum of log|pivot|. threads: <0 ask the host, 0/1 single, >1 that many.
// Returns the number of pivots swept.
int32_t zsweepr(double* A, int32_t first, int32_t last, int32_t n, SweepStatus* status, double* diag, double tol,
                double* work, double* logdet, const char* options, SweepPool* pool, int32_t threads);

// As zsweepr; sign (may be null) receives the sign of the product of the
// pivots (+1 or -1), which matters once a negative tolerance admits negative pivots.
int32_t zsweeprSigned(double* A, int32_t first, int32_t last, int32_t n, SweepStatus* status, double* diag,
                      double tol, double* work, double* logdet, int32_t* sign, const char* options,
                      SweepPool* pool, int32_t threads);
}
