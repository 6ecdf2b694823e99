// The inverse link and the mean-scale mapping of an estimate.
#include "links/tvl_links.h"

#include <cmath>

#include "inference/tvl_inference.h"
#include "state/tvl_stages.h"
#include "families/tvl_exec.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

// Runs the compiled program with a borrowed linear predictor to get a mean, its derivative and its
// variance, and answers infinite predictors from a per-link table instead. tvlmuet is the core.
// tvlmust calls it for the two limits and then for the estimate, and turns the derivative it
// leaves in the record into a standard error. State passes through the cells of TvlProcState, so
// the mean cell keeps the result of the last evaluation.
bool missing(double v) { return qorIsMissing(v); }
bool isMinusInfinity(double v) { return qorMissingLetter(v) == 'M'; }
bool isPlusInfinity(double v) { return qorMissingLetter(v) == 'I'; }
bool infinite(double v) { return isMinusInfinity(v) || isPlusInfinity(v); }

// The power link's mean at an infinite predictor, from the probe +-10.
double powerLimit(const TvlProcState* s, double probe) {
  // A power this close to 0 has no usable reciprocal, so the limits are those of an exponential
  // mean.
  if (std::fabs(s->linkPower) < s->singular) return probe < 0 ? 0.0 : qorPlusInfinity();
  int32_t status = 0;
  const double v = zpower(&status, probe, 1 / s->linkPower);
  if (status) return qorMissing();
  // Only the size of the probe's power matters: linkPower 0.5 gives 10^2 = 100, so plus infinity,
  // while linkPower -1 gives 10^-1 = 0.1, so 0.
  if (v > 1) return qorPlusInfinity();
  if (v > -1 && v < 1) return 0.0;
  if (v < -1) return qorMinusInfinity();
  return v;
}

// The mean at .M (plus false) or .I; false when the link has no rule.
bool limit(const TvlProcState* s, bool plus, double* mu) {
  switch (s->linkCode) {
    case 1: *mu = plus ? qorPlusInfinity() : qorMinusInfinity(); return true;
    case 2: case 11: case 3: case 10: case 5: case 12: case 6: case 13: *mu = plus ? 1.0 : 0.0; return true;
    case 4: case 14: *mu = plus ? qorPlusInfinity() : 0.0; return true;
    case 7: *mu = 0.0; return true;
    case 8: *mu = plus ? 0.0 : qorMissing(); return true;
    case 9: *mu = powerLimit(s, plus ? 10.0 : -10.0); return true;
    default: return false;
  }
}

double firstDerivative(const TvlProcState* s) {
  const TvlDerivative* d = s->dMu[0];
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}

void exchange(double* a, double* b) {
  const double t = *a;
  *a = *b;
  *b = t;
}

}  // namespace

extern "C" double tvlmuet(TvlProcState* s, double* derivOut, TvlInference* record, double eta) {
  // The mean is eta itself here, so no program runs; a caller with a record takes the long way
  // because it needs the variance.
  if (s->linkCode == 1 && !record) {
    if (derivOut) *derivOut = 1;
    if (!missing(eta) || infinite(eta)) return eta;
    return qorMissing();
  }
  const bool derivatives = derivOut || record;
  if (derivOut) *derivOut = qorMissing();
  // Cleared first, so that the early return for an ordinary missing eta leaves no old values
  // behind.
  if (record) record->meanDeriv = record->meanScaleRatio = record->meanVariance = qorMissing();
  if (!missing(eta)) {
    double* linp = s->cellLinp;
    const double saved = linp ? *linp : 0;
    // The program reads eta from this cell; the caller's value and the derivative level are put
    // back after the run.
    if (linp) *linp = eta;
    const int16_t level = s->runDerivLevel;
    if (derivatives && s->symbolN) *s->symbolN -= 1;
    s->runDerivLevel = derivatives ? 1 : 0;
    tvlexec(s);
    s->runDerivLevel = level;
    if (linp) *linp = saved;
  } else if (infinite(eta)) {
    double mu = 0;
    // The limit goes into the mean cell, so both branches are read back in the same place below.
    if (limit(s, isPlusInfinity(eta), &mu) && s->cellMu) *s->cellMu = mu;
  } else {
    return qorMissing();
  }
  const double mu = s->cellMu ? *s->cellMu : qorMissing();
  const double d = derivatives ? firstDerivative(s) : qorMissing();
  if (derivOut) *derivOut = d;
  if (record) {
    // The record takes the size of the slope, as it scales a standard error; derivOut keeps the
    // sign.
    record->meanDeriv = missing(d) ? d : std::fabs(d);
    if (s->distCode == 14) record->meanVariance = missing(mu) ? qorMissing() : mu * (1 - mu);
    else record->meanVariance = s->cellVariance ? *s->cellVariance : 1.0;
    const double v = record->meanVariance, md = record->meanDeriv;
    record->meanScaleRatio =
        !missing(v) && !missing(md) && v > 0 && md > s->singular ? std::sqrt(v) / md : qorMissing();
    // A weight w divides the variance by w and the ratio by sqrt(w): with w = 4, variance 0.16
    // becomes 0.04 and ratio 2.5 becomes 1.25.
    if (s->haveWeight) {
      const double w = s->cellW ? *s->cellW : 1;
      if (missing(w)) {
        record->meanVariance = record->meanScaleRatio = qorMissing();
      } else {
        if (!missing(record->meanScaleRatio)) record->meanScaleRatio /= std::sqrt(w);
        if (!missing(record->meanVariance)) record->meanVariance /= w;
      }
    }
  }
  return mu;
}

extern "C" void tvlmust(TvlProcState* s, TvlInference* r, int16_t convert, int16_t withLimits) {
  if (!convert || missing(r->estimate)) {
    r->meanLower = r->meanUpper = r->meanStdErr = r->mean = qorMissing();
    return;
  }
  if (withLimits) {
    r->meanLower = tvlmuet(s, nullptr, nullptr, r->lower);
    r->meanUpper = tvlmuet(s, nullptr, nullptr, r->upper);
    // A falling mean maps the lower limit to the upper one, so the swap needs no comparison and
    // also holds when one of them is missing.
    if (s->meanSlopeSign == 2) {
      exchange(&r->meanLower, &r->meanUpper);
    } else if (!missing(r->meanLower) && !missing(r->meanUpper)) {
      if (r->meanLower > r->meanUpper) exchange(&r->meanLower, &r->meanUpper);
    } else if (infinite(r->meanLower) || infinite(r->meanUpper)) {
      // Infinities are missing values that tell their side only by letter: plus infinity cannot
      // stay the lower limit, nor minus infinity the upper.
      if (isPlusInfinity(r->meanLower)) exchange(&r->meanLower, &r->meanUpper);
      if (isMinusInfinity(r->meanUpper)) exchange(&r->meanLower, &r->meanUpper);
    }
  }
  // Must precede the standard error, which uses the meanDeriv set by this call: stdErr 0.5 with
  // slope 0.16 gives 0.08.
  r->mean = tvlmuet(s, nullptr, r, r->estimate);
  r->meanStdErr = !missing(r->meanDeriv) && !missing(r->stdErr) && !missing(r->mean) ? r->stdErr * r->meanDeriv
                                                                                      : qorMissing();
}
