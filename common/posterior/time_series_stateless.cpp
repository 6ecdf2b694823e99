// The stateless serial-correlation routines.
#include <cmath>

#include "qor/distributions/chisq_f_t.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/posterior/time_series.h"
#include "qor/status.h"

namespace {

// Computes autocovariances, autocorrelations with standard errors, Ljung-Box statistics, and
// partial and inverse autocorrelations from caller-supplied arrays, keeping no state between
// calls. ztsscor runs ztsscov and scales its result; the acf and pairs it fills are the inputs
// ztsslbw expects, and ztsspcr takes the acf. ztsspcr first has zposdef test whether the
// correlations are positive definite and damps them if not. Missing values are NaN on input, and a
// lag without a usable value is reported as qorMissing().
const double kTiny = 1.491668147e-154;
const double kHuge = 1.3407807929943e154;

// Autocovariances of a series without missing values, kLagBlock lags at a
// time: each lag keeps its own sum over j in ascending order, as the lag-by-lag
// loop does, so the results are the same bits, but the independent sums run
// side by side. Returns the first lag not done.
constexpr int64_t kLagBlock = 16;

// Needs a series without NaN. With n = 100 and maxLag = 20 it does lags 0 to 15 and returns 16,
// because a second block would reach lag 31; ztsscov finishes lags 16 to 20.
int64_t CompleteAutocovariances(const double* x, int64_t n, int32_t maxLag, double* acov,
                                int64_t* pairs) {
  int64_t lag = 0;
  for (; lag + kLagBlock - 1 <= maxLag && lag + kLagBlock - 1 < n; lag += kLagBlock) {
    double sum[kLagBlock] = {0};
    const int64_t common = n - (lag + kLagBlock - 1);  // j range every lag of the block has
    for (int64_t j = 0; j < common; j++) {
      const double a = x[j];
      const double* b = x + j + lag;
      // Unrolled so that the sums stay in registers.
#pragma GCC unroll 16
      for (int64_t k = 0; k < kLagBlock; k++) sum[k] += a * b[k];
    }
    for (int64_t k = 0; k < kLagBlock; k++) {
      // Lag + k still lacks 15 - k products after the shared range. Adding them last keeps j
      // ascending within each sum, which the bit-for-bit match depends on.
      for (int64_t j = common; j + lag + k < n; j++) sum[k] += x[j] * x[j + lag + k];
      acov[lag + k] = sum[k] / (double)n;
      pairs[lag + k] = n - lag - k;
    }
  }
  return lag;
}

}  // namespace

