// The information matrix is half the Hessian of the -2 log likelihood in the
// optimized parameters; with a profiled residual variance those are ratios,
// so the inverse (or, for the df methods, the information itself) is moved
// to the data scale by the Jacobian of the change of parameters.
#include "estimation/nrv_asycov.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "qor/linalg/sweep_range.h"
#include "qor/status.h"

namespace {

inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// B = M A M' for packed symmetric A of order e and dense M (e x e).
void congruence(const double* M, double* a, int e, double* tmp) {
  // tmp = M A (dense), then a = tmp M'
  for (int i = 0; i < e; ++i)
    for (int j = 0; j < e; ++j) {
      double s = 0;
      for (int k = 0; k < e; ++k) s += M[i * e + k] * a[at(k, j)];
      tmp[i * e + j] = s;
    }
  for (int i = 0; i < e; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < e; ++k) s += tmp[i * e + k] * M[j * e + k];
      a[at(i, j)] = s;
    }
}

}  // namespace

int32_t nrvAsyAtBound(const NrvAsyInput* in, const double* theta, int32_t i) {
  if (in->held && in->held[i]) return 1;
  if (in->lowerBounds && theta[i] <= in->lowerBounds[i] + in->residVarMin) return 1;
  if (in->upperBounds && theta[i] >= in->upperBounds[i] - in->residVarMin) return 1;
  return 0;
}

// Parameters on their reported scale: while the residual variance is
// profiled theta holds ratios; thetaPrev keeps the ratios (standard
// deviations for the square-root kind) afterwards.
static void ReportedScale(const NrvAsyInput* in, double* theta, double* thetaPrev) {
  const int c = in->c, e = in->profiled ? c + 1 : c;
  const double s = in->profiled ? theta[c] : 1.0;
  if (!in->profiled || std::isnan(s)) return;
  const double d = std::sqrt(std::fabs(s));
  for (int i = 0; i < e; ++i) thetaPrev[i] = theta[i];
  if (s < in->varianceFloor) return;
  for (int i = 0; i < c; ++i) {
    int code = in->profileScale ? in->profileScale[i] : 1;
    if (code == 1) {
      theta[i] = s * theta[i];
    } else if (code == 2) {
      theta[i] = d * theta[i];
      thetaPrev[i] = thetaPrev[i] / d;
    } else {
      thetaPrev[i] = thetaPrev[i] / s;
    }
  }
}

