// The crossproducts of one pattern's observations.
#pragma once
#include <cstdint>

struct KtlContext;

// One observation's entries: the design column each effect falls in with its
// value, then the dependents (centred when centring is on).
struct KtlEntries {
  int32_t count;
  int32_t* column;
  double* value;
};

// Reads the pattern's observations and accumulates X'X, the column sums, the
// sums of squares and the smallest and largest absolute values, with ABSORB
// groups absorbed; with centring the dependents enter less the first
// observation's values.
void ktlAccumulate(KtlContext* ctx, bool centring);
// Adds w times the outer product of the entries into the upper triangle.
void ktlAddEntries(double** rows, const KtlEntries& e, double w);
