// Spectral density at frequency zero: batch means of long stretches, the
// periodogram by the real FFT (directly where the FFT refuses the length),
// and the maximum-likelihood fit of a gamma model whose mean is log-linear
// in the frequency. The fit runs on the stretch divided by a power of two
// near its spread, so that the result does not depend on the draws' scale.
#include <cfloat>
#include <cmath>

#include "qor/distributions/elementary_functions.h"
#include "qor/optimize/ridge_optimizer.h"
#include "qor/posterior/fft.h"
#include "qor/posterior/long_run_variance.h"
#include "qor/services.h"

namespace {

const double kRoot3 = 1.7320508075688772935;

double Objective(void* c) { return fentry((SpectrumFit*)c); }
int Derivatives(void* c) { return gentry((SpectrumFit*)c); }
int StopTest(void* c) { return centry((SpectrumFit*)c); }

// |sum_t A(t) z^t|^2 / m at z = e^(2 pi i k / m), by Horner's scheme.
double DirectOrdinate(const double* A, int64_t m, int64_t k) {
  const double theta = 2 * 3.14159265358979323846 * (double)k / (double)m;
  const double h = std::sin(theta / 2);
  const double c = 1 - 2 * h * h, s = std::sin(theta);
  double pr = 0, pi = 0;
  for (int64_t t = m - 1; t >= 0; t--) {
    const double r = pr * c - pi * s + A[t];
    pi = pr * s + pi * c;
    pr = r;
  }
  return (pr * pr + pi * pi) / (double)m;
}

}  // namespace

double fentry(SpectrumFit* f) {
  const double a = f->parameters[0], b = f->parameters[1], v = f->parameters[2];
  if (v <= 0) {
    f->objective = DBL_MAX;
    return f->objective;
  }
  double sum = 0;
  for (int64_t k = 0; k < f->ordinateCount; k++) {
    const double eta = a + b * f->frequencies[k];
    sum += eta - std::log(f->periodogram[k]) + f->periodogram[k] * std::exp(-eta);
  }
  f->objective = (double)f->ordinateCount * (zlgamma(v) - v * std::log(v)) + v * sum;
  return f->objective;
}

int32_t gentry(SpectrumFit* f) {
  const double a = f->parameters[0], b = f->parameters[1], v = f->parameters[2];
  double s1 = 0, su1 = 0, sl = 0, sul = 0, suul = 0, sv = 0;
  for (int64_t k = 0; k < f->ordinateCount; k++) {
    const double u = f->frequencies[k], I = f->periodogram[k];
    const double eta = a + b * u, l = I * std::exp(-eta);
    s1 += 1 - l;
    su1 += u * (1 - l);
    sl += l;
    sul += u * l;
    suul += u * u * l;
    sv += l + eta - std::log(I);
  }
  const double L = (double)f->ordinateCount;
  double psi = 0;
  zdigama(&psi, v);
  int32_t pole = 0;
  const double psi1 = ztigama(&pole, v);
  f->gradient[0] = v * s1;
  f->gradient[1] = v * su1;
  f->gradient[2] = L * (psi - 1 - std::log(v)) + sv;
  f->hessian[0] = v * sl;
  f->hessian[1] = v * sul;
  f->hessian[2] = v * suul;
  f->hessian[3] = s1;
  f->hessian[4] = su1;
  f->hessian[5] = L * (psi1 - 1 / v);
  return 0;
}

int32_t centry(SpectrumFit* f) {
  f->calls++;
  const double* q = f->work->previousParameters;
  for (int i = 2; i >= 0; i--) {
    const double p = f->parameters[i], d = p - q[i];
    if (std::fabs(p) < 0.0078125 ? std::fabs(d) > 1e-4 : std::fabs(d / p) > 1e-4) return 1;
  }
  return 0;
}

