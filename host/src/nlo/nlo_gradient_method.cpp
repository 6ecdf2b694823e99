// The gradient techniques on the null space of the active rows: Newton with a
// line search (NEWRAP), the quasi-Newton update (QUANEW: BFGS or DFP on the
// Hessian approximation) and the trust region (TRUREG). A step that reaches
// an inactive row stops on it and makes it active.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nlo_active_set.h"
#include "nlo_criteria.h"

namespace nlo {

namespace {

double norm2(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

double normInf(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s = std::max(s, std::fabs(x));
  return s;
}

double maxDiagonal(const std::vector<double>& H, int64_t m) {
  double d = 0;
  for (int64_t i = 0; i < m; i++) d = std::max(d, std::fabs(H[packedIndex(i, i)]));
  return d;
}

void identity(std::vector<double>& B, int64_t n, double scale) {
  std::fill(B.begin(), B.end(), 0.0);
  for (int64_t i = 0; i < n; i++) B[packedIndex(i, i)] = scale;
}

// BFGS (update 1 and 3) or DFP (2 and 4) of the packed Hessian approximation;
// false when the curvature s'y is not positive (the update is skipped).
bool updateHessian(std::vector<double>& B, int64_t n, const std::vector<double>& s, const std::vector<double>& y,
                   int32_t kind, bool fresh) {
  double sy = 0, yy = 0;
  for (int64_t i = 0; i < n; i++) {
    sy += s[i] * y[i];
    yy += y[i] * y[i];
  }
  if (!(sy > 1e-12 * norm2(s) * std::sqrt(yy))) return false;
  if (fresh) identity(B, n, yy / sy);
  std::vector<double> Bs((size_t)n, 0.0);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) Bs[i] += B[packedIndex(i, j)] * s[j];
  double sBs = 0;
  for (int64_t i = 0; i < n; i++) sBs += s[i] * Bs[i];
  const bool dfp = kind == 2 || kind == 4;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) {
      double& b = B[packedIndex(i, j)];
      if (dfp) {
        // (I - y s'/sy) B (I - s y'/sy) + y y'/sy
        b += -(y[i] * Bs[j] + Bs[i] * y[j]) / sy + y[i] * y[j] * (sBs / (sy * sy)) + y[i] * y[j] / sy;
      } else {
        b += y[i] * y[j] / sy - Bs[i] * Bs[j] / sBs;
      }
    }
  return true;
}

// The step of the trust-region model on the null space: the Newton step when
// it is inside the radius, else the boundary solution of (H + mu I) d = -g.
void trustStep(const std::vector<double>& Hz, const std::vector<double>& gz, int64_t m, double radius,
               std::vector<double>& d) {
  std::vector<double> L = Hz;
  auto solve = [&](double mu) {
    L = Hz;
    for (int64_t i = 0; i < m; i++) L[packedIndex(i, i)] += mu;
    if (!choleskyPacked(L.data(), m)) return false;
    for (int64_t i = 0; i < m; i++) d[i] = -gz[i];
    choleskySolve(L.data(), m, d.data());
    return true;
  };
  if (solve(0) && norm2(d) <= radius) return;
  double bound = 0;
  for (int64_t i = 0; i < m; i++) {
    double r = 0;
    for (int64_t j = 0; j < m; j++) r += std::fabs(Hz[packedIndex(i, j)]);
    bound = std::max(bound, r);
  }
  double lo = 0, hi = norm2(gz) / radius + bound;
  for (int k = 0; k < 100 && hi - lo > 1e-13 * hi; k++) {
    const double mu = (lo + hi) / 2;
    if (!solve(mu) || norm2(d) > radius) lo = mu;
    else hi = mu;
  }
  solve(hi);
}

// A positive definite matrix near the Hessian H: H itself, or H with the
// smallest ridge of the Newton step's schedule that makes it so; false when
// none does.
bool makePositiveDefinite(std::vector<double>& H, int64_t n) {
  std::vector<double> L = H;
  if (choleskyPacked(L.data(), n)) return true;
  const double top = std::max(1.0, maxDiagonal(H, n));
  for (double ridge = 1e-8 * top; ridge <= 1e12 * top; ridge *= 10) {
    std::vector<double> R = H;
    for (int64_t i = 0; i < n; i++) R[packedIndex(i, i)] += ridge;
    L = R;
    if (choleskyPacked(L.data(), n)) {
      H = R;
      return true;
    }
  }
  return false;
}

// A row reached where the iterate stands: it becomes active, and the point is
// judged again in the smaller null space. True when that ends the run.
bool stayOnRow(const Engine& e, ActiveSet& s, int64_t row, const std::vector<double>& x, double f,
               const std::vector<double>& g, const double* B, Outcome* o) {
  addRow(e, s, row);
  return converged(e, s, Step{x.data(), nullptr, g.data(), B, f, f}, o);
}

}  // namespace

