// Serial dependence of a chain: autocorrelations at the requested lags, the
// effective sample size from the initial run of significant autocorrelations,
// and the Monte Carlo standard error of the mean that rests on it.
#include <cmath>

#include "qor/linalg/vector_kernels.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/posterior/time_series.h"
#include "qor/services.h"

namespace {

// Estimates how strongly successive draws hang together and what that costs in precision, with
// ztsscor given a copy of the draws in work so that x stays as it came. zmcmmcse builds on the
// other blocks: it takes the variance from the basic statistics or from zmcmess, so those must
// have run on the same chain first. Where no sample size was requested, it runs zmcmess itself.
bool AllEqual(const double* x, int64_t n) {
  for (int64_t i = 1; i < n; i++)
    if (x[i] != x[0]) return false;
  return true;
}

}  // namespace

extern "C" {

int32_t zmcmacor(const double* x, int64_t n, double* work, McmcAutocorr* b) {
  if (!b->on || n == 1) {
    for (int32_t i = 0; i < b->lagCount; i++) b->results[i] = qorMissing();
    return 0;
  }
  for (int64_t i = 0; i < n; i++) work[i] = x[i];
  double mean;
  ztsscor(work, n, (int32_t)b->maxLag, &mean, b->autocov, b->pairs, b->autocorr, b->stderrs);
  // The autocorr array is indexed by lag, starting at lag 0, so a requested lag beyond maxLag
  // gives a missing value instead of a read past the computed entries.
  for (int32_t i = 0; i < b->lagCount; i++)
    b->results[i] = b->lags[i] <= b->maxLag ? b->autocorr[b->lags[i]] : qorMissing();
  return 0;
}

int32_t zmcmess(const double* x, int64_t n, double* work, McmcEss* b, const McmcStats* stats) {
  if (!b->on) {
    b->meetsMinimum = 0;
    b->ess = b->time = b->efficiency = qorMissing();
    return 0;
  }
  int32_t code = 0;
  if (stats->on) {
    b->mean = stats->mean;
    b->variance = stats->variance;
  } else {
    const double mean = zvsum(x, n) / (double)n;
    double s = 0;
    for (int64_t i = 0; i < n; i++) s += (mean - x[i]) * (mean - x[i]);
    b->mean = mean;
    b->variance = n > 1 ? s / (double)(n - 1) : s;
  }
  if (std::isnan(b->variance) || std::isnan(b->mean)) {
    b->ess = b->time = b->efficiency = qorMissing();
    return 0;
  }
  double ess;
  // A chain is constant when all its draws are equal, whatever their scale.
  if (AllEqual(x, n)) {
    ess = 1;
  } else {
    // A chain of n draws has no pairs beyond lag n - 1: with maxLag 250, 1000 draws use 250 lags
    // and 100 draws use 99.
    const int64_t K = n > b->maxLag ? b->maxLag : n - 1;
    for (int64_t i = 0; i < n; i++) work[i] = x[i];
    ztsscor(work, n, (int32_t)K, &b->mean, b->autocov, b->pairs, b->autocorr, b->stderrs);
    int64_t m = 0;
    bool ended = false;
    for (int64_t k = 1; k <= K; k++) {
      const double r = b->autocorr[k], se = b->stderrs[k];
      // A lag is negligible below two standard errors or 0.01, whichever is smaller: an error of
      // 0.002 gives 0.004. A missing autocorrelation does not end the run, and the sum below
      // leaves it out.
      const double cut = std::isnan(se) ? 0.01 : std::fmin(2 * se, 0.01);
      if (!std::isnan(r) && std::fabs(r) < cut) {
        ended = true;
        break;
      }
      m = k;
    }
    if (!ended) {
      xpmlog(943, 5915, (double)K, b->label->length, b->label->text);
      code = 4;
    }
    // With 0.5 and 0.2 before the cut, S is 1 + 2 x 0.7 = 2.4, so 1200 draws are worth 500. An S
    // near 0 falls back to n instead of dividing by it.
    double S = 1;
    for (int64_t k = 1; k <= m; k++)
      if (!std::isnan(b->autocorr[k])) S += 2 * b->autocorr[k];
    ess = std::fabs(S) <= 1.110223024625157e-13 ? (double)n : (double)n / S;
  }
  if (ess < 0) {
    // A negative sum of autocorrelations gives no sample size.
    b->ess = b->time = b->efficiency = qorMissing();
    b->meetsMinimum = 0;
    return code;
  }
  b->ess = ess;
  b->time = (double)n / ess;
  b->efficiency = ess / (double)n;
  b->meetsMinimum = ess >= b->minimum ? 1 : 0;
  return code;
}

int32_t zmcmmcse(const double* x, int64_t n, double* work, McmcMcse* b, const McmcStats* stats, McmcEss* ess) {
  if (!b->on) {
    b->mcse = b->stddev = b->ratio = qorMissing();
    return 0;
  }
  for (int64_t i = 0; i < n; i++) work[i] = x[i];
  if (n == 1) {
    b->mcse = b->stddev = 0;
    b->ratio = qorMissing();
    return 0;
  }
  double V = qorMissing();
  if (stats->on)
    V = stats->variance;
  else if (ess->on)
    V = ess->variance;
  if (std::isnan(V)) {
    const double mean = zvsum(x, n) / (double)n;
    double s = 0;
    for (int64_t i = 0; i < n; i++) s += (mean - x[i]) * (mean - x[i]);
    V = s / (double)(n - 1);
  }
  if (std::isnan(V)) {
    b->mcse = b->stddev = b->ratio = qorMissing();
    return 0;
  }
  // The block is switched on for this call alone and lent this block's label, which zmcmess puts
  // in its warning. Both are restored, while ess->ess stays filled for the standard error below.
  if (!ess->on) {
    McmcLabel* saved = ess->label;
    ess->on = 1;
    ess->label = b->label;
    zmcmess(x, n, work, ess, stats);
    ess->on = 0;
    ess->label = saved;
  }
  if (V < 0) {
    b->mcse = b->stddev = 0;
    b->ratio = qorMissing();
    return 0;
  }
  b->mcse = std::isnan(ess->ess) || ess->ess < 0 ? qorMissing() : std::sqrt(V / ess->ess);
  b->stddev = std::sqrt(V);
  b->ratio = b->stddev == 0 || std::isnan(b->mcse) ? qorMissing() : b->mcse / b->stddev;
  return 0;
}

}  // extern "C"
