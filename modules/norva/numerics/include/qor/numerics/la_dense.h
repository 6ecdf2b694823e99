// The dense routines of the LA library: sequential Cholesky factorizations,
// triangular inverse and products, small matrix kernels, and the parallel
// engine (blocked Cholesky, inverse, L'L product, sweep, solve, log determinant,
// storage conversions, up- and downdates). Column-major, BLAS conventions.
#pragma once
#include <cstdint>

#include "qor/module_export.h"
#include "qor/numerics/la_env.h"
#include "qor/numerics/la_status.h"

extern "C" {
// ---- sequential routines and kernels
QOR_EXPORT int LA_DenseCholeskyFactorize(int n, double* A, int lda, const double* pivotTol, int stopOnSingular,
                                         double tol);
QOR_EXPORT int LA_DenseCholeskyUFactorize(int n, double* A, int lda, const double* pivotTol, int stopOnSingular,
                                          double tol);
QOR_EXPORT int LA_DenseCholeskyFactorizeSingle(int n, float* A, int lda, const float* pivotTol,
                                               int stopOnSingular, float tol);
QOR_EXPORT void LA_DenseCholeskySolve(int n, const double* L, double* x);
QOR_EXPORT int LA_FindInverseTriang(char uplo, int n, double* A, int lda);
QOR_EXPORT int LA_FormLtLorUUt(char uplo, int n, double* A, int lda);
QOR_EXPORT void LA_FormLLt(int n, double* A, int lda);
QOR_EXPORT int LA_FindInverseChol(int n, double* A, int lda, int stopOnSingular, double tol);

QOR_EXPORT void my_drotg(double* a, double* b, double* c, double* s);
QOR_EXPORT void my_copyMatrix(int m, int n, const double* src, int lds, double* dst, int ldd);
QOR_EXPORT void my_copyTransposedMatrix(int m, int n, const double* src, int lds, double* dst, int ldd);
QOR_EXPORT void my_copyLowerMatrix(int n, const double* src, int lds, double* dst, int ldd);
QOR_EXPORT void my_copyUpperMatrix(int n, const double* src, int lds, double* dst, int ldd);
QOR_EXPORT void my_setMatrixToID(int n, double* A, int lda);
QOR_EXPORT void my_setMatrixToZero(int m, int n, double* A, int lda);
QOR_EXPORT void my_subtractMatrix(int m, int n, const double* A, int lda, double* B, int ldb);
QOR_EXPORT void my_dsyr_dscal(int n, double* x, double* A, int lda, double alpha);
QOR_EXPORT void my_outer_prod(int m, int n, const double* x, const double* y, double* C);
QOR_EXPORT void my_dgemdmv(int m, int n, const double* A, int lda, const double* d, const double* x, double* y);

// ---- the parallel engine. storage 0: LAPACK (lower triangle, leading dimension
// lda); 1: hybrid block-column storage with block size nb.
QOR_EXPORT int LA_GetOptimalBlockSizeDenseChol(int n, int storage, LinearAlgebraEnv* env);
QOR_EXPORT int LA_ParallelDenseCholesky(int n, int storage, int nb, int lda, double* A, double* tolerances,
                                        LinearAlgebraEnv* env);
QOR_EXPORT int LA_ParallelFindInverseTriang(int n, int storage, int nb, int lda, double* A, LinearAlgebraEnv* env);
QOR_EXPORT int LA_ParallelFormLtL(int n, int storage, int nb, int lda, double* A, LinearAlgebraEnv* env);
QOR_EXPORT int LA_ParallelDenseSweepBlock(int n, int k, int lda, double* A, double* tolerances, char* marks,
                                          LinearAlgebraEnv* env);
QOR_EXPORT void LA_DenseCholeskySolveHybrid(int n, int nb, const double* F, double* x);
QOR_EXPORT int LA_DenseGetLRankLogDeterminant(int n, int storage, int nb, int lda, int clear, double* F,
                                              int32_t* rank, char* marks, double* logdet);

// ---- storage conversions and the symmetry test
QOR_EXPORT void LA_ConvertSymLapackToHybrid(int n, int nb, double* A, int32_t* size, double* work);
QOR_EXPORT void LA_ConvertSymHybridToLapack(int n, int nb, double* A, double* work);
QOR_EXPORT void LA_ConvertSymLapackToBlocked(int n, int nb, double* A, int32_t* size, double* work);
QOR_EXPORT void LA_ConvertSymLapackToPacked(int n, int lower, double* A);
QOR_EXPORT void LA_ConvertPackedToSymLapack(int n, int lower, double* A);
QOR_EXPORT void LA_ConvertDenseSymUpperToFullLapack(int n, double* A, int lda);
QOR_EXPORT void LA_ConvertDenseSymLowerToFullLapack(int n, double* A, int lda);
QOR_EXPORT int LA_IsMatrixSymmetric(int rows, int columns, const int32_t* start, const int32_t* index,
                                    const double* values);

// ---- up- and downdates of a lower factor (leading dimension = the order)
QOR_EXPORT int LA_AddColumnRowToCholesky(int n, double* L, double* v, double tol);
QOR_EXPORT int LA_RemoveColumnRowFromCholesky(int n, int k, double* L, double tol);
QOR_EXPORT int LA_RemoveColumnsRowsFromCholesky(int n, int m, const int* list, double* L, double tol);
}

// Offset (in doubles) of block column k in hybrid storage, and the size of the
// whole hybrid array, 64-bit throughout.
inline int64_t laHybridColumnOffset(int64_t n, int64_t nb, int64_t k) { return k * nb * n - nb * nb * k * (k - 1) / 2; }
int64_t laHybridSize(int64_t n, int64_t nb);
