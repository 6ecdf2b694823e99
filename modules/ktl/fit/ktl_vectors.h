// Small kernels of the Ktl fit: index-list updates, packed-triangle
// reordering, covariance to correlation, and the non-zero stretch of a row.
#pragma once
#include <cstdint>

// y[index[i]] += a x[i] for i < n; nothing when a is 0.
void zvxayp1(double* y, const int64_t* index, const double* x, int64_t n, double a);
// A lower triangle stored column after column into row-wise packing.
void zcmprss(const double* source, double* destination, int32_t n);
// Packed lower covariance (by rows) to correlations in place; the standard
// deviations (0 for a non-positive variance) into sd.
void zcovcor(int32_t n, double* c, double* sd);
// First and last index of the elements whose magnitude reaches tol (n and -1
// when none); 1 when such an element exists, else 0.
int32_t ktlsubv(const double* row, int32_t n, int32_t* first, int32_t* last, double tol);
