// Pieces shared by the generic and the processor-specific kernel forms.
#pragma once
#include <cstdint>

namespace zvk {
double innerGeneric(const double* x, const double* y, int64_t n);
// x'y by BLAS in pieces of at most ZV_DOT_BLAS_PIECE, summed in order: OpenBLAS
// shares a longer dot product out over its own threads, whose number (the
// processors the process may run on) would then decide the bits.
double blasDot(const double* x, const double* y, int64_t n);
double dotj1(const double* x, int64_t sx, const double* y, int64_t n);
double dotjj(const double* x, int64_t sx, const double* y, int64_t sy, int64_t n);
double dotss(const double* pa, int64_t i, const double* pb, int64_t j, int64_t n);
double columnTail(const double* diag, int64_t k, const double* y, int64_t from, int64_t n);
double asumj(const double* x, int64_t sx, int64_t n);
double amxj(const double* x, int64_t sx, int64_t n);
double scaledSquares(int64_t n, int64_t sx, const double* x, double c, double d);
}  // namespace zvk
