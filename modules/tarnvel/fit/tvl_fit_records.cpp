// The FitStatistics records of the fit without random effects, from the
// statistics of its distribution groups.
#include <algorithm>

#include "iterations/tvl_convergence.h"
#include "state/tvl_step.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_fit_statistics.h"
#include "state/tvl_state.h"

void tvlFitStatisticsRecords(TvlProcState* s) {
  const TvlDistTable* t = s->distTable;
  if (!t || t->count < 1) return;
  const int32_t groups = t->count;
  const int32_t records = groups + (s->byobsDistSymbol ? 1 : 0);
  if (!s->fitStatistics) s->fitStatistics = tvlNew<TvlFitStatistics>(groups + 1);
  s->fitStatisticsCount = groups;
  for (int32_t i = 0; i < std::min(records, groups + 1); i++) {
    const TvlDistSummary& r = t->summaries[i];
    TvlFitStatistics& f = s->fitStatistics[i];
    f.objective = r.logLik;
    f.criteria[0] = r.aic;
    f.criteria[1] = r.aicc;
    f.criteria[2] = r.bic;
    f.criteria[3] = r.caic;
    f.criteria[4] = r.hqic;
    f.pearson = r.pearson;
    f.freqSum = r.freqSum;
    f.distCode = r.distCode;
    // The group's column is labelled by its distribution's text.
    int32_t n = (int32_t)sizeof r.label - 1;
    while (n > 0 && (r.label[n - 1] == ' ' || r.label[n - 1] == 0)) n--;
    f.name = r.label;
    f.nameLength = n;
  }
  s->likelihoodKind = 0;
}
