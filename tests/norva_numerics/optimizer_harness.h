// Test harness of the ridge optimizer: one call with its arrays, callbacks and
// call counts, and the test objectives with their derivatives.
#pragma once
#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

#include "qor/optimize/ridge_optimizer.h"

namespace optharness {

using Objective = std::function<double(const double*)>;
// Gradient and packed Hessian at x.
using Derivatives = std::function<void(const double*, double*, double*)>;

struct OptRun;
using TestPolicy = std::function<int(OptRun&)>;

// One optimizer call with its arrays, callbacks and call counts.
struct OptRun {
  int n;
  Objective f;
  Derivatives gh;
  TestPolicy policy;
  OptimizerControl ctl{};
  OptimizerWork w{};
  std::vector<double> x, prev, g, H, reduced, lo, hi, A, b, storage;
  double ridge = -1.0, maxRidge = 0.0;
  int fCalls = 0, gCalls = 0, tCalls = 0;
  std::vector<std::vector<double>> testPoints;  // parameters at every test call
  std::vector<double> testRidges;

  OptRun(int n_, Objective f_, Derivatives gh_, std::vector<double> start)
      : n(n_), f(std::move(f_)), gh(std::move(gh_)), x(std::move(start)) {
    prev.assign(n, 0.0);
    g.assign(n, 0.0);
    H.assign(n * (n + 1) / 2, 0.0);
    reduced.assign(n, 0.0);
    ctl.parameterCount = n;
    ctl.useDefaults = 1;
    policy = [](OptRun& r) { return r.StepConverged(); };
  }
  void Bounds(std::vector<double> lower, std::vector<double> upper) {
    ctl.boundsMode = 1;
    lo = std::move(lower);
    hi = std::move(upper);
  }
  // Settings given explicitly (the default values), for a test to change one.
  void Explicit(int maxIterations) {
    ctl.useDefaults = 0;
    ctl.maxIterations = maxIterations;
    ctl.refreshAtEnd = 0;
    ctl.acceptFirstStep = 1;
    ctl.tolerance = 1e-6;
    ctl.ridgeMax = 1024;
    ctl.initialRidge = 0.3125;
    ctl.ridgeFactor = 4;
  }
  void NoBounds() { Bounds(std::vector<double>(n, -DBL_MAX), std::vector<double>(n, DBL_MAX)); }
  void Rows(std::vector<double> rows, std::vector<double> rhs, int equalities) {
    ctl.boundsMode = 0;
    A = std::move(rows);
    b = std::move(rhs);
    ctl.equalityCount = equalities;
    ctl.inequalityCount = (int64_t)b.size() - equalities;
  }

  // Converged when the last step moved no parameter by more than 1e-12
  // (relative); a fixed parameter whose gradient points into the feasible
  // side is released first.
  int StepConverged() {
    for (int i = 0; i < n; i++)
      if (std::fabs(x[i] - prev[i]) > 1e-12 * (1.0 + std::fabs(x[i]))) return 1;
    if (ctl.boundsMode)
      for (int k = 0; k < ctl.activeCount; k++) {
        int j = w.activeList[k];
        bool atUpper = std::fabs(x[j] - hi[j]) <= std::fabs(x[j] - lo[j]);
        if ((atUpper && g[j] > 0.0) || (!atUpper && g[j] < 0.0)) return -(j + 1);
      }
    return 0;
  }

  static double Obj(void* c) {
    OptRun* r = (OptRun*)c;
    r->fCalls++;
    return r->f(r->w.parameters);
  }
  static int Der(void* c) {
    OptRun* r = (OptRun*)c;
    r->gCalls++;
    r->gh(r->w.parameters, r->w.gradient, r->w.hessian);
    return 0;
  }
  static int Test(void* c) {
    OptRun* r = (OptRun*)c;
    r->tCalls++;
    r->maxRidge = std::max(r->maxRidge, *r->ridgeOut);
    r->testRidges.push_back(*r->ridgeOut);
    r->testPoints.push_back(r->x);
    return r->policy(*r);
  }
  double* ridgeOut = &ridge;

  int Go() {
    w.parameters = x.data();
    w.previousParameters = prev.data();
    w.gradient = g.data();
    w.hessian = H.data();
    w.reducedVector = reduced.data();
    if (ctl.boundsMode) {
      w.lowerBounds = lo.data();
      w.upperBounds = hi.data();
    } else {
      w.constraintMatrix = A.empty() ? nullptr : A.data();
      w.constraintRhs = b.empty() ? nullptr : b.data();
    }
    storage.assign(znewrapStorageSize(&ctl, 0), std::nan(""));
    w.storage = storage.data();
    return znewrap(this, &w, &ctl, &ridge, Obj, Der, Test);
  }
};

// ½ x'Qx - c'x.
struct Quadratic {
  int n;
  std::vector<double> Q, c;  // Q dense n x n
  Objective F() const {
    return [q = *this](const double* x) {
      double s = 0.0;
      for (int i = 0; i < q.n; i++) {
        for (int j = 0; j < q.n; j++) s += 0.5 * x[i] * q.Q[i * q.n + j] * x[j];
        s -= q.c[i] * x[i];
      }
      return s;
    };
  }
  Derivatives G() const {
    return [q = *this](const double* x, double* g, double* H) {
      for (int i = 0; i < q.n; i++) {
        g[i] = -q.c[i];
        for (int j = 0; j < q.n; j++) g[i] += q.Q[i * q.n + j] * x[j];
        for (int j = 0; j <= i; j++) H[i * (i + 1) / 2 + j] = q.Q[i * q.n + j];
      }
    };
  }
};

inline const Quadratic kQ3{3, {4, 1, 0, 1, 3, 1, 0, 1, 2}, {1, 2, 3}};

inline double Rosen(const double* v) {
  double x = v[0], y = v[1];
  return 100 * (y - x * x) * (y - x * x) + (1 - x) * (1 - x);
}
inline void RosenD(const double* v, double* g, double* H) {
  double x = v[0], y = v[1];
  g[0] = -400 * x * (y - x * x) - 2 * (1 - x);
  g[1] = 200 * (y - x * x);
  H[0] = 1200 * x * x - 400 * y + 2;
  H[1] = -400 * x;
  H[2] = 200;
}

}  // namespace optharness
