// The posterior-sample evaluation of one linear function: its value on each
// draw of the model's sample without a missing parameter, summarized.
#include "estimate/osk_sampler.h"

#include <cmath>
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_links.h"
#include "qor/effects/levelize_handle.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"

namespace {

// Evaluates a row of coefficients either once on the point estimates or once per posterior draw,
// and leaves the summary in the caller's request. Draws are fetched by index until the callback
// returns 0; a draw that is complete and gives a non-missing value is appended to the kept values
// while running sums collect what the mean and deviation need, and the interval is taken from the
// kept values afterwards. Results are reset at entry but buffers and capacity stay in the request
// for the next call. The return value is 0 on every path, so the outcome shows only in the count
// and in missing results.
bool present(double d) { return d == d; }

// The old block is not released here and stays with the pool. Null means the allocation failed and
// nothing was copied, so callers test the result.
double* grow(MemPool* pool, double* old, int64_t oldCount, int64_t n) {
  double* fresh = static_cast<double*>(vmalcp_handler(pool, 8 * (n > 0 ? n : 1), 0x3006));
  if (fresh && old && oldCount > 0) std::memcpy(fresh, old, 8 * (size_t)oldCount);
  return fresh;
}

// The equal-tail interval of the values (percentile definition 5).
void interval(SampleEstimateRequest* q, int64_t n) {
  // An alpha outside (0, 1), a missing one included, falls back to 0.05.
  double level = q->alpha > 0 && q->alpha < 1 ? q->alpha : 0.05;
  double limits[2], pairs[2], probabilities[2], weights[2], lowPos[2], highPos[2], lowVal[2], highVal[2], results[1];
  char kinds[2];
  McmcPercentiles p{};
  p.on = 1;
  p.levels = &level;
  p.levelCount = 1;
  p.percentiles = nullptr;
  p.percentileCount = 0;
  p.definition = 5;
  p.results = results;
  p.limits = limits;
  p.probabilityPairs = pairs;
  p.probabilities = probabilities;
  p.kinds = kinds;
  p.weights = weights;
  p.lowerPositions = lowPos;
  p.upperPositions = highPos;
  p.lowerValues = lowVal;
  p.upperValues = highVal;
  // On a nonzero return the limits stay missing, as zlmestSampler set them.
  if (zmcmqua(q->values, n, q->work, &p) == 0) {
    q->lower = limits[0];
    q->upper = limits[1];
  }
}

}  // namespace

int32_t zlmestSampler(OskContext* b, OskModelState* ms, SampleEstimateRequest* q) {
  const double m = qorMissing();
  q->mean = q->sd = q->lower = q->upper = m;
  q->count = 0;
  const LevelizeHandle* h = b->stores ? static_cast<const LevelizeHandle*>(b->stores->model) : nullptr;
  const int32_t p = h && h->model ? h->model->columnCount : (int32_t)ms->parameterCount;
  const bool hasOffset = h && h->auxB;
  const double offset = hasOffset ? qorLevAuxValue(h->auxB) : 0.0;
  // A missing offset would make every value missing, so the call ends here with count 0.
  if (hasOffset && !present(offset)) return 0;
  if (!q->row || p <= 0) return 0;
  // Point path: a fit without a link asked for no spread and without a
  // sample to summarize (the mean of a sample is not the point estimate:
  // SCORE's Predicted alone would differ from Predicted beside StdErr).
  if ((b->fixedLinearModel || b->link == 1) && !q->quantiles && !q->stdDev && !q->meanScale &&
      !b->stores->sampleFetch) {
    q->count = -1;
    if (!ms->estimates) zlmload(b, OSK_PARAMETERS, 0);
    if (!ms->estimates) return 0;
    double v = 0;
    for (int32_t j = 0; j < p; j++) v += q->row[j] * ms->estimates[j];
    q->mean = present(v) && hasOffset ? v + offset : v;
    return 0;
  }
  if (!b->stores->sampleFetch) return 0;
  if (!q->draw) q->draw = grow(q->pool, nullptr, 0, p);
  if (!q->draw) return 0;
  const double tolerance = b->stores->tolerances[6] > 0 ? b->stores->tolerances[6] : 1.110223024625157e-12;
  int64_t n = 0;
  double sum = 0, squares = 0;
  for (int64_t s = 0; b->stores->sampleFetch(b->stores->callbackData, s, q->draw); s++) {
    double v = 0;
    bool complete = true;
    // A missing parameter drops the draw even where its coefficient is 0, since 0 times missing is
    // missing.
    for (int32_t j = 0; j < p && complete; j++) {
      if (!present(q->draw[j])) complete = false;
      else v += q->row[j] * q->draw[j];
    }
    if (!complete) continue;
    if (hasOffset) v += offset;
    // The offset belongs to the linear predictor, so it is added before the inverse link.
    if (q->meanScale) v = zlmutilMeanFromLink(b->link, v, b->linkPower, tolerance);
    if (!present(v)) continue;
    // Capacity goes 1024, 2048, 4096; the work buffer is scratch, so its old contents are not
    // carried over.
    if (n == q->capacity) {
      const int64_t more = q->capacity > 0 ? 2 * q->capacity : 1024;
      q->values = grow(q->pool, q->values, n, more);
      q->work = grow(q->pool, nullptr, 0, more);
      if (!q->values || !q->work) return 0;
      q->capacity = more;
    }
    q->values[n++] = v;
    sum += v;
    squares += v * v;
  }
  q->count = n;
  if (n == 0) return 0;
  q->mean = sum / (double)n;
  if (q->stdDev) {
    // Values 1, 2, 3 give sum 6, squares 14, bracket 14 - 36/3 = 2 and deviation sqrt(2/2) = 1.
    // Rounding can push the bracket below zero, which yields missing; a single value yields 0.
    const double bracket = squares - sum * sum / (double)n;
    q->sd = n <= 1 ? 0.0 : bracket < 0 ? m : std::sqrt(bracket / (double)(n - 1));
  }
  if (q->quantiles) interval(q, n);
  return 0;
}
