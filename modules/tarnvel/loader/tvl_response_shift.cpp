#include "loader/tvl_response_shift.h"

#include <algorithm>
#include <cmath>

#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

// Ten times the variance below which a covariance parameter's standard
// error is not shown: the largest variance of a variance estimate, 2 v^2 / n
// at the response's variance v, that the mixed fits are refused at.
const double kNarrowVarianceOfVariance = 1.1e-11;

}  // namespace

double tvlFarResponseMean(const TvlProcState* s) {
  const TvlDistTable* t = s->distTable;
  const int64_t j = s->interceptColumn;
  if (s->distCode != 1 || s->noIntercept || !t || t->count != 1 || s->byobsDistSymbol || j < 0 ||
      j >= s->xColumns || (s->pivotFlags && s->pivotFlags[j] != '1') || !s->fixedSolution)
    return 0;
  const TvlDistSummary& r = t->summaries[0];
  const double mean = r.responseSum, spread = r.weightSum > 0 ? r.squareSum / r.weightSum : 0;
  if (!std::isfinite(mean) || !(mean * mean > 1e4 * std::max(spread, 0.0))) return 0;
  return mean;
}

double tvlResponseScale(const TvlProcState* s) {
  const TvlDistTable* t = s->distTable;
  if (s->distCode != 1 || !t || t->count != 1 || s->byobsDistSymbol) return 1;
  const TvlDistSummary& r = t->summaries[0];
  if (!std::isnan(r.startValue) || r.scaleHeld || !(r.weightSum > 0)) return 1;
  const double spread = std::sqrt(r.squareSum / r.weightSum);
  if (!std::isfinite(spread) || !(spread > 0)) return 1;
  const int e = (int)std::lround(std::log2(spread));
  return e < -4 || e > 10 ? std::ldexp(1.0, e) : 1;
}

bool tvlNarrowMixedResponse(const TvlProcState* s, double* spread) {
  const TvlDistTable* t = s->distTable;
  if (s->distCode != 1 || s->linkCode != 1 || s->method == TVL_METHOD_NONE || !t || t->count != 1 ||
      s->byobsDistSymbol)
    return false;
  const TvlDistSummary& r = t->summaries[0];
  if (!(r.weightSum > 0) || !(r.freqSum > 0)) return false;
  const double v = r.squareSum / r.weightSum;
  *spread = std::sqrt(v);
  return v > 0 && 2 * v * v / r.freqSum <= kNarrowVarianceOfVariance;
}
