// Inverses of the noncentral F: the quantile for an upper-tail target (the
// generic solver on log x), the quantile for a lower-tail target (a search of
// its own on the logit of the distribution function), and the noncentrality
// at which the distribution function at a given F value reaches a target.
#include <cmath>
#include <cstring>

#include "qor/distributions/normal.h"
#include "qor/distributions/quantile_solver.h"
#include "qor/status.h"
#include "noncentral_f_internal.h"

namespace ncf_detail {

namespace {

// Starting x from the cube-root normal approximation at normal score z; the
// smaller root when `smaller` and it is positive. Sets the bracketing factors.
double InitialGuess(NcfRequest* r, double z, bool smaller) {
  const double df1 = r->df1, df2 = r->df2, lambda = r->noncentrality;
  const double s = df1 + lambda;
  const double a = 0.2222222222222222 / df2;
  const double b = 0.2222222222222222 * (df1 + 2.0 * lambda) / (s * s);
  const double c = 1.0 - a, m = (1.0 - b) / c;
  const double t = 2.0 * m + a * z * z / (c * c);
  const double D = t * t - 4.0 * (m * m - z * z * b / c);
  double x0;
  if (D >= 0.0) {
    double root = (t + std::sqrt(D)) / 2.0;
    const double low = (t - std::sqrt(D)) / 2.0;
    if (smaller && low > 0.0) root = low;
    x0 = root * root * root * s / df1;
  } else {
    x0 = t / 2.0;
  }
  r->step_up = 1.5;
  r->step_down = 0.7;
  return x0;
}

int32_t ComputeTheQUANTFunction(QuantileSolverRecord* s) {
  NcfRequest* r = static_cast<NcfRequest*>(s->userData);
  r->x = s->x;
  return ComputeTheProbability(r) == 0 ? 0 : 1;  // log_sf is the solver's slot
}

int32_t ComputeTheQUANTInitialGuess(QuantileSolverRecord* s) {
  NcfRequest* r = static_cast<NcfRequest*>(s->userData);
  const double q = r->upper_target;
  s->start = InitialGuess(r, zprobit(q), 1.0 - q <= 0.5);
  s->upFactor = r->step_up;
  s->downFactor = r->step_down;
  return 0;
}

}  // namespace

int32_t UpperTailQuantile(NcfRequest* r) {
  const int32_t flags = r->flags;
  r->log_sf = std::log(r->upper_target);
  QuantileSolverRecord s;
  std::memset(&s, 0, sizeof s);
  s.scale = ZQUANT_SCALE_LOGQ;
  s.method = ZQUANT_METHOD_LOGX;
  s.tolerance = 1.053671212772351e-08;
  s.interpolationTolerance = 1e-13;
  s.lowerLimit = 0.0;
  s.probability = &r->log_sf;
  s.userData = r;
  s.initialGuess = ComputeTheQUANTInitialGuess;
  s.value = ComputeTheQUANTFunction;
  const int32_t rc = zquant(&s);
  r->x = rc == 0 ? s.x : qorMissing();
  r->flags = flags;
  return rc;
}

int32_t LowerTailQuantile(NcfRequest* r) {
  const int32_t flags = r->flags;
  const double p = r->lower_target;
  if (!DfInRange(r->df1) || !DfInRange(r->df2) || !(r->noncentrality >= 0.0) || !(p > 0.0) ||
      !(p <= kTargetHigh))
    return 1;
  const double lp = std::log(p), target = std::log(p / (1.0 - p));
  auto logit = [r]() { return r->log_cdf - r->log_sf; };
  auto fail = [r, flags]() {
    r->flags = flags;
    return 1;
  };

  double xc = InitialGuess(r, zprobit(p), p <= 0.5);
  r->x = xc;
  if (ComputeTheProbability(r) != 0) return fail();
  if (r->log_cdf == lp) {
    r->flags = flags;
    return 0;
  }
  double lc = logit(), xp = xc, lpv = lc;
  // Bracket by geometric steps, at most 50 in the one direction needed.
  const bool above = r->log_cdf > lp;
  for (int i = 0; i < 50 && (above ? r->log_cdf > lp : r->log_cdf < lp); ++i) {
    xp = xc;
    lpv = lc;
    xc *= above ? r->step_down : r->step_up;
    r->x = xc;
    if (ComputeTheProbability(r) != 0) return fail();
    lc = logit();
  }
  // Secant steps on log x against the logit.
  for (int i = 0; i < 70; ++i) {
    if (lpv == lc) return fail();
    const double xn = xc * std::exp((std::log(xp) - std::log(xc)) * (target - lc) / (lpv - lc));
    if (!(xn > 0.0) || !std::isfinite(xn)) return fail();
    if (std::fabs(xn - xc) < std::fmax(std::fabs(xn), r->x_floor) * r->x_tolerance) {
      r->x = xn;
      r->flags = flags;
      return 0;
    }
    xp = xc;
    lpv = lc;
    xc = xn;
    r->x = xc;
    if (ComputeTheProbability(r) != 0) return fail();
    lc = logit();
  }
  return fail();
}

}  // namespace ncf_detail

