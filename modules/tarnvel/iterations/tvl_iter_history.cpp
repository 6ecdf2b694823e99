#include "iterations/tvl_iter_history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// A Laplace or quadrature fit is one optimizer run like that of a linear
// model: one row per iteration of the run, no sub-iterations.
bool marginalRun(const TvlProcState* s) {
  return s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
}

bool oneRun(const TvlProcState* s) { return s->linearModel || marginalRun(s); }

void define(TvlProcState* s, TvlIterHistory* h) {
  TvlParmBlock* pb = s->parmBlock;
  // A builder of its own: the table stays open while the fit runs.
  TvlTableBuilder* b = tvlSecondBuilder(s);
  h->builder = b;
  h->count = pb->parmCount;
  const bool details = s->itDetails != 0 && h->count > 0;
  if (details) {
    h->parms = tvlNew<double>(h->count);
    h->gradient = tvlNew<double>(h->count);
  }
  // The preliminary pseudo-likelihood fit of METHOD=QUAD (INITPL=) has a
  // label of its own: only the quadrature method has a quadrature record.
  const TvlQuadRecord* quad = s->likeControl ? s->likeControl->quad : nullptr;
  const bool preliminary = s->method == TVL_METHOD_PL && quad && quad->initPl > 0;
  tvltsu(b, nullptr, preliminary ? 469 : 470, "IterHistory", -1);
  tvltsvi(b, "prteval", oneRun(s) ? 1 : 0);
  tvltai(b, &h->iteration, 473, "Iteration");
  tvltai(b, &h->restarts, 474, "Restarts");
  if (!oneRun(s)) tvltai(b, &h->subiterations, 479, "Subiter");
  tvltai(b, &h->evaluations, 475, "Evaluations");
  tvltad(b, &h->objective, 476, "Objective");
  tvltad(b, &h->change, 477, "Change");
  tvltad(b, &h->maxGradient, 478, "MaxGradient");
  if (details) {
    char name[32];
    for (int32_t d = 0; d < h->count; d++) {
      std::snprintf(name, sizeof name, "Parm%d", d + 1);
      tvltadg(b, &h->parms[d], nullptr, 471, d + 1, name, "Parm");
    }
    for (int32_t d = 0; d < h->count; d++) {
      std::snprintf(name, sizeof name, "Gradient%d", d + 1);
      tvltadg(b, &h->gradient[d], nullptr, 472, d + 1, name, "Gradient");
    }
  }
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.IterHistory");
  h->open = 1;
}

}  // namespace

int32_t tvlittb(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  if (s->noItPrint || s->noBookkeeping || !pb || s->method == TVL_METHOD_NONE || s->fixedFitEval) return 0;
  if (!s->iterHistory) s->iterHistory = tvlNew<TvlIterHistory>();
  TvlIterHistory* h = s->iterHistory;
  if (!h->open) {
    define(s, h);
    if (!h->counting) h->evaluationsBefore = 0;
    h->counting = 0;
  }
  h->iteration = pb->iterations;
  h->restarts = 0;
  h->subiterations = s->nloBridge ? s->nloBridge->iterations : 0;
  h->evaluations = s->fitEvaluations - h->evaluationsBefore;
  h->evaluationsBefore = s->fitEvaluations;
  h->objective = pb->objective;
  h->change = pb->change;
  // The largest gradient element of the run's point; missing without one.
  // A Laplace or quadrature run reports its own at the iterate (the last
  // evaluation may have been a trial point).
  double largest = qorMissing();
  if (marginalRun(s) && s->nloBridge) largest = s->nloBridge->maxGradient;
  else if (pb->gradient)
    for (int32_t i = 0; i < pb->parmCount; i++) {
      const double g = pb->gradient[i];
      if (std::isnan(g)) continue;
      largest = std::isnan(largest) ? std::fabs(g) : std::max(largest, std::fabs(g));
    }
  h->maxGradient = largest;
  if (h->parms)
    for (int32_t d = 0; d < h->count && d < pb->parmCount; d++) {
      h->parms[d] = pb->point[d];
      h->gradient[d] = pb->prevGradient ? pb->prevGradient[d] : qorMissing();
    }
  tvltput(h->builder);
  return 0;
}

void tvlIterHistoryStart(TvlProcState* s) {
  if (!s->iterHistory) s->iterHistory = tvlNew<TvlIterHistory>();
  TvlIterHistory* h = s->iterHistory;
  if (h->open) return;
  h->evaluationsBefore = s->fitEvaluations;
  h->counting = 1;
}

void tvlIterHistoryClose(TvlProcState* s) {
  TvlIterHistory* h = s->iterHistory;
  if (!h || !h->open) return;
  tvltcls(h->builder);
  h->open = 0;
}
