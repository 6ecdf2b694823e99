// Debug listings of vectors and matrices on the print destination: named
// listings (a caption, then the elements) and bordered listings (rule lines
// around rows printed through the caller's element format).
#pragma once
#include <cstdint>

extern "C" {
// The full matrix of a packed lower triangle of order n, both triangles.
void tvlpsym(const char* name, const double* packed, int32_t n);
// r rows of c elements of a row-major matrix.
void tvlprec(const char* name, const double* a, int32_t r, int32_t c);
// The n elements of a vector on one line.
void tvlpvd(const char* name, const double* v, int32_t n);
// Bordered listings; each returns 0.
int32_t tvlshsq(const char* format, const double* a, int64_t n);
int32_t tvlshsym(const char* format, const double* packed, int64_t m);
int32_t tvlshnp(const char* format, const double* a, int64_t r, int64_t c);
}