extern "C" int32_t zmcmsp0(double* x, int64_t n, int32_t quiet, double* A, double* B, double* s0) {
  *s0 = qorMissing();
  for (int64_t i = 0; i < n; i++)
    if (std::isnan(x[i])) {
      if (!quiet) xpmlog(943, 5961);
      return 1;
    }
  if (n < 8) {
    if (!quiet) xpmlog(943, 5962);
    return 2;
  }
  bool constant = true;
  for (int64_t i = 1; i < n && constant; i++) constant = x[i] == x[0];
  if (constant) {
    *s0 = 0;
    return 0;
  }
  int64_t g = 1, m = n;
  if (n > 200) {
    g = (n + 199) / 200;
    m = n / g;
    for (int64_t i = 0; i < m; i++) {
      double s = 0;
      for (int64_t j = 0; j < g; j++) s += x[i * g + j];
      A[i] = s / (double)g;
    }
  } else if (A != x) {
    for (int64_t i = 0; i < n; i++) A[i] = x[i];
  }
  // Divide by the power of two nearest the spread of the batch means.
  double mean = 0;
  for (int64_t i = 0; i < m; i++) mean += A[i];
  mean /= (double)m;
  double ss = 0;
  for (int64_t i = 0; i < m; i++) ss += (A[i] - mean) * (A[i] - mean);
  double scale = 1;
  if (ss > 0 && std::isfinite(ss)) {
    scale = std::ldexp(1.0, (int)std::lround(std::log2(std::sqrt(ss / (double)m))));
    for (int64_t i = 0; i < m; i++) A[i] /= scale;
  }
  const int64_t L = m / 2;
  if (zfftst(A, B, m, 1) == 0) {
    B[0] = A[0] * A[0] / (double)m;
    for (int64_t k = 1; k <= L; k++) {
      const double re = A[k];
      const double im = (m % 2 == 0 && k == L) ? 0 : A[L + k];
      B[k] = (re * re + im * im) / (double)m;
    }
  } else {
    for (int64_t k = 0; k <= L; k++) B[k] = DirectOrdinate(A, m, k);
  }
  double* I = B + 1;  // I(1) .. I(L)
  double* u = A;      // u(1) .. u(L) at A[0] .. A[L-1]
  for (int64_t k = 1; k <= L; k++) u[k - 1] = (double)(4 * k - m) * kRoot3 / (double)m;
  // The spread of the ordinates about their mean (in two passes, so that
  // equal ordinates give exactly 0).
  double sum = 0, spread = 0;
  for (int64_t k = 0; k < L; k++) sum += I[k];
  for (int64_t k = 0; k < L; k++) spread += (I[k] - sum / (double)L) * (I[k] - sum / (double)L);
  // A flat periodogram leaves nothing to fit: its level is the density (0
  // for a stretch whose batch means are all equal).
  if (spread < 1e-20 * (double)L) {
    *s0 = (double)g * (sum / (double)L) * scale * scale;
    return 0;
  }
  for (int64_t k = 0; k < L; k++)
    if (I[k] < 1e-10) I[k] = 1e-10;
  double su = 0, suu = 0, sy = 0, suy = 0;
  for (int64_t k = 0; k < L; k++) {
    const double y = std::log(I[k]);
    su += u[k];
    suu += u[k] * u[k];
    sy += y;
    suy += u[k] * y;
  }
  double par[3], prev[3], grad[3], reduced[3], hess[6], storage[64];
  const double D = (double)L * suu - su * su;
  if (D > 0) {
    par[0] = (suu * sy - su * suy) / D;
    par[1] = ((double)L * suy - su * sy) / D;
    double dev = 0;
    for (int64_t k = 0; k < L; k++) {
      const double r = I[k] / std::exp(par[0] + par[1] * u[k]);
      dev += 2 * (r - 1 - std::log(r));
    }
    par[2] = (double)L / std::fmax(1e-4, dev);
  } else {
    par[0] = par[1] = 0;
    par[2] = 1;
  }
  OptimizerControl ctl{};
  ctl.parameterCount = 3;
  ctl.maxIterations = 50;
  ctl.refreshAtEnd = 0;
  ctl.acceptFirstStep = 1;
  ctl.tolerance = 1e-6;
  ctl.ridgeMax = 4096;
  ctl.initialRidge = 0.0625;
  ctl.ridgeFactor = 16;
  OptimizerWork work{};
  work.storage = storage;
  work.hessian = hess;
  work.gradient = grad;
  work.reducedVector = reduced;
  work.previousParameters = prev;
  work.parameters = par;
  for (int i = 0; i < 3; i++) prev[i] = par[i];
  SpectrumFit fit{I, u, par, 0, hess, grad, 0, L, 0, &work};
  const int rc = znewrap(&fit, &work, &ctl, &fit.ridge, Objective, Derivatives, StopTest);
  if (rc != 0) {
    if (!quiet) xpmlog(943, 5971);
    return 4;
  }
  const double w = par[0] - kRoot3 * par[1];
  *s0 = w >= 709.782712893384 ? (double)g * DBL_MAX : (double)g * std::exp(w) * scale * scale;
  return 0;
}
