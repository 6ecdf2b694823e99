// Chi-square, F and t tail probabilities and quantiles.
#include "qor/distributions/chisq_f_t.h"

#include <cmath>
#include <cstring>

#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/noncentral_chisq.h"
#include "qor/distributions/elementary_functions.h"

namespace {
// Turns chi-square, F and t tail probabilities into incomplete gamma and beta integrals, and
// inverts them for quantiles. The probability functions give upper tails, two-sided for t, while
// the quantile functions take lower-tail p. Failure is reported in three ways: a missing value, a
// negative return value, or a status code with the result in out, so callers must check the form
// that applies.
const double kTiny = 2.225073858507202e-308;

// 1 - df / (t2 + df) formed without the subtraction.
double TComplement(double t2, double df) { return std::isinf(t2) ? 1.0 : t2 / (t2 + df); }
}

// Chi-square with df degrees is twice a Gamma(df/2) variable, hence both halvings. Q is returned
// directly, which keeps digits that 1 - P would lose far in the tail.
double zpgx2f(double x, double df) {
  double P, Q, f;
  if (zigamma(&P, &Q, &f, x / 2.0, df / 2.0) != 0) return qorMissing();
  return Q;
}

double zpgx2(int64_t df, double x) { return zpgx2f(x, (double)df); }

double zpgx2DF1(double x) {
  if (x <= kTiny) return 1.0;
  return zpgx2f(x, 1.0);
}

// The upper tail is I_x(ddf/2, ndf/2) with x = ddf / (F ndf + ddf). F = 3 with 2 and 10 df gives x
// = 10/16 = 0.625 and a tail of 0.625^5 = 0.0954. The complement, 6/16, is passed separately so
// that it is not formed by subtraction. Bad or NaN input returns -1, a failed integral -2.
double zprbf(double F, double ndf, double ddf) {
  if (!(F >= 0.0) || !(ddf > 0.0) || !(ndf > 0.0)) return -1.0;
  if (F == 0.0) return 1.0;
  double x = ddf / (F * ndf + ddf);
  if (x == 0.0) return 0.0;
  double I, f;
  if (zibetaWithComplement(&I, &f, x, F * ndf / (F * ndf + ddf), ddf / 2.0, ndf / 2.0) != 0)
    return -2.0;
  return I;
}

int32_t zprbfNew(double* out, double F, double ndf, double ddf) {
  *out = qorMissing();
  if (!(F >= 0.0) || !(ddf > 0.0) || !(ndf > 0.0)) return -1;
  if (F == 0.0) {
    *out = 1.0;
    return 0;
  }
  double x = ddf / (F * ndf + ddf);
  // An F so large that x underflows has an upper tail of 0, not a missing one.
  if (x == 0.0) {
    *out = 0.0;
    return 0;
  }
  double f;
  if (zibetaWithComplement(out, &f, x, F * ndf / (F * ndf + ddf), ddf / 2.0, ndf / 2.0) != 0)
    return -2;
  return 0;
}

// Takes t squared and gives the two-sided tail. For t2 = 4 and df = 2, x is 1/3 and the result is
// 1 - sqrt(2/3) = 0.1835.
double zpgt2f(double t2, double df) {
  double I, f;
  if (zibetaWithComplement(&I, &f, df / (t2 + df), TComplement(t2, df), df / 2.0, 0.5) != 0) return -2.0;
  return I;
}

double zpgt2(int64_t df, double t2) { return zpgt2f(t2, (double)df); }

int32_t zpgt2New(double* out, double t2, double df) {
  *out = qorMissing();
  if (!(t2 >= 0.0) || !(df > 0.0)) return -1;
  double f;
  if (zibetaWithComplement(out, &f, df / (t2 + df), TComplement(t2, df), df / 2.0, 0.5) != 0) return -2;
  return 0;
}

