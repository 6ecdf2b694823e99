// Householder QR with column pivoting of k vectors (rows idx of A, n columns);
// the rows become R P', a basis that depends only on the span.
#pragma once
#include <cstdint>

extern "C" {
// Returns the count of steps whose pivot column norm was at most tol; -1 when k > n.
int32_t modqrd(int32_t k, int32_t n, const int32_t* idx, int32_t* piv, double* A, double* qraux, double tol,
               double* work, double* t);
}