extern "C" {

int64_t lmin(int64_t a, int64_t b) { return a < b ? a : b; }

// Ratio that neither overflows nor divides by zero.
static double SafeRatio(double num, double den) {
  // With num = 1e200 and den = 1e-10 the quotient would exceed kHuge, so the result saturates at
  // kHuge with the sign of the quotient.
  if (std::fabs(den) >= 1 || std::fabs(num) < std::fabs(den) * kHuge) return num / den;
  if (den == 0) return qorMissing();
  if (num == 0) return 0;
  return (num > 0) == (den > 0) ? kHuge : -kHuge;
}

// A non-null mean makes this centre x in place, so the caller's series is changed; a null mean
// uses x as it stands. With a mean and fewer than two values it returns early, leaving *mean, acov
// and pairs unwritten.
int64_t ztsscov(double* x, int64_t n, int32_t maxLag, double* mean, double* acov, int64_t* pairs,
                double* acov0) {
  int64_t count = 0;
  if (mean) {
    double sum = 0;
    for (int64_t i = 0; i < n; i++)
      if (!std::isnan(x[i])) {
        sum += x[i];
        count++;
      }
    if (count < 2) {
      if (acov0) *acov0 = qorMissing();
      return count;
    }
    *mean = sum / (double)count;
    for (int64_t i = 0; i < n; i++)
      if (!std::isnan(x[i])) x[i] -= *mean;
  } else {
    for (int64_t i = 0; i < n; i++)
      if (!std::isnan(x[i])) count++;
  }
  int64_t first = 0;
  if (count == n) first = CompleteAutocovariances(x, n, maxLag, acov, pairs);
  for (int64_t lag = first; lag <= maxLag; lag++) {
    double sum = 0;
    int64_t complete = 0, broken = 0;
    for (int64_t j = 0; j + lag < n; j++) {
      const double a = x[j], b = x[j + lag];
      if (std::isnan(a) || std::isnan(b)) {
        broken++;
      } else {
        sum += a * b;
        complete++;
      }
    }
    if (complete > 0) {
      // The divisor depends on the lag. For n = 5 with only x[2] missing, lag 1 has two complete
      // and two broken pairs and divides by 2, while lag 3 has two complete pairs and none broken
      // and divides by 5.
      if (broken == 0) {
        acov[lag] = sum / (double)n;
        pairs[lag] = n - lag;
      } else {
        acov[lag] = sum / (double)complete;
        pairs[lag] = complete;
      }
    } else {
      acov[lag] = qorMissing();
      pairs[lag] = 0;
    }
  }
  if (acov0) *acov0 = acov[0];
  return std::isnan(acov[0]) ? 0 : count;
}

int32_t ztsscor(double* x, int64_t n, int32_t maxLag, double* mean, double* acov, int64_t* pairs, double* acf,
                double* se) {
  double a0;
  const int64_t count = ztsscov(x, n, maxLag, mean, acov, pairs, &a0);
  // Must come before acov[0] is read, since ztsscov may have returned without filling it.
  if (count < 1 || (mean && count < 2)) return -10;
  acf[0] = 1;
  if (se) se[0] = 0;
  if (!std::isnan(acov[0]) && acov[0] < kTiny) return -12;
  for (int32_t i = 1; i <= maxLag; i++)
    acf[i] = std::isnan(acov[i]) ? qorMissing() : SafeRatio(acov[i], acov[0]);
  if (se && maxLag >= 1) {
    const double rootN = std::sqrt((double)n);
    se[1] = 1 / rootN;
    // Bartlett's formula: h grows to 1 + 2 * (sum of squared acf up to lag i) and gives the error
    // for lag i + 1. With n = 100 and acf[1] = 0.5, se[1] is 0.1 and se[2] is sqrt(1.5) / 10 =
    // 0.122.
    double h = 1;
    for (int32_t i = 1; i < maxLag; i++) {
      if (!std::isnan(acf[i])) h += 2 * acf[i] * acf[i];
      if (!std::isnan(acf[i + 1])) se[i + 1] = h > kTiny ? std::sqrt(h) / rootN : 0;
    }
  }
  return 0;
}

// First fills q with one term per lag, then turns the terms into running totals. Without missing
// values, n = 10 and acf[1] = 0.5 give q[1] = 10 * 12 * 0.25 / 9 = 3.33.
int32_t ztsslbw(const double* acf, const int64_t* pairs, int32_t maxLag, int64_t n, int32_t missingPresent,
                int32_t dfAdjust, double* q, double* p) {
  if (n <= 1 || pairs[0] <= 1) {
    for (int32_t i = 0; i <= maxLag; i++) {
      q[i] = qorMissing();
      if (p) p[i] = qorMissing();
    }
    return 0;
  }
  for (int32_t i = 0; i <= maxLag; i++) {
    if (i == 0 || std::isnan(acf[i]) || pairs[0] <= 0) {
      q[i] = qorMissing();
    } else if (missingPresent) {
      q[i] = (double)pairs[i] * acf[i] * acf[i];
    } else if (i < n) {
      q[i] = (double)n * (double)(n + 2) * acf[i] * acf[i] / (double)(n - i);
    } else {
      q[i] = qorMissing();
    }
  }
  int32_t result = maxLag;
  // Starts at 2 because q[1] is already its own total. One missing term makes all later totals
  // missing, and result keeps the first lag where that happened.
  for (int32_t i = 2; i <= maxLag; i++) {
    if (std::isnan(q[i]) || std::isnan(q[i - 1])) {
      q[i] = qorMissing();
      if (i < result) result = i;
    } else {
      q[i] += q[i - 1];
    }
  }
  if (p) {
    p[0] = qorMissing();
    for (int32_t j = 1; j <= maxLag; j++) {
      if (std::isnan(q[j]) || j <= dfAdjust)
        p[j] = qorMissing();
      else if (std::fabs(q[j]) < kHuge && q[j] <= 100.0 * j)
        p[j] = zpgx2(j - dfAdjust > 1 ? j - dfAdjust : 1, q[j]);
      else
        p[j] = 0;
    }
  }
  return result;
}

// Bisects for a factor lambda such that r[k] * lambda^k is positive definite, and returns 1 if r
// already is. If 1 fails, 0.5 and 0.75 pass, 0.875 fails and 0.8125 and 0.84375 pass, it returns
// 0.84375, within 0.05 of a failing value. r[0] is taken as 1 and not read; work needs 3 * m
// doubles.
double zposdef(const double* r, int32_t m, double* work) {
  if (m < 1) return 1;
  double lambda = 1, up = 1, lowB = 0;
  double* rho = work;          // m + 1
  double* a = work + m + 1;    // coefficients
  double* prev = work + 2 * m + 1;
  for (int iter = 0; iter < 200; iter++) {
    double f = 1;
    rho[0] = 1;
    for (int32_t k = 1; k <= m; k++) {
      f *= lambda;
      rho[k] = f * r[k];
    }
    // Levinson recursion for the reflection coefficients.
    bool pd = true;
    double D = 1;
    int32_t order = 0;
    for (int32_t k = 1; k <= m; k++) {
      double s = rho[k];
      for (int32_t j = 1; j < k; j++) s += a[j - 1] * rho[k - j];
      const double K = -s / D;
      // Written as a negation so that a NaN coefficient also counts as not positive definite.
      if (!(std::fabs(K) < 1)) {
        pd = false;
        break;
      }
      for (int32_t j = 0; j < order; j++) prev[j] = a[j];
      for (int32_t j = 1; j < k; j++) a[j - 1] = prev[j - 1] + K * prev[k - j - 1];
      a[k - 1] = K;
      order = k;
      // Equals D * (1 - K * K), so D stays positive while the coefficients pass the test.
      D += s * K;
    }
    if (!pd) {
      up = lambda;
      lambda = (lambda + lowB) / 2;
    } else if (std::fabs(lambda - up) > 0.05) {
      lowB = lambda;
      lambda = (lambda + up) / 2;
    } else {
      break;
    }
  }
  return lambda;
}

// Overwrites missing acf entries with 0. work holds three rows of L + 1 doubles, and pacf doubles
// as zposdef's scratch space, so it needs 3 * L doubles. Returns 1 if damping does not help.
int32_t ztsspcr(double* acf, int64_t nObs, int32_t L, double* pacf, double* iacf, double* work) {
  double* h = work + 2 * (L + 1);
  for (int32_t i = 0; i <= L; i++) {
    if (std::isnan(acf[i])) {
      if (i > 0) acf[i] = 0;
      h[i] = 0;
    } else {
      h[i] = acf[i] / acf[0];
    }
  }
  h[0] = 1;
  double lambda = zposdef(h, L, pacf);
  if (lambda < 1) {
    double f = 1;
    for (int32_t k = 1; k <= L; k++) {
      f *= lambda;
      h[k] *= f;
    }
    lambda = zposdef(h, L, pacf);
    if (lambda < 1) return 1;
  }
  const int64_t p = lmin(L, nObs / 2);
  if (L < 1) return 0;
  double* cur = work;
  double* old = work + (L + 1);
  // cur[j] = phi_{k,j}, j = 1..k.
  cur[1] = h[1];
  pacf[1] = h[1];
  for (int32_t k = 1; k <= L; k++) {
    if (k >= 2) {
      double* t = old;
      old = cur;
      cur = t;
      // Durbin-Levinson step. For h = 1, 0.5, 0.4 and k = 2, num = 0.15 and den = 0.75, so phi =
      // 0.2 and cur[1] becomes 0.5 - 0.2 * 0.5 = 0.4.
      double num = h[k], den = 1;
      for (int32_t j = 1; j < k; j++) {
        num -= old[j] * h[k - j];
        den -= old[j] * h[j];
      }
      const double phi = num / den;
      for (int32_t j = 1; j < k; j++) cur[j] = old[j] - phi * old[k - j];
      cur[k] = phi;
      pacf[k] = phi;
    }
    if (k == p && p >= 2) {
      // a = (-1, phi_k1, .., phi_kk): L_j = sum a_m a_{m+j}.
      double l0 = 1;
      for (int32_t m = 1; m <= k; m++) l0 += cur[m] * cur[m];
      // Coefficients 0.4 and 0.2 give l0 = 1.2 and lj = -0.32 for j = 1, so iacf[0] = -0.267. Lag
      // j sits at index j - 1 here, unlike in pacf.
      for (int32_t j = 1; j <= k; j++) {
        double lj = -cur[j];
        for (int32_t m = 1; m + j <= k; m++) lj += cur[m] * cur[m + j];
        iacf[j - 1] = lj / l0;
      }
      for (int32_t j = k + 1; j <= L; j++) iacf[j - 1] = qorMissing();
    }
  }
  return 0;
}

}  // extern "C"
