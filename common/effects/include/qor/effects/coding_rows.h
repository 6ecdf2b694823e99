// Coding rows of the parameterizations of a CLASS variable, the stored
// orthogonal coding matrices behind codes 1, 3, 5, 8 and 10, and the two
// in-place cross-multiplications that combine the columns of several variables.
#pragma once
#include <cstdint>

#include "qor/mempool.h"

// Parameterization codes.
enum : int32_t {
  ZLEV_PARAM_EFFECT = 0,
  ZLEV_PARAM_ORTH_EFFECT = 1,
  ZLEV_PARAM_REFERENCE = 2,
  ZLEV_PARAM_ORTH_REFERENCE = 3,
  ZLEV_PARAM_POLYNOMIAL = 4,
  ZLEV_PARAM_ORTH_POLYNOMIAL = 5,
  ZLEV_PARAM_STORED = 6,
  ZLEV_PARAM_THERMOMETER = 7,
  ZLEV_PARAM_ORTH_THERMOMETER = 8,
  ZLEV_PARAM_SIGNED_THERMOMETER = 9,
  ZLEV_PARAM_ORTH_SIGNED_THERMOMETER = 10,
};

extern "C" {

// 1 when the code reads its rows from a stored matrix (every code but 0, 2, 4, 7, 9).
int32_t zlevCodeHasMatrix(int32_t code);

// Fills matrix (n rows of n - 1 doubles) for the code: the base rows, each
// column centred, orthonormalized in order by modified Gram-Schmidt and scaled
// by sqrt(n). ref is the reference level index (codes 1 and 3); numericValues
// holds the level values of a numeric variable (code 5), null for a character
// one. Work space comes from pool. 0, or 1 when the work space is not had.
int32_t zlevCodingMatrixFill(MemPool* pool, int32_t code, int32_t n, int32_t ref, const double* numericValues,
                             double* matrix);

// The coding row of level a into row[0 .. c-1] (cleared first), scaled by x.
// With hasValue set, value is the level's numeric value (code 4 of a numeric
// variable); a character variable (hasValue 0) uses the rank a + 1. matrix is
// the stored matrix (n - 1 columns) or null.
void zlevCodingRow(int32_t code, int32_t n, int32_t ref, int32_t hasValue, double value, const double* matrix,
                   double* row, int32_t a, int32_t c, double x);

// dst[j n + k] = old dst[j] x src[k]: the existing values vary slowest.
void zlevCrossMultiply(double* dst, int32_t m, const double* src, int32_t n);
// dst[k m + j] = old dst[j] x src[k]: the existing values vary fastest.
void zlevEffCrossMultiply(double* dst, int32_t m, const double* src, int32_t n);

}  // extern "C"
