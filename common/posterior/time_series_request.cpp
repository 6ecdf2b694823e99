// The serial-correlation request: any subset of the 24 result columns per
// lag in one run over a series.
#include <cmath>
#include <cstring>

#include "qor/distributions/normal.h"
#include "qor/posterior/time_series.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// Computes serial-correlation statistics of a series at lags 0 to a chosen maximum, column by
// column. ztssci turns the requested flags into needs and allocates the arrays they call for,
// ztsscc fills them and may run repeatedly on one request, and ztssct frees everything. A run
// trims missing ends, centres a copy if asked, gets covariances and correlations, then derives
// partial and inverse values, standard errors, tests and p-values. Results stay in the request,
// where a null column was not needed.
const uint8_t kDefaultColumns[] = {TSC_LAG, TSC_PAIRS, TSC_ACOV, TSC_ACF, TSC_ACF_SE, TSC_PACF,
                                   TSC_PACF_SE, TSC_IACF, TSC_IACF_SE, TSC_WN, TSC_WN_P};
const double kHuge = 1.3407807929943e154;

bool Wanted(const TsCorrRequest* r, int first, int last) {
  for (int i = first; i <= last; i++)
    if (r->flags[i]) return true;
  return false;
}

void* Get(TsCorrRequest* r, int64_t bytes) { return vmalcp_handler(r->pool, bytes, 0); }

void Release(TsCorrRequest* r, void** p) {
  if (*p) vmfree_handler(r->pool, *p, 0, 0);
  *p = nullptr;
}

void FreeArrays(TsCorrRequest* r) {
  Release(r, (void**)&r->lag);
  Release(r, (void**)&r->pairs);
  for (double*& c : r->column) Release(r, (void**)&c);
  Release(r, (void**)&r->work1);
  Release(r, (void**)&r->work2);
}

// Allocates the arrays the needs call for; false when one is missing.
bool AllocateArrays(TsCorrRequest* r, int32_t capacity) {
  const int64_t k = (int64_t)capacity + 1;
  bool ok = true;
  auto doubles = [&](int c) {
    r->column[c] = (double*)Get(r, 8 * k);
    ok = ok && r->column[c];
  };
  r->capacity = capacity;
  if (r->flags[TSC_LAG]) {
    r->lag = (int32_t*)Get(r, 4 * k);
    ok = ok && r->lag;
    if (r->lag)
      for (int64_t i = 0; i < k; i++) r->lag[i] = (int32_t)i;
  }
  if (r->needAcov) {
    r->pairs = (int64_t*)Get(r, 8 * k);
    ok = ok && r->pairs;
    doubles(TSC_ACOV);
  }
  if (r->needAcf) doubles(TSC_ACF);
  if (r->needPartial) {
    doubles(TSC_PACF);
    doubles(TSC_IACF);
    r->work1 = (double*)Get(r, 24 * k);
    r->work2 = (double*)Get(r, 24 * k);
    ok = ok && r->work1 && r->work2;
  }
  const int groups[3] = {TSC_ACF, TSC_PACF, TSC_IACF};
  // Each estimate is followed by its standard error and four columns computed from the two, so the
  // error is allocated if any of the five is wanted.
  for (int g : groups) {
    if (Wanted(r, g + 1, g + 5)) doubles(g + 1);
    for (int c = g + 2; c <= g + 5; c++)
      if (r->flags[c]) doubles(c);
  }
  if (r->needWhiteNoise) doubles(TSC_WN);
  // The log column is computed from the p-value column, so it needs both.
  if (r->flags[TSC_WN_P] || r->flags[TSC_WN_LOGP]) doubles(TSC_WN_P);
  if (r->flags[TSC_WN_LOGP]) doubles(TSC_WN_LOGP);
  return ok;
}

void FillMissing(double* v, int32_t k) {
  if (v)
    for (int32_t i = 0; i < k; i++) v[i] = qorMissing();
}

// Divides where the quotient cannot overflow, otherwise returns a bound with the right sign: -1
// over 1e-200 gives -kHuge. A zero denominator gives missing. ztsscc keeps missing inputs out.
double SafeRatio(double num, double den) {
  if (std::fabs(den) >= 1 || std::fabs(num) < std::fabs(den) * kHuge) return num / den;
  if (den == 0) return qorMissing();
  if (num == 0) return 0;
  return (num > 0) == (den > 0) ? kHuge : -kHuge;
}

}  // namespace

