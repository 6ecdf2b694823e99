// Likelihood-ratio confidence limits of the covariance parameters: where the
// profile likelihood (the other parameters refitted) or the estimated
// likelihood (the others at their estimates) falls by the chi-square(1)
// quantile. The CovParms table asks for them.
#pragma once
#include <cstdint>

struct TvlProcState;

struct CovLimitWork {
  int32_t side;        // -1 lower limits only, 0 both, 1 upper only
  int32_t offset;      // the covariance parameters' position in the point
  double* lower;       // (limit, probability) pairs by parameter; null when not asked for
  double* upper;
  // The search in progress.
  int32_t parm;
  int16_t profile;     // 1 profile limits, 0 estimated limits
  int16_t pad;
  double optimum;      // the fitted objective
  double target;       // the chi-square quantile
  int32_t evaluations;
  int32_t pad2;
};

// The first trial value of a one-sided search from estimate e: a standard
// error away when the variance sv is usable, else e + |e| (upper) or
// e - |e|/2 (lower), on the searched side whatever the sign of e, or 1e-4
// away from 0; never beyond the bound (the midpoint then).
double tvlCovLimitStart(double e, double sv, bool usable, int32_t side, double lower, double upper);
// The range a parameter is searched in: a correlation-type parameter (not a
// variance) of AR(1), ARH(1), CSH, ARMA(1,1), TOEPH, UNR, ANTE(1), code 19,
// and TOEP without a variance of its own, within -c .. c,
// c = 0.9999989463287873.
void tvlCovLimitRange(int32_t structCode, int32_t isVariance, int32_t blockHasVariance, double* lower, double* upper);

extern "C" {
// The limits of every free covariance parameter for the sides asked; 0, or
// 39 when 1 - alpha is too close to 1 for a quantile. The fitted state is
// unchanged afterwards.
int32_t tvlcovcl(TvlProcState* state, CovLimitWork* work);
}
