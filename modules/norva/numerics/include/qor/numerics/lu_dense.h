// Dense LU of a general square matrix: the scaled-pivoting solve and
// determinant, and the inverse from the partial-pivoting factors of zludec.
#pragma once
#include <cstdint>

extern "C" {

// A (n x n, row after row) is factored in place by Gaussian elimination with
// scaled partial pivoting; rows never move, the pivot order is kept in work.
// mode 0: factor, then solve the m columns of B (n x m, row after row) in place;
// mode 2: factor, then store the determinant into B[0];
// other modes: solve with the factors an earlier call left in A and work.
// work: 3n doubles then n int32 (x, right-hand-side copy, row scales, pivot order).
// Returns 0; 2 when a column before the last has no usable pivot; 3 when the
// last pivot is too small (mode 2 then stores 0); 100 when the determinant
// overflows (the largest double is stored).
int zrecsol(double* A, double* B, int n, int m, double* work, int mode);

// Replaces the LU factors that zludec left in A (leading dimension lda, pivot
// rows ipvt) by the inverse of the factored matrix; work holds n doubles. The
// caller has checked that no pivot was singular.
void zluinv(int64_t n, int64_t lda, double* A, const int64_t* ipvt, double* work);

}  // extern "C"
