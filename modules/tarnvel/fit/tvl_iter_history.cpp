/*
 * Builds the IterHistory table while a fit runs, one row per call of tvlittb. The first call that
 * is not turned away defines the columns over the fields of the state's TvlIterHistory record;
 * each call then refills those fields and puts a row. tvlIterHistoryClose ends the table, and the
 * next accepted call of tvlittb defines it anew on the same builder.
 */
#include "fit/tvl_iter_history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "driver/tvl_driver.h"
#include "output/tvl_table_builder.h"
#include "parse/tvl_step.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// The table has a builder of its own: it stays open while the fit runs.
TvlTableBuilder* historyBuilder(TvlProcState* s) {
  if (s->tableBuilders[1]) return s->tableBuilders[1];
  MemPool* pool = qorGcb()->sessionPool;
  TvlTableBuilder* b = static_cast<TvlTableBuilder*>(vmalcp_handler(pool, sizeof(TvlTableBuilder), 0x3006));
  void* root = b ? vmalcp_handler(pool, 32, 0x3006) : nullptr;
  if (!b || !root) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  b->root = root;
  b->proc = s;
  if (xobinit(root, 0) != 0) tvlexit(QOR_RC_OUTPUT_FAILURE, 0, s->compilerContext);
  tvltvep(b);
  s->tableBuilders[1] = b;
  return b;
}

// The columns are bound to the addresses of the record's fields and arrays, so these must stay
// where they are until the table is closed.
void define(TvlProcState* s, TvlIterHistory* h) {
  TvlParmBlock* pb = s->parmBlock;
  TvlTableBuilder* b = historyBuilder(s);
  h->builder = b;
  h->count = pb->parmCount;
  const bool details = s->itDetails != 0 && h->count > 0;
  if (details) {
    h->parms = tvlNew<double>(h->count);
    h->gradient = tvlNew<double>(h->count);
  }
  tvltsu(b, nullptr, 470, "IterHistory", -1);
  tvltsvi(b, "prteval", s->linearModel ? 1 : 0);
  tvltai(b, &h->iteration, 473, "Iteration");
  tvltai(b, &h->restarts, 474, "Restarts");
  if (!s->linearModel) tvltai(b, &h->subiterations, 479, "Subiter");
  tvltai(b, &h->evaluations, 475, "Evaluations");
  tvltad(b, &h->objective, 476, "Objective");
  tvltad(b, &h->change, 477, "Change");
  tvltad(b, &h->maxGradient, 478, "MaxGradient");
  if (details) {
    char name[32];
    // With two parameters the columns run Parm1, Parm2, Gradient1, Gradient2.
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
    h->evaluationsBefore = 0;
  }
  h->iteration = pb->iterations;
  h->restarts = 0;
  h->subiterations = s->nloBridge ? s->nloBridge->iterations : 0;
  // The counter in the state is cumulative while a row shows its own share: totals of 5 and then 9
  // give rows of 5 and 4.
  h->evaluations = s->fitEvaluations - h->evaluationsBefore;
  h->evaluationsBefore = s->fitEvaluations;
  h->objective = pb->objective;
  h->change = pb->change;
  // The largest gradient element of the run's point; missing without one.
  double largest = qorMissing();
  if (pb->gradient)
    for (int32_t i = 0; i < pb->parmCount; i++) {
      const double g = pb->gradient[i];
      if (std::isnan(g)) continue;
      // The first usable element must replace the missing start value, because std::max would keep
      // a NaN given as its first argument. Elements -3, NaN and 2 give 3.
      largest = std::isnan(largest) ? std::fabs(g) : std::max(largest, std::fabs(g));
    }
  h->maxGradient = largest;
  // The arrays exist only when the details were asked for, and their length was fixed when the
  // columns were defined, hence both limits.
  if (h->parms)
    for (int32_t d = 0; d < h->count && d < pb->parmCount; d++) {
      h->parms[d] = pb->point[d];
      h->gradient[d] = pb->prevGradient ? pb->prevGradient[d] : qorMissing();
    }
  tvltput(h->builder);
  return 0;
}

// Without an open table this does nothing, so a repeated call is harmless.
void tvlIterHistoryClose(TvlProcState* s) {
  TvlIterHistory* h = s->iterHistory;
  if (!h || !h->open) return;
  tvltcls(h->builder);
  h->open = 0;
}
