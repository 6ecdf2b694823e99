// Asymptotic covariance of the covariance parameters: the information
// matrix from the final derivative terms, its inverse, the change to the
// reported scale of a profiled residual variance, and the AsyCov and
// AsyCorr tables.
#pragma once
#include <cstdint>

#include "estimation/nrv_estimation.h"

struct NrvContext;

struct NrvAsyInput {
  int32_t c;                  // optimized parameters
  int32_t profiled;           // profileMode 2 or 3: theta[c] is the residual variance
  const double *gradTrace, *gradQuad, *gradReml;  // c each
  const double *hessTrace, *hessQuad, *hessReml;  // packed c each
  int32_t remlTerm, fisherScoring, scoringSign, sparseMme;
  int32_t iterated, needInfo, mivque0, momentsType, methodCode;
  int32_t ml;                 // ordinary likelihood
  double obsUsed, residDf;
  double residVarMin, sweepTol;
  double varianceFloor;         // of the residual variance, on the response's scale
  const double *lowerBounds, *upperBounds;
  const uint8_t* held;        // or null
  int32_t residualHeld;
  const int32_t* profileScale;  // per parameter: 0 unchanged, 1 times s, 2 times sqrt(s)
  int32_t ddfNeedsMatrix;     // Satterthwaite, Kenward-Roger or ANOVAF
  int32_t optEndedNormally;
};

struct NrvAsyResult {
  double* asyCov;             // packed e
  char* status;               // e bytes
  int32_t e;
  int32_t freeCount;
  int32_t rank;
  double nstar;
  double logDetInfo;
  int32_t transformed;        // the information was moved to the data scale before the inverse
};

// Forms and inverts the information matrix; theta (e values) and thetaPrev
// are moved to the reported scale. work: 2 e^2 + 4 e doubles.
void nrvAsyCompute(const NrvAsyInput* in, double* theta, double* thetaPrev, NrvAsyResult* out, double* work);

// A parameter on a bound (within residVarMin) or held.
int32_t nrvAsyAtBound(const NrvAsyInput* in, const double* theta, int32_t i);

// AsyCorr from AsyCov in place (packed e).
void nrvAsyCorrelation(double* a, int32_t e, double residVarMin);

extern "C" {
int32_t nrvasy(NrvContext* ctx);
}
