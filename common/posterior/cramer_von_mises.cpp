// The Anderson-Darling series of the limiting Cramer-von Mises distribution
// and its inverse by interpolation of log x against the log odds.
#include <cfloat>
#include <cmath>

#include "qor/distributions/normal.h"
#include "qor/posterior/cramer_von_mises.h"

namespace {

const double kPi = 3.14159265358979323846;
const double kLowest = 1.053671212772351e-8;
const double kHighest = 0.9999999894632878;

// e^x K_1/4(x) by the trapezoidal rule on int_0^inf e^(-x (cosh t - 1))
// cosh(t/4) dt. The integrand is analytic in the strip |Im t| < pi/2 and
// decays doubly exponentially, so the rule converges geometrically in 1/h;
// the step follows the width 1/sqrt(x) of the peak for large x.
double ScaledK(double x) {
  double h = 0.7 / std::sqrt(x);
  if (h > 0.2) h = 0.2;
  double sum = 0.5;  // t = 0: e^0 cosh 0, half weight
  for (int64_t k = 1;; k++) {
    const double t = (double)k * h;
    const double s = std::sinh(t / 2);
    const double e = -x * 2 * s * s + t / 4;
    const double term = 0.5 * (std::exp(e) + std::exp(-x * 2 * s * s - t / 4));
    sum += term;
    if (e < -45 && term < sum * 1e-20) break;
  }
  return h * sum;
}

// The series at the point x; 0 or 1 (not converged).
int32_t Cdf(double x, double tolerance, double* p) {
  const double y = 1 / x;
  // e^-z K(z) = e^-2z (e^z K(z)).
  double z = y / 16;
  double S = std::exp(-2 * z) * ScaledK(z);
  if (std::fabs(S) * tolerance < 1) {
    double c = 1;
    int32_t j = 1;
    for (; j <= 100000; j++) {
      c *= (j - 0.5) / j;
      const double q = j + 0.25;
      z = y * q * q;
      const double term = std::sqrt(4.0 * j + 1) * std::exp(-2 * z) * ScaledK(z) * c;
      S += term;
      if (std::fabs(term) <= std::fabs(S) * tolerance) break;
    }
    if (j > 100000) return 1;
  }
  *p = std::sqrt(y) / kPi * S;
  return 0;
}

// The mode-1 computation clamped into the search range; 1 on a series failure.
int32_t Clamped(CvmProbRecord* r, double x, double* p) {
  r->x = x;
  double v = 0;
  if (x <= kLowest) {
    v = 0;
  } else if (Cdf(x, r->seriesTolerance, &v) != 0) {
    return 1;
  }
  *p = v < kLowest ? kLowest : (v > kHighest ? kHighest : v);
  r->p = *p;
  return 0;
}

}  // namespace

extern "C" {

double zklv1o4(double x, double) {
  if (!(x > 0)) return -1;
  return std::exp(-x) * ScaledK(x);
}

double zprcheb(const double* c, int32_t count, int32_t* type, double x) {
  if (std::fabs(x) > 1 || count < 0) {
    *type = 1;
    return DBL_MAX;
  }
  double y;
  if (*type == 1 || *type == 2)
    y = 2 * x * x - 1;
  else if (*type == 3)
    y = 2 * x - 1;
  else
    y = x;
  double b0 = 0, b1 = 0, b2 = 0;
  for (int32_t k = count - 1; k >= 0; k--) {
    b2 = b1;
    b1 = b0;
    b0 = 2 * y * b1 - b2 + (k == 0 && *type == 5 ? c[0] / 2 : c[k]);
  }
  const double v = *type == 1 ? x * (b0 - b1) : b0 - y * b1;
  *type = 0;
  return v;
}

int32_t zprbvms(CvmProbRecord* r) {
  if (r->seriesTolerance < 1e-12) r->seriesTolerance = 1e-12;
  if (r->mode == 1) {
    if (r->x < 0) return 1;
    if (r->x <= kLowest) {
      r->p = 0;
      return 0;
    }
    return Cdf(r->x, r->seriesTolerance, &r->p);
  }
  if (r->mode != 2) return 1;
  const double P = r->p;
  r->requested = P;
  if (r->quantileTolerance < kLowest) r->quantileTolerance = kLowest;
  const double H = std::fmax(r->quantileTolerance * P, r->seriesTolerance);
  if (!(P >= kLowest && P <= kHighest)) return 1;
  double l = std::exp((zprobit(P) - 2.6136) / 1.23721), rl;
  if (Clamped(r, l, &rl)) return 1;
  double t = l, u = rl;
  int32_t iterations = 0;
  if (P < rl) {
    do {
      t *= 0.7;
      if (Clamped(r, t, &u)) return 1;
      iterations++;
    } while (u > P && iterations < 200);
  } else {
    do {
      t *= 1.3;
      if (Clamped(r, t, &u)) return 1;
      iterations++;
    } while (u < P && iterations < 200);
  }
  while (u != rl && iterations < 30) {
    const double w =
        t * std::exp(std::log(l / t) * std::log((1 / u - 1) / (1 / P - 1)) / std::log((1 / u - 1) / (1 / rl - 1)));
    double B;
    if (Clamped(r, w, &B)) return 1;
    if (std::fabs(B - P) < H) {
      r->x = w;
      return 0;
    }
    l = t;
    rl = u;
    t = w;
    u = B;
    iterations++;
  }
  return 1;
}

}  // extern "C"
