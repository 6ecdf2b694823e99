// The current scale of a distribution: the value of its scale parameter
// where the parameter vector holds one, else 1. The R, V and W builders read
// it through the state's curScale cell.
#include "covariance/tvl_cov.h"
#include "state/tvl_stages.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

// The estimated residual covariance parameter that stands for the scale, or
// null when the scale is profiled out (the model's matrices then keep unit
// scale) or carried by the fixed-effects part of the point.
const TvlCovParm* residualScaleParm(const TvlProcState* s) {
  for (const TvlCovParm* p = s->covParmList; p; p = p->next)
    if (p->residual && !p->block && !p->profiledScale) return p;
  return nullptr;
}

double scaleValue(const TvlProcState* s, int32_t code) {
  const TvlDistTable* t = s->distTable;
  if (!t || code < 1 || code > TVL_DIST_CODES) return 1.0;
  const int32_t k = t->scaleParameterOf[code - 1];
  if (k < 0) return 1.0;
  if (s->method == TVL_METHOD_NONE) return s->curParms ? s->curParms[s->rank + k] : 1.0;
  const TvlCovParm* p = residualScaleParm(s);
  if (p && s->covParmVector && p->ordinal >= 0) return s->covParmVector[p->ordinal];
  return 1.0;
}

}  // namespace

int32_t tvlOptimizedScaleCount(const TvlProcState* s) {
  if (s->scaleHandling != 1 || s->rSideParms > 0) return 0;
  const TvlCovParm* p = residualScaleParm(s);
  return p && p->structCode == TVL_COV_VC && p->ordinal >= s->covParmCount ? 1 : 0;
}

void tvldss(TvlProcState* s, int32_t code) {
  s->curScaleCell = scaleValue(s, code);
  s->curScale = &s->curScaleCell;
}