Outcome runGradientMethod(Engine& e) {
  const int64_t n = e.n;
  const bool quasi = e.technique == NLO_TECH_QUANEW;
  const bool trust = e.technique == NLO_TECH_TRUREG;
  NloCounters& counters = e.area->work->counters;
  Outcome o;
  std::vector<double> x = e.x, g((size_t)n), B((size_t)(n * (n + 1) / 2)), xt((size_t)n), gt((size_t)n),
      p((size_t)n), xOld((size_t)n);
  double f;
  if (!objectiveAt(e, x.data(), &f)) {
    o.code = e.lastCallbackCode != 0 ? NLO_RC_OBJECTIVE_FAILED : NLO_RC_NOT_FINITE;
    return o;
  }
  if (!gradientAt(e, x.data(), f, g.data())) {
    o.code = NLO_RC_DERIVATIVE_FAILED;
    return o;
  }
  bool fresh = true;
  // The quasi-Newton update starts from the Hessian (the caller's, or
  // differences of its gradient), made positive definite, and takes it again
  // to restart and to confirm a GCONV stop: with parameters of very different
  // scales an update from the identity needs many iterations, and the metric
  // of an update that has not settled makes GCONV stop short of the optimum.
  // Without a gradient callback the differences would cost too much: the
  // update then starts from the identity.
  const bool quasiHessian = quasi && (hasGradient(e) || hasHessian(e));
  auto hessianMetric = [&](const std::vector<double>& at, double fAt) {
    std::vector<double> H((size_t)(n * (n + 1) / 2));
    if (!hessianAt(e, at.data(), fAt, H.data()) || !makePositiveDefinite(H, n)) return false;
    B = H;
    fresh = false;
    return true;
  };
  if (quasi) {
    identity(B, n, 1.0);
    if (quasiHessian) hessianMetric(x, f);
  } else if (!hessianAt(e, x.data(), f, B.data())) {
    o.code = NLO_RC_DERIVATIVE_FAILED;
    return o;
  }
  ActiveSet s;
  activateBinding(e, s, x.data());
  int32_t iteration = 0;
  counters.iteration = 0;
  if (reportIteration(e, x.data(), f, g.data(), projectedMax(s, g.data()))) {
    o.code = NLO_RC_STOPPED_BY_CALLER;
    return o;
  }
  // GCONV measures the gradient in the metric of the Hessian; an update that
  // has not started yet (the identity) has no such metric.
  auto metric = [&]() -> const double* { return quasi && fresh ? nullptr : B.data(); };
  bool finishing = false;  // converged: one step with the Hessian left
  Outcome finished;        // the outcome the finish reports
  if (converged(e, s, Step{x.data(), nullptr, g.data(), metric(), f, f}, &o)) {
    o.atStart = true;
    if (!quasiHessian || fresh) return o;
    // Newton's finish from the start's Hessian, as after the iterations.
    finishing = true;
    finished = o;
    o = Outcome();
  }
  double radius = std::max(1.0, norm2(x));
  bool hessianRestart = false;  // the last restart took the Hessian
  int64_t standing = 0;  // rows made active in a row without a step
  // A row reached where the iterate stands; true when that ends the run
  // (also when rows keep being released and taken again).
  auto standStill = [&](int64_t row) {
    if (stayOnRow(e, s, row, x, f, g, metric(), &o)) return true;
    if (++standing <= (int64_t)e.rows.size() + 1) return false;
    o.code = NLO_RC_NO_DESCENT;
    return true;
  };
  for (;;) {
    if (int32_t limit = limitReached(e, iteration)) {
      if (finishing) o = finished;
      else o.code = limit;
      break;
    }
    const int64_t m = s.nz();
    std::vector<double> gz((size_t)m), Hz((size_t)(m * (m + 1) / 2)), dz((size_t)m);
    toNull(s, g.data(), gz.data());
    reducedHessian(s, B.data(), Hz.data());
    double ft = 0, t = 1;
    int64_t blocking = -1;
    if (trust) {
      trustStep(Hz, gz, m, radius, dz);
      fromNull(s, dz.data(), p.data());
      t = blockingStep(e, s, x.data(), p.data(), 1.0, &blocking);
      if (blocking >= 0 && t == 0) {
        if (standStill(blocking)) break;
        continue;
      }
      double gd = 0, dHd = 0;
      for (int64_t i = 0; i < m; i++) {
        gd += gz[i] * dz[i];
        for (int64_t j = 0; j < m; j++) dHd += dz[i] * Hz[packedIndex(i, j)] * dz[j];
      }
      const double predicted = -(t * gd + t * t * dHd / 2);
      for (int64_t i = 0; i < n; i++) xt[i] = x[i] + t * p[i];
      if (blocking >= 0) snapToRow(e, blocking, xt.data());
      const bool ok = predicted > 0 && objectiveAt(e, xt.data(), &ft);
      const double rho = ok ? (f - ft) / predicted : -1;
      const double length = t * norm2(dz);
      if (rho < 0.25) radius = 0.25 * length;
      else if (rho > 0.75 && norm2(dz) >= 0.99 * radius) radius *= 2;
      if (!(rho > 1e-4)) {
        if (!(predicted > 0)) {
          o.code = NLO_RC_NO_DESCENT;
          break;
        }
        if (radius <= 1e-15 * std::max(1.0, norm2(x))) {
          o.code = NLO_RC_RADIUS_TOO_SMALL;
          break;
        }
        continue;
      }
    } else {
      // Newton or quasi-Newton direction, with a ridge while the reduced
      // matrix is not positive definite.
      std::vector<double> L = Hz;
      const double top = std::max(1.0, maxDiagonal(Hz, m));
      double ridge = 0;
      bool ridgeFailed = false;
      while (!choleskyPacked(L.data(), m)) {
        ridge = ridge > 0 ? ridge * 10 : 1e-8 * top;
        if (ridge > 1e12 * top) {
          ridgeFailed = true;
          break;
        }
        L = Hz;
        for (int64_t i = 0; i < m; i++) L[packedIndex(i, i)] += ridge;
      }
      if (ridgeFailed) {
        o.code = NLO_RC_RIDGE_LIMIT;
        break;
      }
      for (int64_t i = 0; i < m; i++) dz[i] = -gz[i];
      choleskySolve(L.data(), m, dz.data());
      fromNull(s, dz.data(), p.data());
      if (quasi && fresh) {
        // The first step of an update: no longer than the point's own scale.
        const double cap = std::max(1.0, normInf(x)), big = normInf(p);
        if (big > cap)
          for (double& v : p) v *= cap / big;
      }
      double slope = 0;
      for (int64_t i = 0; i < n; i++) slope += g[i] * p[i];
      bool accepted = false;
      if (slope < 0) {
        const double tMax = blockingStep(e, s, x.data(), p.data(), 1.0, &blocking);
        if (blocking >= 0 && tMax == 0) {
          if (standStill(blocking)) break;
          continue;
        }
        t = tMax;
        const double tiny = 1e-16 * std::max(1.0, normInf(x)) / std::max(normInf(p), 1e-300);
        // The finish tries the full step only: it starts at a stop.
        for (int k = 0; k < (finishing ? 1 : 80) && t > tiny; k++) {
          for (int64_t i = 0; i < n; i++) xt[i] = x[i] + t * p[i];
          if (t == tMax && blocking >= 0) snapToRow(e, blocking, xt.data());
          const bool ok = objectiveAt(e, xt.data(), &ft);
          if (ok && ft <= f + 1e-4 * t * slope) {
            accepted = true;
            break;
          }
          double next = t / 2;
          if (ok && e.settings.lineSearch != 1) {
            const double q = -slope * t * t / (2 * (ft - f - slope * t));
            next = std::min(std::max(q, 0.1 * t), 0.5 * t);
          }
          t = next;
        }
        if (accepted && t != tMax) blocking = -1;
      }
      if (!accepted && finishing) {
        o = finished;  // the Hessian's step finds nothing better
        break;
      }
      if (!accepted) {
        // A restart: the Hessian at the iterate, then the identity.
        if (quasi && !fresh) {
          counters.restarts++;
          if (quasiHessian && !hessianRestart && hessianMetric(x, f)) {
            hessianRestart = true;
            continue;
          }
          identity(B, n, 1.0);
          fresh = true;
          continue;
        }
        o.code = NLO_RC_NO_DESCENT;
        break;
      }
    }
    standing = 0;
    if (blocking >= 0) addRow(e, s, blocking);
    // A finish whose new point cannot be differentiated keeps the stop.
    if (!gradientAt(e, xt.data(), ft, gt.data())) {
      if (finishing) o = finished;
      else o.code = NLO_RC_DERIVATIVE_FAILED;
      break;
    }
    if (quasi) {
      std::vector<double> sv((size_t)n), yv((size_t)n);
      for (int64_t i = 0; i < n; i++) {
        sv[i] = xt[i] - x[i];
        yv[i] = gt[i] - g[i];
      }
      if (updateHessian(B, n, sv, yv, e.settings.update, fresh)) fresh = false;
    } else if (!hessianAt(e, xt.data(), ft, B.data())) {
      if (finishing) o = finished;
      else o.code = NLO_RC_DERIVATIVE_FAILED;
      break;
    }
    xOld = x;
    const double fOld = f;
    x = xt;
    f = ft;
    g = gt;
    counters.iteration = ++iteration;
    if (reportIteration(e, x.data(), f, g.data(), projectedMax(s, g.data()))) {
      o.code = NLO_RC_STOPPED_BY_CALLER;
      break;
    }
    hessianRestart = false;
    const bool finish = finishing;
    finishing = false;
    if (converged(e, s, Step{x.data(), xOld.data(), g.data(), metric(), f, fOld}, &o)) {
      // A stop judged in the update's metric counts only when it holds in the
      // Hessian's; otherwise the iterations go on from that Hessian. When it
      // holds, one step with that Hessian ends the run (Newton's finish: the
      // criteria alone leave the iterate a fraction of a standard error away,
      // ABSGCONV more so for parameters of a large scale). Newton's own
      // iterate has that Hessian already and takes the same finish.
      if (finish) break;
      if (e.technique == NLO_TECH_NEWRAP) {
        finishing = true;
        finished = o;
        o = Outcome();
        continue;
      }
      if (!quasiHessian) break;
      if (!hessianMetric(x, f)) break;
      finishing = converged(e, s, Step{x.data(), xOld.data(), g.data(), B.data(), f, fOld}, &o);
      finished = o;
      o = Outcome();
    }
  }
  publishIterate(e, x.data(), f, g.data(), projectedMax(s, g.data()));
  return o;
}

}  // namespace nlo
