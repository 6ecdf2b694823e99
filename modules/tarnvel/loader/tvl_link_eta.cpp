// The linear predictor of a mean: the generated _ETA_ statement of a
// built-in link, or the numerical inversion of a programmed mean (a grid of
// 100 nodes brackets the target, Newton's method finishes it).
#include <cmath>

#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "families/tvl_exec.h"
#include "links/tvl_links.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

const double kStart = 1.053671212772351e-08;  // 2^-26.5
const int32_t kNodes = 100;

bool missing(double v) { return qorIsMissing(v); }
double mu(const TvlProcState* s) { return s->cellMu ? *s->cellMu : qorMissing(); }
double slope(const TvlProcState* s) {
  const TvlDerivative* d = s->dMu[0];
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}
void setLinp(TvlProcState* s, double v) {
  if (s->cellLinp) *s->cellLinp = v;
}

// A run with the first derivatives; false when it sets the error flag or
// leaves _MU_ missing (statuses 1 and 2 are warnings of the run; 3 and more
// end the step inside tvlexec).
bool derivativeRun(TvlProcState* s) {
  if (s->symbolN) *s->symbolN -= 1;
  const int16_t level = s->runDerivLevel;
  s->runDerivLevel = 1;
  tvlexec(s);
  s->runDerivLevel = level;
  return s->runResult1 == 0 && !missing(mu(s));
}
bool fastRun(TvlProcState* s) {
  const int16_t level = s->runDerivLevel;
  s->runDerivLevel = 0;
  tvlexec(s);
  s->runDerivLevel = level;
  return !missing(mu(s));
}

void releaseGrid(TvlProcState* s) {
  TvlLinkGrid* g = s->linkGrid;
  if (!g) return;
  vmfree_handler(s->byGroupPool, g->muAt, -1, 4);
  vmfree_handler(s->byGroupPool, g->signAt, -1, 4);
  vmfree_handler(s->byGroupPool, g, -1, 4);
  s->linkGrid = nullptr;
}

// One end of the grid: the doubling search upward (sign 1, runs with
// derivatives) or downward (sign -1, fast runs). false when there is none.
bool searchEnd(TvlProcState* s, double bound, int32_t sign, double* end) {
  double x = sign * kStart;
  int32_t j = 0;
  bool shifted = false, lastOk = false;
  double previous = 0;
  for (;;) {
    setLinp(s, x);
    const bool ok = sign > 0 ? derivativeRun(s) : fastRun(s);
    lastOk = ok;
    if (ok) {
      const double m = mu(s);
      if (std::fabs(m) > bound || (j > 0 && std::fabs(m - previous) < 1e-6)) break;
      j++;
      if (j > 1000) return false;
      previous = m;
      x = sign * std::ldexp(1.0, j);
    } else {
      if (j > 0) break;
      if (sign < 0) {
        // A failure before the first success: one step down, and the end.
        x -= 1;
        break;
      }
      if (shifted) return false;
      x += 1;
      shifted = true;
    }
  }
  if (j == 0) return false;
  if (!lastOk && j == 1) return false;
  *end = sign * std::ldexp(1.0, lastOk ? j : j - 1);
  return true;
}

// The grid spans the predictors whose means stay within the largest response
// magnitude the data pass met.
TvlLinkGrid* buildGrid(TvlProcState* s) {
  const double small = s->minResponseRatio, large = s->maxResponseRatio;
  const double B = std::fmax(std::fabs(std::isfinite(small) ? small : 0), std::fabs(std::isfinite(large) ? large : 0));
  const double savedLinp = s->cellLinp ? *s->cellLinp : 0;
  double hi = 0, lo = 0;
  TvlLinkGrid* g = nullptr;
  if (searchEnd(s, B, 1, &hi) && searchEnd(s, B, -1, &lo) && hi > lo) {
    g = static_cast<TvlLinkGrid*>(vmalcp_handler(s->byGroupPool, sizeof(TvlLinkGrid), 0x3006));
    if (!g) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    g->muAt = static_cast<double*>(vmalcp_handler(s->byGroupPool, sizeof(double) * kNodes, 0x3006));
    g->signAt = static_cast<int16_t*>(vmalcp_handler(s->byGroupPool, sizeof(int16_t) * kNodes, 0x3006));
    if (!g->muAt || !g->signAt) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    g->nodes = kNodes;
    g->lo = lo;
    g->hi = hi;
    g->step = (hi - lo) / kNodes;
    s->linkGrid = g;
    for (int32_t i = 0; i < kNodes; i++) {
      setLinp(s, lo + i * g->step);
      // The slope's sign needs the derivatives; the mean alone would not.
      if (!derivativeRun(s)) {
        releaseGrid(s);
        g = nullptr;
        break;
      }
      g->muAt[i] = mu(s);
      g->signAt[i] = slope(s) < 0 ? 2 : 1;
      if (i == 0) g->kind = g->signAt[0];
      else if (g->kind != 3 && g->signAt[i] != g->signAt[i - 1]) g->kind = 3;
    }
  }
  setLinp(s, savedLinp);
  return g;
}

