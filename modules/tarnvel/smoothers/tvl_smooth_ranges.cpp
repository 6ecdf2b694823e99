// The smoother variables in the data pass: one cell each in the observation
// record, and the smallest and largest used value where KNOTMIN= and
// KNOTMAX= do not fix them.
#include "smoothers/tvl_smooth_ranges.h"

#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smooth_util.h"
#include "state/tvl_state.h"

namespace {
// Gives each smoother variable a cell in the observation record and tracks its range.
// tvlSmoothCells must come first, as it allocates the arrays; then, per observation, tvlSmoothTake
// fetches the values and tvlSmoothRecord stores them and widens the range. Without those arrays
// the latter two do nothing.
const double kLargest = 1.7976931348623157e308;
}

int32_t tvlSmoothCells(TvlProcState* s, int32_t cell) {
  TvlSmoothInfo* info = s->smoothers;
  if (!info || info->effectCount < 1 || !s->gSideModel) return cell;
  const int32_t n = info->effectCount;
  info->lower = tvlSmoothDoubles(s, nullptr, n);
  info->upper = tvlSmoothDoubles(s, nullptr, n);
  info->scale = tvlSmoothDoubles(s, nullptr, n);
  info->valueIndex = static_cast<int32_t*>(tvlSmoothBytes(s, nullptr, 4 * (int64_t)n));
  info->values = tvlSmoothDoubles(s, nullptr, n);
  info->sources = static_cast<int32_t*>(tvlSmoothBytes(s, nullptr, 4 * (int64_t)n));
  int32_t k = 0;
  for (int32_t i = 0; i < s->randomRecordCount && k < n; i++) {
    const TvlRandomEffect* r = s->randomRecords + i;
    if (r->structure != TVL_COV_RSMOOTH && r->structure != TVL_COV_PSPLINE) continue;
    // An effect without a continuous variable gets -1, which tvlSmoothTake turns into a missing
    // value.
    info->sources[k] = r->effect && r->effect->contCount > 0 ? r->effect->contVars[0] : -1;
    k++;
  }
  for (k = 0; k < n; k++) {
    // A free bound starts at the opposite extreme, so the first value replaces both: 3 and then 1
    // leave lower 1 and upper 3.
    info->lower[k] = qorIsMissing(info->knotMin[k]) ? kLargest : info->knotMin[k];
    info->upper[k] = qorIsMissing(info->knotMax[k]) ? -kLargest : info->knotMax[k];
    info->scale[k] = 1;
    // Cells are consecutive: starting at 7 with two variables uses 7 and 8 and returns 9.
    info->valueIndex[k] = cell++;
  }
  return cell;
}

void tvlSmoothTake(TvlProcState* s, const LevelizeHandle* h) {
  TvlSmoothInfo* info = s->smoothers;
  if (!info || !info->values) return;
  for (int32_t k = 0; k < info->effectCount; k++)
    info->values[k] = info->sources[k] >= 0 ? h->contValues[info->sources[k]] : qorMissing();
}

void tvlSmoothRecord(TvlProcState* s, double* record) {
  TvlSmoothInfo* info = s->smoothers;
  if (!info || !info->values) return;
  for (int32_t k = 0; k < info->effectCount; k++) {
    const double x = info->values[k];
    record[info->valueIndex[k]] = x;
    // A missing value is still stored in the record, but must not reach the range.
    if (qorIsMissing(x)) continue;
    if (qorIsMissing(info->knotMin[k]) && x < info->lower[k]) info->lower[k] = x;
    if (qorIsMissing(info->knotMax[k]) && x > info->upper[k]) info->upper[k] = x;
  }
}
