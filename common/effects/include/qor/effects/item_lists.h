// Membership, multiplicity, comparison and join of fixed-width item lists:
// n items of w bytes one after another, equal when their bytes are equal.
#pragma once
#include <cstdint>

// Comparison codes of zlstcmp and zlstcmpMul.
enum : int32_t {
  QOR_LIST_EQUAL = 0, QOR_LIST_FIRST_IN_SECOND = -1, QOR_LIST_SECOND_IN_FIRST = 1,
  QOR_LIST_UNRELATED = 999,
};

// Index of the first item equal to item; n when none is.
int32_t zlstmem(const void* list, int32_t n, const void* item, int32_t w);
// How many items equal item.
int32_t zlstmul(const void* list, int32_t n, const void* item, int32_t w);
// Set comparison (repeats of A counted as they stand).
int32_t zlstcmp(const void* a, int32_t na, const void* b, int32_t nb, int32_t w);
// Multiset comparison.
int32_t zlstcmpMul(const void* a, int32_t na, const void* b, int32_t nb, int32_t w);
// Equal pairs (j, k) in order of j then k, into outA and outB (either may be null).
int32_t zlstjn(const void* a, int32_t na, int32_t* outA, const void* b, int32_t nb,
               int32_t* outB, int32_t w);
// Index of the first of the first n names of a packed name list with that
// length and bytes; n when none.
int32_t zlstmel(const void* names, int32_t n, const char* name, int32_t len);
