// Evaluations through the caller's callbacks, with finite differences where a
// callback is empty, and the records the caller reads after each iteration.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nlo_engine.h"

namespace nlo {

namespace {

const double kEps = std::numeric_limits<double>::epsilon();

// Both ends count as inside, so a parameter may be evaluated exactly on its bound; a NaN compares
// false and is outside.
bool inside(const Engine& e, int64_t i, double v) { return v >= e.lower[i] && v <= e.upper[i]; }

// The caller's gradient at x into g.
bool callGradient(Engine& e, const double* x, double* g) {
  // The callback finds x in options->point and leaves its result in the engine's gradient buffer,
  // which opConfigure exposes as work->point.gradient. The next call overwrites that buffer, so
  // the values are copied to g.
  NloBridgeArea* a = e.area;
  std::copy(x, x + e.n, a->options->point);
  a->work->counters.gradientCalls++;
  const int32_t rc = a->callbacks->gradient(a);
  e.lastCallbackCode = rc;
  if (rc != 0) return false;
  for (int64_t i = 0; i < e.n; i++) {
    g[i] = e.gradient[i];
    if (!std::isfinite(g[i])) return false;
  }
  return true;
}

}  // namespace

bool hasGradient(const Engine& e) { return e.area->callbacks && e.area->callbacks->gradient; }
bool hasHessian(const Engine& e) { return e.area->callbacks && e.area->callbacks->hessian; }

// False covers two cases that callers tell apart through lastCallbackCode: nonzero when the
// callback refused the point, 0 when its value is not finite. Failed calls count toward maxFunc as
// well.
bool objectiveAt(Engine& e, const double* x, double* f) {
  NloBridgeArea* a = e.area;
  std::copy(x, x + e.n, a->options->point);
  a->work->counters.functionCalls++;
  // NaN goes in first so that a callback which returns 0 without storing a value fails the finite
  // test instead of passing off the previous point's objective.
  a->work->point.objective = std::numeric_limits<double>::quiet_NaN();
  const int32_t rc = a->callbacks->objective(a);
  e.lastCallbackCode = rc;
  const double v = a->work->point.objective;
  if (rc != 0 || !std::isfinite(v)) {
    *f = std::numeric_limits<double>::infinity();
    return false;
  }
  *f = v;
  return true;
}

bool gradientAt(Engine& e, const double* x, double f, double* g) {
  if (hasGradient(e)) return callGradient(e, x, g);
  // Fourth-order central differences where the stencil lies inside the
  // bounds, else forward or backward ones.
  std::vector<double> y(x, x + e.n);
  for (int64_t i = 0; i < e.n; i++) {
    const double scale = std::max(std::fabs(x[i]), 1.0);
    // The steps scale with the parameter but have a floor: about 7.4e-4 central and 1.5e-8
    // one-sided while |x| is at most 1, and 0.074 and 1.5e-6 at x = 100.
    const double hc = std::pow(kEps, 0.2) * scale, hs = std::sqrt(kEps) * scale;
    double v[4];
    bool ok = true;
    if (inside(e, i, x[i] + 2 * hc) && inside(e, i, x[i] - 2 * hc)) {
      const double at[4] = {2, 1, -1, -2};
      for (int k = 0; k < 4 && ok; k++) {
        y[i] = x[i] + at[k] * hc;
        ok = objectiveAt(e, y.data(), &v[k]);
      }
      // For f = x * x at x = 1 the near pair differs by 4h and the far pair by 8h, so (32h - 8h) /
      // 12h gives the slope 2. This form costs four objective calls per parameter and does not use
      // f.
      g[i] = (8 * (v[1] - v[2]) - (v[0] - v[3])) / (12 * hc);
    } else if (inside(e, i, x[i] + hs)) {
      y[i] = x[i] + hs;
      ok = objectiveAt(e, y.data(), &v[0]);
      g[i] = (v[0] - f) / hs;
    } else {
      y[i] = x[i] - hs;
      ok = objectiveAt(e, y.data(), &v[0]);
      g[i] = (f - v[0]) / hs;
    }
    // The stencil moves one coordinate at a time, so this one goes back to x before the next
    // parameter is differenced.
    y[i] = x[i];
    if (!ok) return false;
  }
  return true;
}

// H receives one triangle in packed form, n(n+1)/2 values or 6 for n = 3. The source is the
// Hessian callback, else differences of the gradient callback, else differences of the objective;
// f serves only the last.
bool hessianAt(Engine& e, const double* x, double f, double* H) {
  const int64_t n = e.n;
  NloBridgeArea* a = e.area;
  if (hasHessian(e)) {
    std::copy(x, x + n, a->options->point);
    a->work->counters.hessianCalls++;
    const int32_t rc = a->callbacks->hessian(a);
    e.lastCallbackCode = rc;
    if (rc != 0) return false;
    for (int64_t k = 0; k < n * (n + 1) / 2; k++) {
      H[k] = e.hessian[k];
      if (!std::isfinite(H[k])) return false;
    }
    return true;
  }
  std::vector<double> y(x, x + n);
  if (hasGradient(e)) {
    // Differences of the gradient, column by column, then the mean of the two
    // triangles.
    std::vector<double> full((size_t)(n * n)), gp((size_t)n), gm((size_t)n);
    std::vector<char> held((size_t)n, 0);
    for (int64_t j = 0; j < n; j++) {
      const double scale = std::max(std::fabs(x[j]), 1.0);
      const double hc = std::cbrt(kEps) * scale, hs = std::sqrt(kEps) * scale;
      bool ok;
      double h;
      if (inside(e, j, x[j] + hc) && inside(e, j, x[j] - hc)) {
        y[j] = x[j] + hc;
        ok = callGradient(e, y.data(), gp.data());
        y[j] = x[j] - hc;
        ok = ok && callGradient(e, y.data(), gm.data());
        h = 2 * hc;
      } else if (!inside(e, j, x[j] + hs) && !inside(e, j, x[j] - hs)) {
        // Bounds that hold the parameter: no difference leaves them, and its
        // row and column stay 0.
        held[j] = 1;
        continue;
      } else {
        // Next to a bound, one of the two points is x itself and the other lies hs away on the
        // free side. At x = 0 with a lower bound of 0 they are 1.5e-8 and 0, so the divisor is hs
        // and not twice the step.
        const bool up = inside(e, j, x[j] + hs);
        y[j] = up ? x[j] + hs : x[j];
        ok = callGradient(e, y.data(), gp.data());
        y[j] = up ? x[j] : x[j] - hs;
        ok = ok && callGradient(e, y.data(), gm.data());
        h = hs;
      }
      y[j] = x[j];
      if (!ok) return false;
      for (int64_t i = 0; i < n; i++) full[i * n + j] = (gp[i] - gm[i]) / h;
    }
    // Entries (i, j) and (j, i) are two estimates of one derivative, so 3.0 and 3.2 are stored as
    // 3.1. The held test is needed because the other parameter's column may still carry a nonzero
    // estimate, half of which the mean would keep.
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j <= i; j++)
        H[packedIndex(i, j)] = held[i] || held[j] ? 0.0 : (full[i * n + j] + full[j * n + i]) / 2;
    return true;
  }
  // Second differences of the objective.
  std::vector<double> h((size_t)n);
  // The fourth root of epsilon, about 1.2e-4 at scale 1, is larger than the gradient steps because
  // dividing by h squared magnifies rounding in the objective.
  for (int64_t i = 0; i < n; i++) h[i] = std::sqrt(std::sqrt(kEps)) * std::max(std::fabs(x[i]), 1.0);
  for (int64_t i = 0; i < n; i++) {
    double fp, fm;
    y[i] = x[i] + h[i];
    bool ok = objectiveAt(e, y.data(), &fp);
    y[i] = x[i] - h[i];
    ok = ok && objectiveAt(e, y.data(), &fm);
    y[i] = x[i];
    if (!ok) return false;
    H[packedIndex(i, i)] = (fp - 2 * f + fm) / (h[i] * h[i]);
    for (int64_t j = 0; j < i; j++) {
      double c[4];
      const double si[4] = {1, 1, -1, -1}, sj[4] = {1, -1, 1, -1};
      for (int k = 0; k < 4; k++) {
        y[i] = x[i] + si[k] * h[i];
        y[j] = x[j] + sj[k] * h[j];
        ok = objectiveAt(e, y.data(), &c[k]);
        y[i] = x[i];
        y[j] = x[j];
        if (!ok) return false;
      }
      // For f = xi * xj the four signed corners add up to 4 * hi * hj, which gives 1. With two
      // calls per diagonal and four per pair, n = 3 takes 18 objective calls.
      H[packedIndex(i, j)] = (c[0] - c[1] - c[2] + c[3]) / (4 * h[i] * h[j]);
    }
  }
  return true;
}

