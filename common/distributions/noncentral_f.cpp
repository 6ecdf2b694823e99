// Noncentral F distribution: log tails as a Poisson mixture of incomplete
// beta functions summed outward from a term above the Poisson mean, or as the
// integral of the noncentral chi-square density of the numerator against the
// gamma tail of the denominator; log density, plain lower tail, moments, and
// the large-df limits.
#include "qor/distributions/noncentral_f.h"

#include <cmath>
#include <cstring>

#include "qor/distributions/beta_log.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/gamma_log.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/noncentral_chisq.h"
#include "qor/distributions/normal.h"
#include "qor/distributions/trapezoid.h"
#include "log_combine.h"
#include "noncentral_f_internal.h"

namespace ncf_detail {

namespace {

const double kExpLow = -708.3964185;
const double kExpHigh = 709.782712893384;
const double kSeriesLimit = 500.0;
const double kRoundOff = 1.110223024625157e-16;

// y = df1 x / (df1 x + df2) and 1 - y, each as a ratio without a difference.
void BetaArgument(double x, double df1, double df2, double* y, double* complement) {
  if (df1 < df2) {
    const double r = df1 * x / df2;
    *y = r / (1.0 + r);
    *complement = 1.0 / (1.0 + r);
  } else {
    const double r = df2 / (df1 * x);
    *y = 1.0 / (1.0 + r);
    *complement = r / (1.0 + r);
  }
}

// The corrections S = sum over k != k0 of w_k (I_k - I_k0), I_k = I_y(a + k, b),
// summed outward from k0 in both directions, as S = sign * exp(*logS). The
// beta differences d_k = I_k - I_(k+1) are carried in units of d_k0 = e^logD
// and the Poisson weights w_k (mean h) from w_k0 = e^logW. 0, or 1 past
// `limit` terms or when S vanishes.
int32_t SumCorrections(double y, double a, double b, double h, double k0, double logD, double logW,
                       double eps, int limit, double* logS, double* sign) {
  const double w0 = std::exp(logW);
  double kd = k0, Dd = 1.0, wd = w0, sd = 0.0;  // downward: I_(k-1) - I_k0 > 0
  double ku = k0, Du = 1.0, wu = w0, su = 0.0;  // upward: I_(k+1) - I_k0 < 0
  bool down = k0 > 0.0, up = true;
  double S = 0.0;
  int terms = 0;
  for (;;) {
    double lastDown = 0.0, lastUp = 0.0;
    if (down) {
      Dd *= (a + kd) / ((a + b + kd - 1.0) * y);
      wd *= kd / h;
      kd -= 1.0;
      sd += Dd;
      lastDown = wd * sd;
      S += lastDown;
      ++terms;
    }
    if (up) {
      su += Du;
      wu *= h / (ku + 1.0);
      Du *= (a + b + ku) * y / (a + ku + 1.0);
      ku += 1.0;
      lastUp = wu * su;
      S -= lastUp;
      ++terms;
    }
    if (terms > limit || !std::isfinite(S)) return 1;
    const double small = eps * std::fabs(S);
    if (lastDown + lastUp <= small) break;
    down = down && kd > 0.0 && lastDown > small;
    up = up && lastUp > small;
    if (!down && !up) break;
  }
  if (S == 0.0) return 1;
  *logS = logD + std::log(std::fabs(S));
  *sign = S > 0.0 ? 1.0 : -1.0;
  return 0;
}

// log d_k0 and log w_k0 for the mixture from k0; false outside their ranges.
bool FirstTerms(double y, double complement, double a, double b, double h, double k0, double* logD,
                double* logW) {
  const double ak = a + k0;
  *logD = ak * std::log(y) + b * std::log(complement) - std::log(ak) - zlbeta(ak, b);
  if (!(*logD >= kExpLow && *logD <= kExpHigh)) return false;
  *logW = k0 * std::log(h) - h - zlgamma(k0 + 1.0);
  return *logW >= kExpLow;
}

// The series for lambda > 0; 0 with both log tails stored, or 1.
int32_t zserfnc(NcfRequest* r) {
  const double eps = std::fmax(r->tolerance, 5.551115123125785e-16);
  r->tolerance = eps;
  double y, ym;
  BetaArgument(r->x, r->df1, r->df2, &y, &ym);
  const double a = r->df1 / 2.0, b = r->df2 / 2.0, h = r->noncentrality / 2.0;
  if (1.16 * h > 2147483647.0) return 1;
  const double k0 = std::fmax(0.0, std::trunc(1.16 * h));

  BetaLogRecord beta;
  std::memset(&beta, 0, sizeof beta);
  beta.request = ZLOG_REQ_TAILS;
  beta.tolerance = eps;
  const bool swap = y > ym;
  beta.x = swap ? ym : y;
  beta.a = swap ? b : a + k0;
  beta.b = swap ? a + k0 : b;
  if (zlogbet(&beta) != 0) return 1;
  const double logI = swap ? beta.logUpper : beta.logLower;
  const double logI1 = swap ? beta.logLower : beta.logUpper;

  double logD, logW, logS, sign;
  if (!FirstTerms(y, ym, a, b, h, k0, &logD, &logW)) return 1;
  if (SumCorrections(y, a, b, h, k0, logD, logW, eps, 1000, &logS, &sign) != 0) return 1;
  double lower, upper;
  if (!CombineLog(logI, logS, sign, &lower) || !CombineLog(logI1, logS, -sign, &upper)) return 1;
  // A log tail a rounding error above 0 is a tail of 1.
  if (lower > 1e-12 || upper > 1e-12) return 1;
  r->log_cdf = std::fmin(lower, 0.0);
  r->log_sf = std::fmin(upper, 0.0);
  return 0;
}

// The integrand at u, the numerator's noncentral chi-square variable: its log
// density plus the log gamma tail of the denominator, relative to the running
// exponent.
int32_t fntrfnc(void* data, double* value, double u) {
  NcfRequest* r = static_cast<NcfRequest*>(data);
  TrapezoidRecord* tr = r->integration;
  tr->strictEnds = 0;
  double logDensity;
  if (zldncnc(&logDensity, u, r->df1, r->noncentrality) != 0) return 1;
  GammaLogRecord g;
  std::memset(&g, 0, sizeof g);
  g.request = ZLOG_REQ_TAILS;
  g.x = u * r->gamma_scale;
  g.a = r->half_df2;
  g.tolerance = 1e-13;
  if (zloggam(&g) != 0) return 1;
  const double v = logDensity + (r->lower_first ? g.logUpper : g.logLower);
  if (!(std::fabs(v) <= 2147483647.0)) return 1;
  const int32_t e = (int32_t)std::trunc(v);
  if (e > tr->requestedExponent) tr->requestedExponent = e;
  *value = std::exp(v - tr->requestedExponent);
  return 0;
}

int32_t IntegrateTail(NcfRequest* r) {
  const double x = r->x, df1 = r->df1, df2 = r->df2, lambda = r->noncentrality;
  r->gamma_scale = df2 / (2.0 * x * df1);
  r->bessel_order = df1 / 2.0 - 1.0;
  r->half_bessel_order = r->bessel_order / 2.0;
  r->half_df2 = df2 / 2.0;
  r->half_df2_minus_one = r->half_df2 - 1.0;
  r->root_noncentrality = std::sqrt(lambda);
  r->log_gamma_half_df2 = zlgamma(r->half_df2);
  r->log_noncentrality = std::log(lambda);

  TrapezoidRecord tr;
  std::memset(&tr, 0, sizeof tr);
  tr.transformation = TRAPEZOID_HALF_LINE;
  tr.lower = 0.0;
  tr.centre = r->half_df2;
  tr.initialStep = 0.5 / std::sqrt(r->half_df2);
  tr.tolerance = 1.110223024625157e-15;
  tr.maxPasses = 10;
  tr.convergenceTest = 1;
  tr.strictEnds = 1;
  tr.scaledMode = 1;
  tr.base = 2.718281828459045;
  tr.currentExponent = -2147483647;
  tr.requestedExponent = -2147483647;
  tr.userData = r;
  tr.integrand = fntrfnc;
  r->integration = &tr;
  double integral;
  const int32_t rc = zhrdys(&tr, &integral);
  r->integration = nullptr;
  if (rc != 0 || !(integral > 0.0)) return 1;
  const double J = std::fmin(0.0, std::log(integral) + tr.currentExponent);
  const double e = std::exp(J);
  const double other = e == 1.0 ? -kLargestDouble : zln1px(-e);
  if (r->lower_first) {
    r->log_cdf = J;
    r->log_sf = other;
  } else {
    r->log_sf = J;
    r->log_cdf = other;
  }
  return 0;
}

void SetMoments(NcfRequest* r) {
  const double df1 = r->df1, df2 = r->df2, lambda = r->noncentrality;
  r->mean = qorMissing();
  r->std_dev = qorMissing();
  if (df2 > 2.000000010536712) r->mean = (df2 / df1) * (df1 + lambda) / (df2 - 2.0);
  if (df2 > 4.000000010536712) {
    const double s = df1 + lambda;
    r->std_dev = r->mean * 1.4142135623730951 *
                 std::sqrt(((df1 + 2.0 * lambda) * (df2 - 2.0) / (s * s) + 1.0) / (df2 - 4.0));
  }
}

int32_t CentralTails(NcfRequest* r) {
  const double x = r->x, m = r->df2 / r->df1;
  BetaLogRecord beta;
  std::memset(&beta, 0, sizeof beta);
  beta.request = ZLOG_REQ_TAILS;
  beta.tolerance = r->tolerance;
  // The beta variable whose lower tail is the smaller F tail.
  const bool upper = m < x;
  beta.x = upper ? m / (x + m) : x / (x + m);
  beta.a = upper ? r->df2 / 2.0 : r->df1 / 2.0;
  beta.b = upper ? r->df1 / 2.0 : r->df2 / 2.0;
  if (zlogbet(&beta) != 0) return 1;
  r->log_cdf = upper ? beta.logUpper : beta.logLower;
  r->log_sf = upper ? beta.logLower : beta.logUpper;
  r->log_density = beta.logDensity + std::log(m) - 2.0 * std::log(x + m);
  return 0;
}

}  // namespace

int32_t ComputeTheProbability(NcfRequest* r) {
  const double x = r->x, df1 = r->df1, df2 = r->df2, lambda = r->noncentrality;
  if (!DfInRange(df1) || !DfInRange(df2) || !(lambda >= 0.0) || !(x >= 0.0)) return 1;
  if (x == 0.0) {
    r->log_cdf = -kLargestDouble;
    r->log_sf = 0.0;
    r->log_density = df1 < 2.0 ? kLargestDouble : (df1 == 2.0 ? 0.0 : -kLargestDouble);
    return 0;
  }
  if (r->skip_moments == 0) SetMoments(r);
  if (lambda == 0.0) return CentralTails(r);

  // The cube-root normal score decides which tail the integral forms.
  const double s = df1 + lambda;
  const double y = std::pow(x * df1 / s, 0.3333333333333);
  const double a = 0.2222222222222222 / df2;
  const double b = 0.222222222222222 * (df1 + 2.0 * lambda) / (s * s);
  const double z = ((1.0 - a) * y - 1.0 + b) / std::sqrt(b + a * y * y);
  r->lower_first = z <= -2.0 ? 1 : 0;
  if (lambda <= kSeriesLimit && zserfnc(r) == 0) return 0;
  return IntegrateTail(r);
}

}  // namespace ncf_detail

