// Rows of the inverse of the sparse bordered equations [C r; r' y'y] that the
// fit left factored: the tables of the random solution and of the solved
// equations, and the conditional predictions, read them one solve at a time.
#pragma once
#include <cstdint>

struct NrvContext;

// The fixed columns aliased with earlier ones, as the factorization cut them
// loose (one flag per fixed column into aliased, p entries).
void nrvSparseAliasedFixed(const NrvContext* ctx, char* aliased);

// b (nColsMmeY entries) = M^-1 e_k, M the bordered equations, n = nColsMme
// the response row. Returns t = d^2, d the response step's factor value:
// with v_j = (M^-1 e_j)[n], the solution of column j is -v_j / t and the
// generalized inverse of the equations C^-(k, j) = b[j] - v_k v_j / t (on the
// ratio scale when the residual variance is profiled). The factor holds an
// aliased fixed column cut loose: its b is its unit vector, which the
// callers drop, and it is 0 in every other column's b. t is 0 (b cleared)
// when the response pivot is not positive.
double nrvSparseInverseColumn(NrvContext* ctx, int64_t k, double* b);

// [X y]'V^-1[X y] (packed, order p + 1) from the factor of the final pass,
// on the scale of the equations the fit factored (the profiled ratios).
void nrvSparseBorderedCrossproduct(NrvContext* ctx, double* S);

// The generalized inverse of the equations (packed, order n = nColsMme, on
// the data scale) followed by the n solutions, into out (n(n+1)/2 + n
// doubles), an aliased fixed column's row and column 0. Returns 0, or 1
// (out cleared) when the response pivot is not positive.
int32_t nrvSparseInverse(NrvContext* ctx, double* out);
