/*
 * Plays the procedure's part for the optimization bridge: it lends a test problem to the bridge
 * through callbacks and copies what a run leaves into a Result. The callbacks find their problem,
 * request and result through the options' procState, which points at a record on the stack of
 * solveWithEntry. Control goes from the entry through the options and callbacks to statement,
 * configure and run, then optionally covariance, and last terminate. Everything wanted from the
 * bridge's records has to be copied out before terminate. The two problem builders at the end
 * leave out derivatives on request, so that the bridge must difference them.
 */
#include "bridge_driver.h"

#include <cstring>

#include "nlo_bridge_entry.h"

namespace nlotest {

namespace {

struct Caller {
  const Problem* p;
  const Request* r;
  Result* out;
};

Caller& callerOf(NloBridgeArea* a) { return *static_cast<Caller*>(a->options->procState); }

int32_t objective(NloBridgeArea* a) {
  Caller& c = callerOf(a);
  // A failing call neither stores an objective nor counts as an evaluation.
  if (c.p->failObjectiveWith) return c.p->failObjectiveWith;
  a->work->point.objective = c.p->f(a->options->point);
  a->work->counters.evaluations++;
  return 0;
}

int32_t gradient(NloBridgeArea* a) {
  Caller& c = callerOf(a);
  c.p->g(a->options->point, a->work->point.gradient);
  // The gradient call refreshes the objective at the same point too, and the pair counts as one
  // evaluation.
  a->work->point.objective = c.p->f(a->options->point);
  a->work->counters.evaluations++;
  return 0;
}

int32_t hessian(NloBridgeArea* a) {
  Caller& c = callerOf(a);
  // With a limit of 5 the calls numbered 0 to 4 succeed and the sixth returns 1. Without a limit
  // the count is not touched. It lives in the Problem, so it carries over to later runs with the
  // same object.
  if (c.p->hessiansThatSucceed >= 0 && c.p->hessianCalls++ >= c.p->hessiansThatSucceed) return 1;
  c.p->h(a->options->point, a->work->hessian.matrix);
  return 0;
}

int32_t constraint(NloBridgeArea* a, int64_t i, double* row, double* rhs) {
  Caller& c = callerOf(a);
  std::copy(c.p->rows[i].begin(), c.p->rows[i].end(), row);
  *rhs = c.p->rhs[i];
  return 0;
}

int32_t iteration(NloBridgeArea* a) {
  Caller& c = callerOf(a);
  const double* x = a->options->point;
  // Copies the point, since the bridge goes on changing the array. A return of 1 asks for the
  // stop; the default request of -1 matches no iteration counted from 0.
  c.out->iterates.emplace_back(x, x + c.p->n);
  return a->work->counters.iteration == c.r->stopAtIteration ? 1 : 0;
}

}  // namespace

Result solveWithEntry(NloEntryFn entry, const Problem& p, const Request& r) {
  Result out;
  Caller caller{&p, &r, &out};
  NloBridgeArea area;
  // The entry gets a zeroed area in which only the callback table is set. If it fails, there are
  // no operations to call, so not even terminate runs and rc is -999.
  std::memset(&area, 0, sizeof area);
  NloCallbacks callbacks{};
  area.callbacks = &callbacks;
  if (entry(&area) != 0) {
    out.rc = -999;
    return out;
  }
  // The run moves these copies, so the caller's Problem keeps its start. They must live until
  // terminate, because the options hold bare pointers into them.
  std::vector<double> point = p.start, lower = p.lower, upper = p.upper;
  NloOptions* o = area.options;
  o->parameterCount = p.n;
  o->point = point.data();
  o->procState = &caller;
  if (!lower.empty()) {
    o->boundsPresent = 1;
    o->lower = lower.data();
    o->upper = upper.data();
  }
  callbacks.objective = objective;
  if (p.g) callbacks.gradient = gradient;
  if (p.h) callbacks.hessian = hessian;
  if (!p.rows.empty()) {
    callbacks.constraints = constraint;
    o->constraintsPresent = 1;
    o->constraintCount = (int64_t)p.rows.size();
    o->equalityCount = p.equalities;
  }
  for (int32_t k = 0; k < r.runs; k++) {
    out = Result();
    // An assignment of equal size keeps the vector's storage, so the pointer in the options stays
    // valid.
    point = p.start;
    if (k > 0) area.operations->reset(&area);
    if (!r.nloptions.empty()) out.statementRc = area.operations->applyStatement(&area, r.nloptions.c_str(), o);
    // Set after the statement, so a technique in the request wins over one in the text.
    if (r.technique != -1) o->technique = r.technique;
    out.configureRc = area.operations->configure(&area, &area.output->status, &area.output->status, area.output);
    area.iterationCallback = iteration;
    // Leaves the loop, not the function: terminate still has to run.
    if (out.configureRc != 0) break;
    out.technique = area.work->technique;
    out.iterationSetting = o->iterationSetting;
    out.rc = area.operations->run(&area);
    const NloStatus& st = area.output->status;
    out.criterion = st.criterion;
    // The text is taken by its length, not up to a terminating zero.
    out.message.assign(st.message, (size_t)st.messageLength);
    out.noteFlag = st.noteFlag;
    out.noteArgument = st.noteArgument;
    out.x = point;
    out.objective = area.work->point.objective;
    out.evaluations = area.work->counters.evaluations;
    out.iterations = area.work->counters.iteration;
    if (r.covariance) {
      out.covarianceRc = area.operations->covariance(&area);
      // The matrices are packed lower triangles, so two parameters give 3 elements.
      const int64_t m = area.work->hessian.size;
      out.hessian.assign(area.work->hessian.matrix, area.work->hessian.matrix + m);
      out.inverse.assign(area.work->hessian.inverse, area.work->hessian.inverse + m);
    }
  }
  area.operations->terminate(&area);
  return out;
}

Result solve(const Problem& p, const Request& r) { return solveWithEntry(nloBridgeEntry, p, r); }

Problem rosenbrock(bool gradient, bool hessian) {
  Problem p;
  p.n = 2;
  p.start = {-1.2, 1.0};
  p.f = [](const double* x) {
    const double a = x[1] - x[0] * x[0], b = 1 - x[0];
    return 100 * a * a + b * b;
  };
  if (gradient)
    p.g = [](const double* x, double* g) {
      const double a = x[1] - x[0] * x[0];
      g[0] = -400 * x[0] * a - 2 * (1 - x[0]);
      g[1] = 200 * a;
    };
  if (hessian)
    p.h = [](const double* x, double* h) {
      h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
      h[1] = -400 * x[0];
      h[2] = 200;
    };
  return p;
}

Problem constrainedQuadratic(bool gradient, bool hessian) {
  static const double Q[4][4] = {{2, 1, 0, 0}, {1, 4, 0, 0}, {0, 0, 2, 1}, {0, 0, 1, 2}};
  static const double c[4] = {2, 8, 6, 2};
  Problem p;
  p.n = 4;
  // The sum is 2 and x0 - x2 = 1, so both rows hold; the objective here is 4 - 10 = -6.
  p.start = {1, 1, 0, 0};  // feasible, on the upper bound of x0
  p.f = [](const double* x) {
    double v = 0;
    for (int i = 0; i < 4; i++) {
      v -= c[i] * x[i];
      for (int j = 0; j < 4; j++) v += x[i] * Q[i][j] * x[j] / 2;
    }
    return v;
  };
  if (gradient)
    p.g = [](const double* x, double* g) {
      for (int i = 0; i < 4; i++) {
        g[i] = -c[i];
        for (int j = 0; j < 4; j++) g[i] += Q[i][j] * x[j];
      }
    };
  if (hessian)
    p.h = [](const double*, double* h) {
      // Packs row by row: Q00, Q10, Q11, Q20 and so on, 10 elements in all.
      for (int i = 0, k = 0; i < 4; i++)
        for (int j = 0; j <= i; j++) h[k++] = Q[i][j];
    };
  // DBL_MAX with either sign leaves that side open; only x0 from above and x1 on both sides are
  // held.
  p.lower = {-DBL_MAX, 0.8, -DBL_MAX, -DBL_MAX};
  p.upper = {1, 1.2, DBL_MAX, DBL_MAX};
  p.rows = {{1, 1, 1, 1}, {1, 0, -1, 0}};  // x0 + x1 + x2 + x3 = 2, x0 - x2 >= 0
  p.rhs = {2, 0};
  p.equalities = 1;
  return p;
}

}  // namespace nlotest
