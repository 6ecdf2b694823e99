// Cholesky factorization of a packed symmetric matrix through the parallel
// dense engine of the LA environment, with the rank, the pivot flags and the
// log determinant the serial row-by-row factorization gives; the engine's
// set-up, and the converters between packed lower rows and the engine's
// hybrid block-column storage.
#pragma once
#include <cstdint>

struct NrvContext;
struct LinearAlgebraEnv;

// Thread count, relative pivot tolerance and the static schedule of the
// environment (the thread count from the statements: nrvNumCPUS).
int nrvcholSetup(LinearAlgebraEnv* env, int threads, double tol);

// A (packed lower rows) becomes its factor; a singular pivot leaves a zero
// row and flag '0'. rank, pivotFlags and logDet may be null.
int nrvThreadedCholesky(NrvContext* ctx, double* A, int n, int* rank, char* pivotFlags, double* logDet);
// Factors A as above and solves A x = b.
int nrvThreadedSolve(NrvContext* ctx, double* A, int n, double* b, double* x);

int64_t nrvcholHybridSize(int n, int b);
int nrvcholLowerRow2HybridStorage(const double* A, double* H, int n, int b);
int nrvcholHybrid2LowerRowStorage(const double* H, double* A, int n, int b);
