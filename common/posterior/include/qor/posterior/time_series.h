// Serial correlation of one series with missing values anywhere: the
// autocovariances with pair counts, autocorrelations with Bartlett standard
// errors, partial and inverse autocorrelations, and the cumulative
// white-noise statistics. The stateless routines work on the caller's arrays.
#pragma once
#include <cstdint>

extern "C" {

// Autocovariances at lags 0..maxLag (missing where no pair is complete) and
// their pair counts; with mean given the series is centred in place. Returns
// the number of present values (0 when acov[0] is missing); *acov0 gets acov[0].
int64_t ztsscov(double* series, int64_t n, int32_t maxLag, double* mean, double* acov, int64_t* pairs,
                double* acov0);
// Autocorrelations and (se not null) Bartlett standard errors. 0; -10 no
// autocovariance; -12 lag-0 autocovariance too small.
int32_t ztsscor(double* series, int64_t n, int32_t maxLag, double* mean, double* acov, int64_t* pairs,
                double* acf, double* se);
// Cumulative white-noise statistics (and p-values when p is not null); the
// smallest lag at which the statistic became missing, or maxLag; 0 when the
// test cannot be computed.
int32_t ztsslbw(const double* acf, const int64_t* pairs, int32_t maxLag, int64_t n, int32_t missingPresent,
                int32_t dfAdjust, double* q, double* p);
// Durbin-Levinson partial autocorrelations (pacf: 3(L+1) doubles, also work)
// and inverse autocorrelations at lags 1..L (iacf); 1 when not positive
// definite even after damping.
int32_t ztsspcr(double* acf, int64_t nObs, int32_t L, double* pacf, double* iacf, double* work);
// 1 when (1, r1, .., rm) is positive definite, else a damping factor in (0, 1).
double zposdef(const double* r, int32_t m, double* work);
int64_t lmin(int64_t a, int64_t b);

}  // extern "C"
