// The storage of the Hessian in the random effects when a model has no
// SUBJECT= effect: its one subject holds every random effect, so its
// Hessian H is held as a sparse matrix and factored sparsely, or by its
// diagonal when no observation and no G block couples two effects. The
// Newton steps, the log determinant, the implicit derivatives, the traces of
// the log-determinant derivative and the prediction variances then go
// through that factor.
#pragma once
#include <cstdint>

#include "qor/sparse/zsm.h"

struct TvlProcState;

enum : int32_t {
  TVL_LAP_STORE_MISSING = 0,   // the sparse matrix could not be had: no subject is inverted
  TVL_LAP_STORE_SPARSE = 1,    // H factored as a sparse matrix
  TVL_LAP_STORE_DIAGONAL = 2,  // H by its diagonal (when G is diagonal too)
  TVL_LAP_STORE_BLOCK = 3,     // H in its block form (tvl_lap_block.h)
};

struct TvlLapBlockFactor;

struct TvlLapSparseSet {
  int32_t storageMode;
  int16_t haveFactor;      // hessianZsm holds the factor of the last inverted H
  int16_t inverseDue;      // the converged factor's dense inverse is not formed yet
  ZsmMatrix hessianZsm;
  // The pattern of hessianZsm: the packed positions of its elements
  // ascending and the slot of each in its values, so that the next H of
  // the same pattern refills the values and keeps the ordering and the
  // symbolic factor (null until the first factor).
  int64_t patternCount;
  int64_t* patternAt;
  int64_t* patternSlot;
  // The block form, while the storage is TVL_LAP_STORE_BLOCK.
  TvlLapBlockFactor* block;
  // The observations in the order of the packed positions of the elements
  // of H they reach (the last two effects each loads), so that summing H
  // walks its memory forward instead of at random; and each observation's
  // second derivative, kept for that pass (observations values each; null
  // when memory was short: H is summed in data order).
  int64_t* hessianOrder;
  double* secondDerivs;
};

// The sparse factor of the Newton steps' H skips the dense inverse. The
// converged step marks it due: the gradient and the fit's results work on
// the factor, and the dense inverse is formed when a reader asks for it.
// True, or false when the step has no factor.
bool tvlLapCompleteStoredInverse(TvlProcState* s);
// The due dense inverse of the last converged factor into hInv and the
// subject's inverses (nothing when none is due): true, or false when a
// solve fails (the inverses are left as they were).
bool tvlLapStoredInverseNow(TvlProcState* s);

// After tvlLapSetup: the sparse set of a Laplace fit without a SUBJECT=
// effect, unless DENSE is given (the work's sparseSet stays null then). 0,
// or 1016 when memory is short.
int32_t tvlLapChooseStorage(TvlProcState* s);
// Whether the fit takes the sparse set: Laplace, one subject of every
// effect, at least two of them, not multinomial and not DENSE.
struct TvlLapWork;
bool tvlLapSparseStorageWanted(const TvlProcState* s, const TvlLapWork* w);
// Whether the storage is the diagonal one at the current point.
bool tvlLapDiagonalStorage(const TvlProcState* s);
// InvertHessian under the sparse set (same results: H^-1 into hInv, the
// Newton step, -log det H, or NaN; storage 0 gives NaN and leaves H).
double tvlLapInvertStored(TvlProcState* s, int32_t newton);
// Whether the packed dense inverse of a Hessian of order q can be held:
// q(q+1)/2 below 0.98 x 2^53.
bool tvlLapDenseInverseFits(int64_t q);
// The implicit derivatives D = R H^-1 (m rows of q) through the factor of
// the sparse set; false when the point has no usable factor (the caller
// forms them densely).
bool tvlLapStoredSolveRows(TvlProcState* s, const double* R, double* D, int64_t m);
// tr(H^-1 B) for the packed symmetric B through the factor, or NaN when
// the trace fails; false when there is no usable factor.
bool tvlLapStoredTrace(TvlProcState* s, const double* B, double* trace);
// The same for B by its elements at the packed positions at (ascending):
// false when the factor is not the block form's (the caller forms B whole).
bool tvlLapStoredTracePattern(TvlProcState* s, const int64_t* at, const double* value, int64_t count, double* trace);
// Whether the elements of H^-1 are read one at a time from the block
// form's selected inverse in place of the due dense inverse: the last
// converged factor is the block form's, its dense inverse is not formed
// yet and its selected inverse could be had. The elements at the pairs of
// effects an observation loads are lookups; the work and memory are those
// of the factor, not of q^2.
bool tvlLapSelectedInverse(TvlProcState* s);
// Element (i, j) of H^-1 once tvlLapSelectedInverse is true.
double tvlLapSelectedInverseAt(const TvlProcState* s, int64_t i, int64_t j);
// The packed H^-1 of the one subject for its prediction variances, from
// the factor: null (catalog 839 message 868, the return code raised to 4)
// when the dense inverse is too large or cannot be had. Dense storage
// gives the subject's stored inverse.
const double* tvlLapPredictionInverse(TvlProcState* s, int64_t subject);
