// The evaluation and iteration callbacks of an optimizer run. The point is
// moved into the model before each evaluation: the fixed effects of the fit
// without random effects, or the covariance parameters of the others.
#include "fit/tvl_callbacks.h"
#include "iterations/tvl_iter_history.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "composite/tvl_composite.h"
#include "covariance/tvl_cov.h"
#include "state/tvl_stages.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "pl/tvl_pl.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

int32_t recordCount(const TvlProcState* s) {
  const TvlDistTable* t = s->distTable;
  return t ? t->count + (s->byobsDistSymbol ? 1 : 0) : 0;
}

// Before an evaluation: the point into the model, the derivative buffers
// and the likelihood sums cleared.
void distribute(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t n = pb->parmCount;
  if (s->fitDerivLevel >= 2 && pb->gradient) std::fill(pb->gradient, pb->gradient + n, 0.0);
  if (s->fitDerivLevel >= 3 && pb->hessian) std::fill(pb->hessian, pb->hessian + (int64_t)n * (n + 1) / 2, 0.0);
  if (s->method != TVL_METHOD_NONE && !s->fixedFitEval) {
    // The covariance parameters follow the fixed effects when those are in the point.
    const int32_t f = s->fixedInPoint ? s->fixedInPointCount : 0;
    if (s->covParmVector)
      for (int64_t k = 0; k < s->covParmCount + s->plScaleCount && f + k < n; k++)
        s->covParmVector[k] = pb->point[f + k];
    return;
  }
  if (s->curParms) std::copy(pb->point, pb->point + n, s->curParms);
  if (s->fixedSolution && s->distCode != 14 && s->curParms)
    for (int64_t j = 0, k = 0; j < s->xColumns && k < n; j++)
      if (!s->pivotFlags || s->pivotFlags[j] == '1') s->fixedSolution[j] = s->curParms[k++];
  TvlDistTable* t = s->distTable;
  for (int32_t i = 0; i < recordCount(s); i++) {
    TvlDistSummary& r = t->summaries[i];
    r.logLik = r.pearson = r.weightedSsr = 0;
  }
  pb->objective = 0;
}

// After a likelihood pass of the fit without random effects: the objective
// is minus the log likelihood, the gradient that of the objective.
void finishFixed(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  TvlDistTable* t = s->distTable;
  s->pearsonChiSqTotal = 0;
  for (int32_t i = 0; i < recordCount(s); i++) {
    TvlDistSummary& r = t->summaries[i];
    r.logLik = -(r.logLik + r.loglConstant);
    pb->objective += r.logLik;
    if (!qorIsMissing(r.pearson)) s->pearsonChiSqTotal += r.pearson;
  }
  if (s->fitDerivLevel >= 2 && pb->gradient)
    for (int32_t i = 0; i < pb->parmCount; i++) pb->gradient[i] = -pb->gradient[i];
}

// A free variance on its lower bound 0 of a Laplace or quadrature point:
// its effects are left out of the evaluation, and the analytic derivative
// is that of the stand-in G. Its slope there is the forward difference of
// the objective (one-sided, as the parameter cannot go below 0); the point
// is evaluated again afterwards, so that the state is the point's.
int32_t zeroVarianceSlopes(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const TvlLapWork* w = s->lapWork;
  if (!w || !pb->lower || !pb->upper || !pb->gradient) return 0;
  std::vector<double> gradient;
  double f0 = 0;
  const TvlCovParm* c = s->covParmList;
  for (int32_t k = 0; k < w->covCount; k++, c = c ? c->next : nullptr) {
    const int32_t at = w->fixedCount + k;
    if (at >= pb->parmCount || pb->point[at] != 0.0 || pb->lower[at] != 0.0 || !(pb->upper[at] > 0)) continue;
    // A Laplace variance component's one-sided derivative is analytic.
    if (w->nullCount > 0 && tvlLapFreeNullVariance(s, c, k)) continue;
    if (gradient.empty()) {
      gradient.assign(pb->gradient, pb->gradient + pb->parmCount);
      f0 = pb->objective;
    }
    // A step in the units of the covariance parameters and the scale.
    double size = 1.0;
    for (int32_t j = w->fixedCount; j < pb->parmCount; j++) size = std::max(size, std::fabs(pb->point[j]));
    const double h = 1e-6 * size;
    pb->point[at] = h;
    s->fitDerivLevel = 1;
    distribute(s);
    const int32_t rc = tvllp(s);
    const double f1 = pb->objective;
    pb->point[at] = 0.0;
    if (rc != 0 || !std::isfinite(f1)) return rc != 0 ? rc : 12;
    gradient[(size_t)at] = (f1 - f0) / h;
  }
  if (gradient.empty()) return 0;
  s->fitDerivLevel = 2;
  distribute(s);
  const int32_t rc = tvllp(s);
  if (rc != 0) return rc;
  std::copy(gradient.begin(), gradient.end(), pb->gradient);
  return 0;
}

