// Multivariate t probabilities by the Genz-Bretz method.
#include "extensions/mc_mvt.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/normal.h"

namespace qor::host::mc {

namespace {

const double kChiLow = -8.5, kChiHigh = 8.5;
const int kChiGrid = 4096;
const int kShifts = 12;
const double kSingular = 1e-10;

// Lattice generators: square roots of the first primes (Richtmyer).
const int kPrimes[] = {2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,
                       61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139,
                       149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233,
                       239, 241, 251, 257, 263, 269, 271, 277, 281, 283, 293, 307, 311, 313, 317, 331, 337,
                       347, 349, 353, 359, 367, 373, 379, 383, 389, 397, 401, 409, 419, 421, 431, 433, 439,
                       443, 449, 457, 461, 463, 467, 479, 487, 491, 499, 503, 509, 521, 523, 541};
const int kPrimeCount = sizeof kPrimes / sizeof kPrimes[0];

// Chi-square quantile refined by Newton steps on the lower tail.
double ChiSquareQuantile(double p, double df) {
  double x;
  if (zqc(&x, p, df) != 0 || !(x > 0.0)) x = df;
  const double a = df / 2.0, lg = zlgamma(a);
  for (int it = 0; it < 4; it++) {
    const double lower = 1.0 - zpgx2f(x, df);
    const double dens = std::exp((a - 1.0) * std::log(x) - x / 2.0 - a * std::log(2.0) - lg);
    if (!(dens > 0.0)) break;
    double nx = x - (lower - p) / dens;
    if (!(nx > 0.0)) nx = x / 2.0;
    if (std::fabs(nx - x) < 1e-14 * x) {
      x = nx;
      break;
    }
    x = nx;
  }
  return x;
}

struct Ordered {
  int m = 0, rank = 0;
  std::vector<double> L;      // m x m lower, rows in integration order
  std::vector<double> a, b;   // limits in that order
};

// Cholesky with prioritization: at each step the variable of the smallest
// expected interval probability given the earlier ones goes next.
Ordered Prioritize(const std::vector<double>& corr, int m, const double* lower, const double* upper) {
  Ordered o;
  o.m = m;
  o.L.assign((size_t)m * m, 0.0);
  o.a.assign(lower, lower + m);
  o.b.assign(upper, upper + m);
  std::vector<double> C = corr;
  std::vector<double> y(m, 0.0);
  auto swap = [&](int i, int j) {
    if (i == j) return;
    std::swap(o.a[i], o.a[j]);
    std::swap(o.b[i], o.b[j]);
    for (int k = 0; k < m; k++) std::swap(C[(size_t)i * m + k], C[(size_t)j * m + k]);
    for (int k = 0; k < m; k++) std::swap(C[(size_t)k * m + i], C[(size_t)k * m + j]);
    for (int k = 0; k < m; k++) std::swap(o.L[(size_t)i * m + k], o.L[(size_t)j * m + k]);
  };
  int i = 0;
  for (; i < m; i++) {
    int best = -1;
    double bestProb = 2.0;
    for (int j = i; j < m; j++) {
      double s2 = C[(size_t)j * m + j];
      double mu = 0.0;
      for (int k = 0; k < i; k++) {
        s2 -= o.L[(size_t)j * m + k] * o.L[(size_t)j * m + k];
        mu += o.L[(size_t)j * m + k] * y[k];
      }
      if (s2 <= kSingular) continue;
      const double s = std::sqrt(s2);
      const double lo = std::isinf(o.a[j]) ? -HUGE_VAL : (o.a[j] - mu) / s;
      const double hi = std::isinf(o.b[j]) ? HUGE_VAL : (o.b[j] - mu) / s;
      const double p = zprbnrm(hi) - zprbnrm(lo);
      if (p < bestProb) {
        bestProb = p;
        best = j;
      }
    }
    if (best < 0) break;
    swap(i, best);
    double s2 = C[(size_t)i * m + i];
    for (int k = 0; k < i; k++) s2 -= o.L[(size_t)i * m + k] * o.L[(size_t)i * m + k];
    const double lii = std::sqrt(s2);
    o.L[(size_t)i * m + i] = lii;
    for (int j = i + 1; j < m; j++) {
      double v = C[(size_t)j * m + i];
      for (int k = 0; k < i; k++) v -= o.L[(size_t)j * m + k] * o.L[(size_t)i * m + k];
      o.L[(size_t)j * m + i] = v / lii;
    }
    double mu = 0.0;
    for (int k = 0; k < i; k++) mu += o.L[(size_t)i * m + k] * y[k];
    const double lo = std::isinf(o.a[i]) ? -HUGE_VAL : (o.a[i] - mu) / lii;
    const double hi = std::isinf(o.b[i]) ? HUGE_VAL : (o.b[i] - mu) / lii;
    const double p = zprbnrm(hi) - zprbnrm(lo);
    const double phiLo = std::isinf(lo) ? 0.0 : std::exp(-0.5 * lo * lo);
    const double phiHi = std::isinf(hi) ? 0.0 : std::exp(-0.5 * hi * hi);
    y[i] = p > 1e-300 ? 0.3989422804014327 * (phiLo - phiHi) / p : (std::isinf(lo) ? hi : lo);
  }
  o.rank = i;
  return o;
}

// The interval that a + sum <= coef z <= b gives for z.
inline void Induced(double a, double b, double sum, double coef, double s, double* lo, double* hi) {
  double l = std::isinf(a) ? -HUGE_VAL : (a * s - sum) / coef;
  double h = std::isinf(b) ? HUGE_VAL : (b * s - sum) / coef;
  if (coef < 0.0) std::swap(l, h);
  *lo = l;
  *hi = h;
}

}  // namespace

MultivariateT::MultivariateT(const std::vector<double>& corr, int m, double df)
    : corr_(corr), m_(m), finiteDf_(std::isfinite(df) && df > 0.0), df_(df) {
  if (!finiteDf_) return;
  chiTable_.resize(kChiGrid + 1);
  for (int g = 0; g <= kChiGrid; g++) {
    const double z = kChiLow + (kChiHigh - kChiLow) * g / kChiGrid;
    const double p = zprbnrm(z);
    chiTable_[g] = std::sqrt(ChiSquareQuantile(p, df) / df);
  }
}

double MultivariateT::chiScale(double w) const {
  double z = zprobit(w);
  double pos = (z - kChiLow) / (kChiHigh - kChiLow) * kChiGrid;
  if (pos <= 0.0) return chiTable_[0];
  if (pos >= kChiGrid) return chiTable_[kChiGrid];
  const int g = (int)pos;
  const double f = pos - g;
  return chiTable_[g] + f * (chiTable_[g + 1] - chiTable_[g]);
}

double MultivariateT::probability(const double* lower, const double* upper, double tolerance, double* error,
                                  long maxPoints) {
  const int m = m_;
  if (m == 0) {
    if (error) *error = 0.0;
    return 1.0;
  }
  Ordered o = Prioritize(corr_, m, lower, upper);
  const int r = o.rank;
  const int dims = (r > 0 ? r - 1 : 0) + (finiteDf_ ? 1 : 0);
  std::vector<double> z(m), gen(dims > 0 ? dims : 1), shift(dims > 0 ? dims : 1), w(dims > 0 ? dims : 1);
  for (int d = 0; d < dims; d++) gen[d] = std::sqrt((double)kPrimes[d % kPrimeCount]) + (d / kPrimeCount);

  // Each dependent row (i >= r) bounds the free variable of its last nonzero
  // coefficient: folded in there, the integrand stays continuous, which the
  // lattice rule needs to converge; rows with no nonzero coefficient bound
  // nothing but the scale.
  std::vector<std::vector<int>> folded(r > 0 ? r : 1);
  std::vector<int> constant;
  for (int i = r; i < m; i++) {
    const double* Li = &o.L[(size_t)i * m];
    int last = -1;
    for (int k = 0; k < r; k++)
      if (std::fabs(Li[k]) > kSingular) last = k;
    if (last < 0)
      constant.push_back(i);
    else
      folded[last].push_back(i);
  }
  auto integrand = [&](const double* u) -> double {
    double s = 1.0;
    int next = 0;
    if (finiteDf_) s = chiScale(std::min(std::max(u[next++], 1e-16), 1.0 - 1e-16));
    for (int i : constant)
      if ((!std::isinf(o.a[i]) && 0.0 < o.a[i] * s) || (!std::isinf(o.b[i]) && 0.0 > o.b[i] * s)) return 0.0;
    double f = 1.0;
    for (int j = 0; j < r; j++) {
      const double* Lj = &o.L[(size_t)j * m];
      double sum = 0.0;
      for (int k = 0; k < j; k++) sum += Lj[k] * z[k];
      double lo, hi;
      Induced(o.a[j], o.b[j], sum, Lj[j], s, &lo, &hi);
      for (int i : folded[j]) {
        const double* Li = &o.L[(size_t)i * m];
        double si = 0.0;
        for (int k = 0; k < j; k++) si += Li[k] * z[k];
        double l2, h2;
        Induced(o.a[i], o.b[i], si, Li[j], s, &l2, &h2);
        lo = std::max(lo, l2);
        hi = std::min(hi, h2);
      }
      if (!(hi > lo)) return 0.0;
      const double pl = zprbnrm(lo), ph = zprbnrm(hi);
      const double d = ph - pl;
      if (!(d > 0.0)) return 0.0;
      f *= d;
      if (j < r - 1) {
        double q = pl + u[next++] * d;
        q = std::min(std::max(q, 1e-300), 1.0 - 1e-16);
        z[j] = zprobit(q);
      }
    }
    return f;
  };

  if (dims == 0) {
    double v = integrand(nullptr);
    if (error) *error = 0.0;
    return v;
  }
  std::mt19937_64 rng(20090522u);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  double total = 0.0, weight = 0.0, err = 1.0;
  long used = 0;
  long n = 101;
  while (true) {
    double mean = 0.0, sq = 0.0;
    for (int sh = 0; sh < kShifts; sh++) {
      for (int d = 0; d < dims; d++) shift[d] = uni(rng);
      double acc = 0.0;
      for (long i = 1; i <= n; i++) {
        for (int d = 0; d < dims; d++) {
          double x = i * gen[d] + shift[d];
          x -= std::floor(x);
          w[d] = std::fabs(2.0 * x - 1.0);
        }
        acc += integrand(w.data());
      }
      acc /= n;
      const double delta = acc - mean;
      mean += delta / (sh + 1);
      sq += delta * (acc - mean);
    }
    used += n * kShifts;
    const double var = sq / (kShifts * (kShifts - 1.0));
    // Each larger lattice replaces the estimate of the smaller one.
    total = mean;
    err = var > 0.0 ? 3.0 * std::sqrt(var) : 0.0;
    weight = var > 0.0 ? 1.0 : 0.0;
    if (err <= tolerance || used >= maxPoints || weight == 0.0) break;
    n = (long)(n * 1.5) | 1;
  }
  if (error) *error = err;
  return std::min(std::max(total, 0.0), 1.0);
}

double MaxExceedance(MultivariateT& mvt, double c, bool twoSided, double tolerance) {
  const int m = mvt.dimension();
  std::vector<double> lo(m, twoSided ? -c : -HUGE_VAL), hi(m, c);
  return 1.0 - mvt.probability(lo.data(), hi.data(), tolerance);
}

double MaxQuantile(MultivariateT& mvt, double confidence, bool twoSided, double tolerance) {
  const int m = mvt.dimension();
  auto F = [&](double c) {
    std::vector<double> lo(m, twoSided ? -c : -HUGE_VAL), hi(m, c);
    return mvt.probability(lo.data(), hi.data(), tolerance) - confidence;
  };
  // Start between the one-comparison and the Bonferroni quantiles.
  double a = zprobit(twoSided ? 0.5 + confidence / 2.0 : confidence);
  double b = zprobit(1.0 - (1.0 - confidence) / (twoSided ? 2.0 * m : (double)m));
  double fa = F(a), fb = F(b);
  while (fb < 0.0) {
    a = b;
    fa = fb;
    b *= 1.5;
    fb = F(b);
  }
  while (fa > 0.0) {
    b = a;
    fb = fa;
    a = a > 0.0 ? a * 0.5 : a - 1.0;
    fa = F(a);
  }
  for (int it = 0; it < 60; it++) {
    double x = a - fa * (b - a) / (fb - fa);
    const double mid = 0.5 * (a + b);
    if (!(x > a && x < b)) x = mid;
    if (it % 3 == 2) x = 0.5 * (x + mid);
    const double fx = F(x);
    if (std::fabs(fx) < tolerance * 0.1 || b - a < 1e-9 * std::fabs(b)) return x;
    if (fx < 0.0) {
      a = x;
      fa = fx;
    } else {
      b = x;
      fb = fx;
    }
  }
  return 0.5 * (a + b);
}

}  // namespace qor::host::mc
