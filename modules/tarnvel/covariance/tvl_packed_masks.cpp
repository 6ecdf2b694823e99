// Parameter vectors and matrices against a singularity mask, and the validity
// test of category probabilities.
#include <cstring>

#include "covariance/tvl_packed.h"

extern "C" {

// Entries with mask '1' pair up in order, as next moves on for those alone: with mask "101",
// packed[1] belongs to full[2]. Mode 'u' scatters into full and leaves the unmasked entries as
// they were; other modes gather.
void tvlpup(double* full, double* packed, const char* mask, int64_t n, char mode, int16_t add, double scale) {
  int64_t next = 0;
  for (int64_t j = 0; j < n; j++) {
    if (mask[j] != '1') continue;
    if (mode == 'u')
      full[j] = add ? full[j] + scale * packed[next] : scale * packed[next];
    else
      packed[next] = add ? packed[next] + scale * full[j] : scale * full[j];
    next++;
  }
}

// With mask "101", row 1 of reduced (elements 1 and 2) lands in out at elements 3 and 5.
void tvlpupm(const double* reduced, double* out, const char* mask, int64_t n) {
  if (n > 0) std::memset(out, 0, 8 * (size_t)(n * (n + 1) / 2));
  int64_t r = 0;
  for (int64_t i = 0; i < n; i++) {
    if (mask[i] != '1') continue;
    const double* row = reduced + r * (r + 1) / 2;
    double* target = out + i * (i + 1) / 2;
    int64_t c = 0;
    for (int64_t j = 0; j <= i; j++)
      if (mask[j] == '1') target[j] = row[c++];
    r++;
  }
}

// Returns 1 for a failure, 0 otherwise.
int32_t tvlchpr(const double* p, int32_t n, int16_t ordered, double eps) {
  for (int32_t i = 0; i < n; i++)
    if (p[i] < eps || p[i] > 1.0 - eps) return 1;
  if (ordered)
    for (int32_t i = 1; i < n; i++)
      if (p[i] - p[i - 1] < eps) return 1;
  return 0;
}

}  // extern "C"
