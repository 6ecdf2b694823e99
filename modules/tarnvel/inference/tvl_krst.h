// The Satterthwaite and Kenward-Roger preparation of a BY group.
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
// Fills the df-support record (DDFM code 4 and above) for normal models with
// variance-component or unstructured G-side blocks fitted by
// pseudo-likelihood with a profiled scale: 0 (also when the model has
// another form, the record then staying empty), 2 when a subject
// cannot be loaded, 29 when a subject's V is not positive definite, 1016
// when memory runs out.
int32_t tvlkrst(TvlProcState* state);
// 1 when the df-support record holds the derivative matrices of the group.
int32_t tvlKrSatReady(const TvlProcState* state);
}
