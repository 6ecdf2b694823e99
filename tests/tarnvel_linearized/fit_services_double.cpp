/*
 * Carries a trial point into the engine's state, runs the likelihood pass there and turns the
 * result into an objective to minimize. The three callbacks differ only in the derivative level,
 * which evaluate stores first because tvldpp reads it on both sides of the pass.
 */
#include "fit_services_double.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fixed/tvl_fixed_likelihood.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// With byobsDistSymbol set, one more record follows the counted ones, so summaries must hold count
// + 1 entries.
int32_t recordCount(const TvlProcState* s) {
  const TvlDistTable* t = s->distTable;
  if (!t) return 0;
  return t->count + (s->byobsDistSymbol ? 1 : 0);
}

int32_t evaluate(TvlProcState* s, int32_t level) {
  s->fitDerivLevel = level;
  tvldpp(s, 1);
  const int32_t rc = s->distCode == 14 ? tvlmlik(s) : tvlliki(s);
  // After a failed pass nothing is negated or summed, so check the code before using the
  // objective.
  if (rc == 0) tvldpp(s, 0);
  return rc;
}

}  // namespace

void tvldpp(TvlProcState* s, int32_t before) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t n = pb->parmCount;
  TvlDistTable* t = s->distTable;
  if (before) {
    std::copy(pb->point, pb->point + n, s->curParms);
    // k advances only at columns flagged '1': flags 1, 0, 1 and point (1, 2) set entries 0 and 2,
    // and entry 1 keeps its old value.
    if (s->fixedSolution && s->distCode != 14)
      for (int64_t j = 0, k = 0; j < s->xColumns; j++)
        if (!s->pivotFlags || s->pivotFlags[j] == '1') s->fixedSolution[j] = s->curParms[k++];
    if (s->fitDerivLevel >= 2) std::fill(pb->gradient, pb->gradient + n, 0.0);
    if (s->fitDerivLevel >= 3) std::fill(pb->hessian, pb->hessian + (int64_t)n * (n + 1) / 2, 0.0);
    for (int32_t i = 0; i < recordCount(s); i++) {
      TvlDistSummary& r = t->summaries[i];
      r.logLik = r.pearson = r.weightedSsr = 0;
    }
    pb->objective = 0;
    return;
  }
  s->pearsonChiSqTotal = 0;
  for (int32_t i = 0; i < recordCount(s); i++) {
    TvlDistSummary& r = t->summaries[i];
    r.logLik = -(r.logLik + r.loglConstant);
    pb->objective += r.logLik;
    if (!qorIsMissing(r.pearson)) s->pearsonChiSqTotal += r.pearson;
  }
  // Matches the objective's sign; the Hessian stays as the pass left it.
  if (s->fitDerivLevel >= 2)
    for (int32_t i = 0; i < n; i++) pb->gradient[i] = -pb->gradient[i];
}

int32_t tvlobj(TvlProcState* s) { return evaluate(s, 1); }
int32_t tvlgrd(TvlProcState* s) { return evaluate(s, 2); }
int32_t tvlhess(TvlProcState* s) { return evaluate(s, 3); }

double tvlcpp(const double* before, const double* after, int32_t n, int16_t* absolute, double threshold) {
  double largest = 0;
  for (int32_t i = 0; i < n; i++) largest = std::max(largest, std::fabs(before[i] - after[i]));
  if (*absolute) return largest;
  double relative = 0;
  bool any = false;
  for (int32_t i = 0; i < n; i++) {
    // From 1 to 3 the mean is 2 and the relative change 2 / 2 = 1.
    const double mean = (std::fabs(before[i]) + std::fabs(after[i])) / 2;
    if (mean > threshold) {
      any = true;
      relative = std::max(relative, std::fabs(before[i] - after[i]) / mean);
    }
  }
  // Otherwise the flag set below stays with the caller, so a later call with it returns the
  // absolute change directly.
  if (any) return relative;
  *absolute = 1;
  return largest;
}
