// In-place reordering of parallel arrays by a permutation, walking its cycles.
#pragma once
#include <cstdint>

extern "C" {

// How the permutation p is applied to each array a.
enum { ZSM_PERMUTE_SCATTER = 0,   // a'[p[i]] = a[i]
       ZSM_PERMUTE_GATHER = 1 };  // a'[i] = a[p[i]]

// Applies p to count arrays of n 8-byte elements (doubles or int64), moving the
// elements at one position of every array together. Every entry of p is checked
// first: an array that is not a permutation of 0..n-1 is left as it was and the
// step ends as an internal error naming the routine. p is restored on return.
// Nothing happens for n <= 1 or a null p.
void zsmPermute(const char* routine, int64_t n, int64_t* p, int32_t direction, int32_t count,
                void* const* arrays);

// Only the check of zsmPermute (p is restored).
void zsmCheckPermutation(const char* routine, int64_t n, int64_t* p);
}
