// Line search of the ridge optimizer: the blocking step of the inactive bounds
// or rows, a sufficient-decrease test, halving and (optionally) lengthening.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qor/linalg/vector_kernels.h"
#include "qor/optimize/ridge_optimizer.h"

namespace {

// Turns a direction into an accepted step. The distance to the nearest inactive bound or row caps
// the trials, and a trial passes when the objective falls by enough for its length. Every trial
// point is computed from previousParameters, which must equal parameters on entry. A return of 0
// means no step was accepted, though a constraint may have been added, which the main loop detects
// from activeCount.
constexpr double kRelEps = 1.110223024625157e-13;
constexpr double kTinyDirection = 1.110223024625157e-16;

struct Line {
  void* ctx;
  OptimizerWork* w;
  const double* d;
  int64_t n;
  OptimizerObjectiveFn objective;

  void MoveTo(double t) const {
    double* x = w->parameters;
    const double* x0 = w->previousParameters;
    for (int64_t i = 0; i < n; i++) x[i] = x0[i] + t * d[i];
  }
  double At(double t) const {
    MoveTo(t);
    return objective(ctx);
  }
};

// Largest step before an inactive bound or row is reached (at most 10), with
// the index that blocks (-1 for none; ties go to the later index) and the
// smallest step worth trying.
double BlockingStep(const OptimizerControl* c, const OptimizerWork* w, const double* d, int64_t* blocking,
                    double* tMin) {
  int64_t n = c->parameterCount;
  const double* x = w->parameters;
  double tMax = 10.0;
  *blocking = -1;
  *tMin = kRelEps;
  if (c->boundsMode) {
    for (int64_t i = 0; i < n; i++) {
      if (w->freeFlags[i] == 0.0 || std::fabs(d[i]) < kTinyDirection) continue;
      double t;
      if (d[i] > 0.0 && w->upperBounds[i] < DBL_MAX)
        t = (w->upperBounds[i] - x[i]) / d[i];
      else if (d[i] < 0.0 && w->lowerBounds[i] > -DBL_MAX)
        t = (x[i] - w->lowerBounds[i]) / (-d[i]);
      else
        continue;
      if (t <= tMax) {
        // A parameter already past its bound would give a negative step, so it is clamped to 0.
        tMax = std::fmax(t, 0.0);
        *blocking = i;
        *tMin = std::fmin(*tMin, tMax);
      }
    }
    return tMax;
  }
  int64_t m = c->equalityCount + c->inequalityCount;
  for (int64_t i = c->activeCount; i < m; i++) {
    const double* row = w->constraintMatrix + i * n;
    double s = zvdotj1(row, 1, d, n);
    // Only a falling row value can reach its right-hand side. With row (1, 1), rhs 2, x = (3, 1)
    // and d = (-1, -1), s is -2 and t is 1.
    if (s >= 0.0) continue;
    double t = (zvdotj1(row, 1, x, n) - w->constraintRhs[i]) / (-s);
    if (t <= tMax) {
      tMax = t;
      *blocking = i;
      *tMin = std::fmin(*tMin, t);
    }
  }
  return tMax;
}

}  // namespace

extern "C" double znewstp(void* ctx, OptimizerWork* w, OptimizerControl* c, double* ridge, const double* d,
                          OptimizerObjectiveFn objective) {
  const int64_t n = c->parameterCount;
  const double f0 = w->objective;
  if (zvenorm(n, 1, w->parameters) * kRelEps >= zvenorm(n, 1, d)) {
    w->previousObjective = f0;
    return 0.0;
  }
  int64_t blocking;
  double tMin;
  double tMax = BlockingStep(c, w, d, &blocking, &tMin);
  const double sigma = 0.05 * -zvdotj1(w->gradient, 1, d, n);
  if (kRelEps * std::fabs(f0) > sigma) return 0.0;  // no descent to be had

  Line line{ctx, w, d, n, objective};
  double D, fD;
  bool accepted = false;
  if (blocking >= 0) {
    line.MoveTo(tMax);
    // So short a step goes straight to the constraint and activates it, without an objective call.
    if (tMax <= 1e-5) {
      zconadd(c, w, blocking, ridge);
      return 0.0;
    }
    double fB = objective(ctx);
    // The first trial is the full step 1 when tMax is 2 or more, otherwise half of tMax: 0.6 gives
    // 0.3.
    double h = std::fmin(tMax, 2.0) / 2.0;
    double fH = line.At(h);
    double t = fH > fB ? tMax : h, f = fH > fB ? fB : fH;
    if (f0 - f > sigma * t) {
      if (t == tMax) {
        // The last trial was at h, so this returns the parameters to the boundary.
        f = line.At(tMax);
        zconadd(c, w, blocking, ridge);
      }
      D = t;
      fD = f;
      accepted = true;
    } else {
      D = h;
    }
  } else {
    D = std::fmin(tMax, 2.0) / 2.0;
  }

  if (!accepted) {
    for (;;) {
      if (!(D > tMin)) {
        // Nothing sufficient along d: stay at the start of the iteration.
        std::memcpy(w->parameters, w->previousParameters, sizeof(double) * n);
        return 0.0;
      }
      fD = line.At(D);
      // A slope of -2 gives sigma 0.1, so D = 0.5 must lower the objective by at least 0.05.
      if (f0 - fD >= sigma * D) break;
      D /= 2.0;
    }
    if (!c->acceptFirstStep) {
      double fBest = fD;
      // Trials stay below tMax, so lengthening never reaches the blocking constraint.
      for (double E = 1.2 * D; E < tMax; E *= 1.2) {
        double fE = line.At(E);
        if (fBest - fE <= sigma * D) break;
        D = E;
        fBest = fE;
      }
      fD = fBest;
    }
  }
  // A rejected longer trial leaves the parameters beyond D, so they are set again.
  line.MoveTo(D);
  w->previousObjective = f0;
  w->objective = fD;
  return D;
}