void nrvAsyCompute(const NrvAsyInput* in, double* theta, double* thetaPrev, NrvAsyResult* out, double* work) {
  const int c = in->c;
  const int e = in->profiled ? c + 1 : c;
  const int64_t size = (int64_t)e * (e + 1) / 2;
  out->e = e;
  out->transformed = 0;
  out->rank = 0;
  out->logDetInfo = 0;

  // Parameters counted as estimated.
  int count = 0;
  if (in->iterated || in->mivque0 || in->momentsType || in->methodCode > 1) {
    count = c;
    for (int i = 0; i < c; ++i) count -= nrvAsyAtBound(in, theta, i);
    if (in->profiled) ++count;
  } else if (c == 0 && in->profiled) {
    count = 1;
  }
  out->freeCount = count;
  out->nstar = in->ml ? in->obsUsed : in->residDf;

  double* a = out->asyCov;
  std::memset(a, 0, sizeof(double) * size);
  if (!(in->iterated || in->needInfo || c == 0)) {
    // No information matrix, but the estimates of a fit that did not iterate
    // (MIVQUE0, the moments, NOITER) are ratios all the same.
    ReportedScale(in, theta, thetaPrev);
    return;
  }

  const double s = in->profiled ? theta[c] : 1.0;
  const double d = in->profiled ? (std::isnan(s) ? qorMissing() : std::sqrt(std::fabs(s))) : 1.0;
  double k0 = 0, k1 = 0, k2 = 0;
  if (in->profiled && s >= in->varianceFloor) {
    k1 = 1.0 / s;
    k0 = 1.0 / d;
    k2 = 1.0 / (s * s);
  }

  // Scaling of badly sized terms (undone after the inverse).
  double m = in->profiled ? 1.0 : 0.0;
  const double* g = in->profiled ? in->gradQuad : in->gradTrace;
  for (int i = 0; i < c; ++i)
    if (g && std::fabs(g[i]) > m) m = std::fabs(g[i]);
  if (!in->profiled) m = m > 1.110223024625157e-16 ? 1.0 / m : 1.0;
  const double w = (m > 1000 && m < 1.3407807929943e154) ? m * m : 1.0;

  const int64_t hs = (int64_t)c * (c + 1) / 2;
  auto term = [w](const double* t, int64_t k) { return t ? w * t[k] : 0.0; };
  for (int i = 0; i < c; ++i)
    for (int j = 0; j <= i; ++j) {
      int64_t k = (int64_t)i * (i + 1) / 2 + j;
      double v;
      if (in->fisherScoring) {
        v = -term(in->hessTrace, k);
        if (in->remlTerm) v += in->scoringSign ? -term(in->hessReml, k) : term(in->hessReml, k);
      } else {
        if (!in->profiled)
          v = term(in->hessTrace, k) + term(in->hessQuad, k);
        else if (in->sparseMme)
          // The sparse pass leaves the profiled Hessian whole; the rank-one
          // term gives back the curvature the profiling took out. It is a
          // product of two gradients, so it takes the scale factor once.
          v = term(in->hessTrace, k) +
              (out->nstar > 0 && in->gradQuad ? (k2 / out->nstar) * w * in->gradQuad[i] * in->gradQuad[j] : 0.0);
        else
          v = term(in->hessTrace, k) + k1 * term(in->hessQuad, k);
        if (in->remlTerm) v += term(in->hessReml, k);
      }
      a[at(i, j)] = v;
    }
  (void)hs;
  if (in->profiled && !in->residualHeld) {
    for (int j = 0; j < c; ++j) a[at(c, j)] = -k2 * term(in->gradQuad, j);
    a[at(c, c)] = k2 * w * out->nstar;
  }
  for (int64_t k = 0; k < size; ++k) a[k] *= 0.5;
  if (in->iterated)
    for (int i = 0; i < c; ++i)
      if (nrvAsyAtBound(in, theta, i))
        for (int j = 0; j < e; ++j) a[at(i, j)] = 0.0;

  double* J = work;                 // e x e
  double* tmp = work + e * e;       // e x e
  double* sweepWork = tmp + e * e;  // 4e
  double logJ = 0;
  if (in->profiled && in->ddfNeedsMatrix) {
    // information in the data-scale parameters: K' I K, K = d(ratios, s)/d(data scale)
    std::memset(J, 0, sizeof(double) * e * e);
    for (int i = 0; i < c; ++i) {
      int code = in->profileScale ? in->profileScale[i] : 1;
      J[i * e + i] = code == 0 ? 1.0 : code == 1 ? k1 : k0;
      J[(e - 1) * e + i] = code == 0 ? 0.0 : code == 1 ? -theta[i] * k1 : -theta[i] * k1 / 2;
    }
    J[(e - 1) * e + e - 1] = 1.0;
    // J here is K' (row: data-scale parameter); K' I K
    congruence(J, a, e, tmp);
    for (int i = 0; i < e; ++i)
      if (J[i * e + i] != 0) logJ += 2 * std::log(std::fabs(J[i * e + i]));
    out->transformed = 1;
  }

  double logdet = 0;
  out->rank = zsweepr(a, 0, e - 1, e, out->status, sweepWork, in->sweepTol, sweepWork + e, &logdet, "zd0", nullptr, 0);
  if (out->transformed) logdet -= logJ;
  if (w > 1) {
    for (int64_t k = 0; k < size; ++k) a[k] *= w;
    logdet -= out->rank * std::log(w);
  }
  out->logDetInfo = in->optEndedNormally ? logdet : 0.0;

  if (in->profiled && !std::isnan(s) && !out->transformed) {
    // inverse on the data scale: Jac A Jac', Jac = d(data scale)/d(ratios, s)
    std::memset(J, 0, sizeof(double) * e * e);
    for (int i = 0; i < c; ++i) {
      int code = in->profileScale ? in->profileScale[i] : 1;
      J[i * e + i] = code == 0 ? 1.0 : code == 1 ? s : d;
      J[i * e + e - 1] = code == 0 ? 0.0 : code == 1 ? theta[i] : theta[i] / d / 2;
    }
    J[(e - 1) * e + e - 1] = 1.0;
    congruence(J, a, e, tmp);
  }

  ReportedScale(in, theta, thetaPrev);
}

void nrvAsyCorrelation(double* a, int32_t e, double residVarMin) {
  std::vector<double> sd(e);
  for (int i = 0; i < e; ++i) sd[i] = std::sqrt(a[at(i, i)]);
  const double lim = std::sqrt(residVarMin);
  for (int i = 0; i < e; ++i) {
    if (sd[i] > lim) {
      for (int j = 0; j < e; ++j)
        if (j != i) a[at(i, j)] /= sd[i];
    } else {
      for (int j = 0; j < e; ++j) a[at(i, j)] = 0.0;
    }
  }
  for (int i = 0; i < e; ++i) a[at(i, i)] = sd[i] > lim ? 1.0 : 0.0;
}
