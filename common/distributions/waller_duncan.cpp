// Waller-Duncan t_B: the t at which the ratio R(t) of two integrals over the
// posterior of the F ratio equals the k-ratio K. R grows with t, so t is
// bracketed by halving or doubling and then refined by secant steps in log t
// against log(R - 1).
#include "qor/distributions/waller_duncan.h"

#include <cmath>
#include <cstring>

#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/trapezoid.h"

namespace {

const double kDfCap = 100000000.0;
const double kFloor = 1.491668147e-154;
const int kMaxSteps = 30;

// What the integrand needs, in the order it uses it.
struct WallerParameters {
  double q;
  double f;
  double t;
  double F;
  double nu;          // q + f
  double halfQPlus3;  // (q + 3) / 2
  double halfNuLess1; // (nu - 1) / 2
};

// The two components at x > 0: the expected loss of not declaring, (h + E) g,
// and of declaring, E g, where E is the expected excess of a t variable over h
// and g the posterior weight relative to the running exponent.
int32_t fentry(double* values, TrapezoidVectorRecord* vrec, double x, double) {
  TrapezoidRecord* s = vrec->settings;
  const WallerParameters* p = static_cast<const WallerParameters*>(s->userData);
  const double nu = p->nu;
  const double h = p->t * std::sqrt(x * nu / (p->f * (1.0 + x) + p->q * p->F));
  const double u = 1.0 / (1.0 + h * h / nu);
  double I, b;
  if (zibeta(&I, &b, u, nu / 2.0, 0.5) != 0) {
    s->status = 1;  // the abort flag: the integral fails
    return 1;
  }
  const double P = std::fmax(kFloor, I / 2.0);
  const double d = std::fmax(kFloor, std::fabs(h) / nu * u * u * b);
  const double E = (h * h + nu) / (nu - 1.0) * d - P * h;
  const double o = -p->halfQPlus3 * zln1px(x) - p->halfNuLess1 * std::log(p->q * p->F / (1.0 + x) + p->f);
  if (!(std::fabs(o) < 2147483647.0)) {
    s->status = 1;
    return 1;
  }
  const int32_t e = (int32_t)std::trunc(o);
  if (e > s->requestedExponent) s->requestedExponent = e;
  const double g = std::sqrt(x) * std::exp(o - s->requestedExponent);
  values[0] = (h + E) * g;
  values[1] = E * g;
  return 0;
}

// R(t) for the parameter block with its trial t; false when it fails.
bool Ratio(WallerParameters* p, double t, double* R) {
  p->t = t;
  TrapezoidRecord settings;
  std::memset(&settings, 0, sizeof settings);
  settings.transformation = TRAPEZOID_HALF_LINE;  // x = e^s
  settings.lower = 0.0;
  settings.centre = 1.0;
  settings.initialStep = 1.0;
  settings.tolerance = 1e-6;
  settings.maxPasses = 10;
  settings.convergenceTest = 1;
  settings.strictEnds = 1;
  settings.scaledMode = 1;
  settings.base = 2.718281828459045;
  settings.currentExponent = -2147483647;
  settings.requestedExponent = -2147483647;
  settings.userData = p;
  double work[12];
  TrapezoidVectorRecord vrec;
  std::memset(&vrec, 0, sizeof vrec);
  vrec.settings = &settings;
  vrec.n = 2;
  vrec.workspace = work;
  vrec.integrand = fentry;
  const int32_t rc = zhrdyv(&vrec);
  if (rc != TRAPV_OK && rc != TRAPV_END_REACHED) return false;
  const double numerator = vrec.result[0], denominator = vrec.result[1];
  if (!(denominator > 0.0)) return false;
  *R = numerator / denominator;
  return std::isfinite(*R);
}

}  // namespace

int32_t zbayest(int64_t q, double* tB, double K, double F, double f) {
  // R(t) > 1 for every t: no t_B exists unless K > 1.
  if (!(K > 1.0)) return 1;
  bool replaced = false;
  double qd = (double)q;
  if (qd > kDfCap) {
    qd = kDfCap;
    replaced = true;
  }
  if (std::isnan(f) || f > kDfCap) {
    f = kDfCap;
    replaced = true;
  }
  WallerParameters p;
  p.q = qd;
  p.f = f;
  p.t = 1.0;
  p.F = F;
  p.nu = qd + f;
  p.halfQPlus3 = (qd + 3.0) / 2.0;
  p.halfNuLess1 = (p.nu - 1.0) / 2.0;

  // Bracket: halve while R > K, or double while R <= K; at most 30 steps.
  int steps = 0;
  double ta = 1.0, Ra;
  if (!Ratio(&p, ta, &Ra)) return 1;
  const bool halving = Ra > K;
  double tb = ta, Rb = Ra;
  while (halving ? Ra > K : !(Ra > K)) {
    if (++steps >= kMaxSteps) return 1;
    tb = ta;
    Rb = Ra;
    ta = halving ? ta / 2.0 : ta * 2.0;
    if (!Ratio(&p, ta, &Ra)) return 1;
  }

  // Secant steps in log t against log(R - 1) through the last two points.
  for (;;) {
    if (Rb == Ra) return 1;
    const double tn =
        tb * std::exp(std::log(ta / tb) * std::log((K - 1.0) / (Rb - 1.0)) / std::log((Ra - 1.0) / (Rb - 1.0)));
    if (!std::isfinite(tn)) return 1;
    if (std::fabs(Rb - K) < 1e-5 * K || std::fabs(tn - tb) < 1e-5) {
      *tB = tn;
      return replaced ? -1 : 0;
    }
    ta = tb;
    Ra = Rb;
    tb = tn;
    if (++steps >= kMaxSteps) return 1;
    if (!Ratio(&p, tb, &Rb)) return 1;
  }
}
