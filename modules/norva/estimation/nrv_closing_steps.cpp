// Closing Newton steps of a covariance-parameter fit. The ridge optimizer
// stops once its criterion (relative to |-2 log L|) is met or its line search
// can resolve no further decrease; on a large or flat fit that leaves the
// parameters visibly short of the optimum at the precision the tables print.
// From there full Newton steps with the analytic gradient and Hessian, each
// an iteration of the fit (a row of the history, counted against the limit),
// take them to it: they stop once every free parameter's step is negligible,
// or once no step lowers the objective beyond its rounding.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "qor/linalg/factorizations.h"
#include "qor/numerics/small_kernels.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

// A step is negligible below this part of the parameter's size.
const double kStepTolerance = 1e-9;
// The size floor of a parameter: this part of the largest of its kind.
const double kKindFloor = 1e-8;
// A step whose largest relative size stays below this, yet cannot lower the
// objective, ends on an objective that is flat to rounding.
const double kFlatStep = 1e-6;
// A decrease smaller than this many units in the last place of |f| is rounding.
const double kRoundingUlps = 4;
const int kHalvings = 10;
// Smallest pivot of the Hessian's factor, relative to its diagonal element.
const double kRidgePivot = 1e-8;
// Below this part of |f| a promised decrease may be lost in the rounding of
// the objective's sums over many observations.
const double kNoise = 1e-11;
// A step towards zero that leaves more than this part of the parameter is a
// creeping one (linear, not quadratic, convergence).
const double kCreep = 0.1;

bool Usable(double f) { return !std::isnan(f) && f < DBL_MAX; }

bool AtActiveBound(const NrvContext* c, int32_t i) {
  if (!c->activeBounds) return false;
  for (int32_t j = 0; j < c->nCovParms; j++)
    if (c->activeBounds[j] == i) return true;
  return false;
}

void MakeActive(NrvContext* c, int32_t i) {
  if (!c->activeBounds || AtActiveBound(c, i)) return;
  for (int32_t j = 0; j < c->nCovParms; j++)
    if (c->activeBounds[j] == -1) {
      c->activeBounds[j] = i;
      return;
    }
}

// Bounds mode of the optimizer: later entries move down over the released one.
void Release(NrvContext* c, int32_t i) {
  if (!c->activeBounds) return;
  const int32_t n = c->nCovParms;
  for (int32_t j = 0; j < n; j++) {
    if (c->activeBounds[j] != i) continue;
    for (int32_t k = j; k + 1 < n; k++) c->activeBounds[k] = c->activeBounds[k + 1];
    c->activeBounds[n - 1] = -1;
    return;
  }
}

// Kinds of parameters share a scale: those that scale alike with a profiled
// residual variance and alike are bounded below by zero (variances) or not.
int32_t KindOf(const NrvContext* c, int32_t i) {
  const int32_t scale = c->profileScale ? c->profileScale[i] : 0;
  const bool variance = c->lowerBounds && c->lowerBounds[i] == 0.0;
  return scale * 2 + (variance ? 1 : 0);
}

}  // namespace