using namespace ncf_detail;

int32_t zlogfnc(NcfRequest* r) {
  const int32_t flags = r->flags;
  if (flags < 1 || flags > 15) return 1;
  if (!(r->tolerance >= 8.881784197001256e-16)) r->tolerance = 8.881784197001256e-16;
  r->x_floor = 1.110223024625157e-16;
  if (!(r->x_tolerance >= 1.053671212772351e-08)) r->x_tolerance = 1.053671212772351e-08;
  if (flags & NCF_QUANTILE_UPPER) return UpperTailQuantile(r);
  if (flags & NCF_QUANTILE_LOWER) return LowerTailQuantile(r);
  if ((flags & NCF_TAILS) && ComputeTheProbability(r) != 0) return 1;
  if (flags & NCF_DENSITY)
    return zldnfnc(&r->log_density, r->x, r->df1, r->df2, r->noncentrality);
  return 0;
}

int32_t zldnfnc(double* result, double x, double df1, double df2, double lambda) {
  if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || !(lambda >= 0.0)) return 1;
  double y, ym;
  if (x == 0.0) {
    y = 0.0;
    ym = 1.0;
  } else {
    BetaArgument(x, df1, df2, &y, &ym);
  }
  const double t = df1 * x / df2;
  const double jacobian = std::log(df1 / df2) - 2.0 * zln1px(t);
  if (lambda == 0.0 || x == 0.0) {
    // At x = 0 only the first mixture term is left: e^(-lambda/2) times the central density.
    double beta;
    if (zldnbet(&beta, y, df1 / 2.0, df2 / 2.0) != 0) return 1;
    const double v = jacobian + beta - lambda / 2.0;
    *result = std::isnan(v) ? qorMissing() : v;
    return 0;
  }
  const double a = df1 / 2.0, b = df2 / 2.0, u = y * lambda / 2.0, v = a - 1.0;
  // Start at the largest mixture term, where the ratio of successive terms,
  // u (a + b + k) / ((k + 1)(a + k)), falls through 1: the positive root of
  // k^2 + (v + 2 - u) k + a - (a + b) u = 0. Starting lower would sum terms
  // relative to one far below the largest, which overflow for large lambda.
  const double half = (v + 2.0 - u) / 2.0;
  const double A = (a + b) * u - a + half * half;
  const double C = A <= 0.0 ? 0.0 : std::fmax(0.0, std::trunc(std::sqrt(A) - half));
  double logWeight, logBeta;
  if (zldngam(&logWeight, lambda / 2.0, 1.0 + C) != 0) return 1;
  if (zldnbet(&logBeta, y, a + C, b) != 0) return 1;
  double sum = 1.0, term = 1.0;
  int terms = 1;
  for (double n = C; n >= 1.0; n -= 1.0) {
    term *= (v + n) * n / ((b + v + n) * u);
    if (!(term >= kRoundOff * sum)) break;
    sum += term;
    if (++terms > 1001) return 1;
  }
  term = 1.0;
  for (double k = C;; k += 1.0) {
    term *= u * (a + b + k) / ((k + 1.0) * (a + k));
    if (!(term > kRoundOff * sum)) break;
    sum += term;
    if (++terms > 1001) return 1;
  }
  *result = jacobian + logWeight + logBeta + std::log(sum);
  return std::isfinite(*result) ? 0 : 1;
}

