// The sweep of the group's crossproducts [X Z y]'W[X Z y]: the fixed-effect
// sweeps give the residual df, the residual sum of squares and the log
// determinant of X'WX; the method-of-moments fits (TYPE1, TYPE2, TYPE3) go on
// through the random-effect columns on a copy and collect, per effect, its df,
// its sum of squares and the quadratic forms of the random-effect columns.
#pragma once
#include <cstdint>

struct NrvContext;
struct MemPool;

// What one sweep leaves. momDf has E entries and momQuadForms E rows of E + 1
// (E = fixed effects + random effects, fixed first; column E the response),
// both from the pool handed in; null without a method-of-moments fit.
struct NrvRwavResult {
  int32_t residualDfX;   // observations used - rank of X
  int32_t residualDfXZ;  // observations used - rank of [X Z], never negative
  double residualSsX;    // response diagonal after the X sweeps
  double residualSsXZ;   // response diagonal after the last sweep, never negative
  double logDetX;        // sum of log |pivot| over the swept X pivots
  double totalSs;        // response diagonal before any sweep (moments only)
  int32_t nEffects;      // E
  int32_t pad;
  double* momDf;
  double* momQuadForms;
};

// Sweeps A (packed, order nColsXZ + 1) in place through the X columns and
// fills out; status (nColsXZ + 1 bytes) receives '1' for every swept X pivot.
// With a method-of-moments estMethod the random-effect sweeps run on a copy.
void nrvrwavSweep(NrvContext* ctx, double* A, MemPool* pool, char* status, NrvRwavResult* out);

// The sweep of the group: nrvrwavSweep into the context's fields (residDf,
// residualSsX, logDetX, errorDf, errorSS, and with the moments totalSs,
// sourceDf, emsCoef), the status in sweepStatus.
void nrvrwav(NrvContext* ctx, double* A, MemPool* pool);