namespace {

const double kLargest = 1.7976931348623157e308;

// The normal score of the cube-root approximation at noncentrality lambda,
// with the constants of the starting-value rule.
double StartScore(double x, double df1, double df2, double lambda) {
  const double s = df1 + lambda;
  const double y = std::pow(x * df1 / s, 0.333333333);
  const double b = 0.222222 * (1.0 + lambda / s) / s;
  return ((1.0 - 0.222222 / df2) * y - 1.0 + b) / std::sqrt(y * y * 0.22222 / df2 + b);
}

// The normal quantile by the short rational approximation.
double RoughNormalQuantile(double p) {
  const double s = std::sqrt(-2.0 * std::log(p < 1.0 - p ? p : 1.0 - p));
  const double t = s - (2.515517 + 0.802853 * s + 0.010328 * s * s) /
                           (1.0 + 1.432788 * s + 0.189269 * s * s + 0.001308 * s * s * s);
  return p <= 0.5 ? -t : t;
}

}  // namespace

int32_t zncf(NcfRequest* r) {
  using ncf_detail::ComputeTheProbability;
  r->flags = NCF_TAILS;
  const double p = r->lower_target;
  if (p == 0.0) {
    r->noncentrality = kLargest;
    return 0;
  }
  if (!(p > 0.0)) return 1;
  if (p > ncf_detail::kProbCeiling) {
    r->noncentrality = kLargest;
    return 1;
  }
  const double L = std::log(p);
  const double x = r->x, df1 = r->df1, df2 = r->df2;
  r->noncentrality = 0.0;
  if (zlogfnc(r) != 0) return 1;
  const double h = r->log_cdf;
  if (L > h) {
    r->noncentrality = kLargest;
    return 2;
  }
  if (L == h) return 0;

  // Starting value: P(F <= x) >= e^(-lambda/2) times the central value, so the
  // answer is at least r0.
  const double t0 = RoughNormalQuantile(p);
  const double r0 = 2.0 * (h - L);
  double lambda = std::fmax(r0, 1.0);
  const double z0 = StartScore(x, df1, df2, 0.0);
  const double v = z0 - t0;
  if (v > 0.0) {
    for (int i = 0; i < 41; ++i) {
      const double next = lambda * v / (z0 - StartScore(x, df1, df2, lambda));
      if (!(next >= r0) || !std::isfinite(next)) break;
      const bool settled = std::fabs(next - lambda) <= 1.0;
      lambda = next;
      if (settled) break;
    }
  }
  r->noncentrality = lambda;
  if (zlogfnc(r) != 0) return 1;

  // Bracket: a distribution function above the target needs a larger lambda.
  double lc = lambda, fc = r->log_cdf, lpv = lc, fp = fc;
  const bool above = fc > L;
  for (int i = 0; i < 40 && (above ? fc > L : fc < L); ++i) {
    lpv = lc;
    fp = fc;
    lc *= above ? 1.5 : 0.5;
    r->noncentrality = lc;
    if (zlogfnc(r) != 0) return 1;
    fc = r->log_cdf;
  }
  if (fc == L) return 0;

  // Secant steps on lambda against the log distribution function.
  for (int i = 0; i < 30; ++i) {
    if (fp == fc) return 1;
    const double ln = lc + (L - fc) * (lpv - lc) / (fp - fc);
    if (!std::isfinite(ln)) return 1;
    r->noncentrality = ln;
    if (zlogfnc(r) != 0) return 1;
    const double fn = r->log_cdf;
    if (std::fabs(ln - lc) < 1e-5 * std::fmax(ln, 1.0) || std::fabs(fn - fc) < 1e-5 * std::fabs(fn))
      return 0;
    lpv = lc;
    fp = fc;
    lc = ln;
    fc = fn;
  }
  return 1;
}
