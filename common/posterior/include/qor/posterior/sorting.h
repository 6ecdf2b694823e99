// Orderings of double arrays for the posterior-sample summaries: an in-place
// quicksort with an optional companion array, its insertion sort, a sort that
// removes repeats, and order statistics by partial sort. None allocates or
// logs; the values must hold no NaN.
#pragma once
#include <cstdint>

extern "C" {

// Sorts values[first..last] ascending, companion (or null) carried along.
// 0; 1 when a pending stretch does not fit the stack (left partly sorted).
int32_t zsdzqsrt(double* values, double* companion, int64_t first, int64_t last);
// Straight insertion sort of values[first..last].
void zsdzisrt(double* values, double* companion, int64_t first, int64_t last);
// With [first, i-1] sorted, stores value (and companion value) so that
// [first, i] is sorted; stable.
void zinsrt(double* values, double* companion, int64_t first, int64_t i, double value, double companionValue);
// Sorts the *count values ascending, keeps the distinct ones in front and sets
// *count to their number; returns the largest value. *count >= 1.
double sortuniqued(double* values, int32_t* count);

// Order statistics x(p) and x(p+1) at ascending 0-based positions, by partial
// sort of values (permuted in place, weights and records moved along).
// 0; -1 invalid arguments; -2 weights summing to 1e-12 or less.
int32_t zqpsort(int64_t n, double* values, double* weights, int32_t positionCount, const double* positions,
                double* lower, double* upper, void* records, int32_t recordLength, void* swapBuffer);
// The same with a single extreme-value cycle over the whole array.
int32_t zqpsort_qornobs(int64_t n, double* values, double* weights, int32_t positionCount,
                        const double* positions, double* lower, double* upper, void* records,
                        int32_t recordLength, void* swapBuffer);

}  // extern "C"
