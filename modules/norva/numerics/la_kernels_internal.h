// The kernels built twice (generic and wide registers) and the table that picks one.
#pragma once
#include <cstdint>

struct LaKernels {
  int (*factorL)(int n, double* A, int lda, const double* pivotTol, int stop, double tol);
  int (*factorSingle)(int n, float* A, int lda, const float* pivotTol, int stop, float tol);
  int (*inverseTriang)(char uplo, int n, double* A, int lda);
  void (*subtractMatrix)(int m, int n, const double* A, int lda, double* B, int ldb);
  void (*dsyrDscal)(int n, double* x, double* A, int lda, double alpha);
  void (*outerProd)(int m, int n, const double* x, const double* y, double* C);
  void (*dgemdmv)(int m, int n, const double* A, int lda, const double* d, const double* x, double* y);
};

extern const LaKernels laGenericKernels;
extern const LaKernels* const laWideKernels;  // null where the processor form is not built
const LaKernels* laActiveKernels();
