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

#include "qor/mempool.h"

// The request record of ztssci: byte 0 says whether the flags are used, the
// other 24 ask for the result columns (lag, pairs, autocovariance,
// autocorrelation with its standard error, indicator, normalized value,
// p-value and log p-value, the same six for the partial and the inverse
// autocorrelations, the white-noise statistic with its p-value and log
// p-value).
struct TsCorrOptions {
  uint8_t useFlags;
  uint8_t flags[24];
};

// Result columns, numbered as the request flags from 0.
enum TsCorrColumn {
  TSC_LAG = 0, TSC_PAIRS, TSC_ACOV, TSC_ACF, TSC_ACF_SE, TSC_ACF_IND, TSC_ACF_NORM, TSC_ACF_P, TSC_ACF_LOGP,
  TSC_PACF, TSC_PACF_SE, TSC_PACF_IND, TSC_PACF_NORM, TSC_PACF_P, TSC_PACF_LOGP,
  TSC_IACF, TSC_IACF_SE, TSC_IACF_IND, TSC_IACF_NORM, TSC_IACF_P, TSC_IACF_LOGP,
  TSC_WN, TSC_WN_P, TSC_WN_LOGP
};

// A serial-correlation request: created by ztssci in the caller's pool, run
// by ztsscc on any number of series, destroyed by ztssct.
struct TsCorrRequest {
  MemPool* pool;
  uint64_t deficit;        // memory short, for the host's message
  int32_t capacity;        // largest lag the arrays hold
  uint8_t optionsGiven;
  uint8_t flags[24];
  uint8_t centre;
  uint8_t needAcov, needAcf, needPartial, needInverse, needWhiteNoise;
  double mean;
  int32_t* lag;
  int64_t* pairs;
  double* column[24];      // the double columns by TsCorrColumn (entries 0 and 1 unused)
  double* work1;           // 3 (capacity + 1) each
  double* work2;
  int32_t dfAdjust;
  double* series;
  int32_t requestedLag;
  int32_t effectiveLag;
  int32_t status;          // 0; 1 fewer lags than requested; 2 an autocorrelation clipped
};

extern "C" {

// 0; -99 pool or out null; -2 maxLag too large; -1 memory short.
int32_t ztssci(MemPool* pool, int32_t maxLag, uint8_t centre, const TsCorrOptions* options, TsCorrRequest** out);
// 0; 1 fewer lags than requested; -99 bad arguments; -1 memory; -10 no data;
// -12 degenerate variance.
int32_t ztsscc(TsCorrRequest* request, const double* series, int64_t length, int32_t dfAdjust, int32_t maxLag);
void ztssct(TsCorrRequest** request);

}  // extern "C"
