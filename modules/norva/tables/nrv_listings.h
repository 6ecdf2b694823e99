// Detail listings of vectors and matrices (packed symmetric matrices are the
// lower triangle by rows; dense ones row after row).
#pragma once
#include <cstdint>

extern "C" {
// "caption =", then the whole symmetric matrix, the rows indented by five blanks.
void nrvpsym(const char* caption, const double* a, int32_t n);
void nrvprec(const char* caption, const double* a, int32_t rows, int32_t columns);
// "caption =" and the elements on one line.
void nrvpvd(const char* caption, const double* v, int32_t n);
// Between two rulers, each element with the caller's format.
void nrvshsq(const char* format, const double* a, int32_t n);
void nrvshsym(const char* format, const double* a, int64_t length);
void nrvshnp(const char* format, const double* a, int32_t rows, int32_t columns);
}
