// Compressed sparse symmetric matrices (32-bit starts and indices): symmetric
// permutations, the postorder of a forest, conversions to dense, packed and
// split-diagonal storage, the split-diagonal product, and two diagnostics (the
// 1-norm from the lower triangle and the scaled residual of a solution).
//
// CSC: column j's entries at start[j] .. start[j+1]-1 (row indices and values);
// CSR the same by rows. perm[j] = old index of new index j, inv = its inverse.
// Split-diagonal (SSS): the strictly lower triangle in CSR plus the diagonal.
#pragma once
#include <cstdint>

#include "qor/module_export.h"

struct LinearAlgebraEnv;

// Output of the permutation routines: the expected entry count, the start array
// (n + 1), the indices and (not for the pattern routine) the values.
struct SparsePermutedMatrix {
  int32_t count;
  int32_t* start;
  int32_t* rows;
  double* values;
};

extern "C" {

QOR_EXPORT int PermuteSymMatrixLower(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                                     SparsePermutedMatrix* out, const int32_t* perm, const int32_t* inv);
QOR_EXPORT int PermuteSymMatrixUpper(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                                     SparsePermutedMatrix* out, const int32_t* perm, const int32_t* inv);
QOR_EXPORT void LA_SymPermuteSymLowerMatrix(int32_t n, const int32_t* start, const int32_t* rows,
                                            const double* values, const int32_t* inv, int32_t* outStart,
                                            int32_t* outRows, double* outValues);
QOR_EXPORT void PermuteSymMatrixPattern(int32_t n, const int32_t* start, const int32_t* rows, int32_t mode,
                                        SparsePermutedMatrix* first, SparsePermutedMatrix* second,
                                        const int32_t* perm, const int32_t* inv);
QOR_EXPORT int32_t LA_PostorderForestDFS(int32_t rootCount, const int32_t* roots, int32_t* firstChild,
                                         const int32_t* nextSibling, int32_t* order, int32_t* stack);
// Both triangles from one; the output is one block (values, rows, starts) from the
// environment's pool, released with the pool's free. 1 when it would exceed
// 2147483647 bytes or cannot be allocated.
QOR_EXPORT int LA_ConvertSparseSymUpperCSCToFull(int32_t n, const int32_t* start, const int32_t* rows,
                                                 const double* values, int32_t** startOut, int32_t** rowsOut,
                                                 double** valuesOut, int32_t* count, LinearAlgebraEnv* allocator);
QOR_EXPORT void LA_ConvertSparseSymToLowerDenseLAPACK(int32_t n, const int32_t* start, const int32_t* indices,
                                                      const double* values, double* dense);
QOR_EXPORT void LA_ConvertSparseSymToLowerDensePacked(int32_t n, const int32_t* start, const int32_t* indices,
                                                      const double* values, double* packed);
QOR_EXPORT int32_t LA_ConvertSparseSymCSRToSSS(int32_t n, int32_t* start, int32_t* columns, double* values,
                                               double* diagonal);
QOR_EXPORT void LA_SparseSymMatVecMultSSS(int32_t n, const int32_t* start, const int32_t* columns,
                                          const double* values, const double* diagonal, const double* x,
                                          double* y);

QOR_EXPORT double Get1NormOfLowerTriangMatrix(int32_t n, const int32_t* start, const int32_t* rows,
                                              const double* values, double* work);
QOR_EXPORT double LA_CalculateSymInfNormResidual(int32_t n, const int32_t* start, const int32_t* columns,
                                                 const double* values, const double* x, int32_t stride,
                                                 const double* b);
}