int32_t evaluate(TvlBridgeLink* a, int32_t level) {
  TvlProcState* s = a->state;
  TvlParmBlock* pb = s->parmBlock;
  s->fitDerivLevel = level;
  distribute(s);
  int32_t rc;
  if (s->method == TVL_METHOD_NONE || s->fixedFitEval) {
    rc = s->distCode == 14 ? tvlmlik(s) : tvlliki(s);
    if (rc == 0) finishFixed(s);
  } else if (s->method == TVL_METHOD_PL) {
    rc = tvlql(s);
  } else if (s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD) {
    rc = tvllp(s);
    if (rc == 0 && level == 2) rc = zeroVarianceSlopes(s);
  } else {
    rc = tvlcl(s);
  }
  if (level == 1 && s->noBookkeeping) return rc;
  pb->evalKind = std::max(pb->evalKind, 1);
  s->fitEvaluations++;
  return rc;
}

}  // namespace

int32_t tvlobj(TvlBridgeLink* a) { return evaluate(a, 1); }
int32_t tvlgrd(TvlBridgeLink* a) { return evaluate(a, 2); }
int32_t tvlhess(TvlBridgeLink* a) { return evaluate(a, 3); }

int32_t tvlitcb(TvlBridgeLink* a) {
  TvlProcState* s = a->state;
  TvlParmBlock* pb = s->parmBlock;
  if (!pb || s->iterationCallbackOff) return 0;
  const double objective = pb->objective;
  pb->change = qorIsMissing(s->previousObjective) ? qorMissing() : s->previousObjective - objective;
  s->previousObjective = objective;
  // One optimizer run is the whole fit: a linear model (the composite fit's
  // history has its outer iterations) or a Laplace or quadrature fit.
  const bool marginal = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
  if ((s->linearModel && s->method != TVL_METHOD_COMPOSITE) || (marginal && s->singleRunFit)) {
    pb->iterations = a->iterations;
    // The last evaluation of a Laplace or quadrature run may have been a
    // trial point or a difference step: the run's own gradient is the iterate's.
    const double* g = marginal && a->iterateGradient ? a->iterateGradient : pb->gradient;
    if (pb->prevGradient && g) std::copy(g, g + pb->parmCount, pb->prevGradient);
    tvlittb(s);
    const int32_t technique = a->technique;
    if (technique >= 2 && technique <= 4 && s->expectedHessian && pb->iterations > 0) {
      if (--s->scoringLeft < 1) {
        s->scoringLeft = 0;
        s->expectedHessian = 0;
        pb->scoringStopIter = pb->iterations;
      }
    }
    if (s->iterationNotes && !marginal) xpmlog(839, 351, (int64_t)pb->iterations);
  }
  return 0;
}

void tvlInstallCallbacks(TvlBridgeLink* a) {
  a->objective = [](TvlProcState* s) { return tvlobj(s->nloBridge); };
  a->gradient = [](TvlProcState* s) { return tvlgrd(s->nloBridge); };
  a->hessian = [](TvlProcState* s) { return tvlhess(s->nloBridge); };
}
