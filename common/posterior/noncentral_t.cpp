// The noncentral t distribution. T = (Z + delta) / sqrt(V / nu) with V a
// chi-square on nu degrees of freedom: every tail and the density are
// integrals over y = V / 2 (a gamma(nu/2) variable) of normal tails, which
// are formed on the log scale so that tails far below the double range keep
// their relative accuracy. In y = e^s the integrands are analytic and decay
// on both sides, so the trapezoidal rule converges geometrically in 1/h.
#include <cfloat>
#include <cmath>

#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/normal.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/posterior/noncentral_t.h"
#include "qor/status.h"

namespace {

const double kLn2 = 0.6931471805599453;
const double kSmallP = 4.450147717014404e-306;
// Serves as the lowest tolerance, the lowest degrees of freedom for a quantile from p, and the
// smallest gap allowed between two secant starting points.
const double kTiny = 1.053671212772351e-8;

enum Kind { LOWER, UPPER, DENSITY };

// Evaluates the log of the integrand at s = log y. T <= t means Z <= t * sqrt(2y / nu) - delta, so
// for fixed y the tail is a normal tail at that point, weighted by the gamma density of y.
struct Integrand {
  double a;       // sqrt(2) t / sqrt(nu)
  double delta;
  double halfDf;
  double logGamma;
  double logScale;  // density: log sqrt(2 / nu)
  Kind kind;
  double operator()(double s) const {
    const double y = std::exp(s);
    const double z = a * std::exp(s / 2) - delta;
    double lo, up, dens;
    zlognrm(&lo, &up, &dens, z);
    // The gamma density has y to the power halfDf - 1, and dy = y ds supplies one more factor y,
    // hence halfDf * s without the minus one.
    const double base = halfDf * s - y - logGamma;
    if (kind == LOWER) return lo + base;
    if (kind == UPPER) return up + base;
    return dens + logScale + s / 2 + base;
  }
};

// log of the integral over s of exp(f(s)).
double LogIntegral(const Integrand& f, double nu) {
  // The scan must reach past the bulk of the gamma variable, whose standard deviation is sqrt(nu /
  // 2). For nu = 10 the upper end is log(5 + 98 + 800), about 6.8.
  const double top = std::log(nu / 2 + 40 * std::sqrt(nu / 2 + 1) + 800);
  double best = -DBL_MAX, bestS = 0;
  for (double s = -60; s <= top; s += 0.1) {
    const double v = f(s);
    if (v > best) {
      best = v;
      bestS = s;
    }
  }
  // Reached when no grid point gave a usable value; -DBL_MAX then stands for the log of zero.
  if (!(best > -DBL_MAX)) return -DBL_MAX;
  const double d = 1e-3;
  // A second difference at the best grid point measures how sharp the peak is. The step is a fifth
  // of the peak's width 1 / sqrt(curv), so a curvature of 400 gives h = 0.01, while anything up to
  // 4 keeps 0.1.
  const double curv = -(f(bestS + d) - 2 * best + f(bestS - d)) / (d * d);
  double h = 0.1;
  if (curv > 0) h = std::fmin(h, 0.2 / std::sqrt(curv));
  if (h < 1e-4) h = 1e-4;
  // Terms are summed relative to the peak, so the sum stays near ordinary size even when best is
  // -5000 and exp(best) would underflow.
  double sum = 1;  // the peak, relative to exp(best)
  for (int side = -1; side <= 1; side += 2)
    for (int64_t k = 1; k < 20000000; k++) {
      const double v = f(bestS + side * k * h) - best;
      sum += std::exp(v);
      // Terms below exp(-60) no longer change the sum. The distance condition keeps a small dip
      // beside the peak from ending the side too early.
      if (v < -60 && k * h > 1) break;
    }
  return best + std::log(sum * h);
}

// log P(T <= x), log P(T > x); false when nu is not usable.
bool LogTails(double x, double nu, double delta, double* logLower, double* logUpper) {
  if (!(nu > 0) || nu > 2147483647.0) return false;
  // At zero the normal argument is -delta whatever y is, so the integral reduces to P(T <= 0) =
  // Phi(-delta) and no quadrature is needed.
  if (x == 0) {
    double dens;
    return zlognrm(logLower, logUpper, &dens, -delta) == 0;
  }
  // The constants depend only on x, nu and delta, so one integrand serves both tails and only its
  // kind is switched.
  Integrand f{std::sqrt(2.0) * x / std::sqrt(nu), delta, nu / 2, zlgamma(nu / 2), 0, LOWER};
  const double lo = LogIntegral(f, nu);
  f.kind = UPPER;
  // If the lower tail is 1e-20, log1p gives the upper log as -1e-20, a figure that would be lost
  // in the rounding error of an integral close to 1.
  const double up = LogIntegral(f, nu);
  // The larger tail from the smaller one, which carries the relative accuracy.
  if (lo < up) {
    *logLower = lo;
    *logUpper = std::log1p(-std::exp(lo));
  } else {
    *logUpper = up;
    *logLower = std::log1p(-std::exp(up));
  }
  return true;
}

// log1p keeps the digits of 1 - p for small p. The result is infinite at 0 and 1, so callers keep
// their probabilities away from both.
double Logit(double p) { return std::log(p) - std::log1p(-p); }

// Cornish-Fisher start for the p-quantile.
double CornishFisher(double z, double nu, double delta) {
  // With delta = 0 this is the usual expansion for Student's t: z = 2 and nu = 10 give 2 + 0.25 +
  // 0.031 = 2.281. The terms in 1/nu grow large for small nu, so the result is only a starting
  // point.
  const double w = z * z, D = delta * delta;
  return z + delta + (0.25 / nu) * ((1 + w + D) * z + (1 + 2 * w) * delta) +
         (((6 * w + 24 - 3 * D) * D + 16 * w + 3 + 5 * w * w) * z +
          (3 + 36 * w + 12 * w * w - 4 * (w - 1) * D) * delta) /
             (96 * nu * nu);
}

// Secant search on the log odds for the point whose lower tail has log
// probability logTarget (upper = false) or whose upper tail has it (true).
int32_t SolveQuantile(NctRequest* r, double logTarget, bool upper) {
  // Reads df, delta and the tolerances from the request and writes back the two step factors and
  // x. A target given as a log may lie far below what a plain probability could hold.
  const double nu = r->df, delta = r->delta;
  // Work on the lower-tail scale: target log p and log(1 - p).
  double lp, lq;
  if (upper) {
    lq = logTarget;
    lp = std::log1p(-std::exp(logTarget));
  } else {
    lp = logTarget;
    lq = std::log1p(-std::exp(logTarget));
  }
  const double targetOdds = lp - lq;
  // For extreme targets exp(lp) becomes 0 or 1 and the normal quantile may not be finite; the
  // search then starts from -8 or 8.
  const double z = zprobit(std::exp(lp));
  double x = CornishFisher(std::isfinite(z) ? z : (lp < lq ? -8.0 : 8.0), nu, delta);
  double logPhiMinusDelta, up0, dens;
  zlognrm(&logPhiMinusDelta, &up0, &dens, -delta);
  // Comparing the target with P(T <= 0) settles the sign of the quantile. Steps multiply x, so it
  // stays on that side, and the factors swap below zero: for delta = 1 and p = 0.05 the quantile
  // is negative, so -2 is lowered to -3 and raised to -1.4.
  if (logPhiMinusDelta <= lp) {
    r->raiseFactor = 1.5, r->lowerFactor = 0.7;
    if (!(x > 0)) x = 1;
  } else {
    r->raiseFactor = 0.7, r->lowerFactor = 1.5;
    if (!(x < 0)) x = -1;
  }
  double lo, hi;
  if (!LogTails(x, nu, delta, &lo, &hi)) return 1;
  double xPrev = x, oddsPrev = lo - hi;
  // First step down while the lower tail is too large, then up while it is too small, remembering
  // the previous point. If 10 is too high and 7 too low, the next raise gives 10.5, and 7 and 10.5
  // enclose the target.
  for (int i = 0; i < 50 && lo > lp; i++) {
    xPrev = x, oddsPrev = lo - hi;
    x *= r->lowerFactor;
    if (!LogTails(x, nu, delta, &lo, &hi)) return 1;
  }
  for (int i = 0; i < 50 && lo < lp; i++) {
    xPrev = x, oddsPrev = lo - hi;
    x *= r->raiseFactor;
    if (!LogTails(x, nu, delta, &lo, &hi)) return 1;
  }
  double odds = lo - hi;
  for (int step = 0; step < 70; step++) {
    // Equal odds would divide by zero. This also happens when the starting point hit the target
    // exactly and neither loop moved; the final test then accepts it.
    if (odds == oddsPrev) break;
    const double xNew = x + (x - xPrev) * (targetOdds - odds) / (odds - oddsPrev);
    if (!std::isfinite(xNew)) break;
    double nlo, nhi;
    if (!LogTails(xNew, nu, delta, &nlo, &nhi)) return 1;
    const double newOdds = nlo - nhi;
    xPrev = x, oddsPrev = odds;
    x = xNew, odds = newOdds;
    // The error in log odds is measured relative to the target, but with a scale of at least 1, so
    // p = 0.5, whose target is 0, can still be met. A step too small to matter also ends the
    // search.
    if (std::fabs(odds - targetOdds) <= r->pTolerance * std::fmax(std::fabs(targetOdds), 1.0) ||
        std::fabs(x - xPrev) < std::fmax(std::fabs(x), r->absTolerance) * r->relTolerance * 1e-6) {
      r->x = x;
      return 0;
    }
  }
  r->x = x;
  // When the search stops early or runs out of steps, a looser 1e-8 decides. x is stored even when
  // 1 is returned, so the return code has to be checked.
  return std::fabs(odds - targetOdds) <= 1e-8 * std::fmax(std::fabs(targetOdds), 1.0) ? 0 : 1;
}

void Moments(NctRequest* r) {
  const double nu = r->df, delta = r->delta;
  // Set before the work, so moments that turn out missing are not tried again on the next call.
  r->momentsReady = 1;
  r->mean = r->sd = qorMissing();
  // The variance does not exist at or below 2 degrees of freedom, and mean and deviation are then
  // both left missing.
  if (nu <= 2.000000010536712) return;
  // The gamma ratio is formed from logs, because the gamma functions themselves overflow for large
  // nu.
  r->mean = delta == 0 ? 0 : delta * std::exp(std::log(nu / 2) / 2 + zlgamma(nu / 2 - 0.5) - zlgamma(nu / 2));
  const double v = delta == 0 ? (nu / 2) / (nu / 2 - 1) : nu / (nu - 2) * (1 + delta * delta) - r->mean * r->mean;
  // The variance is a difference of two nearly equal terms when delta is large; a result lost to
  // rounding becomes missing, which also avoids the root of a negative number.
  r->sd = v < 1.110223024625157e-16 ? qorMissing() : std::sqrt(v);
}

// Uses P(X <= r) = I(1 - p; n - r, r + 1); for n = 2, p = 0.5 and r = 1 that is 0.75. The two
// early returns also keep both beta parameters positive. failed is only ever raised, so one flag
// can cover many calls.
double BinomialAtMost(int64_t r, int64_t n, double p, int32_t* failed) {
  if (r < 0) return 0;
  if (r >= n) return 1;
  double v, dens;
  if (zibeta(&v, &dens, 1 - p, (double)(n - r), (double)(r + 1)) != 0) *failed = 1;
  return v;
}

}  // namespace