// Works on the gamma scale with shape a = df/2 and doubles x at the end. A normal-based first
// guess is refined for at most 11 evaluations; without convergence it returns 1 and leaves out
// unset.
int32_t zqc(double* out, double p, double df) {
  if (!(p >= 0.0) || p >= 0.9999999999999 || !(df > 0.0) || df >= 1e14) return 1;
  if (p == 0.0) {
    *out = 0.0;
    return 0;
  }
  double a = df / 2.0;
  bool upper = p > 0.5;
  double q = upper ? 1.0 - p : p;
  // The tolerance is relative to the smaller tail, so p = 0.99 is solved to 1e-9.
  double tol = 1e-7 * q;
  double r = std::sqrt(-2.0 * std::log(q));
  double y = r - (2.30753 + 0.27061 * r) / (1.0 + (0.99229 + 0.04481 * r) * r);
  double s = p < 0.5 ? -1.0 : 1.0;
  // Wilson-Hilferty cube approximation. For p = 0.95 and df = 10, y is about 1.645 and w about
  // 1.223, so 2x starts near 18.29.
  double w = 1.0 - 1.0 / (9.0 * a) + s * y / std::sqrt(9.0 * a);
  double x = w > 0.0 ? a * w * w * w : 0.0;
  if (x <= 0.0) {
    // When the cube is not positive, the leading term P = x^a / (a Gamma(a)) is inverted instead.
    x = std::exp((zlgamma(a) + std::log(a * p)) / a);
    if (x <= kTiny) x = a;
  }
  for (int eval = 0; eval < 11; ++eval) {
    if (x <= kTiny) return 1;
    double P, Q, f;
    if (zigamma(&P, &Q, &f, x, a) != 0) return 1;
    // A vanished tail or density allows no Newton step, so x is halved here, or doubled below when
    // P is 0.
    if (Q == 0.0 || f == 0.0) {
      x /= 2.0;
      continue;
    }
    if (P == 0.0) {
      x *= 2.0;
      continue;
    }
    if (P == 1.0) return 1;
    // p - P, formed from the upper tails above the median to keep its digits.
    double diff = upper ? Q - q : p - P;
    // Low p takes a Newton step in log P against log x, high p one in log Q, and the middle range
    // a second-order step using the density's slope.
    if (p < 0.2)
      x = x * std::pow(p / P, P / (x * f));
    else if (p > 0.8)
      x = x - zln1px(-diff / Q) * Q / f;
    else
      x = x + diff / (f + ((a - 1.0 > 0.0 ? a - 1.0 : 0.0) / x - 1.0) * 0.5 * diff);
    // diff belongs to x before the step, so the stored value has had one more correction.
    if (std::fabs(diff) <= tol) {
      *out = 2.0 * x;
      return 0;
    }
  }
  return 1;
}

// Uses the noncentral solver with noncentrality 0, and accepts p up to but not including 1, beyond
// the limit of zqc.
int32_t zqcl(double* out, double p, double df) {
  if (!(p >= 0.0) || !(p < 1.0) || !(df > 0.0)) return 1;
  if (p == 0.0) {
    *out = 0.0;
    return 0;
  }
  NoncentralChiSquareRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.p = p;
  rec.df = df;
  rec.lambda = 0.0;
  rec.request = ZLOG_REQ_QUANTILE_P;
  if (zlogcnc(&rec) != 0) return 1;
  *out = rec.x;
  return 0;
}

int32_t zqt(double* out, double p, double df) {
  if (!(p > 0.0) || !(p < 1.0) || !(df > 0.0)) return 1;
  *out = 0.0;
  if (std::fabs(p - 0.5) < 0.001 && df >= 1.0) {
    // l is (p - 1/2) divided by the t density at 0. When it is tiny the cubic term no longer
    // matters and l is the answer.
    double l = (p - 0.5) * std::exp(zlbeta(0.5, df / 2.0) + 0.5 * std::log(df));
    if (std::fabs(l) < 1.053671212772351e-8) {
      *out = l;
      return 0;
    }
    // Newton on the series of (F(t) - 1/2) / f(0) = t - (1+c) t^3/6 - m t^5/40.
    double c = 1.0 / df;
    double m = -(1.0 + c) * (1.0 + 3.0 * c);
    double t = l;
    for (int it = 0; it < 100; ++it) {
      double t2 = t * t;
      double g = t - (1.0 + c) * t * t2 / 6.0 - m * t * t2 * t2 / 40.0;
      double tn = t - (g - l) / (1.0 - t2 * (0.5 * (1.0 + c) + 0.125 * m * t2));
      bool done = std::fabs(t - tn) <= std::fabs(1e-7 * tn);
      t = tn;
      if (done) break;
    }
    *out = t;
    return 0;
  }
  // By symmetry the smaller tail is solved and the sign restored at the end.
  double q = p > 0.5 ? 1.0 - p : p;
  // With 2q = I_v(df/2, 1/2) and v = df / (df + t^2); near the median solve for
  // 1 - v directly so that small t keeps its digits.
  double t;
  // p = 0.6 gives 2q = 0.8 and solves for w = t^2 / (df + t^2) with target 0.2; p = 0.975 gives 2q
  // = 0.05 and solves for v.
  if (2.0 * q > 0.5) {
    double w;
    if (zprobin(&w, 1.0 - 2.0 * q, 0.5, df / 2.0) != 0) return 1;
    t = std::sqrt(df * w / (1.0 - w));
  } else {
    double v;
    if (zprobin(&v, 2.0 * q, df / 2.0, 0.5) != 0) return 1;
    t = std::sqrt(df * (1.0 - v) / v);
  }
  *out = p <= 0.5 ? -t : t;
  return 0;
}