extern "C" {

int32_t ztssci(MemPool* pool, int32_t maxLag, uint8_t centre, const TsCorrOptions* options, TsCorrRequest** out) {
  if (!pool || !out) return -99;
  // The unsigned comparison turns a negative lag into a huge one and so rejects it as well.
  if ((uint32_t)maxLag > 715827882u) return -2;
  TsCorrRequest* r = (TsCorrRequest*)vmalcp_handler(pool, sizeof(TsCorrRequest), QOR_ALLOC_ZERO);
  if (!r) {
    int64_t figure[1] = {xmemdef()};
    xmemmsg(figure);
    *out = nullptr;
    return -1;
  }
  std::memset(r, 0, sizeof *r);
  r->pool = pool;
  r->centre = centre;
  r->mean = qorMissing();
  if (options && options->useFlags) {
    r->optionsGiven = 1;
    for (int i = 0; i < 24; i++) r->flags[i] = options->flags[i] ? 1 : 0;
  } else {
    for (uint8_t c : kDefaultColumns) r->flags[c] = 1;
  }
  // The ranges nest: columns from 3 on rest on the correlations, which rest on the covariances.
  // Partial and inverse values come from one call and share one need.
  r->needAcov = Wanted(r, 0, 23);
  r->needAcf = Wanted(r, 3, 23);
  r->needPartial = r->needInverse = Wanted(r, 9, 20);
  r->needWhiteNoise = Wanted(r, 21, 23);
  if (!AllocateArrays(r, maxLag)) {
    r->deficit += (uint64_t)xmemdef();
    int64_t figure[1] = {(int64_t)r->deficit};
    xmemmsg(figure);
    ztssct(&r);
    *out = nullptr;
    return -1;
  }
  *out = r;
  return 0;
}

void ztssct(TsCorrRequest** request) {
  if (!request || !*request) return;
  TsCorrRequest* r = *request;
  FreeArrays(r);
  vmfree_handler(r->pool, r, sizeof *r, 0);
  *request = nullptr;
}

int32_t ztsscc(TsCorrRequest* r, const double* series, int64_t length, int32_t dfAdjust, int32_t maxLag) {
  if (!r || !series || length < 1 || maxLag < 0) return -99;
  if (r->capacity < maxLag) {
    FreeArrays(r);
    if (!AllocateArrays(r, maxLag)) {
      r->deficit += (uint64_t)xmemdef();
      return -1;
    }
  }
  r->dfAdjust = dfAdjust;
  r->requestedLag = maxLag;
  const int32_t k1 = r->capacity + 1;
  // Results of an earlier run must go, so that lags this run does not reach read as missing.
  if (r->capacity > 0) {
    if (r->pairs) std::memset(r->pairs, 0, sizeof(int64_t) * k1);
    for (int c = TSC_ACOV; c <= TSC_WN_LOGP; c++) FillMissing(r->column[c], k1);
  }
  r->effectiveLag = 0;
  r->status = 0;
  int64_t first = 0, last = length - 1;
  while (first < length && std::isnan(series[first])) first++;
  // Must come before the backward scan, which relies on a present value to stop it.
  if (first == length) return -10;
  while (std::isnan(series[last])) last--;
  const int64_t n = last - first + 1;
  double* x;
  double* copy = nullptr;
  if (r->centre) {
    // The copy keeps the caller's series unchanged. Inner missing values stay in place, and the
    // count of present values is at least 1 because both ends are present.
    copy = (double*)Get(r, 8 * n);
    if (!copy) return -1;
    double sum = 0;
    int64_t present = 0;
    for (int64_t i = 0; i < n; i++) {
      copy[i] = series[first + i];
      if (!std::isnan(copy[i])) {
        sum += copy[i];
        present++;
      }
    }
    r->mean = sum / (double)present;
    for (int64_t i = 0; i < n; i++)
      if (!std::isnan(copy[i])) copy[i] -= r->mean;
    x = copy;
  } else {
    r->mean = 0;
    x = const_cast<double*>(series + first);
  }
  r->series = x;
  // Exits from here on go through finish, which frees the copy and clears series, since that
  // points into the copy or the caller's data.
  auto finish = [&](int32_t code) {
    if (copy) vmfree_handler(r->pool, copy, 8 * n, 0);
    r->series = nullptr;
    return code;
  };
  // A series of 5 values has lags up to 4; asking for 10 then leaves effectiveLag short and the
  // run returns 1.
  const int32_t L = (int32_t)lmin(n - 1, maxLag);
  r->effectiveLag = L;
  double* acf = r->column[TSC_ACF];
  double* acov = r->column[TSC_ACOV];
  if (r->needAcf) {
    // A centred series is centred already; the uncentred one is not changed.
    const int32_t rc = ztsscor(x, n, L, nullptr, acov, r->pairs, acf, r->column[TSC_ACF_SE]);
    if (rc != 0) return finish(rc == -12 ? -12 : -10);
  } else {
    double a0;
    if (ztsscov(x, n, L, nullptr, acov, r->pairs, &a0) < 1) return finish(-10);
  }
  const int64_t N = r->pairs[0];
  const double* scan = r->needAcf ? acf : acov;
  for (int32_t d = 0; d < L; d++)
    if (std::isnan(scan[d])) {
      // Results end before the first missing lag: one at lag 3 gives 2, one at lag 0 gives -1,
      // which skips the derived columns.
      r->effectiveLag = d - 1;
      break;
    }
  const int32_t eff = r->effectiveLag;
  double* pacf = r->column[TSC_PACF];
  double* iacf = r->column[TSC_IACF];
  if (r->needPartial && eff >= 0) {
    // The inverse values are written from lag 1 on, hence iacf + 1; lag 0 gets its fixed 1 below.
    if (ztsspcr(acf, N, eff, r->work1, iacf + 1, r->work2) == 0) {
      for (int32_t k = 0; k <= eff; k++) pacf[k] = r->work1[k];
      pacf[0] = qorMissing();
      iacf[0] = 1;
    } else {
      FillMissing(pacf, k1);
      FillMissing(iacf, k1);
    }
  }
  const int groups[3] = {TSC_ACF, TSC_PACF, TSC_IACF};
  // Starts at 1 because ztsscor already received the error column of the first group. N 100 gives
  // 0.1 at the lags after 0.
  for (int g = 1; g < 3; g++) {
    double* se = r->column[groups[g] + 1];
    const double* est = r->column[groups[g]];
    if (!se || !est) continue;
    for (int32_t k = 0; k <= eff; k++) se[k] = 1 / std::sqrt((double)N);
    se[0] = qorMissing();
    for (int32_t k = eff; k >= 0 && std::isnan(est[k]); k--) se[k] = qorMissing();
  }
  if (r->needWhiteNoise && eff >= 0)
    ztsslbw(acf, r->pairs, eff, n, N < n ? 1 : 0, dfAdjust, r->column[TSC_WN], r->column[TSC_WN_P]);
  for (int32_t k = 0; k <= eff; k++) {
    for (int g : groups) {
      const double* est = r->column[g];
      const double* se = r->column[g + 1];
      if (!se) continue;
      double* ind = r->column[g + 2];
      double* nor = r->column[g + 3];
      double* p = r->column[g + 4];
      double* lp = r->column[g + 5];
      const double E = est ? est[k] : qorMissing(), F = se[k];
      double vInd = qorMissing(), vNor = qorMissing(), vP = qorMissing(), vLp = qorMissing();
      if (!std::isnan(E) && !std::isnan(F)) {
        // 1 or -1 marks an estimate more than two standard errors from zero: 0.3 with error 0.1
        // gives 1.
        vInd = E - 2 * F > 0 ? 1 : (E + 2 * F < 0 ? -1 : 0);
        const double Z = SafeRatio(E, F);
        if (!std::isnan(Z)) {
          vNor = Z;
          vP = 2 * (1 - zprbnrm(std::fabs(Z)));
          vLp = vP <= 0 ? qorMissing() : -std::log10(vP);
        }
      }
      if (ind) ind[k] = vInd;
      if (nor) nor[k] = vNor;
      if (p) p[k] = vP;
      if (lp) lp[k] = vLp;
    }
    if (r->column[TSC_WN_LOGP]) {
      const double p = r->column[TSC_WN_P][k];
      r->column[TSC_WN_LOGP][k] = std::isnan(p) || p <= 0 ? qorMissing() : -std::log10(p);
    }
  }
  // Clamping comes last, so the columns above were derived from the unclamped values. Status 2
  // records it, but a run with too few lags replaces it by 1 below.
  if (r->needAcf)
    for (int32_t k = 0; k <= L; k++) {
      if (acf[k] > 1) {
        acf[k] = 1;
        r->status = 2;
      } else if (acf[k] < -1) {
        acf[k] = -1;
        r->status = 2;
      }
    }
  if (eff >= r->requestedLag) return finish(0);
  r->status = 1;
  return finish(1);
}

}  // extern "C"
