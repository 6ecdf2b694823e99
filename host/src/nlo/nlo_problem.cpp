// The problem of a run as the caller describes it: the point, the bounds and
// the constraint rows, with the start moved into the feasible set.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "nlo_active_set.h"

namespace nlo {

namespace {

// Returns a·x - b, which is negative where a row a·x >= b is violated. The scale is the largest of
// 1, |b| and the single |a[i]·x[i]|, so callers can judge the result against the terms that
// cancel: a = (1,1), x = (400,601), b = 1000 gives 1 with scale 1000.
double residual(const Engine& e, const Row& r, const double* x, double* scale) {
  double ax = 0;
  *scale = std::max(1.0, std::fabs(r.b));
  for (int64_t i = 0; i < e.n; i++) {
    ax += r.a[i] * x[i];
    *scale = std::max(*scale, std::fabs(r.a[i] * x[i]));
  }
  return ax - r.b;
}

void clip(const Engine& e, double* x) {
  for (int64_t i = 0; i < e.n; i++) x[i] = std::min(std::max(x[i], e.lower[i]), e.upper[i]);
}

// The nearest point of the equality rows: x - Q1 R^-T (A x - b).
void projectOnEqualities(const Engine& e, double* x) {
  ActiveSet s;
  s.n = e.n;
  for (int64_t r = 0; r < e.equalityRows; r++) s.rows.push_back(r);
  if (s.rows.empty()) return;
  rebuild(e, s);
  // k is read after rebuild, so the solve follows the row list as rebuild leaves it.
  const int64_t k = (int64_t)s.rows.size(), n = e.n;
  std::vector<double> y((size_t)k);
  for (int64_t j = 0; j < k; j++) {
    double scale;
    y[j] = residual(e, e.rows[s.rows[j]], x, &scale);
  }
  // R' y = r, forward.
  for (int64_t j = 0; j < k; j++) {
    double d = y[j];
    for (int64_t c = 0; c < j; c++) d -= s.R[c * k + j] * y[c];
    // A zero pivot gives y = 0, so that row adds no correction; prepareProblem then tests whether
    // the row holds anyway.
    y[j] = s.R[j * k + j] != 0 ? d / s.R[j * k + j] : 0;
  }
  for (int64_t i = 0; i < n; i++) {
    double d = 0;
    for (int64_t j = 0; j < k; j++) d += s.Q[i * n + j] * y[j];
    x[i] -= d;
  }
}

}  // namespace

int32_t prepareProblem(Engine& e) {
  NloBridgeArea* a = e.area;
  NloOptions* o = a->options;
  const int64_t n = o->parameterCount;
  if (n <= 0 || !o->point || !a->callbacks || !a->callbacks->objective) return NLO_RC_BAD_SETUP;
  e.n = n;
  e.x.assign(o->point, o->point + n);
  e.lower.assign((size_t)n, -DBL_MAX);
  e.upper.assign((size_t)n, DBL_MAX);
  if (o->boundsPresent && o->lower && o->upper) {
    e.lower.assign(o->lower, o->lower + n);
    e.upper.assign(o->upper, o->upper + n);
  }
  // The negated comparison also turns away a NaN bound; equal bounds pass and pin the parameter.
  for (int64_t i = 0; i < n; i++)
    if (!(e.lower[i] <= e.upper[i]) || !std::isfinite(e.x[i])) return NLO_RC_BAD_SETUP;
  e.rows.clear();
  e.equalityRows = 0;
  const bool rows = o->constraintsPresent && a->callbacks->constraints && o->constraintCount > 0;
  if (rows) {
    const int64_t eq = std::min(std::max<int64_t>(o->equalityCount, 0), o->constraintCount);
    for (int64_t i = 0; i < o->constraintCount; i++) {
      Row r;
      r.a.assign((size_t)n, 0.0);
      if (a->callbacks->constraints(a, i, r.a.data(), &r.b) != 0) return NLO_RC_BAD_SETUP;
      r.equality = i < eq;
      bool finite = std::isfinite(r.b);
      for (double v : r.a) finite = finite && std::isfinite(v);
      if (!finite) return NLO_RC_BAD_SETUP;
      // Row order matters: equalities come first, then inequalities, then bound rows, because
      // equalityRows is used as a prefix length.
      e.rows.push_back(r);
    }
    e.equalityRows = eq;
  }
  for (int64_t i = 0; i < n; i++)
    for (int side = 0; side < 2; side++) {
      const double bound = side == 0 ? e.lower[i] : e.upper[i];
      if (side == 0 ? bound <= -DBL_MAX : bound >= DBL_MAX) continue;
      Row r;
      r.a.assign((size_t)n, 0.0);
      r.a[i] = side == 0 ? 1.0 : -1.0;
      // x <= 5 becomes -x >= -5, so bound rows share the a·x >= b form of the inequalities.
      r.b = side == 0 ? bound : -bound;
      r.boundOf = i;
      e.rows.push_back(r);
    }
  clip(e, e.x.data());
  // The projection can leave the bounds, hence the second clip below; that clip can in turn break
  // a row, hence the final check.
  projectOnEqualities(e, e.x.data());
  double scale;
  // A redundant row that agrees with the others passes here; one that contradicts them keeps a
  // residual and fails.
  for (int64_t r = 0; r < e.equalityRows; r++)
    if (std::fabs(residual(e, e.rows[r], e.x.data(), &scale)) > 1e-9 * scale) return NLO_RC_DEPENDENT_ROWS;
  clip(e, e.x.data());
  for (const Row& r : e.rows) {
    if (r.boundOf >= 0) continue;
    const double d = residual(e, r, e.x.data(), &scale);
    if (r.equality ? std::fabs(d) > 1e-9 * scale : d < -1e-9 * scale) return NLO_RC_INFEASIBLE;
  }
  return 0;
}

}  // namespace nlo
