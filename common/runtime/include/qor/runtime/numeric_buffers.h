// Fill and scan helpers on small numeric and byte buffers.
#pragma once
#include <cstdint>

extern "C" {
// Stores value into the first n doubles; nothing for n <= 0.
void vzfdl(double* vector, int32_t n, double value);
// 1 when each of the n bytes equals value (as an unsigned byte), else 0; 1 for n <= 0.
int32_t vzatl(int32_t value, const void* buffer, int32_t n);
// 1 when one of the first n doubles is a NaN (every missing value is one).
int32_t wzmisn(const double* vector, int32_t n);
int32_t qkMissArray(const double* vector, uint64_t n);
// Larger (a when equal) and smaller (b when equal) of two integers.
int32_t max(int32_t a, int32_t b);
int32_t min(int32_t a, int32_t b);
}
