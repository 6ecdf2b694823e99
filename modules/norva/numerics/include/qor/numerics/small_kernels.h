// Small numeric routines of the numerical library: a dense product, the log
// determinant by LU, vector kernels, a tree-key comparison and decimal text of an
// integer. Symmetric matrices are packed (lower triangle by rows), dense
// matrices row after row.
#pragma once
#include <cstdint>

#include "qor/linalg/packed_storage.h"  // zmmovsr, zmmovrs
#include "qor/linalg/triangular.h"  // zchol2, zbaksub

// Scaled pivots below this value stop the LU factoring (zrecsol, getLogDeterminant).
#define LU_SCALED_PIVOT_TOL 5.684341886080804e-14

extern "C" {

// C (m x p) := A (m x n) B (n x p); nothing when a size is <= 0. From 10 in every
// size the product goes to dgemm.
void hzmmult(double* C, const double* A, const double* B, int m, int n, int p);
// Log determinant of the general n x n A (destroyed) by the scaled-pivoting LU:
// out[0] the sign, out[1] the sum of log |pivot|; work as for zrecsol. On 2 or 3
// out[0] = 0 and out[1] is the special missing value .M.
int getLogDeterminant(double* A, double* out, int n, void* work);

// y[i] += a x[i*stride];  y[i*stride] += a x[i];  y[i] += a S(i, k) along row k
// of a packed S (rowK its start);  x = y * z;  z = x + a y.
void zvxay1j(double* y, const double* x, int64_t stride, int64_t n, double a);
void zvxayj1(double* y, int64_t stride, const double* x, int64_t n, double a);
void zvxay1s(double* y, const double* rowK, int64_t k, int64_t n, double a);
void zvme111(double* x, const double* y, const double* z, int64_t n);
void zvz111(double* z, const double* x, const double* y, int64_t n, double a);

// Compares len/4 signed 32-bit integers from byte offset offset of two records:
// -1 or 1 at the first difference, 0 when all are equal.
int Compare(const char* a, const char* b, int len, int offset);
// Decimal digits of value (with '-') into buf, no terminator; returns the count.
int wzcichr(int value, char* buf);
// Fixed result 0; nothing calls it.
int wztxdvep(void);

}  // extern "C"

// The routines built twice. The entries pick one table on first use; tests
// reach both tables directly.
struct SmallKernels {
  void (*zvxay1j)(double*, const double*, int64_t, int64_t, double);
  void (*zvme111)(double*, const double*, const double*, int64_t);
  void (*zvz111)(double*, const double*, const double*, int64_t, double);
  void (*directProduct)(double*, const double*, const double*, int, int, int);
  int (*getLogDeterminant)(double*, double*, int, void*);
  int (*scaledLuFactor)(double*, int, double*, int32_t*, int*);
};

extern const SmallKernels nkGenericKernels;
// Null when the wide build does not exist for this platform.
extern const SmallKernels* const nkWideKernels;
// The wide table when the vector kernels of the linear algebra use theirs.
const SmallKernels* nkActiveKernels();
