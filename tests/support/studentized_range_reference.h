// A reference for the studentized range distribution, independent of the
// library's: P(Q <= q) for k means and df degrees of freedom (infinite when
// df is infinite) and its density in q, integrated in long double by
// composite 20-point Gauss-Legendre rules. The inner integral
//   P_inf(q) = int k phi(z) [Phi(z + q) - Phi(z)]^(k-1) dz
// runs over [-10 - q, 10]; the finite-df probability averages P_inf(q s) over
// the density of s = sqrt(chi2_df / df), in t = log s over the range where
// that density is above 1e-22 of its peak.
#pragma once
#include <cmath>
#include <vector>

namespace rangeref {

struct GaussLegendre20 {
  long double x[20], w[20];
  GaussLegendre20() {
    // Newton on the Legendre polynomial from the Chebyshev guesses.
    const int n = 20;
    for (int i = 0; i < n; ++i) {
      long double z = std::cos(3.14159265358979323846264338327950288L * (i + 0.75L) / (n + 0.5L)), dp = 0;
      for (int it = 0; it < 100; ++it) {
        long double p0 = 1, p1 = z;
        for (int j = 2; j <= n; ++j) {
          const long double p2 = ((2 * j - 1) * z * p1 - (j - 1) * p0) / j;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1);
        const long double dz = p1 / dp;
        z -= dz;
        if (std::fabs(dz) < 1e-19L) break;
      }
      long double p0 = 1, p1 = z;
      for (int j = 2; j <= n; ++j) {
        const long double p2 = ((2 * j - 1) * z * p1 - (j - 1) * p0) / j;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (z * p1 - p0) / (z * z - 1);
      x[i] = z;
      w[i] = 2 / ((1 - z * z) * dp * dp);
    }
  }
};

inline const GaussLegendre20& Rule() {
  static const GaussLegendre20 rule;
  return rule;
}

// Applies f at the nodes of `panels` equal panels of [a, b].
template <class F>
void Composite(long double a, long double b, int panels, F f) {
  const GaussLegendre20& g = Rule();
  const long double h = (b - a) / panels;
  for (int p = 0; p < panels; ++p) {
    const long double mid = a + (p + 0.5L) * h;
    for (int i = 0; i < 20; ++i) f(mid + 0.5L * h * g.x[i], 0.5L * h * g.w[i]);
  }
}

inline long double Phi(long double x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); }
inline long double phi(long double x) { return std::exp(-0.5L * x * x) / std::sqrt(2 * 3.14159265358979323846264338327950288L); }

inline long double Power(long double a, int n) {
  long double r = 1;
  for (int i = 0; i < n; ++i) r *= a;
  return r;
}

// Panels of the inner and the outer rule: a second resolution checks the first.
struct Resolution {
  int inner = 16, outer = 24;
};

// P_inf at q and its derivative in q.
inline long double Infinite(long double q, int k, long double* dq, Resolution r = {}) {
  long double P = 0, D = 0;
  Composite(-10 - std::fmin(q, 30.0L), 10, r.inner, [&](long double z, long double w) {
    const long double a = Phi(z + q) - Phi(z), pz = phi(z);
    const long double ak2 = k > 1 ? Power(a, k - 2) : 0;
    P += w * k * pz * (k > 1 ? ak2 * a : 1);
    if (k > 1) D += w * k * (k - 1) * pz * phi(z + q) * ak2;
  });
  *dq = D;
  return P;
}

// The log density of t = log s, s = sqrt(chi2_df / df), without its constant.
inline long double LogDensityOfLogScale(long double t, long double df) {
  const long double s2 = std::exp(2 * t);
  return df * t - df * s2 / 2;
}

inline long double Probability(double q, int k, double df, long double* density, Resolution r = {}) {
  if (std::isinf(df)) return Infinite(q, k, density, r);
  const long double nu = df;
  // The density in t peaks at t = 0; its range down to 1e-22 of the peak.
  const long double peak = LogDensityOfLogScale(0, nu), drop = 50.7L;
  long double lo = 0, hi = 0;
  while (LogDensityOfLogScale(lo, nu) > peak - drop) lo -= 0.01L;
  while (LogDensityOfLogScale(hi, nu) > peak - drop) hi += 0.01L;
  const long double logNorm = std::log(2.0L) + (nu / 2) * std::log(nu / 2) - std::lgamma(nu / 2);
  long double P = 0, D = 0;
  Composite(lo, hi, r.outer, [&](long double t, long double w) {
    const long double s = std::exp(t), g = std::exp(logNorm + LogDensityOfLogScale(t, nu));
    long double d;
    const long double p = Infinite(q * s, k, &d, r);
    P += w * g * p;
    D += w * g * d * s;
  });
  *density = D;
  return P;
}

}  // namespace rangeref
