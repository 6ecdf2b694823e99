// Bessel K and Matern correlation with derivatives through one scaled vector
// trapezoidal integration, and the short series for tiny Matern distances.
#include "qor/distributions/bessel_k_matern.h"

#include <cmath>

#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/trapezoid.h"
#include "qor/status.h"

namespace {

// Gets a function value and up to five derivatives in nu and x from integrals over s from 0 to
// infinity that share one exponential term. Each entry point puts the logs and factors its
// integrand needs into the record, runs zhrdyv, multiplies the integrals by e^R and adds the
// derivatives of the prefactor. The integrands reach the record through userData, so whatever they
// read must be set before the integration starts. The Matern entry point changes x in the record
// while it works and puts it back; tiny distances with nu > 2 skip the integration.
const double kSmall = 1.053671212772351e-8;  // 2^-26.5
const double kLnSqrtPi = 0.5723649429247001;
const double kPi = 3.141592653589793;
const double kExpMin = -708.3964185;
const double kExponentCap = 2147483646.0;

// Components to integrate for a request.
int32_t ComponentCount(const MaternRecord* r) {
  // With asNeeded zero the full set of six is computed whatever the order; otherwise 1, 3 or 6
  // components cover the value, first and second derivatives.
  if (r->asNeeded == 0) return 6;
  return r->order == 0 ? 1 : (r->order == 1 ? 3 : 6);
}

void SetMissing(MaternRecord* r) {
  const double m = qorMissing();
  r->value = r->dNu = r->dX = r->dNuNu = r->dNuX = r->dXX = m;
}

// The factor lies in (0, 1] for a finite coefficient, so the result can be divided by it
// afterwards. A coefficient of 250 gives 0.004, which keeps that component about as large as the
// basic term.
double ScaleFactor(double coefficient) {
  const double a = std::fabs(coefficient);
  return a > 1.0 ? 1.0 / a : 1.0;
}

// The integration both routines use; the caller provides the records and work.
void SetUpIntegration(TrapezoidRecord* s, TrapezoidVectorRecord* v, double* work, int32_t n,
                      MaternRecord* r, TrapezoidVectorIntegrand integrand) {
  *s = TrapezoidRecord{};
  *v = TrapezoidVectorRecord{};
  s->tolerance = 1e-13;
  s->transformation = TRAPEZOID_HALF_LINE;
  s->lower = 0.0;
  s->centre = 1.0;
  s->initialStep = 1.0;
  s->maxPasses = 10;
  s->convergenceTest = 1;
  s->strictEnds = 1;
  s->scaledMode = 1;
  s->base = 2.718281828459045;
  // Both exponents start at the bottom of the range, so the first term evaluated sets R.
  s->currentExponent = -2147483647;
  s->requestedExponent = -2147483647;
  s->userData = r;
  v->settings = s;
  v->n = n;
  v->workspace = work;
  v->integrand = integrand;
}

// e(s) = P - x s + (nu - 1/2) d(s), d(s) = ln s + ln(2 + s); the basic term
// g = exp(e - R) after raising the requested exponent R to trunc(e).
bool BasicTerm(TrapezoidVectorRecord* v, const MaternRecord* r, double s, double* g, double* d) {
  *d = std::log(s) + std::log(2.0 + s);
  const double e = r->logPrefactor - r->x * s + r->nuMinusHalf * *d;
  if (!(std::fabs(e) < kExponentCap)) return false;  // also NaN
  const int32_t t = (int32_t)std::trunc(e);
  TrapezoidRecord* st = v->settings;
  // R only grows, so g stays below e however large the integrand is. With e = 5.7, R becomes 5 and
  // g = exp(0.7) = 2.01; a later e = 3.2 leaves R alone and gives exp(-1.8) = 0.165.
  if (t > st->requestedExponent) st->requestedExponent = t;
  *g = std::exp(e - (double)st->requestedExponent);
  return true;
}

// Multiplies the n integrals by e^R.
void Unscale(double* I, int32_t n, int32_t R) {
  const double f = std::exp((double)R);
  for (int32_t i = 0; i < n; i++) I[i] *= f;
}

}  // namespace