int32_t NewtonStepsToTheOptimum(NrvContext* c, double objectiveAtTheta) {
  const int32_t n = c->nCovParms;
  if (n <= 0 || !c->hessian || !c->gradient || !c->theta) return NRV_CLOSING_NOT_PD;
  if (c->residualMethod == 3 || c->fisherScoring) return NRV_CLOSING_NOT_PD;
  auto packed = [](int64_t i, int64_t j) { return i * (i + 1) / 2 + j; };
  std::vector<double> before((size_t)n), scale((size_t)n);
  double f0 = objectiveAtTheta;
  // The Newton decrement before a step taken on the gradient's word (none: -1)
  // and the objective there.
  double trial = -1, trialObjective = 0;
  // Every closing step is an iteration of the fit: none without one to spare.
  if (c->iteration - 1 >= c->maxIter) return NRV_CLOSING_LIMIT;
  // The objective and derivatives must belong to theta.
  if (!c->derivsCurrent || c->objective != f0) {
    f0 = nrvf(c);
    if (c->stopCode != 0 || !Usable(f0)) return NRV_CLOSING_UNUSABLE;
  }
  // A step taken on the gradient's word stands only once the Newton
  // decrement is seen to fall there; where none can be formed it is undone,
  // and the objective was flat to rounding at the point before it.
  auto untried = [&](int32_t verdict) {
    if (trial < 0) return verdict;
    std::memcpy(c->theta, before.data(), sizeof(double) * (size_t)n);
    c->objective = trialObjective;
    c->derivsCurrent = 0;
    return (int32_t)NRV_CLOSING_FLAT;
  };
  for (;;) {
    nrvgh(c);
    if (c->stopCode != 0) return NRV_CLOSING_UNUSABLE;
    std::vector<int32_t> moving;
    for (int32_t i = 0; i < n; i++) {
      const bool held = c->holdPresent && c->parmHeld && c->parmHeld[i];
      const bool pinned = c->lowerBounds && c->upperBounds && c->lowerBounds[i] == c->upperBounds[i];
      if (!held && !pinned && !AtActiveBound(c, i)) moving.push_back(i);
    }
    const int32_t m = (int32_t)moving.size();
    if (m == 0) return NRV_CLOSING_AT_OPTIMUM;
    for (int32_t i = 0; i < n; i++) {
      double big = 0;
      for (int32_t j = 0; j < n; j++)
        if (KindOf(c, j) == KindOf(c, i)) big = std::fmax(big, std::fabs(c->theta[j]));
      scale[(size_t)i] = big;
    }

    // The Newton step of the free parameters.
    std::vector<double> L((size_t)m * (m + 1) / 2), step((size_t)m);
    for (int32_t a = 0; a < m; a++) {
      for (int32_t b = 0; b <= a; b++) L[(size_t)packed(a, b)] = c->hessian[packed(moving[a], moving[b])];
      step[(size_t)a] = c->gradient[moving[a]];
      if (!std::isfinite(step[(size_t)a])) return untried(NRV_CLOSING_NOT_PD);
    }
    for (int32_t a = 0; a < m; a++) {
      const double d = L[(size_t)packed(a, a)];
      // Along a ridge (a Hessian singular to about the square root of the
      // rounding) Newton steps would wander: the optimizer's end stands.
      const double tol = d != 0 ? kRidgePivot * std::fabs(d) : kRidgePivot;
      if (!(zchol(a, L.data(), tol) > tol)) return untried(NRV_CLOSING_NOT_PD);
    }
    zchol2(m, L.data(), step.data());
    zbaksub(m, L.data(), step.data());

    double decrement = 0;
    for (int32_t a = 0; a < m; a++) decrement += c->gradient[moving[a]] * step[(size_t)a];
    if (trial >= 0) {
      // After a step taken on the gradient's word.
      if (!(decrement < trial)) {
        std::memcpy(c->theta, before.data(), sizeof(double) * (size_t)n);
        c->objective = trialObjective;
        c->derivsCurrent = 0;
        return NRV_CLOSING_FLAT;
      }
      trial = -1;
      const int verdict = nrvc(c);
      if (c->stopCode != 0) return NRV_CLOSING_UNUSABLE;
      if (verdict < 0) {
        Release(c, -verdict - 1);
        continue;
      }
    }
    double largest = 0;  // the largest step relative to its parameter's size
    bool negligible = true;
    for (int32_t a = 0; a < m; a++) {
      const int32_t i = moving[a];
      const double size = std::fmax(std::fabs(c->theta[i]), kKindFloor * scale[(size_t)i]);
      const double s = std::fabs(step[(size_t)a]);
      if (s > kStepTolerance * size) negligible = false;
      largest = std::fmax(largest, size > 0 ? s / size : (s > 0 ? DBL_MAX : 0));
    }
    if (negligible) return NRV_CLOSING_AT_OPTIMUM;
    // Every closing step is an iteration of the fit.
    if (c->iteration - 1 >= c->maxIter) return NRV_CLOSING_LIMIT;
    // A step onto a bound is the optimizer's business (its active set and the
    // release of bounds): the closing steps end there.
    for (int32_t a = 0; a < m; a++) {
      const int32_t i = moving[a];
      const double to = c->theta[i] - step[(size_t)a];
      const double near = 1e-6 * std::fmax(std::fabs(c->theta[i]), scale[(size_t)i]);
      if ((c->lowerBounds && to <= c->lowerBounds[i] + near) || (c->upperBounds && to >= c->upperBounds[i] - near))
        return NRV_CLOSING_AT_BOUND;
      // So is a parameter driven towards zero only part of the way, as where
      // a power or a product of parameters leaves the objective flat there
      // and Newton steps would creep. One whose objective is even in it (a
      // correlation that enters only squared) is taken there in a step.
      if (std::fabs(to) < 1e-3 * scale[(size_t)i] && std::fabs(to) < std::fabs(c->theta[i]) &&
          std::fabs(to) > kCreep * std::fabs(c->theta[i]))
        return NRV_CLOSING_AT_BOUND;
    }

    // Inside the bounds: the step ends on the first bound it reaches.
    std::memcpy(before.data(), c->theta, sizeof(double) * (size_t)n);
    double t = 1.0;
    int32_t blocking = -1;
    for (int32_t a = 0; a < m; a++) {
      const int32_t i = moving[a];
      const double to = c->theta[i] - step[(size_t)a];
      double reach = 1.0;
      if (c->lowerBounds && to < c->lowerBounds[i]) reach = (c->theta[i] - c->lowerBounds[i]) / step[(size_t)a];
      if (c->upperBounds && to > c->upperBounds[i]) reach = (c->theta[i] - c->upperBounds[i]) / step[(size_t)a];
      if (reach < t) {
        t = reach;
        blocking = i;
      }
    }
    const double rounding = kRoundingUlps * DBL_EPSILON * std::fabs(f0);
    double f = f0;
    bool lower = false;
    // A promised decrease within the objective's rounding goes straight to
    // the step on the gradient's word below.
    const bool resolvable = 0.5 * decrement > kNoise * std::fabs(f0);
    for (int k = 0; k <= kHalvings && !lower && resolvable; k++, t *= 0.5, blocking = -1) {
      for (int32_t a = 0; a < m; a++) {
        const int32_t i = moving[a];
        c->theta[i] = before[(size_t)i] - t * step[(size_t)a];
        if (c->lowerBounds && c->theta[i] < c->lowerBounds[i]) c->theta[i] = c->lowerBounds[i];
        if (c->upperBounds && c->theta[i] > c->upperBounds[i]) c->theta[i] = c->upperBounds[i];
      }
      f = nrvf(c);
      if (c->stopCode != 0) {
        std::memcpy(c->theta, before.data(), sizeof(double) * (size_t)n);
        return NRV_CLOSING_UNUSABLE;
      }
      if (Usable(f) && f < f0 - rounding) {
        lower = true;
        if (blocking >= 0) MakeActive(c, blocking);
      }
    }
    if (!lower) {
      // Back to the last point; the final pass evaluates there again.
      std::memcpy(c->theta, before.data(), sizeof(double) * (size_t)n);
      c->objective = f0;
      c->derivsCurrent = 0;
      if (resolvable) return largest <= kFlatStep ? NRV_CLOSING_FLAT : NRV_CLOSING_NO_DECREASE;
      // The decrease the step promises is below what the objective of a large
      // fit resolves, while its gradient still points the way: the full step
      // is taken on the gradient's word, and kept only when the Newton
      // decrement falls there.
      for (int32_t a = 0; a < m; a++) {
        const int32_t i = moving[a];
        c->theta[i] = before[(size_t)i] - step[(size_t)a];
        if (c->lowerBounds && c->theta[i] < c->lowerBounds[i]) c->theta[i] = c->lowerBounds[i];
        if (c->upperBounds && c->theta[i] > c->upperBounds[i]) c->theta[i] = c->upperBounds[i];
      }
      f = nrvf(c);
      if (c->stopCode != 0 || !Usable(f)) {
        std::memcpy(c->theta, before.data(), sizeof(double) * (size_t)n);
        return c->stopCode != 0 ? NRV_CLOSING_UNUSABLE : NRV_CLOSING_FLAT;
      }
      trial = decrement;
      trialObjective = f0;
      f0 = f;
      continue;
    }
    f0 = f;
    nrvgh(c);
    const int verdict = nrvc(c);
    if (c->stopCode != 0) return NRV_CLOSING_UNUSABLE;
    if (verdict < 0) Release(c, -verdict - 1);
  }
}
