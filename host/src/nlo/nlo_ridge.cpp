// NRRIDG: the ridge Newton-Raphson optimizer of the common library, with the
// bridge's criteria as its convergence test. Bounds alone run in its bounds
// mode; with constraint rows every bound becomes a row.
#include <algorithm>
#include <cmath>

#include "nlo_active_set.h"
#include "nlo_criteria.h"
#include "qor/optimize/ridge_optimizer.h"

namespace nlo {

namespace {

// Stands in for an objective that could not be evaluated: finite, but so large that the trial
// point compares worse than ordinary values.
const double kFailed = 1.3407807929943e154;

// The context handed to the three callbacks as void*. It borrows e, w and c, which must outlive
// the znewrap call.
struct Ridge {
  Engine* e;
  OptimizerWork* w;
  OptimizerControl* c;
  int32_t iteration = 0;
  int32_t code = 0;  // a stop decided in the test: criterion, limit, callback or failure
  Outcome outcome;
  std::vector<double> xPrev;
  double fPrev = 0;
  std::vector<int64_t> lowerRow, upperRow;  // bound rows of each parameter (-1: none)
};

double objective(void* ctx) {
  Ridge& r = *static_cast<Ridge*>(ctx);
  double f;
  return objectiveAt(*r.e, r.w->parameters, &f) ? f : kFailed;
}

// A failure is only noted in code, and an earlier code is kept; the next call of test sees it and
// returns 0.
int derivatives(void* ctx) {
  Ridge& r = *static_cast<Ridge*>(ctx);
  const double f = r.w->objective;
  if (!gradientAt(*r.e, r.w->parameters, f, r.w->gradient) || !hessianAt(*r.e, r.w->parameters, f, r.w->hessian)) {
    if (r.code == 0) r.code = NLO_RC_DERIVATIVE_FAILED;
  }
  return 0;
}

// The optimizer's active constraints as rows of the engine.
void activeSetOf(const Ridge& r, ActiveSet& s) {
  const Engine& e = *r.e;
  s.rows.clear();
  s.n = e.n;
  for (int64_t k = 0; k < r.c->activeCount; k++) {
    const int64_t j = r.w->activeList[k];
    // With constraint rows the active list already indexes e.rows, since the matrix is filled in
    // that order. In bounds mode it holds parameter numbers, which have to be mapped to the row of
    // the bound being touched.
    if (!r.c->boundsMode) {
      s.rows.push_back(j);
      continue;
    }
    const bool atLower = r.lowerRow[j] >= 0 && r.w->parameters[j] <= e.lower[j];
    s.rows.push_back(atLower ? r.lowerRow[j] : r.upperRow[j]);
  }
  rebuild(e, s);
}

// Returns 0 once a stop is recorded in code, 1 to go on, and -(id + 1) to name a constraint that
// has left the active set.
int test(void* ctx) {
  Ridge& r = *static_cast<Ridge*>(ctx);
  Engine& e = *r.e;
  if (r.code != 0) return 0;
  const double f = r.w->objective;
  ActiveSet s;
  activeSetOf(r, s);
  e.area->work->counters.iteration = ++r.iteration;
  if (reportIteration(e, r.w->parameters, f, r.w->gradient, projectedMax(s, r.w->gradient))) {
    r.code = NLO_RC_STOPPED_BY_CALLER;
    return 0;
  }
  // converged may take rows out of s, so the list is copied first and compared afterwards.
  const std::vector<int64_t> before = s.rows;
  Outcome o;
  const bool done = converged(e, s, Step{r.w->parameters, r.xPrev.data(), r.w->gradient, r.w->hessian, f, r.fPrev}, &o);
  // The previous point moves on only after converged has measured the step from it.
  std::copy(r.w->parameters, r.w->parameters + e.n, r.xPrev.begin());
  r.fPrev = f;
  if (done) {
    r.outcome = o;
    r.code = o.code;
    return 0;
  }
  for (size_t k = 0; k < before.size(); k++)
    if (!isActive(s, before[k])) {
      // The id is a parameter number in bounds mode and a position in the active list otherwise.
      // Parameter 2 yields -3; the added 1 keeps id 0 apart from the stop value 0. One constraint
      // is named per call.
      const int64_t id = r.c->boundsMode ? e.rows[before[k]].boundOf : (int64_t)k;
      return (int)(-(id + 1));
    }
  if (int32_t limit = limitReached(e, r.iteration)) {
    // The iteration limit is left to the optimizer, which got the same maxIter; runRidgeNewton
    // turns its return into NLO_RC_MAXITER.
    if (limit != NLO_RC_MAXITER) {
      r.code = limit;
      return 0;
    }
  }
  return 1;
}

}  // namespace

Outcome runRidgeNewton(Engine& e) {
  const int64_t n = e.n;
  Outcome o;
  double f;
  // The Hessian is one packed triangle: n = 3 needs 6 elements.
  std::vector<double> g((size_t)n), H((size_t)(n * (n + 1) / 2));
  if (!objectiveAt(e, e.x.data(), &f)) {
    o.code = e.lastCallbackCode != 0 ? NLO_RC_OBJECTIVE_FAILED : NLO_RC_NOT_FINITE;
    return o;
  }
  if (!gradientAt(e, e.x.data(), f, g.data()) || !hessianAt(e, e.x.data(), f, H.data())) {
    o.code = NLO_RC_DERIVATIVE_FAILED;
    return o;
  }
  ActiveSet start;
  activateBinding(e, start, e.x.data());
  e.area->work->counters.iteration = 0;
  if (reportIteration(e, e.x.data(), f, g.data(), projectedMax(start, g.data()))) {
    o.code = NLO_RC_STOPPED_BY_CALLER;
    return o;
  }
  // No step exists yet, so the previous point is null and f serves as both the old and the new
  // value.
  if (converged(e, start, Step{e.x.data(), nullptr, g.data(), H.data(), f, f}, &o)) {
    o.atStart = true;
    return o;
  }
  o = Outcome();

  // all_of holds for an empty list, so a problem without constraints or bounds also runs in bounds
  // mode.
  const bool boundsMode = e.equalityRows == 0 &&
                          std::all_of(e.rows.begin(), e.rows.end(), [](const Row& r) { return r.boundOf >= 0; });
  const int64_t m = boundsMode ? 0 : (int64_t)e.rows.size();
  OptimizerControl c{};
  c.parameterCount = n;
  c.equalityCount = boundsMode ? 0 : e.equalityRows;
  c.inequalityCount = m - c.equalityCount;
  c.boundsMode = boundsMode ? 1 : 0;
  c.maxIterations = e.settings.maxIter;
  c.acceptFirstStep = 1;
  c.tolerance = 1e-6;
  c.ridgeMax = 1024.0;
  c.initialRidge = 0.3125;
  c.ridgeFactor = 4.0;
  std::vector<double> storage((size_t)znewrapStorageSize(&c, 0) + 1), hessian((size_t)(n * (n + 1) / 2)),
      gradient((size_t)n), reduced((size_t)n), previous((size_t)n), A((size_t)(m * n)), b((size_t)m);
  for (int64_t r = 0; r < m; r++) {
    std::copy(e.rows[r].a.begin(), e.rows[r].a.end(), A.begin() + r * n);
    b[r] = e.rows[r].b;
  }
  OptimizerWork w{};
  w.storage = storage.data();
  w.hessian = hessian.data();
  w.gradient = gradient.data();
  w.reducedVector = reduced.data();
  w.previousParameters = previous.data();
  // The optimizer works directly on e.x, so the final point needs no copying back.
  w.parameters = e.x.data();
  w.constraintMatrix = m ? A.data() : nullptr;
  w.constraintRhs = m ? b.data() : nullptr;
  w.lowerBounds = e.lower.data();
  w.upperBounds = e.upper.data();

  Ridge r;
  r.e = &e;
  r.w = &w;
  r.c = &c;
  r.xPrev = e.x;
  r.fPrev = f;
  r.lowerRow.assign((size_t)n, -1);
  r.upperRow.assign((size_t)n, -1);
  for (int64_t k = 0; k < (int64_t)e.rows.size(); k++) {
    const Row& row = e.rows[k];
    // The sign tells the sides apart: prepareProblem writes +1 for a lower bound and -1 for an
    // upper one.
    if (row.boundOf >= 0) (row.a[row.boundOf] > 0 ? r.lowerRow : r.upperRow)[row.boundOf] = k;
  }
  double ridge = 0;
  const int rc = znewrap(&r, &w, &c, &ridge, objective, derivatives, test);
  // A stop decided in the callbacks takes precedence over the optimizer's own return code.
  if (r.code != 0) {
    o = r.outcome;
    o.code = r.code;
  } else if (rc == ZNEWRAP_NO_PROGRESS) {
    o.code = r.iteration >= e.settings.maxIter ? NLO_RC_MAXITER : NLO_RC_NO_DESCENT;
  } else if (rc == ZNEWRAP_RIDGE_LIMIT || rc == ZNEWRAP_HESSIAN_NOT_PD) {
    o.code = NLO_RC_RIDGE_LIMIT;
  } else if (rc == ZNEWRAP_INFEASIBLE_START) {
    o.code = NLO_RC_INFEASIBLE;
  } else {
    o.code = NLO_RC_NO_DESCENT;
  }
  ActiveSet s;
  activeSetOf(r, s);
  publishIterate(e, e.x.data(), w.objective, w.gradient, projectedMax(s, w.gradient));
  return o;
}

}  // namespace nlo
