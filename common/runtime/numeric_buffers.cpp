// Fill and scan helpers on small numeric and byte buffers.
#include "qor/runtime/numeric_buffers.h"

extern "C" {

void vzfdl(double* vector, int32_t n, double value) {
  for (int32_t i = 0; i < n; ++i) vector[i] = value;
}

int32_t vzatl(int32_t value, const void* buffer, int32_t n) {
  if (n <= 0) return 1;
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  for (int32_t i = 0; i < n; ++i)
    if ((int32_t)p[i] != value) return 0;
  return 1;
}

int32_t wzmisn(const double* vector, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (vector[i] != vector[i]) return 1;
  return 0;
}

int32_t qkMissArray(const double* vector, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (vector[i] != vector[i]) return 1;
  return 0;
}

int32_t max(int32_t a, int32_t b) { return a >= b ? a : b; }
int32_t min(int32_t a, int32_t b) { return a < b ? a : b; }

}  // extern "C"
