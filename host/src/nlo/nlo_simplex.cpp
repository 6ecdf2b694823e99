// NMSIMP: the Nelder-Mead simplex, each trial vertex moved into the bounds.
// When a criterion first holds the simplex is built again around the best
// vertex, and the run ends when it holds a second time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "nlo_engine.h"

namespace nlo {

namespace {

// v holds n + 1 vertices and f[k] is the objective at v[k]; the two must change together.
struct Simplex {
  std::vector<std::vector<double>> v;
  std::vector<double> f;
};

void clipTo(const Engine& e, std::vector<double>& x) {
  for (int64_t i = 0; i < e.n; i++) x[i] = std::min(std::max(x[i], e.lower[i]), e.upper[i]);
}

// Clips x in place, so the vertex the caller stores is the point that was evaluated.
double valueAt(Engine& e, std::vector<double>& x) {
  clipTo(e, x);
  double f;
  objectiveAt(e, x.data(), &f);
  return f;  // +inf when it fails
}

// x must not refer to a vertex of s, because assign overwrites them; the restart therefore passes
// a copy.
void build(Engine& e, Simplex& s, const std::vector<double>& x, double f, double scale) {
  const int64_t n = e.n;
  s.v.assign((size_t)(n + 1), x);
  s.f.assign((size_t)(n + 1), f);
  for (int64_t i = 0; i < n; i++) {
    std::vector<double>& y = s.v[i + 1];
    const double h = scale * std::max(std::fabs(x[i]), 1.0);
    // With scale 0.1, x = 20 gives h = 2. Under an upper bound of 21 the vertex goes to 18 instead
    // of 22, which clipping would have pulled back to the bound.
    y[i] = x[i] + h <= e.upper[i] ? x[i] + h : x[i] - h;
    s.f[i + 1] = valueAt(e, y);
  }
}

// The point c + t(w - c). For c = 4 and w = 10, t = -1 reflects to -2, t = -2 expands to -8 and t
// = 0.5 contracts to 7.
std::vector<double> along(const std::vector<double>& c, const std::vector<double>& w, double t) {
  std::vector<double> y(c.size());
  for (size_t i = 0; i < c.size(); i++) y[i] = c[i] + t * (w[i] - c[i]);
  return y;
}

}  // namespace

Outcome runSimplex(Engine& e) {
  const int64_t n = e.n;
  Outcome o;
  double f0;
  if (!objectiveAt(e, e.x.data(), &f0)) {
    o.code = e.lastCallbackCode != 0 ? NLO_RC_OBJECTIVE_FAILED : NLO_RC_NOT_FINITE;
    return o;
  }
  NloCounters& counters = e.area->work->counters;
  counters.iteration = 0;
  if (reportIteration(e, e.x.data(), f0, nullptr, 0)) {
    o.code = NLO_RC_STOPPED_BY_CALLER;
    return o;
  }
  Simplex s;
  build(e, s, e.x, f0, 0.1);
  std::vector<size_t> order((size_t)(n + 1));
  int32_t iteration = 0;
  bool restarted = false;
  const Settings& c = e.settings;
  for (;;) {
    std::iota(order.begin(), order.end(), 0);
    // Only indices are sorted; the vertices stay in place, and ties keep the lower index first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.f[a] < s.f[b]; });
    const size_t best = order[0], worst = order[n], second = order[n > 0 ? n - 1 : 0];
    // Criteria on the spread of the values and the size of the simplex.
    const double spread = s.f[worst] - s.f[best];
    // Largest coordinate distance from the best vertex, relative once that coordinate exceeds 1 in
    // magnitude: 101 against 100 counts as 0.01.
    double size = 0;
    for (size_t k = 0; k <= (size_t)n; k++)
      for (int64_t i = 0; i < n; i++)
        size = std::max(size, std::fabs(s.v[k][i] - s.v[best][i]) / std::max(std::fabs(s.v[best][i]), 1.0));
    const char* name = nullptr;
    double value = 0;
    // A vertex whose evaluation failed holds +inf, which makes the spread infinite and keeps the
    // criteria from being tested.
    if (std::isfinite(spread)) {
      if (c.xconv > 0 && size <= c.xconv) name = "XCONV", value = c.xconv;
      else if (c.fconv > 0 && spread <= c.fconv * std::fabs(s.f[best])) name = "FCONV", value = c.fconv;
      else if (c.absfconv > 0 && spread <= c.absfconv) name = "ABSFCONV", value = c.absfconv;
    }
    if (name) {
      if (!restarted) {
        restarted = true;
        counters.restarts++;
        const std::vector<double> x = s.v[best];
        // An xconv of 1e-8 would give a scale of 1e-5, which is raised to 1e-4. The rebuild does
        // not count as an iteration.
        build(e, s, x, s.f[best], std::max(1e3 * c.xconv, 1e-4));
        continue;
      }
      char text[64];
      std::snprintf(text, sizeof text, "%s=%g", name, value);
      o.criterion = text;
      o.code = name[0] == 'X' ? NLO_RC_XCONV : name[0] == 'F' ? NLO_RC_FCONV : NLO_RC_ABSFCONV;
      e.x = s.v[best];
      break;
    }
    if (int32_t limit = limitReached(e, iteration)) {
      o.code = limit;
      e.x = s.v[best];
      break;
    }
    // The centroid leaves out order[n], the worst vertex.
    std::vector<double> centroid((size_t)n, 0.0);
    for (size_t k = 0; k < (size_t)n; k++)
      for (int64_t i = 0; i < n; i++) centroid[i] += s.v[order[k]][i] / (double)n;
    std::vector<double> r = along(centroid, s.v[worst], -1.0);
    const double fr = valueAt(e, r);
    if (fr < s.f[best]) {
      std::vector<double> x = along(centroid, s.v[worst], -2.0);
      const double fx = valueAt(e, x);
      if (fx < fr) s.v[worst] = x, s.f[worst] = fx;
      else s.v[worst] = r, s.f[worst] = fr;
    } else if (fr < s.f[second]) {
      s.v[worst] = r;
      s.f[worst] = fr;
    } else {
      // If the reflected point beats the worst vertex, the contraction goes towards it, otherwise
      // towards the worst: with centroid 4 and worst 10, to 1 or to 7.
      const bool outside = fr < s.f[worst];
      std::vector<double> x = along(centroid, outside ? r : s.v[worst], 0.5);
      const double fx = valueAt(e, x);
      if (fx < std::min(fr, s.f[worst])) {
        s.v[worst] = x;
        s.f[worst] = fx;
      } else {
        // Shrinking starts at k = 1 because order[0], the best vertex, stays where it is.
        for (size_t k = 1; k <= (size_t)n; k++) {
          std::vector<double>& y = s.v[order[k]];
          y = along(s.v[best], y, 0.5);
          s.f[order[k]] = valueAt(e, y);
        }
      }
    }
    counters.iteration = ++iteration;
    // order predates the replacement, so the best vertex is searched for again.
    size_t top = 0;
    for (size_t k = 1; k <= (size_t)n; k++)
      if (s.f[k] < s.f[top]) top = k;
    if (reportIteration(e, s.v[top].data(), s.f[top], nullptr, 0)) {
      o.code = NLO_RC_STOPPED_BY_CALLER;
      e.x = s.v[top];
      break;
    }
  }
  // Finds the same vertex that was copied to e.x, since both searches take the lowest index among
  // equal values.
  size_t top = 0;
  for (size_t k = 1; k <= (size_t)n; k++)
    if (s.f[k] < s.f[top]) top = k;
  publishIterate(e, e.x.data(), s.f[top], nullptr, 0);
  return o;
}

}  // namespace nlo