int32_t fentry(double* values, TrapezoidVectorRecord* v, double s, double) {
  const MaternRecord* r = static_cast<const MaternRecord*>(v->settings->userData);
  double g, d;
  if (!BasicTerm(v, r, s, &g, &d)) return 1;
  values[0] = g;
  // These are the derivatives of the s-dependent part alone: one in nu brings down d, one in x
  // brings down -s. zkbess adds the prefactor's share.
  if (v->n >= 3) {
    values[1] = g * d;
    values[2] = -g * s;
  }
  if (v->n == 6) {
    values[3] = g * d * d;
    values[4] = -g * s * d;
    values[5] = g * s * s;
  }
  return 0;
}

int32_t fentryMatern(double* values, TrapezoidVectorRecord* v, double s, double) {
  const MaternRecord* r = static_cast<const MaternRecord*>(v->settings->userData);
  double g, d;
  if (!BasicTerm(v, r, s, &g, &d)) return 1;
  values[0] = g;
  if (v->n >= 3) {
    values[1] = r->cN * g * d;
    values[2] = -r->cX * g * s;
  }
  if (v->n == 6) {
    values[3] = r->cNN * (d * d + 2.0 * r->A * d) * g;
    values[4] = r->cNX * (-(d + r->A) * s + r->L * d) * g;
    values[5] = r->cXX * (s * s - 2.0 * r->L * s) * g;
  }
  return 0;
}

int32_t zkbess(MaternRecord* r) {
  if (r->order < 0 || r->order > 2) return 1;
  const int32_t n = ComponentCount(r);
  TrapezoidRecord settings;
  TrapezoidVectorRecord vec;
  double work[36];
  SetUpIntegration(&settings, &vec, work, n, r, fentry);
  const double nu = r->nu, x = r->x;
  r->nuMinusHalf = nu - 0.5;
  r->logPrefactor = kLnSqrtPi - zlgamma(nu + 0.5) - x + nu * std::log(x * 0.5);
  SetMissing(r);
  // The results are already missing here, so a refused argument or a later failure leaves no stale
  // numbers in the record.
  if (!(x >= kSmall) || !(nu >= kSmall)) return 1;

  const int32_t status = zhrdyv(&vec);
  if (status != 0) return status;
  if (zdigama(&r->digamma, nu + 0.5) != 0) return 1;
  int32_t err = 0;
  r->trigamma = ztigama(&err, nu + 0.5);
  if (err != 0) return 1;

  double* I = vec.result;
  Unscale(I, n, settings.requestedExponent);
  const double K = I[0];
  // Lb and M are the derivatives of logPrefactor in nu and in x.
  const double Lb = std::log(x * 0.5) - r->digamma;
  const double M = nu / x - 1.0;
  r->value = K;
  // first and second point into the record itself and stay null unless those derivatives were
  // computed; in a copied record they would still point at the source.
  r->first = nullptr;
  r->second = nullptr;
  if (n >= 3) {
    r->first = &r->dNu;
    r->dNu = Lb * K + I[1];
    r->dX = M * K + I[2];
  }
  if (n == 6) {
    r->second = &r->dNuNu;
    // Uses dNu and dX from the block above: Lb (dNu + I[1]) is Lb^2 K + 2 Lb I[1], the square and
    // cross terms of the product rule.
    r->dNuNu = Lb * (r->dNu + I[1]) + I[3] - r->trigamma * K;
    r->dNuX = M * I[1] + I[4] + K / x + Lb * r->dX;
    r->dXX = M * (I[2] + r->dX) + I[5] - (nu / (x * x)) * K;
  }
  return 0;
}