int32_t zplbfnc(double* result, double x, double df1, double df2, double lambda) {
  *result = 0.0;
  if (!(df1 > 0.0) || !(df2 > 0.0) || !(lambda >= 0.0) || !(x >= 0.0)) return 1;
  if (x == 0.0) return 0;
  double y, ym;
  BetaArgument(x, df1, df2, &y, &ym);
  const double a = df1 / 2.0, b = df2 / 2.0, h = lambda / 2.0;
  double I, density;
  if (lambda == 0.0) {
    if (zibetaWithComplement(&I, &density, y, ym, a, b) != 0) return 1;
    *result = I;
    return 0;
  }
  if (1.16 * h > 2147483647.0) return 1;
  const double k0 = std::fmax(0.0, std::trunc(1.16 * h));
  if (zibetaWithComplement(&I, &density, y, ym, a + k0, b) != 0) return 1;
  double logD, logW, logS, sign;
  if (!FirstTerms(y, ym, a, b, h, k0, &logD, &logW)) return 1;
  if (SumCorrections(y, a, b, h, k0, logD, logW, kRoundOff, 1000, &logS, &sign) != 0) return 1;
  const double p = I + sign * std::exp(logS);
  *result = p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
  return 0;
}

int32_t zlogFNCApproxLarge(double* logLower, double* logUpper, double x, double df1, double df2,
                           double lambda) {
  if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || !(lambda >= 0.0)) return 1234567;
  if (x == 0.0) {
    *logUpper = 0.0;
    *logLower = -1.3407807929943e154;
    return 0;
  }
  NcfRequest r;
  std::memset(&r, 0, sizeof r);
  r.x = x;
  r.df1 = df1;
  r.df2 = df2;
  r.noncentrality = lambda;
  r.flags = NCF_TAILS;
  r.tolerance = 1.053671212772351e-08;
  r.skip_moments = 1;
  if (zlogfnc(&r) == 0) {
    *logLower = r.log_cdf;
    *logUpper = r.log_sf;
    return 0;
  }
  const double big = 10000000.0;
  if ((df2 > big && df1 < big) || (df1 > big && df2 < big)) {
    NoncentralChiSquareRecord c;
    std::memset(&c, 0, sizeof c);
    c.request = ZLOG_REQ_TAILS;
    c.tolerance = 1.053671212772351e-08;
    int32_t rc;
    if (df2 > big) {
      // The denominator is its mean: df1 F is noncentral chi-square, tail for tail.
      c.x = x * df1;
      c.df = df1;
      c.lambda = lambda;
      rc = zlogcnc(&c);
      if (rc == 0) {
        *logLower = c.logLower;
        *logUpper = c.logUpper;
        return 0;
      }
    } else {
      // The numerator is its mean 1 + lambda/df1: F <= x when the denominator's
      // chi-square exceeds df2 (1 + lambda/df1) / x.
      c.x = df2 * (1.0 + lambda / df1) / x;
      c.df = df2;
      c.lambda = 0.0;
      rc = zlogcnc(&c);
      if (rc == 0) {
        *logLower = c.logUpper;
        *logUpper = c.logLower;
        return 0;
      }
    }
  }
  // The cube-root normal score.
  const double s = df1 + lambda;
  const double y = std::cbrt(x * df1 / s);
  const double b = (2.0 / 9.0) * (df1 + 2.0 * lambda) / (s * s);
  const double a = (2.0 / 9.0) / df2;
  const double z = ((1.0 - a) * y - 1.0 + b) / std::sqrt(y * y * a + b);
  double logDensity;
  return zlognrm(logLower, logUpper, &logDensity, z);
}
