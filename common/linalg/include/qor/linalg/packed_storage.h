// Conversions between packed symmetric storage (lower triangle by rows) and
// full row-major matrices.
#pragma once
#include <cstdint>

extern "C" {
// Packed symmetric S to the full n x n F, and the lower triangle of the trailing
// block of F (leading dimension ld) from row and column k-1 (k from 1) to n-1
// back to packed S; S may be the start of F.
void zmmovsr(const double* S, double* F, int64_t n);
void zmmovrs(const double* F, double* S, int64_t k, int64_t n, int64_t ld);
}