namespace {

// rho for x < 1e-7 and nu > 2: the leading terms of the series of x^nu K_nu(x).
void MaternSeries(MaternRecord* r) {
  const double nuIn = r->nu;
  // For nu = 3 the shifted order is 3.000000000003, still within kSmall of the integer, so the
  // term with sin(pi nu) in its denominator is left out.
  const double nu = r->integerNu ? nuIn * 1.000000000001 : nuIn;
  r->nu = nu;
  const double x = r->x, x2 = x * x, x3 = x2 * x, x4 = x2 * x2;
  const double a = 1.0 - nu, b = 2.0 - nu;
  double v = 1.0 + x2 / (4 * a) + x4 / (32 * a * b);
  double dn = x2 / (4 * a * a) + (x4 / 32) * (1 / (a * a * b) + 1 / (a * b * b));
  double dx = x / (2 * a) + x3 / (8 * a * b);
  double dnn = x2 / (2 * a * a * a) +
               (x4 / 16) * (1 / (a * a * a * b) + 1 / (a * a * b * b) + 1 / (a * b * b * b));
  double dnx = x / (2 * a * a) + x3 / (8 * a * a * b) + x3 / (8 * a * b * b);
  double dxx = 1 / (2 * a) + 3 * x2 / (8 * a * b);

  if (std::fabs(nu - std::trunc(nu)) > kSmall) {
    // T = G S2 with G = (pi / nu) (x/2)^(2 nu) / sin(pi nu).
    const double sn = std::sin(kPi * nu);
    const double G = (kPi / nu) * std::pow(x * 0.5, 2 * nu) / sn;
    // x = 0 gives G = 0 and must skip this block, since gx, gnx and gxx divide by x. The value is
    // then exactly 1.
    if (G != 0.0 && std::isfinite(G)) {
      const double p1 = nu + 1, p2 = nu + 2, p = p1 * p2, dp = 2 * nu + 3;
      const double S2 = 1 + x2 / (4 * p1) + x4 / (32 * p);
      const double S2n = -x2 / (4 * p1 * p1) - (x4 / 32) * dp / (p * p);
      const double S2x = x / (2 * p1) + x3 / (8 * p);
      const double S2nn = x2 / (2 * p1 * p1 * p1) + (x4 / 32) * (-2 / (p * p) + 2 * dp * dp / (p * p * p));
      const double S2nx = -x / (2 * p1 * p1) - (x3 / 8) * dp / (p * p);
      const double S2xx = 1 / (2 * p1) + 3 * x2 / (8 * p);
      // ln G = ln pi - ln nu + 2 nu ln(x/2) - ln sin(pi nu)
      const double cot = std::cos(kPi * nu) / sn;
      const double gn = -1 / nu + 2 * std::log(x * 0.5) - kPi * cot;   // (d/dnu G) / G
      const double gx = 2 * nu / x;                                     // (d/dx G) / G
      // gnn, gnx and gxx are second derivatives of G divided by G, not of ln G, hence the products
      // of gn and gx in them.
      const double gnn = gn * gn + 1 / (nu * nu) + kPi * kPi / (sn * sn);
      const double gnx = gn * gx + 2 / x;
      const double gxx = 2 * nu * (2 * nu - 1) / x2;
      v -= G * S2;
      dn -= G * (gn * S2 + S2n);
      dx -= G * (gx * S2 + S2x);
      dnn -= G * (gnn * S2 + 2 * gn * S2n + S2nn);
      dnx -= G * (gnx * S2 + gn * S2x + gx * S2n + S2nx);
      dxx -= G * (gxx * S2 + 2 * gx * S2x + S2xx);
    }
  }
  r->value = v;
  if (r->order >= 1) {
    r->dNu = dn;
    r->dX = dx;
  }
  if (r->order >= 2) {
    r->dNuNu = dnn;
    r->dNuX = dnx;
    r->dXX = dxx;
  }
  r->nu = nuIn;
}

void RestoreMatern(MaternRecord* r) {
  r->nu = r->savedNu;
  r->x = r->savedX;
}

}  // namespace

