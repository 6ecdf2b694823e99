/*
 * Sums per-unit scores into a sandwich covariance held as a packed lower triangle. tvlObsScore
 * forms one observation's score with the leverage adjustment of its kind, tvlAddOuter adds its
 * outer product to the meat, and tvlSandwichFinish overwrites that meat with C M C. The caller
 * runs them in this order on an M that starts at zero. When a step fails, tvlSandwichAbandoned
 * logs the reason and clears the BY group's empirical flag instead.
 */
#include "cov/tvl_sandwich.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// Either triangle maps to one cell: (2, 1) and (1, 2) both give 4.
inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// x' C x of a packed C.
double quadratic(const double* x, const double* C, int32_t k) {
  double q = 0;
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j < k; j++) q += x[i] * C[at(i, j)] * x[j];
  return q;
}

}  // namespace

int32_t tvlObsScore(int32_t kind, const double* x, int32_t k, const double* C, double d, double e, double r,
                    double f, double tol, double cap, double* z, double* work) {
  const double sf = std::sqrt(f);
  if (kind == TVL_EMP_ROOT || kind == TVL_EMP_FIRORES) {
    const double h = d * d * e * quadratic(x, C, k);
    // Past this bound g would be near zero or the root of a negative number. At h = 0.75 ROOT
    // divides by 0.5 and FIRORES by 0.25.
    if (h > 1 - tol) return TVL_SW_LEVERAGE;
    const double g = kind == TVL_EMP_ROOT ? std::sqrt(1 - h) : 1 - h;
    for (int32_t i = 0; i < k; i++) z[i] = sf * d * e * r * x[i] / g;
    return TVL_SW_OK;
  }
  if (kind == TVL_EMP_FIROEEQ) {
    // u = d sqrt(e) x; A = (u u') C: A_jj = u_j (u' C)_j.
    const double se = std::sqrt(e);
    for (int32_t i = 0; i < k; i++) work[i] = d * se * x[i];
    for (int32_t j = 0; j < k; j++) {
      double uc = 0;
      for (int32_t l = 0; l < k; l++) uc += work[l] * C[at(l, j)];
      const double a = work[j] * uc;
      // With cap = 0.75 and a = 0.9, left is 0.25 and the entry doubles; a larger a cannot inflate
      // it further.
      const double left = 1 - std::min(cap, a);
      z[j] = left > tol ? work[j] / std::sqrt(left) : 0.0;
    }
    for (int32_t j = 0; j < k; j++) z[j] *= r * sf * se;
    return TVL_SW_OK;
  }
  for (int32_t i = 0; i < k; i++) z[i] = e * r * sf * d * x[i];
  return TVL_SW_OK;
}

void tvlAddOuter(double* M, const double* z, int32_t k) {
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j <= i; j++) M[at(i, j)] += z[i] * z[j];
}

void tvlSandwichFinish(int32_t kind, double* M, const double* C, int32_t k, double n, double rank) {
  // The DF factor scales the meat and the product follows it (HC1).
  if (kind == TVL_EMP_DF && n > rank)
    for (int64_t i = 0; i < (int64_t)k * (k + 1) / 2; i++) M[i] *= n / (n - rank);
  // The product C M needs its own full square, because M is still being read while it is formed.
  std::vector<double> CM((size_t)k * k, 0.0);
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j < k; j++) {
      double s = 0;
      for (int32_t l = 0; l < k; l++) s += C[at(i, l)] * M[at(l, j)];
      CM[(size_t)i * k + j] = s;
    }
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j <= i; j++) {
      double s = 0;
      for (int32_t l = 0; l < k; l++) s += CM[(size_t)i * k + l] * C[at(l, j)];
      M[at(i, j)] = s;
    }
}

void tvlSandwichAbandoned(TvlProcState* s, int32_t failure) {
  static const char* const kWhy[] = {"", "an observation's leverage is not below 1", "an observation could not be loaded",
                                     "a subject's marginal covariance is not available",
                                     "the MBN adjustment failed"};
  // A code outside the table is reported as a load failure.
  const int32_t w = failure >= 1 && failure <= 4 ? failure : 2;
  xpmlog(839, 981, kWhy[w]);
  // For this BY group only: the CovB table's label now says model-based,
  // and the next group tries again.
  s->groupEmpirical = 0;
}