extern "C" {

int32_t zplbtnc(double* out, double t, double nu, double delta) {
  *out = qorMissing();
  if (!(nu > 0)) return 1;
  // The integration path of the published method needs nu >= 0.5.
  if (((t < 0 && delta > 0) || std::fabs(delta) > 20) && nu < 0.5) return 1;
  double lo, up;
  if (!LogTails(t, nu, delta, &lo, &up)) return 1;
  const double p = std::exp(lo);
  *out = p < 0 ? 0 : (p > 1 ? 1 : p);
  return 0;
}

// Gives the log of the density, so values far below the double range remain usable. At x = 0 the
// integral has a closed form, which is used directly.
int32_t zldntnc(double x, double nu, double delta, double* out) {
  *out = qorMissing();
  if (!(nu > 0)) return 1;
  if (x == 0) {
    *out = (-delta * delta + 2 * (zlgamma((nu + 1) / 2) - zlgamma(nu / 2)) - std::log(3.14159265358979323846 * nu)) / 2;
    return 0;
  }
  Integrand f{std::sqrt(2.0) * x / std::sqrt(nu), delta, nu / 2, zlgamma(nu / 2), 0.5 * std::log(2 / nu), DENSITY};
  f.logScale += 0;
  // d/dt Phi(a sqrt(y) - delta) = phi(.) sqrt(2 y / nu).
  *out = LogIntegral(f, nu);
  return std::isfinite(*out) ? 0 : 1;
}

// Secant search on the log odds of the distribution function. The result is written only on
// success, which lets zuniqnc try another method after a failure.
int32_t zqtnc(double* out, double p, double nu, double delta) {
  double t0;
  if (zqt(&t0, p, nu) != 0) return 1;
  if (delta == 0) {
    *out = t0;
    return 0;
  }
  double x0, x1;
  if (nu > 10) {
    x0 = t0 + delta;
    // If more than p lies below zero the quantile is negative, so both starting points are taken
    // there.
    x1 = x0 + 0.1;
  } else if (zprbnrm(-delta) > p) {
    x0 = -1;
    x1 = -1 - std::fabs(delta);
  } else {
    x1 = std::fabs(delta) + 1;
    x0 = x1 / 2;
  }
  // A tiny delta makes the two starts nearly coincide, as with -1 and -1 - 1e-9, and the first
  // secant slope would be meaningless.
  if (std::fabs(x1 - x0) < kTiny) x1 = x0 + 0.1;
  double F1;
  if (zplbtnc(&F1, x1, nu, delta) != 0 || F1 < kSmallP) return 1;
  const double tau = 1e-6 * std::fmin(p, 1 - p);
  for (int evaluations = 0; evaluations < 71; evaluations++) {
    double F0;
    if (zplbtnc(&F0, x0, nu, delta) != 0 || F0 < kSmallP) return 1;
    // So close to 1 the log odds lose their digits, so x is moved left, by halving above zero and
    // doubling below, and the attempt still counts towards the 71.
    if (F0 > 0.999999999999) {
      x0 = x0 > 0 ? x0 / 2 : x0 * 2;
      continue;
    }
    const double xNew = x0 + (x1 - x0) * (Logit(F0) - Logit(p)) / (Logit(F0) - Logit(F1));
    x1 = x0;
    F1 = F0;
    x0 = xNew;
    // The test applies to the point just evaluated, yet the value returned is one secant step
    // beyond it and so usually closer. For p = 0.975 the tolerance is 2.5e-8.
    if (std::fabs(F0 - p) <= tau) {
      *out = x0;
      return 0;
    }
  }
  return 1;
}

// The flag bits are tried in order: 8 finds x from the upper probability q, 4 finds x from p, and
// otherwise both log tails are computed at x, with bit 2 adding the log density. Tolerances that
// are too small are raised in the request itself.
int32_t zlogtnc(NctRequest* r) {
  const int32_t flags = r->flags;
  if (flags < 1 || flags > 15) return 1;
  if (r->pTolerance < 8.881784197001256e-16) r->pTolerance = 8.881784197001256e-16;
  if (!(r->absTolerance >= kTiny)) r->absTolerance = kTiny;
  if (!(r->relTolerance >= kTiny)) r->relTolerance = kTiny;
  const double minDf = r->allowSmallDf ? 0.01 : 0.5;
  // Moments are kept between calls, so a caller that reuses the request with another df or delta
  // must clear momentsReady.
  if (!r->momentsReady) Moments(r);
  if (flags & 8) {
    if (!(r->q > 0 && r->q < 1) || !(r->df >= minDf)) {
      r->x = qorMissing();
      return 1;
    }
    // Working from log q keeps tiny upper tails exact: with q = 1e-20, 1 - q would round to 1.
    r->logUpper = std::log(r->q);
    const int32_t rc = SolveQuantile(r, r->logUpper, true);
    if (rc != 0) r->x = qorMissing();
    return rc;
  }
  if (flags & 4) {
    // Closer to 1 than this, p holds too few digits of its upper tail; such targets have to come
    // in through q.
    if (!(r->df >= kTiny) || !(r->p > 0 && r->p <= 0.9999999894632878) || !(r->df >= minDf)) return 1;
    return SolveQuantile(r, std::log(r->p), false);
  }
  if (r->df > 2147483647.0) return 1;
  // The minimum degrees of freedom applies only when both delta and x are nonzero.
  if (r->delta != 0 && r->x != 0 && !(r->df >= minDf)) return 1;
  if (!LogTails(r->x, r->df, r->delta, &r->logCdf, &r->logUpper)) return 1;
  if (flags & 2) return zldntnc(r->x, r->df, r->delta, &r->logDensity);
  return 0;
}

// Tries the quick search first and falls back on the log-scale solver, which also copes with tails
// the first one refuses. The zeroed request gets its other tolerances from zlogtnc, and out is
// written only on success.
int32_t zuniqnc(double* out, double p, double nu, double delta) {
  if (zqtnc(out, p, nu, delta) == 0) return 0;
  NctRequest r{};
  r.flags = 4;
  r.p = p;
  r.df = nu;
  r.delta = delta;
  r.pTolerance = 1e-14;
  const int32_t rc = zlogtnc(&r);
  if (rc == 0) *out = r.x;
  return rc;
}

// The interval between ranks l and u covers the quantile with probability P(l <= X <= u - 1), X
// binomial. Type 3 bounds it from below only, 4 from above only, 2 widens from one end of the
// sample and 1 widens on both sides. Returns 0 when the coverage is reached, 1 when even the
// widest interval falls short, 2 for bad arguments and 3 when the beta function fails.
int32_t zdfciqt(int64_t n, double alpha, double p, int32_t type, double* lowerRank, double* upperRank,
                double* coverage) {
  *lowerRank = *upperRank = *coverage = qorMissing();
  if (n < 2 || !(alpha > 0 && alpha <= 0.5) || !(p > 0 && p < 1) || type < 1 || type > 4) return 2;
  // n * p may miss a whole number by rounding: 100 * 0.29 comes out just below 29. The fuzz makes
  // k = 29 and the start ranks 29 and 30, where a plain floor would give 28.
  const double fuzz = 1.110223024625157e-13, np = (double)n * p;
  const int64_t k = (int64_t)std::floor(np + fuzz);
  const double f = np - (double)k;
  int64_t lo, up;
  if (f <= fuzz) {
    lo = k, up = k + 1;
  } else if (std::fabs(f - 0.5) <= fuzz) {
    lo = up = k + 1;
    if (type != 1) {
      if (lo > n - 1) lo = n - 1;
      if (up < 2) up = 2;
    }
  } else {
    // The lower start rank is n * p rounded to nearest: 3.3 starts from ranks 3 and 4, 3.7 from 4
    // and 5.
    lo = f >= 0.5 ? k + 1 : k;
    if (type != 1) lo = lo < 1 ? 1 : (lo > n - 1 ? n - 1 : lo);
    up = lo + 1;
  }
  int32_t failed = 0;
  auto cover = [&](int64_t l, int64_t u) {
    return BinomialAtMost(u - 1, n, p, &failed) - BinomialAtMost(l - 1, n, p, &failed);
  };
  const double need = 1 - alpha;
  auto store = [&](int64_t l, int64_t u, double c, int32_t code) {
    // One check here covers every beta call made during the search; the three outputs then stay
    // missing.
    if (failed) return (int32_t)3;
    *lowerRank = (double)l, *upperRank = (double)u, *coverage = c;
    return code;
  };
  // For n = 10, p = 0.5 and alpha = 0.05 the coverage grows from 0.623 at rank 5 through 0.828 and
  // 0.945 to 0.989 at rank 2, which is returned.
  if (type == 3) {
    for (int64_t l = lo < 1 ? 1 : lo;; l--) {
      const double c = 1 - BinomialAtMost(l - 1, n, p, &failed);
      if (c >= need) return store(l, n, c, 0);
      if (l <= 1) return store(1, n, c, 1);
    }
  }
  if (type == 4) {
    for (int64_t u = up < 1 ? 1 : up;; u++) {
      if (u > n) return store(1, n, BinomialAtMost(n - 1, n, p, &failed), 1);
      const double c = BinomialAtMost(u - 1, n, p, &failed);
      if (c >= need) return store(1, u, c, 0);
    }
  }
  if (type == 2) {
    if (p <= 0.5) {
      for (int64_t u = up < 2 ? 2 : up;; u++) {
        if (u > n) return store(1, n, cover(1, n), 1);
        const double c = cover(1, u);
        if (c >= need) return store(1, u, c, 0);
      }
    }
    for (int64_t l = lo > n - 1 ? n - 1 : lo;; l--) {
      if (l < 1) return store(1, n, cover(1, n), 1);
      const double c = cover(l, n);
      if (c >= need) return store(l, n, c, 0);
    }
  }
  // Type 1: widen the pair step by step; of the widenings that reach the
  // coverage the one with the smallest coverage is taken.
  if (lo < 1) lo = 1;
  if (up > n) up = n;
  if (up < lo) up = lo;
  double c = cover(lo, up);
  if (c >= need) return store(lo, up, c, 0);
  // For n = 10, p = 0.5 and alpha = 0.05 the pair goes from (5, 6) to (4, 7) to (3, 8), with
  // coverage 0.891. There (2, 8) and (3, 9) reach only 0.935, so (2, 9) with 0.979 is taken.
  for (;;) {
    const int64_t cand[3][2] = {{lo - 1, up}, {lo, up + 1}, {lo - 1, up + 1}};
    int best = -1, widest = -1;
    double bestC = 2, widestC = -1;
    for (int i = 0; i < 3; i++) {
      const int64_t l = cand[i][0], u = cand[i][1];
      if (l < 1 || u > n) continue;
      const double ci = cover(l, u);
      // Coverages equal but for rounding keep the earlier candidate.
      if (ci >= need && ci < bestC - 1e-10) best = i, bestC = ci;
      if (ci > widestC) widest = i, widestC = ci;
    }
    if (best >= 0) return store(cand[best][0], cand[best][1], bestC, 0);
    // Both ends of the sample are reached, so the full range is returned with the coverage it has.
    if (widest < 0) return store(lo, up, c, 1);
    lo = cand[widest][0], up = cand[widest][1], c = widestC;
  }
}

// All quantiles come from one forward walk over the list, which must be in ascending order of
// value. The walk does not go back, so the probabilities must ascend too, either as stored or
// through q->order; results still go to each probability's own slot.
int32_t zuniqnt(int32_t definition, const FreqSummary* sum, FreqNode* first, QuantileLimitsRequest* q) {
  const double n = sum->n;
  FreqNode* node = first;
  if (node) node->previous = nullptr;
  int64_t cum = node ? node->count : 0;
  double cumWeight = node && node->weight ? *node->weight : 0;
  for (int64_t i = 0; i < q->count; i++) {
    const int64_t at = q->order ? q->order[i] : i;
    const double p = q->probabilities[at];
    double lower, upper;
    const double w = zunifct(definition, &lower, &upper, definition == 6 ? sum->totalWeight : n, p);
    double value = qorMissing();
    if (definition == 6) {
      const double W = sum->totalWeight;
      const double h = std::fmin(1e-6, 1.110223024625157e-13 * W);
      while (node && cumWeight < p * W - h && node->next) {
        FreqNode* nx = node->next;
        nx->previous = node;
        node = nx;
        cumWeight += node->weight ? *node->weight : 0;
      }
      value = node ? node->value : qorMissing();
      // When the cumulative weight meets p * W, the quantile is the midpoint to the next value
      // that carries weight: four unit weights and p = 0.5 average the second and third values.
      // Nodes without weight are passed over because they hold no mass.
      if (node && cumWeight <= p * W + h && cumWeight >= p * W - h) {
        FreqNode* nx = node->next;
        while (nx && !(nx->weight && *nx->weight > 0)) nx = nx->next;
        if (nx) value = (node->value + nx->value) / 2;
      }
    } else {
      // Positions count from 0, so the walk stops at the first node whose cumulative count exceeds
      // lower. With counts 2 and 3 for values 10 and 20, positions 1 and 2 straddle the nodes, and
      // w = 0.5 gives 15.
      while (node && (double)cum <= lower && node->next) {
        FreqNode* nx = node->next;
        nx->previous = node;
        node = nx;
        cum += node->count;
      }
      if (node) {
        if (upper < (double)cum || !node->next || lower == upper)
          value = node->value;
        else
          value = w * node->next->value + (1 - w) * node->value;
      }
      if (q->normalLimits > 0 && n > 1) {
        const double a = q->normalLimits == 3 ? q->normalAlpha / 2 : q->normalAlpha;
        const double rootN = std::sqrt(n);
        // The limit factor is a noncentral t quantile on n - 1 degrees of freedom divided by
        // sqrt(n). If it cannot be found, the limit's entry is left as it was.
        auto k = [&](double P, double delta, double* out) {
          double t;
          if (zuniqnc(&t, P, n - 1, delta) != 0) return false;
          *out = t / rootN;
          return true;
        };
        double kk;
        // Below the median the factors are taken for 1 - p and subtracted from the mean, so the
        // larger factor now gives the lower limit and the roles of a and 1 - a swap.
        if (p < 0.5) {
          const double delta = zprobit(1 - p) * rootN;
          if (q->normalLimits != 2 && k(1 - a, delta, &kk)) q->normalLower[at] = sum->mean - sum->sd * kk;
          if (q->normalLimits != 1 && k(a, delta, &kk)) q->normalUpper[at] = sum->mean - sum->sd * kk;
        } else {
          const double delta = p == 0.5 ? 0 : zprobit(p) * rootN;
          if (q->normalLimits != 2 && k(a, delta, &kk)) q->normalLower[at] = sum->mean + sum->sd * kk;
          if (q->normalLimits != 1 && k(1 - a, delta, &kk)) q->normalUpper[at] = sum->mean + sum->sd * kk;
        }
      }
    }
    q->quantiles[at] = value;
  }
  if (!q->wantMode) return 0;
  // The rest of the list: previous pointers, the mode figures.
  int64_t distinct = 0, maxFreq = 0, modeCount = 0;
  double mode = qorMissing();
  FreqNode* last = nullptr;
  for (FreqNode* e = first; e; e = e->next) {
    if (e->next) e->next->previous = e;
    distinct++;
    last = e;
    // The strict comparison keeps the first of several equally frequent values, which in an
    // ascending list is the smallest; modeCount tells how many share the frequency.
    if (e->count > maxFreq) {
      maxFreq = e->count;
      modeCount = 1;
      mode = e->value;
    } else if (e->count == maxFreq) {
      modeCount++;
    }
  }
  q->distinct = distinct;
  q->maxFrequency = maxFreq;
  q->lastNode = last;
  // If every value occurs once there is no mode, but a single distinct value still counts as one.
  if (maxFreq == 1 && distinct >= 2) {
    q->modeCount = 0;
    q->mode = qorMissing();
  } else {
    q->modeCount = modeCount;
    q->mode = mode;
  }
  if (definition == 6 || q->dfLimits <= 0 || n <= 1) return 0;
  // Distribution-free limits, stored with the quantile of their probability.
  auto valueAtRank = [&](double rank) {
    int64_t c = 0;
    for (FreqNode* e = first; e; e = e->next) {
      c += e->count;
      if ((double)c >= rank) return e->value;
    }
    return last ? last->value : qorMissing();
  };
  const int32_t type = q->dfLimits == 1 ? 3 : (q->dfLimits == 2 ? 4 : 1);
  for (int64_t i = 0; i < q->count; i++) {
    double l, u, c;
    int32_t rc = zdfciqt((int64_t)n, q->dfAlpha, q->probabilities[i], type, &l, &u, &c);
    // Setting 5 falls back on the one-end search when the two-sided one cannot reach the coverage.
    if (q->dfLimits == 5 && rc == 1) rc = zdfciqt((int64_t)n, q->dfAlpha, q->probabilities[i], 2, &l, &u, &c);
    // Code 1 is kept, since its ranks are valid and the stored percentage shows the shortfall;
    // other failures leave the entries untouched.
    if (rc != 0 && rc != 1) continue;
    q->dfLowerRank[i] = l;
    q->dfUpperRank[i] = u;
    q->dfCoverage[i] = 100 * c;
    if (q->dfLimits == 1 || q->dfLimits >= 4) q->dfLower[i] = valueAtRank(l);
    if (q->dfLimits == 2 || q->dfLimits >= 4) q->dfUpper[i] = valueAtRank(u);
  }
  return 0;
}

}  // extern "C"
