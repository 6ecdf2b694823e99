// The data-pass summary of a distribution code with the scale and the
// parameter-block lengths the covariance code uses.
#include "families/tvl_family_codes.h"

#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

extern "C" TvlDistSummary* tvldsc(TvlProcState* s, int32_t dist, int32_t m, double* scale, int32_t* packed,
                                  int32_t* total) {
  *packed = m * (m + 1) / 2;
  *total = m + *packed;
  *scale = 1.0;
  const TvlDistTable* t = s ? s->distTable : nullptr;
  if (!t || dist < 1 || dist > TVL_DIST_CODES || !t->summaries) return nullptr;
  const int32_t k = t->summaryOf[dist - 1];
  if (k < 0 || k >= t->count) return nullptr;
  TvlDistSummary* summary = &t->summaries[k];
  if (summary->scaleFlag) *scale = s->currentScale * (s->unpackedParameters ? s->unpackedParameters[m] : 1.0);
  return summary;
}
