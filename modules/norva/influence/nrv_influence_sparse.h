// The members of a deletion set leave the sparse mixed model equations of
// the fit, for a refit without them.
#pragma once
#include <cstdint>

struct NrvContext;

// Subtracts the weighted products of the m records (storage positions) that
// the fit used from the equations' values. record: one observation record;
// row: p + q + 1 doubles; nonZero: p + q + 1 ints. 0, or 1 when a product of
// a member has no entry (the full data summed it to zero): the equations are
// then not those of the data without the members.
int32_t InfluenceSparseRemove(NrvContext* ctx, const int32_t* records, int32_t m, double* record, double* row,
                              int32_t* nonZero);