int32_t zkbessMatern(MaternRecord* r) {
  if (r->order < 0 || r->order > 2) return 1;
  const double nu = r->nu;
  if (!(nu <= 1e8)) {  // also NaN
    r->integerNu = 0;
    return 1;
  }
  r->integerNu = nu == (double)(int32_t)nu ? 1 : 0;
  r->savedNu = nu;
  if (r->x < 1e-7 && nu > 2.0) {
    MaternSeries(r);
    return 0;
  }
  if (!(nu >= kSmall)) return 1;

  const int32_t n = ComponentCount(r);
  TrapezoidRecord settings;
  TrapezoidVectorRecord vec;
  double work[36];
  SetUpIntegration(&settings, &vec, work, n, r, fentryMatern);
  r->savedX = r->x;
  // The logs and quotients below need x > 0, so a zero distance is integrated at 1e-12;
  // RestoreMatern gives the caller's x back.
  const double x = std::fmax(r->x, 1e-12);
  r->x = x;
  r->twoNu = 2.0 * nu;
  r->nuMinusHalf = nu - 0.5;
  // The Gamma duplication formula folds the constants of the Matern correlation and of K_nu into
  // the single Gamma(2 nu).
  r->logPrefactor = 2.0 * nu * std::log(x) - (zlgamma(2.0 * nu) + x);
  // The correlation underflows, so zeros are a valid result with status 0. No restore is needed:
  // nu / x < 1e-5 with nu >= kSmall means x > 0.001, which the floor of 1e-12 did not change.
  if (nu / x < 1e-5 && r->logPrefactor < kExpMin) {
    r->value = r->dNu = r->dX = r->dNuNu = r->dNuX = r->dXX = 0.0;
    return 0;
  }
  SetMissing(r);
  const int32_t drc = zdigama(&r->digamma, 2.0 * nu);
  if (drc != 0) {
    RestoreMatern(r);
    return drc;
  }
  r->lnX = std::log(x);
  r->twoNuOverX = 2.0 * nu / x;
  r->L = r->twoNuOverX - 1.0;
  r->invX = 1.0 / x;
  r->A = 2.0 * (r->lnX - r->digamma);
  r->cN = ScaleFactor(r->A);
  r->cX = ScaleFactor(r->L);
  if (n > 2) {
    int32_t err = 0;
    r->trigamma = ztigama(&err, 2.0 * nu);
    // Each Q is the part of a second derivative that multiplies rho and does not depend on s; the
    // rest is integrated by fentryMatern.
    r->Qnn = r->A * r->A - 4.0 * r->trigamma;
    r->Qnx = r->A * r->L + 2.0 * r->invX;
    r->Qxx = r->twoNuOverX * (r->twoNuOverX - 2.0 - r->invX) + 1.0;
    r->cNN = ScaleFactor(r->Qnn);
    r->cNX = ScaleFactor(r->Qnx);
    r->cXX = ScaleFactor(r->Qxx);
  }

  const int32_t status = zhrdyv(&vec);
  if (status != 0) {
    RestoreMatern(r);
    return status;
  }
  double* I = vec.result;
  Unscale(I, n, settings.requestedExponent);
  const double rho = I[0];
  r->value = rho;
  r->first = nullptr;
  r->second = nullptr;
  if (n >= 3) {
    r->first = &r->dNu;
    // Dividing by cN undoes the scaling in the integrand, so the same factor must be used in both
    // places.
    r->dNu = r->A * rho + I[1] / r->cN;
    r->dX = r->L * rho + I[2] / r->cX;
  }
  if (n == 6) {
    r->second = &r->dNuNu;
    r->dNuNu = r->Qnn * rho + I[3] / r->cNN;
    r->dNuX = r->Qnx * rho + I[4] / r->cNX;
    r->dXX = r->Qxx * rho + I[5] / r->cXX;
  }
  RestoreMatern(r);
  return 0;
}
