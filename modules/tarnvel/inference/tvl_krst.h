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
// The subject-wise producer for the forms the preparation above does not
// cover (any covariance structure, R-side statements, the final linearized
// model of a non-normal response), with W the inverse of the information of
// the covariance parameters: 0 with the record filled, -1 when the model is
// still outside it (not a pseudo-likelihood fit, a multinomial response,
// several profiled scales, a subject too large for the dense work), 2 when
// a subject cannot be loaded, 29 when a subject's V cannot be inverted.
int32_t KRSubAdjust(TvlProcState* state, int32_t mode);
// Fills the df-support record with a producer's P_i (first) and slots
// (second) of m parameters and combines them with W (packed m), the
// covariance of the covariance parameters: D_i = Phi P_i Phi and, for the
// Kenward-Roger methods, the adjusted covariance of the fixed effects in
// place of the state's. 0, or 1016.
int32_t tvlKrFinish(TvlProcState* state, double** first, double** second, int32_t m, double* W);
// count zeroed doubles of the BY group's pool (1016 ends the step when it
// is exhausted), and the fixed-effect solution over every design column.
double* tvlKrGroupDoubles(TvlProcState* state, int64_t count);
const double* tvlKrFixedSolution(TvlProcState* state);
// 1 when the df-support record holds the derivative matrices of the group.
int32_t tvlKrSatReady(const TvlProcState* state);
}
