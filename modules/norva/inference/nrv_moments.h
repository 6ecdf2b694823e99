// Method-of-moments estimates of the variance components (METHOD=TYPE1,
// TYPE2, TYPE3): the moment equations, the error term of every source and
// the analysis-of-variance table with its expected mean squares.
#pragma once
#include <cstdint>

struct NrvContext;

// Sources: f fixed effects, then r random effects, then the residual.
struct NrvMomentsInput {
  int32_t f, r;
  int32_t type;            // 1, 2, 3
  double* emsCoef;         // (f + r) rows of f + r + 1: coefficients (j >= i), then SS; normalised in place
  const double* sourceDf;  // f + r
  double errorSS, errorDf;
  double sweepTol, residVarMin;
};

// Results, in arrays of the caller.
struct NrvMomentsResult {
  double* theta;        // r + 1: ratios sigma2_k / sigma2_e, then sigma2_e
  double* sigma2;       // r + 1: the components on the data scale, then sigma2_e
  double* w;            // (f + r) x (r + 1): error-term coefficients, residual last
  int32_t* codes;       // f + r: r residual, 0..r-1 one random source, negative synthesised
  double* denMs;        // f + r: denominator mean square
  double* denDf;        // f + r: its degrees of freedom
  double* fValue;       // f + r (missing when not defined)
  double* probF;        // f + r
  double sigma2e;
  int32_t negative;     // a component below -residVarMin
};

// Returns 0, or 1 when the moment equations cannot be solved.
int32_t nrvMomentsSolve(NrvMomentsInput* in, NrvMomentsResult* out);

// The two text columns. names: f + r effect names; the area of `width`
// bytes is filled with blanks first. Return the length used, -1 when the
// text does not fit.
int32_t nrvEmsText(const NrvMomentsInput* in, const char* const* names, int32_t source, int32_t withCoef,
                   double df, char* area, int32_t width);
int32_t nrvErrorTermText(const NrvMomentsInput* in, const NrvMomentsResult* res, const char* const* names,
                         int32_t source, char* area, int32_t width);

extern "C" {
int32_t nrvaov(NrvContext* ctx);
}
