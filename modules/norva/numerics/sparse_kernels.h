// Helpers shared by the routines of the sparse symmetric package.
#pragma once
#include <cstdint>

#include "qor/sparse/permutation.h"

namespace zslu {

// Shell sort ascending, gaps halving from count/2 down to 1. With values, every
// swap of two keys swaps the values at the same positions (and, with second, the
// values there too).
void shellSort(int64_t* keys, int64_t count, double* values = nullptr, double* second = nullptr);

// The in-place reorderings of a vector by a permutation array, walking its
// cycles (the common permutation routine of the sparse package). Every entry is
// checked first: an array that is not a permutation of 0..n-1 is left as it was
// and the step ends as an internal error naming the routine. Nothing happens for
// n <= 1 or a null array.
inline void scatterByPermutation(const char* routine, int64_t n, int64_t* p, double* v) {  // v'[p[i]] = v[i]
  void* arrays[1] = {v};
  zsmPermute(routine, n, p, ZSM_PERMUTE_SCATTER, 1, arrays);
}
inline void gatherByPermutation(const char* routine, int64_t n, int64_t* p, double* v) {  // v'[i] = v[p[i]]
  void* arrays[1] = {v};
  zsmPermute(routine, n, p, ZSM_PERMUTE_GATHER, 1, arrays);
}
// Only the check (the array is restored).
inline void checkPermutation(const char* routine, int64_t n, int64_t* p) { zsmCheckPermutation(routine, n, p); }

// Sum over positions from..to-1 of values[k] * x[F[k]], in eight partial sums
// over blocks of eight, then the remainder.
double rowDot(const int64_t* F, const double* values, int64_t from, int64_t to, const double* x);

// Position of the entry with index target in factor row row, or -1. The search
// stops at the first index not below target.
int64_t findInRow(const int64_t* F, int64_t row, int64_t target);

}  // namespace zslu