// Trial points and difference stencils overwrite options->point, the objective and the gradient
// buffer, so the accepted iterate has to be put back before the caller reads them. x and g may be
// the engine's own buffers, which are then not copied onto themselves.
void publishIterate(Engine& e, const double* x, double f, const double* g, double maxGradient) {
  NloBridgeArea* a = e.area;
  if (x != e.x.data()) std::copy(x, x + e.n, e.x.begin());
  std::copy(x, x + e.n, a->options->point);
  a->work->point.objective = f;
  if (g && g != e.gradient.data()) std::copy(g, g + e.n, e.gradient.begin());
  a->work->counters.objective = f;
  a->work->counters.maxGradient = maxGradient;
}

bool reportIteration(Engine& e, const double* x, double f, const double* g, double maxGradient) {
  publishIterate(e, x, f, g, maxGradient);
  return e.area->iterationCallback && e.area->iterationCallback(e.area) != 0;
}

int32_t limitReached(const Engine& e, int32_t iteration) {
  if (iteration >= e.settings.maxIter) return NLO_RC_MAXITER;
  // The count includes calls made for finite differences. runGradientMethod asks only at the top
  // of a pass, so a pass can end above maxFunc.
  if (e.area->work->counters.functionCalls >= e.settings.maxFunc) return NLO_RC_MAXFUNC;
  // A maxTime of 0 means no time limit.
  if (e.settings.maxTime > 0) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - e.started).count();
    if (elapsed > e.settings.maxTime) return NLO_RC_MAXTIME;
  }
  return 0;
}

}  // namespace nlo
