// Wide build of WhichSet: four elements per comparison on AVX2 processors;
// the generic build answers on others.
#include "subjects/nrv_subject_helpers.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

__attribute__((target("avx2"))) int32_t nrvWhichSetWide(const double* a, int64_t n) {
  const __m256d one = _mm256_set1_pd(1.0);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int mask = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(a + i), one, _CMP_EQ_OQ));
    if (mask) return (int32_t)(i + __builtin_ctz((unsigned)mask));
  }
  for (; i < n; i++)
    if (a[i] == 1.0) return (int32_t)i;
  return -1;
}
#else
int32_t nrvWhichSetWide(const double* a, int64_t n) { return nrvWhichSetGeneric(a, n); }
#endif
