/*
 * Matches a variance value to one of six closed forms and evaluates an observation's negative
 * quasi-likelihood, by formula or by numerical integration. The code from tvlQlCase picks the
 * branch in both form and interior, which must stay paired: the derivative of interior in mu is
 * -(y - mu) / form. Code 8 has no branch there and gives NaN, so it needs tvlQlIntegral.
 */
#include "pl/tvl_quasi.h"

#include <cmath>
#include <vector>

#include "qor/distributions/gauss_kronrod.h"

namespace {

double form(int32_t c, double mu) {
  switch (c) {
    case 1: return 1.0;
    case 2: return mu;
    case 3: return mu * mu;
    case 4: return mu * mu * mu;
    case 5: return mu * (1 - mu);
    case 6: return mu * mu * (1 - mu) * (1 - mu);
    default: return NAN;
  }
}

double interior(int32_t c, double y, double mu) {
  switch (c) {
    case 1: return (y - mu) * (y - mu) / 2;
    case 2: return mu - y * std::log(mu);
    case 3: return y / mu + std::log(mu);
    case 4: return y / (2 * mu * mu) - 1 / mu;
    case 5: return (y - 1) * std::log(1 - mu) - y * std::log(mu);
    case 6: return y / mu + (1 - y) / (1 - mu) - (2 * y - 1) * std::log(mu / (1 - mu));
    default: return NAN;
  }
}

struct Integrand {
  TvlQlVariance variance;
  void* data;
  double y;
};

double integrand(void* d, double t) {
  const Integrand* g = static_cast<const Integrand*>(d);
  return (g->y - t) / g->variance(g->data, t);
}

}  // namespace

int32_t tvlQlCase(double V, double mu) {
  if (V == 1.0) return 1;
  // The lowest matching code wins: at mu = 0.5, V = 0.25 fits forms 3 and 5 and returns 3. A NaN V
  // matches none.
  for (int32_t c = 1; c <= 6; c++)
    if (std::fabs(V - form(c, mu)) < kTvlQlFormTol) return c;
  return TVL_QL_NUMERIC;
}

double tvlQlTerm(int32_t c, double y, double mu, double eps, double* slope, bool* expanded) {
  // Form 4 has no logarithm, so a negative mu beyond -eps is evaluated where it stands.
  const double m = c == 4 ? std::fabs(mu) : mu;
  double at = mu;
  if (c != 1) {
    if (m <= eps) at = eps;
    else if ((c == 5 || c == 6) && 1 - mu <= eps) at = 1 - eps;
  }
  // The slope of every form: -(y - mu) / V(mu).
  const double d = -(y - at) / form(c, at);
  if (slope) *slope = d;
  if (expanded) *expanded = at != mu;
  const double q = interior(c, y, at);
  // With form 2, y = 0, mu = 0 and eps = 0.01, q is 0.01 and d is 1, giving 0.01 - 0.01 = 0.
  return at == mu ? q : q + (mu - at) * d;
}

int32_t tvlQlIntegral(TvlQlVariance variance, void* data, double y, double mu, double* term) {
  *term = 0;
  if (y == mu) return 0;
  Integrand g{variance, data, y};
  const int32_t limit = 50;
  std::vector<double> work(limit * (sizeof(QuadSubinterval) / sizeof(double)) + QUAD_SCRATCH_DOUBLES);
  double result = 0, error = 0, fmin = 0, fmax = 0;
  int32_t count = 1, evaluations = 0;
  // The limits are put in ascending order; the sign is restored after integration.
  const double lo = mu < y ? mu : y, hi = mu < y ? y : mu;
  const int32_t rc = zquad1(integrand, &g, &result, &error, &count, 0, lo, hi, 1e-10,
                            reinterpret_cast<QuadSubinterval*>(work.data()), limit, &fmin, &fmax, &evaluations);
  // Codes 1 to 4 still use the result; above 4 the term stays 0.
  if (rc > 4) return rc;
  // Over (y, mu) the integrand is negative: the term from mu down to y is its negation.
  *term = mu > y ? -result : result;
  return 0;
}