// The node whose predictor starts Newton's method, or false without a
// bracket.
bool bracket(const TvlLinkGrid* g, double t, double* start) {
  const double* m = g->muAt;
  if (g->kind == 1 || g->kind == 2) {
    const int32_t h = g->nodes / 2;
    for (int32_t j = 0; j < h; j++) {
      const int32_t a = h - 1 - j, b = h + j;
      const bool in = g->kind == 1 ? m[a] < t && t < m[b] : m[a] > t && t > m[b];
      if (!in) continue;
      const double dl = std::fabs(m[a] - t), du = std::fabs(m[b] - t);
      int32_t node;
      if (du > dl) node = std::fabs(m[h - j] - t) > dl ? a : h - j;
      else node = std::fabs(m[b - 1] - t) > du ? b : b - 1;
      *start = g->lo + node * g->step;
      return true;
    }
    return false;
  }
  for (int32_t i = g->nodes - 1; i >= 2; i--) {
    if (g->signAt[i] != g->signAt[i - 1]) return false;
    const bool in = g->signAt[i] == 1 ? m[i - 1] < t && t < m[i] : m[i - 1] > t && t > m[i];
    if (!in) continue;
    const int32_t node = std::fabs(m[i] - t) > std::fabs(m[i - 1] - t) ? i - 1 : i;
    *start = g->lo + node * g->step;
    return true;
  }
  return false;
}

double newton(TvlProcState* s, double x, double t) {
  if (std::fabs(x) < kStart) x = kStart;
  const double savedCalcMu = s->calcMu;
  s->calcMu = 1;
  double result = qorMissing();
  for (int32_t k = 0; k < 50; k++) {
    setLinp(s, x);
    if (!derivativeRun(s)) break;
    const double d = slope(s);
    if (missing(d) || std::fabs(d) < s->singular) break;
    const double next = x + (t - mu(s)) / d;
    double change = std::fabs(next - x);
    const double middle = std::fabs(x + next) / 2;
    if (middle > s->singular) change /= middle;
    if (change < 1e-6) {
      result = next;
      break;
    }
    x = next;
  }
  s->calcMu = savedCalcMu;
  return result;
}

}  // namespace

extern "C" double tvletmu(TvlProcState* s, double start, double mean) {
  const bool programmed = s->userProgramFlags && s->userProgramFlags->assignsMu;
  if (!programmed) {
    if (s->cellMean) *s->cellMean = mean;
    const double savedCalcMu = s->calcMu;
    s->calcMu = 0;
    const int16_t level = s->runDerivLevel;
    s->runDerivLevel = 0;
    tvlexec(s);
    s->runDerivLevel = level;
    if (s->symbolN) *s->symbolN -= 1;
    s->calcMu = savedCalcMu;
    return s->cellEta ? *s->cellEta : qorMissing();
  }
  // A mean linear in the predictor: its derivative is the constant slope.
  const TvlDerivative* d = s->dMu[0];
  if (d && d->record.list && d->record.list->count > 0 && d->record.list->items[0]->derivativeKind == 'l') {
    const double b = slope(s);
    if (!missing(b) && std::fabs(b) >= s->singular) return mean / b;
  }
  double x = start;
  if (s->linkGrid && s->dataDependentMean) releaseGrid(s);
  TvlLinkGrid* g = s->linkGrid;
  if (!g && !(s->dataDependentMean && !s->linkGridAllowed)) g = buildGrid(s);
  if (g) bracket(g, mean, &x);
  return newton(s, x, mean);
}
